// The five-stage envelope (wait, attack, decay, hold, release) shared by the enveloped voice, the
// feedback oscillator and the FM pair: evaluated every `divider` samples, it moves a level of
// 0 .. 1 that the unit multiplies its signal by. With the rates at 0 or more and the sustain
// within 0 .. 1 the level never leaves 0 .. 1; a negative rate would move it away for good, and
// in the feedback oscillator, whose level scales its own next increment, without bound. Also the
// fixed segment lists of the segment envelopes and the segment voice.
#pragma once
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>

#include "../engine/kinds.hpp"
#include "../engine/line.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

enum class Stage : std::uint16_t { wait, attack, decay, hold, release };

struct Envelope {
    std::uint16_t divider = 0;             // 0 and 1 both mean every sample
    std::uint16_t count = 32767;           // the first sample is an evaluation
    float level = 0.0f;                    // 0 .. 1
    Stage stage = Stage::wait;
    std::uint16_t delay = 0;               // the wait lasts delay + 1 evaluations
    std::uint16_t delay_count = 0;
    float attack = 0.0f;                   // level added per evaluation, up to 1: 0 .. inf
    float decay = 0.0f;                    // level taken per evaluation, down to the sustain: 0 .. inf
    float sustain = 0.0f;                  // the level the decay ends on, 0 .. 1
    std::uint16_t hold = 0;                // the hold lasts hold evaluations, at least one
    std::uint16_t hold_count = 0;
    float release = 0.0f;                  // level taken per evaluation, down to 0: 0 .. inf
};

// The shape of an envelope, as constructors take it. The counts go into 16-bit fields: each is
// 0 .. 65535, and a constructor refuses any other value. The rates are 0 .. inf (a rate of 1 or
// more gets there in one evaluation; envelope_rate in units.hpp for a time), the sustain 0 .. 1.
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
// cannot hold, or a rate or sustain outside its range, is a programming error naming the unit,
// the field and the range.
inline Envelope envelope_from(const Engine& en, const char* unit, const EnvelopeShape& s) {
    refuse_outside(en, unit, {{"envelope attack", s.attack, 0.0, unbounded}, {"envelope decay", s.decay, 0.0, unbounded},
                              {"envelope sustain", s.sustain, 0.0, 1.0},
                              {"envelope release", s.release, 0.0, unbounded}});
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

// One segment of the two exponential kinds, checked as its unit is built: the ratio 0 .. inf
// (above 1 the segment rises, otherwise it falls; 0 falls at once) and the target 0 .. any
// finite, as values that move by factors never change sign. A rising segment also needs the value
// it starts from, `base`, above 0: from 0 its value stays 0 however far its factor grows, so it
// never passes the target. `base_field` names that value ("start", or the previous target when
// null); a base that cannot be 0 (the segment voice's first level) is not checked.
inline void refuse_outside_segment(const Engine& en, const char* unit, std::size_t k, float ratio, float target,
                                   float base, const char* base_field, bool check_base = true) {
    const std::string name = "segment " + std::to_string(k);
    refuse_outside(en, unit, {{(name + " ratio").c_str(), ratio, 0.0, unbounded},
                              {(name + " target").c_str(), target, 0.0, any_finite}});
    if (!check_base || !(ratio > 1.0f)) return;
    const std::string base_name = base_field ? std::string(base_field) : "segment " + std::to_string(k - 1) + " target";
    const std::string why = "as " + name + " rises from it (from 0 it would never reach its target)";
    refuse_outside(en, unit, {{base_name.c_str(), base, std::numeric_limits<float>::denorm_min(), any_finite}},
                   why.c_str());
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
