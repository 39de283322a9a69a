// The block render's wavetable lookups from registers (16 indices at a time from a table held in
// vectors), in every code variant this processor runs, against the oscillator's own read: the same
// bits for every entry of tables of awkward values, at phases that reach every entry, both ends of
// the cycle and fractions of every size.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "kit/table.hpp"
#include "piece/clusters.hpp"
#include "piece/clusters_block.hpp"

using namespace kestrunix;

namespace {

constexpr int frames = block_frames;

// Entries whose bits a lookup that moved any of them through arithmetic would change: negative
// zero, subnormals, the largest floats, neighbours one bit apart, and no two entries alike.
Wavetable awkward_table() {
    Wavetable t{};
    const float specials[] = {-0.0f, 0.0f, std::numeric_limits<float>::denorm_min(), -1.0e-40f,
                              std::numeric_limits<float>::max(), -std::numeric_limits<float>::max(),
                              1.0f, std::nextafter(1.0f, 2.0f)};
    for (int i = 0; i < table_size; ++i)
        t[std::size_t(i)] = i < 8 ? specials[i] : float((i * 7919) % 2003 - 1001) * 31.7f + float(i) * 1.0e-3f;
    // The rest of the specials again in the upper part of the table, in other vectors.
    for (int i = 0; i < 8; ++i) t[std::size_t(120 + i)] = specials[7 - i];
    return t;
}

Wavetable sine_table() {
    Wavetable t{};
    for (int i = 0; i < table_size; ++i) t[std::size_t(i)] = float(32768.0 * std::sin(i * (2.0 * M_PI / 128.0)));
    t[128] = t[0];
    return t;
}

std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// Blocks of phases: every entry of the table in turn, at its start and at fractions up to its end,
// then both ends of the cycle and the largest float below them, then phases from a fixed sequence.
std::vector<float> phase_blocks() {
    std::vector<float> p;
    const double fractions[] = {0.0, 0.25, 0.5, 0.999};
    for (double fr : fractions)
        for (int i = 0; i < table_size - 1; ++i) p.push_back(float((i + fr) * phase_per_entry));
    const float ends[] = {0.0f, 44100.0f, std::nextafter(44100.0f, 0.0f), std::numeric_limits<float>::denorm_min(),
                          344.53125f, std::nextafter(344.53125f, 0.0f)};
    std::uint32_t x = 12345;
    while (p.size() % frames != 0 || p.size() < 8 * frames) {
        if (p.size() % frames < std::size(ends)) {
            p.push_back(ends[p.size() % frames]);
            continue;
        }
        x = x * 1664525u + 1013904223u;
        p.push_back(float(x >> 8) / float(1u << 24) * 44100.0f);
    }
    return p;
}

struct Code {
    velmor::BlockCode code;
    const char* name;
};

TEST(RegisterLookup, EveryVariantReadsAsTheOscillator) {
    const Code codes[] = {{velmor::BlockCode::baseline, "baseline"},
                          {velmor::BlockCode::avx2, "AVX2"},
                          {velmor::BlockCode::avx512, "AVX-512"}};
    const Wavetable tables[] = {awkward_table(), sine_table()};
    const std::vector<float> phases = phase_blocks();
    // Levels of every kind the envelope leaves: 0, -0, 1, a fraction, and one past 1.
    alignas(64) float level[frames];
    for (int s = 0; s < frames; ++s) {
        const float kinds[] = {1.0f, 0.0f, -0.0f, 0.3337f, 1.5f};
        level[s] = kinds[s % 5];
    }
    // The baseline runs everywhere, so the shared source is checked on every processor.
    for (const Code& c : codes) {
        if (!velmor::block_code_runs(c.code)) continue;
        for (std::size_t t = 0; t < std::size(tables); ++t) {
            for (std::size_t b = 0; b < phases.size(); b += frames) {
                alignas(64) float out[frames];
                velmor::block_render::register_samples(c.code, tables[t], phases.data() + b, level, out);
                for (int s = 0; s < frames; ++s) {
                    const float x = table_read_scaled(tables[t], phases[b + std::size_t(s)]);
                    const float want = store(double(x) * double(level[s]));
                    ASSERT_EQ(bits(out[s]), bits(want))
                        << c.name << " code, table " << t << ", phase " << phases[b + std::size_t(s)] << " (sample "
                        << b + std::size_t(s) << ")";
                }
            }
        }
    }
}

}  // namespace
