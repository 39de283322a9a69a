// The engine of the Kestrunix kit: a record that its caller owns, holding what every piece shares:
// the signal tape and the two buses with their cursors, the output block, the wavetables, the noise
// ring, the chain of every unit kind with the kind registry, and the error reporter. It knows no
// piece: trigger rows, ramp banks and the like are records a piece builds and keeps. The library
// keeps nothing outside it, so a process may run as many engines as it likes, on as many threads.
// Samples are floats on the scale +-32768; 44100 samples/second.
#pragma once
#include <array>
#include <cstdint>
#include <span>
#include <tuple>

#include "errors.hpp"
#include "format.hpp"
#include "kind_list.hpp"

namespace kestrunix {

inline constexpr int max_voices = 1024;                    // tape slots, bus slots, trigger rows
inline constexpr int table_size = 129;                     // one cycle in 0..127, entry 128 = entry 0
inline constexpr int noise_size = 511;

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

struct Engine;
// What the engine does with a kind's whole chain, by the kind's place in the list: set by the
// kind's constructor with its first unit, so that the engine frees and steps units it knows only
// by name.
using ChainFn = void (*)(Engine&);

using BinopFn = float (*)(float a, float b);

// On a cache line of its own: the tape, the buses and the cursors are read and written on every
// step, and a record that starts part-way into a line (as a plain heap allocation does) measurably
// slows the per-sample path down.
struct alignas(64) Engine {
    // The starting state: tables built, the noise ring filled from `seed`, every kind unused.
    // Errors go to `on_error`.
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
    std::array<ChainFn, kind_count> free_chain{};      // every kind in use
    std::array<ChainFn, kind_count> control_walk{};    // the control-rate kinds in use
    std::array<BinopFn, 8> binops{};       // filled by the first two-input operator

    ErrorHandler on_error;
    std::uint32_t seed = 0;                // the noise ring's, for a reset to the same start
    const void* piece = nullptr;           // the piece set up on this engine, if any
    bool running = false;                  // its setup is over: no unit may be built any more
    std::int64_t blocks_done = 0;          // control blocks run since the piece's setup
};

// Returns `e` to exactly the state of an engine freshly made with `seed`: every unit freed, every
// field as the constructor leaves it, the error reporter kept. A piece set up after it renders
// what it renders on a new engine.
void engine_reset(Engine& e, std::uint32_t seed);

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
