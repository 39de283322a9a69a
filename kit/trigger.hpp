// Trigger rows: each counts control blocks and, at the end of its period, may fire: it restarts
// its voice (an enveloped or a segment voice) with the gain of its level table, resets the phase
// of the oscillator of the same number and moves that oscillator's frequency by up to +-drift Hz.
#pragma once
#include <cstdint>
#include <vector>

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
// What one row's firing does, apart from the counting that decided it: the counting reads only the
// rows and the noise, never a unit, so a piece that renders blocks ahead can decide a block's
// firings early and apply them to its units when it renders that block.
struct RowFiring {
    std::uint16_t row;                     // the oscillator of this number is reset and drifted
    RowKind kind;
    std::uint16_t voice;                   // the voice of the row's kind it restarts, by number
    float level;                           // the gain it restarts the voice with
    float drift;                           // Hz, the row's
    double draw;                           // the noise draw in [0, 1) that sets the drift's size
};

// Runs every row once; called by the control step. A row that fires acts on its units at once or,
// given `kept`, is added to it instead, for fire_row to apply later.
void process_rows(Engine& e, std::vector<RowFiring>* kept = nullptr);

struct Osc;
struct Voice;
struct SegVoice;
// A firing's effect on its units (those that exist: null ones are skipped): the voice (of the
// firing's kind) restarted with its level, the oscillator's phase reset and its frequency drifted.
void fire_row(const RowFiring& f, Voice* voice, SegVoice* segvoice, Osc* osc);

}  // namespace kestrunix
