// Wavetable oscillator: reads one cycle of a 129-entry table with linear interpolation and writes
// one sample per step into the tape slot under the tape cursor. Frequency in Hz; 44100 phase units
// make one cycle.
#pragma once
#include <cmath>
#include <cstdint>

#include "engine/engine.hpp"
#include "engine/numeric.hpp"

namespace kestrunix {

inline constexpr float phase_to_index = 0.00290245f;  // just below 128/44100: phase 44100 maps
                                                      // to 127.998, never past entry 128
struct Osc {
    std::uint16_t divider = 0;             // not consulted: the oscillator runs every sample
    std::uint16_t divider_count = 32767;
    float freq = 0.0f;                     // Hz; may go negative, the phase then runs backwards
    float phase = 0.0f;                    // 0 .. 44100 between steps
    const Wavetable* table = nullptr;      // shared, not owned
    std::int16_t aux_a = 0;
    std::int32_t aux_b = 0;
    Osc* next = nullptr;
};

// The sample of `table` at `phase`, interpolated between two neighbouring entries.
// Evaluated in double, stored as float: the order and the rounding are part of the sound.
inline float osc_table_read(const Wavetable& table, float phase) {
    const float a = store(double(phase) * double(phase_to_index));
    const std::uint16_t i = trunc_u16(a);
    const float f = store(double(a) - double(i));
    return store((1.0 - double(f)) * double(table[i]) + double(f) * double(table[i + 1]));
}

// The phase after one step at `freq`, wrapped into 0 .. 44100 (44100 itself stays).
inline float osc_next_phase(float phase, float freq) {
    // Wrapping 44100 at a time would take forever for absurd frequencies, where subtracting
    // 44100 no longer changes the float; far beyond any audible phase, reduce it in one go.
    constexpr float reduce_limit = 44100.0f * 65536.0f;
    phase = store(double(phase) + double(freq));
    if (!(std::fabs(phase) < reduce_limit)) phase = store(std::fmod(double(phase), 44100.0));
    while (phase > 44100.0f) phase = store(double(phase) - 44100.0);
    while (phase < 0.0f) phase = store(double(phase) + 44100.0);
    return phase;
}

Osc* osc_new(std::uint16_t divider, float freq, const Wavetable& table, std::int16_t aux_a,
             std::int32_t aux_b, Osc* last);
Osc* osc_step(Osc* o);
void osc_reset_phase(std::uint16_t i);
void* osc_get(const void* head, std::uint16_t i);
void osc_free_all();

}  // namespace kestrunix
