// Reading a 129-entry wavetable at a phase of 0 .. 44100 per cycle, and moving a phase on. The kit
// has two reads and three wraps; they differ in small, deliberate ways that are part of each
// kind's sound, so each is named by how it differs and used only by the kinds it belongs to.
#pragma once
#include <cmath>
#include <cstdint>

#include "../engine/engine.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

inline constexpr float phase_cycle = 44100.0f;        // phase units in one cycle of any table
inline constexpr double phase_per_entry = 344.53125;  // 44100 / 128, exact
inline constexpr float phase_to_index = 0.00290245f;  // just below 128/44100: phase 44100 maps
                                                      // to 127.998, never past entry 128

// The oscillator's read: the index is the phase times a factor just short of 128/44100, so every
// phase of 0 .. 44100 reads two entries inside the table without a check.
// Evaluated in double, stored as float: the order and the rounding are part of the sound.
inline float table_read_scaled(const Wavetable& table, float phase) {
    const float a = store(double(phase) * double(phase_to_index));
    const std::uint16_t i = trunc_u16(a);
    const float f = store(double(a) - double(i));
    return store((1.0 - double(f)) * double(table[i]) + double(f) * double(table[i + 1]));
}

// The generators' and the control oscillator's read: the index is the phase divided exactly by
// 344.53125 phase units per entry, so phase 44100 lands on entry 128 (or, by rounding, a hair
// beyond); from entry 128 on the read is entry 128 itself, whose neighbour lies past the table.
inline float table_read_divided(const Wavetable& table, float phase) {
    const float p = store(double(phase) / phase_per_entry);
    const std::uint16_t i = trunc_u16(p);
    if (i >= table_size - 1) return table[table_size - 1];
    const float f = store(double(p) - std::floor(double(p)));
    return store((1.0 - double(f)) * double(table[i]) + double(f) * double(table[i + 1]));
}

// The oscillator's wrap: as many cycles as it takes, so any frequency stays in 0 .. 44100 (44100
// itself stays). Wrapping a cycle at a time would take forever for absurd frequencies, where
// subtracting 44100 no longer changes the float; far beyond any audible phase it reduces in one go.
inline float phase_step_wrapped(float phase, float freq) {
    constexpr float reduce_limit = phase_cycle * 65536.0f;
    phase = store(double(phase) + double(freq));
    if (!(std::fabs(phase) < reduce_limit)) {
        phase = store(std::fmod(double(phase), 44100.0));
        // A frequency that was NaN or infinite leaves no phase to go on from: back to the start,
        // so that the oscillator is silent while it lasts and plays again once it is a number.
        if (phase != phase) phase = 0.0f;
    }
    while (phase > phase_cycle) phase = store(double(phase) - 44100.0);
    while (phase < 0.0f) phase = store(double(phase) + 44100.0);
    return phase;
}

// The control oscillator's wrap: one correction each way and nothing more. A phase left outside
// the cycle is harmless there, since its read clamps at entry 128.
inline float phase_step_once(float phase, float increment) {
    float p = store(double(phase) + double(increment));
    if (p > phase_cycle) p = store(double(p) - 44100.0);
    if (p < 0.0f) p = store(double(p) + 44100.0);
    return p;
}

// The generators' wrap: one correction each way, enough for any increment within +-44100. A larger
// one would leave the phase outside the cycle and the next read outside the table, so such a phase
// is brought all the way back; within the limit this never happens and the result is the same.
inline float phase_step_once_reduced(float phase, float increment) {
    float p = phase_step_once(phase, increment);
    if (p > phase_cycle || p < 0.0f) {
        p = store(std::fmod(double(p), 44100.0));
        if (p < 0.0f) p = store(double(p) + 44100.0);
    }
    return p;
}

}  // namespace kestrunix
