// Trigger rows: each counts control blocks and, at the end of its period, may fire: it restarts
// its voice (an enveloped or a segment voice) with the gain of its level table, resets the phase
// of the oscillator of the same number and moves that oscillator's frequency by up to +-drift Hz.
#pragma once
#include <cstdint>

#include "../engine/engine.hpp"

namespace kestrunix {

struct RowSpec {
    std::uint16_t period = 0;              // control blocks between firings, less one
    std::uint16_t repeat_limit = 0;        // firings before the period change flips its sign
    std::int16_t period_change = 0;
    std::uint16_t step_count = 1;          // entries of the threshold and level tables in use
    RowKind kind = RowKind::voice;
    float drift = 0.0f;                    // Hz
};

// Appends a row bound to the next voice of its kind not yet bound; nothing when the trigger table
// is full or no such voice is left. Its threshold and level tables are the engine's for its number.
void append_row(Engine& e, const RowSpec& params);
// Runs every row once; called by the control step.
void process_rows(Engine& e);

}  // namespace kestrunix
