// Trigger rows: each counts control blocks and, at the end of its period, may fire: it restarts
// its voice (an enveloped or a segment voice) with the gain of its level table, resets the phase
// of the oscillator of the same number and moves that oscillator's frequency by up to +-drift Hz.
// The rows are also the voice run list: each row's voice is stepped once per sample, in row order.
// A piece builds its rows into a TriggerRows record of its own and steps them in its control step.
#pragma once
#include <array>
#include <cstdint>
#include <vector>

#include "../engine/engine.hpp"

namespace kestrunix {

struct Osc;
struct Voice;
struct SegVoice;

inline constexpr int max_steps = 128;      // entries of one row's threshold and level tables

// What a trigger row restarts when it fires: the next enveloped voice or the next segment voice.
enum class RowKind : std::uint16_t { voice, segvoice };

// One entry of the voice run list: a per-sample step and the voice it runs on.
using RunFn = void (*)(void* unit);

struct TriggerRow {
    std::uint16_t block_counter = 0;
    std::uint16_t period = 0;
    std::uint16_t repeat_limit = 0;
    std::uint16_t repeat_counter = 0;
    std::int16_t period_change = 0;
    std::uint16_t step_count = 0;
    std::uint16_t threshold_step = 0;      // the entries of the tables the next firing uses
    std::uint16_t level_step = 0;
    RowKind kind = RowKind::voice;
    float drift = 0.0f;                    // Hz: each firing moves the oscillator by up to +-drift
    std::array<std::uint16_t, max_steps> thresholds{};  // percent, against a draw of 0 .. 50
    std::array<float, max_steps> levels{};              // gains a firing restarts the voice with
    RunFn step = nullptr;                  // the run list's entry: the voice's per-sample step, and
    void* unit = nullptr;                  // the voice the row was bound to
    Voice* voice = nullptr;                // what a firing restarts and resets, where there is one
    SegVoice* segvoice = nullptr;
    Osc* osc = nullptr;
};

// A piece's trigger rows, in the order they were appended: up to max_voices.
struct TriggerRows {
    std::vector<TriggerRow> rows;
    std::uint16_t bound_voices = 0;        // rows bound to enveloped voices
    std::uint16_t bound_segvoices = 0;     // rows bound to segment voices
    bool targets_found = false;            // each row's firing targets looked up, once the piece runs
};

struct RowSpec {
    std::uint16_t period = 0;              // control blocks between firings, less one
    std::uint16_t repeat_limit = 0;        // firings before the period change flips its sign
    std::int16_t period_change = 0;
    std::uint16_t step_count = 1;          // entries of the threshold and level tables in use
    RowKind kind = RowKind::voice;
    float drift = 0.0f;                    // Hz
};

// Appends a row bound to the next voice of its kind in `e` not yet bound, and returns it (its
// tables to be filled); nothing when the rows are full or no such voice is left.
TriggerRow* row_append(TriggerRows& rows, Engine& e, const RowSpec& params);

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

// Runs every row once, drawing from e's noise ring; called by the piece's control step. A row that
// fires acts on its units at once or, given `kept`, is added to it instead, for fire_row to apply
// later.
void rows_process(TriggerRows& rows, Engine& e, std::vector<RowFiring>* kept = nullptr);

// The voice run list: every row's voice stepped once, in row order.
inline void rows_run_voices(const TriggerRows& rows) {
    for (const TriggerRow& r : rows.rows) r.step(r.unit);
}

// A firing's effect on its units (those that exist: null ones are skipped): the voice (of the
// firing's kind) restarted with its level, the oscillator's phase reset and its frequency drifted.
void fire_row(const RowFiring& f, Voice* voice, SegVoice* segvoice, Osc* osc);

}  // namespace kestrunix
