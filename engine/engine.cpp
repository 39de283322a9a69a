// The engine's starting state and the noise ring that serves as its random source.
#include "engine.hpp"

#include <cmath>
#include <new>
#include <random>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "kinds.hpp"
#include "numeric.hpp"

namespace kestrunix {

namespace {

// The single-precision number just below the one nearest to pi: the tables were tuned with it,
// which is why sine entry 64 is 0.0049 and not 0.
constexpr double pi_below = 3.1415925025939941;

void build_wavetables(Engine& e) {
    const double w = 2.0 * pi_below / 128.0;
    e.sine[0] = 0.0f;
    e.saw[0] = 0.0f;
    e.triangle[0] = 0.0f;
    e.square[0] = 32768.0f;
    for (int i = 1; i < 128; ++i) {
        e.sine[i] = store(32768.0 * std::sin(double(i) * w));
        e.saw[i] = i == 63 ? -32768.0f : store(double(e.saw[i - 1]) + 512.0);
        e.triangle[i] = store(double(e.triangle[i - 1]) + ((i < 33 || i > 96) ? 1024.0 : -1024.0));
        e.square[i] = i < 64 ? 32768.0f : -32768.0f;
    }
    for (Wavetable* t : {&e.sine, &e.saw, &e.triangle, &e.square}) (*t)[128] = (*t)[0];
}

// Two draws of 0..32767 summed give a triangular distribution of -32767..32767.
void fill_noise(Engine& e, std::uint32_t seed) {
    std::mt19937 gen(seed);
    for (float& entry : e.noise) {
        const std::int32_t r1 = std::int32_t(gen() >> 17);
        const std::int32_t r2 = std::int32_t(gen() >> 17);
        entry = float(r1 + r2 - 32767);
    }
    e.noise_pos = 0;
}

void build_note_periods(Engine& e) {
    for (int n = 0; n < 128; ++n) {
        const float f = store(440.0 * std::pow(2.0, double(n - 69) / 12.0));
        e.note_period[n] = store(double(sample_rate) / double(f));
    }
}

// trunc16 of a ring entry. The x86-64 conversion to 64 bits gives INT64_MIN for NaN and for
// values beyond the 64-bit range by itself, as trunc_i64 does, so it needs no checks first.
std::int16_t entry16(float v) {
#if defined(__x86_64__)
    return low_i16(_mm_cvttss_si64(_mm_set_ss(v)));
#else
    return trunc16(v);
#endif
}

float next_noise_entry(Engine& e) {
    const float v = e.noise[e.noise_pos];
    e.noise_pos = e.noise_pos == noise_size - 1 ? 0 : std::uint16_t(e.noise_pos + 1);
    return v;
}

}  // namespace

Engine::Engine(std::uint32_t noise_seed, ErrorHandler handler) : on_error(handler), seed(noise_seed) {
    build_wavetables(*this);
    fill_noise(*this, noise_seed);
    build_note_periods(*this);
    tape_cursor = tape.data();
    left_cursor = left_bus.data();
    right_cursor = right_bus.data();
}

Engine::~Engine() { free_all_units(*this); }

// A new engine in the old one's place: nothing of the old state can stay behind, whatever fields
// the record gains. Whoever holds the engine keeps holding it (the same type in the same storage).
void engine_reset(Engine& e, std::uint32_t seed) {
    const ErrorHandler handler = e.on_error;
    e.~Engine();
    new (&e) Engine(seed, handler);
}

float noise_raw(Engine& e) { return next_noise_entry(e); }

float noise_unit(Engine& e) { return store(std::fabs(double(next_noise_entry(e))) / 32767.0); }

float noise_percent(Engine& e) { return store(std::fabs(double(next_noise_entry(e))) * 0.00152587890625); }

// Each round reads the entry at the position and the third after it, moves the position four on
// and writes there their 16-bit exclusive or: the rounds go once around the ring and on, so a
// round may read what an earlier one wrote. A round's first entry is the one the round before
// wrote, a 16-bit value that its float holds exactly, so it is carried from round to round in
// a register: the chain from round to round is one exclusive or instead of a trip through memory
// and two conversions, with the same entries written. Between the wraps of the ring, the rounds
// read and write at plain strides, so that the position's wrap is not part of that chain either;
// and a round reads what an earlier one wrote only 128 rounds later (4 x 128 is one past the
// ring's 511), long after the write.
void noise_refresh(Engine& e) {
    constexpr int rounds = 171;
    auto ahead = [](std::uint16_t pos, int n) {
        const int at = pos + n;
        return std::uint16_t(at >= noise_size ? at - noise_size : at);
    };
    std::uint16_t pos = e.noise_pos;
    std::int16_t a = trunc16(e.noise[pos]);
    for (int round = 0; round < rounds;) {
        // The rounds from here whose read and write both come before the ring's end.
        const int straight = pos + 4 < noise_size ? (noise_size - 5 - pos) / 4 + 1 : 0;
        const int run = straight < rounds - round ? straight : rounds - round;
        float* at = e.noise.data() + pos;
        for (int k = 0; k < run; ++k) {
            a = std::int16_t(a ^ entry16(at[4 * k + 3]));
            at[4 * k + 4] = float(a);
        }
        round += run;
        pos = std::uint16_t(pos + 4 * run);
        if (round < rounds) {
            // The round at the ring's end.
            const std::int16_t b = trunc16(e.noise[ahead(pos, 3)]);
            pos = ahead(pos, 4);
            a = std::int16_t(a ^ b);
            e.noise[pos] = float(a);
            ++round;
        }
    }
    e.noise_pos = pos;
}

}  // namespace kestrunix
