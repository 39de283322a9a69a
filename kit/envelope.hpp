// The five-stage envelope (wait, attack, decay, hold, release) shared by the enveloped voice, the
// feedback oscillator and the FM pair: evaluated every `divider` samples, it moves a level of
// 0 .. 1 that the unit multiplies its signal by. Also the fixed segment lists of the segment
// envelopes and the segment voice.
#pragma once
#include <cstdint>
#include <utility>

#include "../engine/kinds.hpp"
#include "../engine/line.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

enum class Stage : std::uint16_t { wait, attack, decay, hold, release };

struct Envelope {
    std::uint16_t divider = 0;             // 0 and 1 both mean every sample
    std::uint16_t count = 32767;           // the first sample is an evaluation
    float level = 0.0f;
    Stage stage = Stage::wait;
    std::uint16_t delay = 0;               // the wait lasts delay + 1 evaluations
    std::uint16_t delay_count = 0;
    float attack = 0.0f;                   // level added per evaluation, up to 1
    float decay = 0.0f;                    // level taken per evaluation, down to the sustain
    float sustain = 0.0f;
    std::uint16_t hold = 0;                // the hold lasts hold evaluations, at least one
    std::uint16_t hold_count = 0;
    float release = 0.0f;                  // level taken per evaluation, down to 0
};

// The shape of an envelope, as constructors take it. The counts go into 16-bit fields: each is
// 0 .. 65535, and a constructor refuses any other value.
struct EnvelopeShape {
    std::int64_t divider = 0;
    std::int64_t delay = 0;
    float attack = 0.0f;
    float decay = 0.0f;
    float sustain = 0.0f;
    std::int64_t hold = 0;
    float release = 0.0f;
};

// The envelope of shape `s` for a unit of kind `unit` built into `en`; a count that its field
// cannot hold is a programming error naming the unit, the field and the range.
inline Envelope envelope_from(const Engine& en, const char* unit, const EnvelopeShape& s) {
    Envelope e;
    e.divider = checked_u16(en, unit, "envelope divider", s.divider);
    e.delay = checked_u16(en, unit, "envelope delay", s.delay);
    e.attack = s.attack;
    e.decay = s.decay;
    e.sustain = s.sustain;
    e.hold = checked_u16(en, unit, "envelope hold", s.hold);
    e.release = s.release;
    return e;
}

// Moves the count on by one sample; true when this sample is an evaluation.
inline bool envelope_due(Envelope& e) {
    ++e.count;
    if (e.divider > e.count) return false;
    e.count = 0;
    return true;
}

// One evaluation: moves the level and the stage on. True on the wait stage's evaluation, whose
// sample is silent whatever the level.
inline bool envelope_evaluate(Envelope& e) {
    switch (e.stage) {
    case Stage::wait:
        ++e.delay_count;
        if (e.delay_count > e.delay) e.stage = Stage::attack;
        return true;
    case Stage::attack:
        e.level = store(double(e.level) + double(e.attack));
        if (e.level >= 1.0f) {
            e.level = 1.0f;
            e.stage = Stage::decay;
        }
        break;
    case Stage::decay:
        e.level = store(double(e.level) - double(e.decay));
        if (e.level <= e.sustain) {
            e.level = e.sustain;
            e.stage = Stage::hold;
        }
        break;
    case Stage::hold:
        ++e.hold_count;
        if (e.hold_count >= e.hold) e.stage = Stage::release;
        break;
    case Stage::release:
        e.level = store(double(e.level) - double(e.release));
        if (e.level <= 0.0f) e.level = 0.0f;
        break;
    }
    return false;
}

// Back to the start of the wait, with the next sample an evaluation; the level is left to the unit.
inline void envelope_restart(Envelope& e) {
    e.count = 32767;
    e.stage = Stage::wait;
    e.delay_count = 0;
    e.hold_count = 0;
}

// A unit's segments, fixed when the unit is built: their number lives only here, and the list can
// be read but neither resized nor replaced (it cannot be copied, moved or assigned), so a step
// that walks it by index never walks past it. The unit's constructor checks the number.
template <class Segment>
class SegmentList {
public:
    explicit SegmentList(Line<Segment> line) : line_(std::move(line)) {}
    SegmentList(const SegmentList&) = delete;
    SegmentList& operator=(const SegmentList&) = delete;

    std::uint16_t count() const { return std::uint16_t(line_.size()); }
    const Segment& operator[](std::size_t i) const { return line_[i]; }
    const Segment* begin() const { return line_.begin(); }
    const Segment* end() const { return line_.end(); }

private:
    Line<Segment> line_;
};

}  // namespace kestrunix
