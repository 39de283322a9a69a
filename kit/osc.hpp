// Wavetable oscillator: reads one cycle of a 129-entry table with linear interpolation and writes
// one sample per step into the tape slot under the tape cursor. Frequency in Hz; 44100 phase units
// make one cycle.
#pragma once
#include <cstdint>

#include "../engine/engine.hpp"
#include "table.hpp"

namespace kestrunix {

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

Osc* osc_new(std::uint16_t divider, float freq, const Wavetable& table, std::int16_t aux_a,
             std::int32_t aux_b, Osc* last);
Osc* osc_step(Osc* o);
void osc_reset_phase(std::uint16_t i);
void* osc_get(const void* head, std::uint16_t i);
void osc_free_all();

}  // namespace kestrunix
