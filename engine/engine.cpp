// The one engine state, its start-up and the noise ring that serves as the engine's random source.
#include "engine.hpp"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

#include "numeric.hpp"

namespace kestrunix {

Engine engine;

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
        e.note_period[n] = store(44100.0 / double(f));
    }
}

float next_noise_entry() {
    const float v = engine.noise[engine.noise_pos];
    engine.noise_pos = engine.noise_pos == noise_size - 1 ? 0 : std::uint16_t(engine.noise_pos + 1);
    return v;
}

}  // namespace

void engine_init(std::uint32_t seed) {
    // Everything not set below starts at zero, as it does when the process starts; resetting it
    // here lets one process run the engine more than once (the tests do).
    static const auto fresh = std::make_unique<const Engine>();
    engine = *fresh;

    build_wavetables(engine);
    fill_noise(engine, seed);
    engine.kinds = Kinds{};
    engine.row_count = 0;
    engine.registry_rows = 0;
    engine.threshold_step.fill(0);
    engine.level_step.fill(0);
    engine.left_gain.fill(1.0f);
    engine.right_gain.fill(1.0f);
    engine.voice_gain.fill(1.0f);
    build_note_periods(engine);
    engine.sample_index = 0;
    engine.tape_cursor = engine.tape.data();
    engine.left_cursor = engine.left_bus.data();
    engine.right_cursor = engine.right_bus.data();
    engine.ramp_cursor = engine.ramps.data();
}

float noise_raw() { return next_noise_entry(); }

float noise_unit() { return store(std::fabs(double(next_noise_entry())) / 32767.0); }

float noise_percent() { return store(std::fabs(double(next_noise_entry())) * 0.00152587890625); }

void noise_refresh() {
    for (int round = 0; round < 171; ++round) {
        const std::int16_t a = trunc16(noise_raw());
        next_noise_entry();
        next_noise_entry();
        const std::int16_t b = trunc16(noise_raw());
        engine.noise[engine.noise_pos] = float(std::int16_t(a ^ b));
    }
}

}  // namespace kestrunix
