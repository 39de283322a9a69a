// The engine of the Kestrunix kit: a record that its caller owns, holding the signal tape, the two
// buses, the per-voice arrays, the voice run list, the trigger rows, the gain ramp bank, the output
// block, the wavetables, the noise ring and the state of every unit kind. The library keeps nothing
// outside it, so a process may run as many engines as it likes, on as many threads. Samples are
// floats on the scale +-32768; 44100 samples/second.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <tuple>

#include "../kit/kit.hpp"
#include "errors.hpp"
#include "format.hpp"

namespace kestrunix {

inline constexpr int max_voices = 1024;                    // size of every per-voice array
inline constexpr int table_size = 129;                     // one cycle in 0..127, entry 128 = entry 0
inline constexpr int noise_size = 511;
inline constexpr int max_steps = 128;                      // entries of one trigger step table

using Wavetable = std::array<float, table_size>;

// Count, chain head, newest unit and cursor of one unit kind. A count of -1 means that no unit
// has been built. Constructors append behind `tail`; walks go from `head` through `cursor`.
template <class Unit>
struct KindState {
    std::int16_t count = -1;
    Unit* head = nullptr;
    Unit* tail = nullptr;
    Unit* cursor = nullptr;
};

// One KindState for every kind of the kit's list.
template <class List>
struct KindStates;
template <class... K>
struct KindStates<KindList<K...>> {
    std::tuple<KindState<typename K::unit>...> states;
};
using Kinds = KindStates<KitKinds>;

// One entry of the voice run list: a per-sample step and the voice it runs on.
using RunFn = void (*)(void* unit);
struct RunEntry {
    RunFn step = nullptr;
    void* unit = nullptr;
};

// What a trigger row restarts when it fires: the next enveloped voice or the next segment voice.
enum class RowKind : std::uint16_t { voice, segvoice };

struct TriggerRow {
    std::uint16_t block_counter = 0;
    std::uint16_t period = 0;
    std::uint16_t repeat_limit = 0;
    std::uint16_t repeat_counter = 0;
    std::int16_t period_change = 0;
    std::uint16_t step_count = 0;
    std::uint16_t* thresholds = nullptr;   // the row's own 128-entry tables, in its engine
    float* levels = nullptr;
    RowKind kind = RowKind::voice;
    float drift = 0.0f;                    // Hz: each firing moves the oscillator by up to +-drift
};

struct RampSlot {
    std::uint16_t gain_index = 0;
    std::uint16_t cycle = 0;
    std::uint16_t cycle_count = 0;
    std::uint16_t step = 0;
    float start = 0.0f;
    float target = 0.0f;
    std::uint16_t steps = 0;
};

using BinopFn = float (*)(float a, float b);

// On a cache line of its own: the tape, the buses and the cursors are read and written on every
// step, and a record that starts part-way into a line (as a plain heap allocation does) measurably
// slows the per-sample path down.
struct alignas(64) Engine {
    // The starting state: tables built, the noise ring filled from `seed`, every kind unused,
    // per-voice gains at 1, trigger table and ramp bank empty. Errors go to `on_error`.
    explicit Engine(std::uint32_t seed, ErrorHandler on_error = {});
    // Frees every unit the engine owns.
    ~Engine();
    // Units point back to their engine, so it stays where it was made.
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    std::array<float, max_voices> tape{};
    float* tape_cursor = nullptr;
    std::array<float, max_voices> left_bus{};
    std::array<float, max_voices> right_bus{};
    float* left_cursor = nullptr;
    float* right_cursor = nullptr;

    std::array<float, max_voices> left_gain{};
    std::array<float, max_voices> right_gain{};
    std::array<float, max_voices> voice_gain{};
    std::array<std::uint16_t, max_voices> threshold_step{};
    std::array<std::uint16_t, max_voices> level_step{};

    std::array<RunEntry, max_voices> run_list{};
    std::uint16_t row_count = 0;           // trigger rows = voice run list length
    std::array<TriggerRow, max_voices> rows{};
    std::array<std::array<std::uint16_t, max_steps>, max_voices> threshold_tables{};
    std::array<std::array<float, max_steps>, max_voices> level_tables{};
    std::uint16_t bound_voices = 0;        // rows bound to enveloped voices
    std::uint16_t bound_segvoices = 0;     // rows bound to segment voices

    // The block's frames, left and right interleaved: as 16-bit samples, and as the floats the mix
    // stored them from (the same scale, before clipping and truncation).
    std::array<std::int16_t, block_samples> out_block{};
    std::array<float, block_samples> out_float{};
    std::uint16_t sample_index = 0;

    Wavetable sine{}, saw{}, triangle{}, square{};
    std::array<float, 128> note_period{};
    std::array<float, noise_size> noise{};
    std::uint16_t noise_pos = 0;

    Kinds kinds{};
    // Kinds in the order they came into use: indices into the kit's list.
    std::array<std::uint8_t, kind_count> registry{};
    std::uint16_t registry_rows = 0;
    std::array<BinopFn, 8> binops{};       // filled by the first two-input operator

    std::array<RampSlot, max_voices> ramps{};
    RampSlot* ramp_cursor = nullptr;
    // The control step runs slots 0 .. ramp_slots_run - 1. All of them unless a piece knows that
    // the slots beyond write gains nothing reads and nothing retargets them.
    std::uint16_t ramp_slots_run = max_voices;

    ErrorHandler on_error;
    const void* piece = nullptr;           // the piece set up on this engine, if any
    std::int64_t blocks_done = 0;          // control blocks run since the piece's setup
};

// The state of kind `Unit` in `e`: kind<Osc>(e).count, kind<Voice>(e).head.
template <class Unit>
KindState<Unit>& kind(Engine& e) {
    return std::get<KindState<Unit>>(e.kinds.states);
}
template <class Unit>
const KindState<Unit>& kind(const Engine& e) {
    return std::get<KindState<Unit>>(e.kinds.states);
}

// Calls f on the state of every kind stepped at `rate`.
template <Rate rate, class F>
void for_each_kind(Engine& e, F f) {
    [&]<class... K>(KindList<K...>) {
        ([&] {
            if constexpr (K::rate == rate) f(kind<typename K::unit>(e));
        }(), ...);
    }(KitKinds{});
}

// The block the scheduler finished last, left and right interleaved.
inline std::span<const std::int16_t, block_samples> block_samples_of(const Engine& e) { return e.out_block; }
inline std::span<const float, block_samples> block_floats_of(const Engine& e) { return e.out_float; }

float noise_raw(Engine& e);      // the entry at the noise position
float noise_unit(Engine& e);     // |entry| / 32767: 0 .. 1 (1.0000305 for -32768)
float noise_percent(Engine& e);  // |entry| * 100/65536: 0 .. 50
void noise_refresh(Engine& e);   // rewrites 171 entries, once after every control block

}  // namespace kestrunix
