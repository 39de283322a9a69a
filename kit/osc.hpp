// Wavetable oscillator: reads one cycle of a 129-entry table with linear interpolation and writes
// one sample per step into the tape slot under the tape cursor. Frequency in Hz; 44100 phase units
// make one cycle.
#pragma once
#include <cstdint>

#include "../engine/engine.hpp"
#include "table.hpp"

namespace kestrunix {

struct Osc {
    static constexpr const char* kind_name = "wavetable oscillator";
    std::uint16_t divider_count = 32767;   // samples since the last phase restart
    float freq = 0.0f;                     // Hz; may go negative, the phase then runs backwards
    float phase = 0.0f;                    // 0 .. 44100 between steps
    const Wavetable* table = nullptr;      // shared, not owned
    Engine* engine = nullptr;              // the engine it was built into
    Osc* next = nullptr;
};

struct OscSpec {
    float freq = 0.0f;                     // Hz
    const Wavetable* table = nullptr;      // must be given: one of the engine's, or the piece's own
};

// Appended to e's chain of oscillators.
Osc& osc_new(Engine& e, const OscSpec& params);
// Writes the sample and moves the phase on; returns the next oscillator of the chain.
Osc* osc_step(Osc* o);
// Phase back to 0 for oscillator i; numbers beyond the count do nothing.
void osc_reset_phase(Engine& e, std::uint16_t i);
void osc_reset_phase(Osc& o);

}  // namespace kestrunix
