// The five-stage envelope (wait, attack, decay, hold, release) shared by the enveloped voice, the
// feedback oscillator and the FM pair: evaluated every `divider` samples, it moves a level of
// 0 .. 1 that the unit multiplies its signal by.
#pragma once
#include <cstdint>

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

// The shape of an envelope, as constructors take it.
struct EnvelopeShape {
    std::uint16_t divider = 0;
    std::uint16_t delay = 0;
    float attack = 0.0f;
    float decay = 0.0f;
    float sustain = 0.0f;
    std::uint16_t hold = 0;
    float release = 0.0f;
};

inline Envelope envelope_from(const EnvelopeShape& s) {
    Envelope e;
    e.divider = s.divider;
    e.delay = s.delay;
    e.attack = s.attack;
    e.decay = s.decay;
    e.sustain = s.sustain;
    e.hold = s.hold;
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

}  // namespace kestrunix
