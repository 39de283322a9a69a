// Engine state: the wavetables and note periods built at start-up, the defaults of the per-voice
// arrays, the noise ring filled from the seed, the three noise draws and the ring's refresh.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "engine/engine.hpp"

namespace {

using kestrunix::engine;
using kestrunix::Engine;
using kestrunix::Wavetable;

struct TableCase {
    Wavetable Engine::*table;
    const char* name;
    int index;
    float want;
};

constexpr TableCase exact_entries[] = {
    {&Engine::sine, "sine", 0, 0.0f},          {&Engine::sine, "sine", 32, 32768.0f},
    {&Engine::sine, "sine", 96, -32768.0f},    {&Engine::sine, "sine", 128, 0.0f},
    {&Engine::saw, "saw", 0, 0.0f},            {&Engine::saw, "saw", 1, 512.0f},
    {&Engine::saw, "saw", 62, 31744.0f},       {&Engine::saw, "saw", 63, -32768.0f},
    {&Engine::saw, "saw", 64, -32256.0f},      {&Engine::saw, "saw", 127, 0.0f},
    {&Engine::saw, "saw", 128, 0.0f},          {&Engine::triangle, "triangle", 1, 1024.0f},
    {&Engine::triangle, "triangle", 32, 32768.0f}, {&Engine::triangle, "triangle", 33, 31744.0f},
    {&Engine::triangle, "triangle", 96, -32768.0f}, {&Engine::triangle, "triangle", 97, -31744.0f},
    {&Engine::triangle, "triangle", 127, -1024.0f}, {&Engine::triangle, "triangle", 128, 0.0f},
    {&Engine::square, "square", 0, 32768.0f},  {&Engine::square, "square", 63, 32768.0f},
    {&Engine::square, "square", 64, -32768.0f}, {&Engine::square, "square", 127, -32768.0f},
    {&Engine::square, "square", 128, 32768.0f},
};

TEST(Wavetables, EntriesAfterInit) {
    kestrunix::engine_init(1);
    for (const TableCase& c : exact_entries)
        EXPECT_EQ((engine.*c.table)[c.index], c.want) << c.name << " entry " << c.index;
    // pi is taken as the float just below the nearest one, so half a cycle lands 1.51e-7 rad short
    // of zero: 32768 * 1.50996e-7.
    EXPECT_NEAR(engine.sine[64], 0.0049479f, 2e-6f);
    EXPECT_GT(engine.sine[64], 0.0f);
    // 32768 * sin(2 pi / 128) by the series x - x^3/6 + x^5/120.
    EXPECT_NEAR(engine.sine[1], 1607.8494f, 0.01f);
}

TEST(NotePeriods, SamplesPerCycleOfMidiNotes) {
    kestrunix::engine_init(1);
    EXPECT_EQ(engine.note_period[69], float(44100.0 / 440.0));   // 440 Hz is exact
    EXPECT_FLOAT_EQ(engine.note_period[0], 5393.968f);
    EXPECT_FLOAT_EQ(engine.note_period[127], 3.5156660f);
    EXPECT_FLOAT_EQ(engine.note_period[57], float(44100.0 / 220.0));  // an octave down doubles it
}

// One process runs the engine in many tests: whatever a previous run left must be reset.
TEST(EngineInit, ResetsWhatARunLeftBehind) {
    kestrunix::engine_init(1);
    engine.left_gain[7] = 0.25f;
    engine.voice_gain[1023] = 0.0f;
    engine.threshold_step[3] = 9;
    engine.level_step[4] = 9;
    engine.row_count = 12;
    engine.registry_rows = 3;
    kestrunix::kind<kestrunix::Osc>().count = 5;
    kestrunix::kind<kestrunix::Player>().count = 2;
    engine.sample_index = 40;
    engine.noise_pos = 300;

    kestrunix::engine_init(1);
    for (int v = 0; v < kestrunix::max_voices; ++v) {
        ASSERT_EQ(engine.left_gain[v], 1.0f) << v;
        ASSERT_EQ(engine.right_gain[v], 1.0f) << v;
        ASSERT_EQ(engine.voice_gain[v], 1.0f) << v;
        ASSERT_EQ(engine.threshold_step[v], 0) << v;
        ASSERT_EQ(engine.level_step[v], 0) << v;
    }
    EXPECT_EQ(engine.row_count, 0);
    EXPECT_EQ(engine.registry_rows, 0);
    EXPECT_EQ(kestrunix::kind<kestrunix::Osc>().count, -1);
    EXPECT_EQ(kestrunix::kind<kestrunix::Player>().count, -1);
    EXPECT_EQ(kestrunix::kind<kestrunix::CtlOsc>().count, -1);
    EXPECT_EQ(engine.sample_index, 0);
    EXPECT_EQ(engine.noise_pos, 0);
}

// The ring as the generator defines it: two draws of the top 15 bits of mt19937, first one first.
std::vector<float> ring_for(std::uint32_t seed) {
    std::mt19937 gen(seed);
    std::vector<float> ring;
    for (int i = 0; i < kestrunix::noise_size; ++i) {
        const int r1 = int(gen() >> 17);
        const int r2 = int(gen() >> 17);
        ring.push_back(float(r1 + r2 - 32767));
    }
    return ring;
}

std::vector<float> engine_ring() { return {engine.noise.begin(), engine.noise.end()}; }

TEST(NoiseRing, FilledFromTheSeed) {
    for (std::uint32_t seed : {0u, 1u, 1734567890u, 4294967295u}) {
        kestrunix::engine_init(seed);
        EXPECT_EQ(engine_ring(), ring_for(seed)) << "seed " << seed;
        EXPECT_EQ(engine.noise_pos, 0);
        for (float v : engine.noise) ASSERT_TRUE(v >= -32767.0f && v <= 32767.0f) << v;
    }
}

TEST(NoiseRing, SameSeedSameRingOtherSeedOtherRing) {
    kestrunix::engine_init(77);
    const std::vector<float> first = engine_ring();
    kestrunix::engine_init(78);
    const std::vector<float> other = engine_ring();
    kestrunix::engine_init(77);
    EXPECT_EQ(engine_ring(), first);
    int same = 0;
    for (int i = 0; i < kestrunix::noise_size; ++i) same += first[i] == other[i];
    EXPECT_LT(same, 20);   // two unrelated rings agree in a handful of entries at most
}

// A ring whose entry i holds i, so that a draw's value tells which entry it read.
void number_the_ring() {
    kestrunix::engine_init(1);
    for (int i = 0; i < kestrunix::noise_size; ++i) engine.noise[i] = float(i);
}

TEST(NoiseDraws, ReadTheRingInOrderAndWrapAt510) {
    number_the_ring();
    for (int i = 0; i < kestrunix::noise_size; ++i) ASSERT_EQ(kestrunix::noise_raw(), float(i));
    EXPECT_EQ(engine.noise_pos, 0);
    EXPECT_EQ(kestrunix::noise_raw(), 0.0f);   // the 512th draw reads entry 0 again

    struct Case { std::uint16_t from; float reads; std::uint16_t then; };
    constexpr Case cases[] = {{510, 510.0f, 0}, {509, 509.0f, 510}, {5, 5.0f, 6}};
    for (const Case& c : cases) {
        engine.noise_pos = c.from;
        EXPECT_EQ(kestrunix::noise_raw(), c.reads) << "from " << c.from;
        EXPECT_EQ(engine.noise_pos, c.then) << "from " << c.from;
    }
}

TEST(NoiseDraws, UnitAndPercentOfAnEntry) {
    struct Case { float entry; float unit; float percent; };
    const Case cases[] = {
        {-32768.0f, float(32768.0 / 32767.0), 50.0f},
        {32767.0f, 1.0f, 49.99847412109375f},          // 32767 * 25 / 16384, exact in a float
        {0.0f, 0.0f, 0.0f},
        {-16384.0f, float(16384.0 / 32767.0), 25.0f},
        {1.0f, float(1.0 / 32767.0), 0.00152587890625f},
    };
    kestrunix::engine_init(1);
    for (const Case& c : cases) {
        engine.noise[200] = c.entry;
        engine.noise[201] = c.entry;
        engine.noise_pos = 200;
        EXPECT_EQ(kestrunix::noise_unit(), c.unit) << c.entry;
        EXPECT_EQ(kestrunix::noise_percent(), c.percent) << c.entry;
        EXPECT_EQ(engine.noise_pos, 202);
    }
    EXPECT_FLOAT_EQ(float(32768.0 / 32767.0), 1.0000305f);
}

// Ring of zeros but entry 0 = 1000 and entry 3 = -1000. The first round writes 1000 ^ -1000 = -16
// into entry 4; every later round XORs the entry just written with a zero, so -16 runs along
// entries 4, 8, ... 508. The round at 508 wraps and reads entry 0 (1000): -16 ^ 1000 = -1000 goes
// to entry 1; from there each round XORs with a -16 three entries on, so entries 1, 5, ... 173
// alternate -1000, 1000, and the refresh stops at position 173 after 171 rounds.
TEST(NoiseRefresh, XorsAlongEveryFourthEntry) {
    kestrunix::engine_init(1);
    engine.noise.fill(0.0f);
    engine.noise[0] = 1000.0f;
    engine.noise[3] = -1000.0f;
    engine.noise_pos = 0;

    std::vector<float> want(kestrunix::noise_size, 0.0f);
    want[0] = 1000.0f;
    want[3] = -1000.0f;
    for (int k = 1; k <= 127; ++k) want[4 * k] = -16.0f;
    for (int j = 0; j <= 43; ++j) want[1 + 4 * j] = j % 2 == 0 ? -1000.0f : 1000.0f;

    kestrunix::noise_refresh();
    EXPECT_EQ(engine.noise[4], -16.0f);
    EXPECT_EQ(engine_ring(), want);
    EXPECT_EQ(engine.noise_pos, 173);
}

TEST(NoiseRefresh, StartsWhereTheDrawsLeftOff) {
    number_the_ring();
    engine.noise_pos = 100;
    kestrunix::noise_refresh();
    EXPECT_EQ(engine.noise_pos, (100 + 684) % 511);
    EXPECT_EQ(engine.noise[104], float(100 ^ 103));   // first round: entries 100 and 103
    EXPECT_EQ(engine.noise[100], 100.0f);              // read, not written
    EXPECT_EQ(engine.noise[103], 103.0f);
}

}  // namespace
