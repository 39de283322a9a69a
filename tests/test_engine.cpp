// Engine state: the wavetables and note periods built when an engine is made, the starting state of
// the per-voice arrays and kinds, the noise ring filled from the seed, the three noise draws and
// the ring's refresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/osc.hpp"
#include "kit/shapers.hpp"

namespace {

using kestrunix::Engine;
using kestrunix::Wavetable;

std::unique_ptr<Engine> make_engine(std::uint32_t seed = 1) { return std::make_unique<Engine>(seed); }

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

TEST(Wavetables, EntriesOfANewEngine) {
    auto e = make_engine();
    for (const TableCase& c : exact_entries)
        EXPECT_EQ(((*e).*c.table)[c.index], c.want) << c.name << " entry " << c.index;
    // pi is taken as the float just below the nearest one, so half a cycle lands 1.51e-7 rad short
    // of zero: 32768 * 1.50996e-7.
    EXPECT_NEAR(e->sine[64], 0.0049479f, 2e-6f);
    EXPECT_GT(e->sine[64], 0.0f);
    // 32768 * sin(2 pi / 128) by the series x - x^3/6 + x^5/120.
    EXPECT_NEAR(e->sine[1], 1607.8494f, 0.01f);
}

TEST(NotePeriods, SamplesPerCycleOfMidiNotes) {
    auto e = make_engine();
    EXPECT_EQ(e->note_period[69], float(44100.0 / 440.0));   // 440 Hz is exact
    EXPECT_FLOAT_EQ(e->note_period[0], 5393.968f);
    EXPECT_FLOAT_EQ(e->note_period[127], 3.5156660f);
    EXPECT_FLOAT_EQ(e->note_period[57], float(44100.0 / 220.0));  // an octave down doubles it
}

// Every field of `e` as a fresh engine made with `seed` has it: pointers into the engine compared
// by where they point within it.
void expect_fresh(const Engine& e, std::uint32_t seed) {
    const auto fresh = std::make_unique<Engine>(seed);
    EXPECT_EQ(e.tape, fresh->tape);
    EXPECT_EQ(e.left_bus, fresh->left_bus);
    EXPECT_EQ(e.right_bus, fresh->right_bus);
    EXPECT_EQ(e.tape_cursor - e.tape.data(), 0);
    EXPECT_EQ(e.left_cursor - e.left_bus.data(), 0);
    EXPECT_EQ(e.right_cursor - e.right_bus.data(), 0);
    EXPECT_EQ(e.out_block, fresh->out_block);
    EXPECT_EQ(e.out_float, fresh->out_float);
    EXPECT_EQ(e.sample_index, 0);
    EXPECT_EQ(e.sine, fresh->sine);
    EXPECT_EQ(e.saw, fresh->saw);
    EXPECT_EQ(e.triangle, fresh->triangle);
    EXPECT_EQ(e.square, fresh->square);
    EXPECT_EQ(e.note_period, fresh->note_period);
    EXPECT_EQ(e.noise, fresh->noise);
    EXPECT_EQ(e.noise_pos, 0);
    EXPECT_EQ(e.registry, fresh->registry);
    EXPECT_EQ(e.registry_rows, 0);
    EXPECT_EQ(e.free_chain, fresh->free_chain);
    EXPECT_EQ(e.control_walk, fresh->control_walk);
    EXPECT_EQ(e.binops, fresh->binops);
    EXPECT_EQ(e.seed, seed);
    EXPECT_EQ(e.piece, nullptr);
    EXPECT_FALSE(e.running);
    EXPECT_EQ(e.blocks_done, 0);
    kestrunix::for_each_kind<kestrunix::Rate::sample>(const_cast<Engine&>(e), [](const auto& k) {
        EXPECT_EQ(k.count, -1);
        EXPECT_EQ(k.head, nullptr);
    });
    kestrunix::for_each_kind<kestrunix::Rate::control>(const_cast<Engine&>(e), [](const auto& k) {
        EXPECT_EQ(k.count, -1);
        EXPECT_EQ(k.head, nullptr);
    });
}

// An engine that has been through something: units of several kinds, a piece's run, every
// moving part moved.
void use(Engine& e) {
    kestrunix::osc_new(e, {.freq = 100.0f, .table = &e.sine});
    kestrunix::pluck_new(e, {.length = 50});
    float dest = 0.0f;
    kestrunix::ctlosc_new(e, {.divider = 1, .freq = 441.0f, .table = &e.sine, .depth = 1.0f, .dest = &dest});
    kestrunix::binop_new(e, {.op = kestrunix::BinopOp::difference, .slot_a = 0, .slot_b = 1});
    kestrunix::pluck_trigger(e, 0);
    e.tape[3] = 7.0f;
    e.left_bus[1] = 2.0f;
    e.tape_cursor += 5;
    e.out_block[9] = 11;
    e.out_float[9] = 11.5f;
    e.sample_index = 40;
    e.sine[3] = 0.0f;
    kestrunix::noise_refresh(e);
    e.noise_pos = 300;
    e.blocks_done = 17;
    e.running = true;
}

// A new engine starts in the starting state, whatever another engine of the process has been
// through: nothing is carried from one to the next.
TEST(NewEngine, StartsFreshBesideAnEngineThatRan) {
    auto used = make_engine();
    use(*used);
    ASSERT_EQ(used->registry_rows, 4);
    auto e = make_engine();
    expect_fresh(*e, 1);
    // and the first engine is still as it was left
    EXPECT_EQ(used->tape[3], 7.0f);
    EXPECT_EQ(kestrunix::kind<kestrunix::Osc>(*used).count, 1);
}

// A reset is a new engine in the old one's place: every field as fresh, with the same seed or a
// new one, the error reporter kept.
TEST(ResetEngine, LeavesExactlyAFreshEngine) {
    int reports = 0;
    auto count = [](const char*, void* n) { ++*static_cast<int*>(n); };
    for (const std::uint32_t seed : {1u, 77u}) {
        auto e = std::make_unique<Engine>(1, kestrunix::ErrorHandler{count, &reports});
        Engine* const at = e.get();
        use(*e);
        kestrunix::engine_reset(*e, seed);
        EXPECT_EQ(e.get(), at);
        expect_fresh(*e, seed);
        EXPECT_THROW(kestrunix::unit_get<kestrunix::Osc>(*e, 0), kestrunix::Error);
        EXPECT_EQ(reports, 1) << "the reporter goes with the engine";
        reports = 0;
    }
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

std::vector<float> ring_of(const Engine& e) { return {e.noise.begin(), e.noise.end()}; }

TEST(NoiseRing, FilledFromTheSeed) {
    for (std::uint32_t seed : {0u, 1u, 1734567890u, 4294967295u}) {
        auto e = make_engine(seed);
        EXPECT_EQ(ring_of(*e), ring_for(seed)) << "seed " << seed;
        EXPECT_EQ(e->noise_pos, 0);
        for (float v : e->noise) ASSERT_TRUE(v >= -32767.0f && v <= 32767.0f) << v;
    }
}

TEST(NoiseRing, SameSeedSameRingOtherSeedOtherRing) {
    auto first = make_engine(77);
    auto other = make_engine(78);
    auto again = make_engine(77);
    EXPECT_EQ(ring_of(*again), ring_of(*first));
    int same = 0;
    for (int i = 0; i < kestrunix::noise_size; ++i) same += first->noise[i] == other->noise[i];
    EXPECT_LT(same, 20);   // two unrelated rings agree in a handful of entries at most
}

// An engine whose ring entry i holds i, so that a draw's value tells which entry it read.
std::unique_ptr<Engine> numbered_ring() {
    auto e = make_engine();
    for (int i = 0; i < kestrunix::noise_size; ++i) e->noise[i] = float(i);
    return e;
}

TEST(NoiseDraws, ReadTheRingInOrderAndWrapAt510) {
    auto e = numbered_ring();
    for (int i = 0; i < kestrunix::noise_size; ++i) ASSERT_EQ(kestrunix::noise_raw(*e), float(i));
    EXPECT_EQ(e->noise_pos, 0);
    EXPECT_EQ(kestrunix::noise_raw(*e), 0.0f);   // the 512th draw reads entry 0 again

    struct Case { std::uint16_t from; float reads; std::uint16_t then; };
    constexpr Case cases[] = {{510, 510.0f, 0}, {509, 509.0f, 510}, {5, 5.0f, 6}};
    for (const Case& c : cases) {
        e->noise_pos = c.from;
        EXPECT_EQ(kestrunix::noise_raw(*e), c.reads) << "from " << c.from;
        EXPECT_EQ(e->noise_pos, c.then) << "from " << c.from;
    }
}

// Each engine draws from its own ring at its own position.
TEST(NoiseDraws, EachEngineHasItsOwnPosition) {
    auto a = numbered_ring();
    auto b = numbered_ring();
    for (int i = 0; i < 10; ++i) kestrunix::noise_raw(*a);
    EXPECT_EQ(kestrunix::noise_raw(*b), 0.0f);
    EXPECT_EQ(kestrunix::noise_raw(*a), 10.0f);
    EXPECT_EQ(a->noise_pos, 11);
    EXPECT_EQ(b->noise_pos, 1);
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
    auto e = make_engine();
    for (const Case& c : cases) {
        e->noise[200] = c.entry;
        e->noise[201] = c.entry;
        e->noise_pos = 200;
        EXPECT_EQ(kestrunix::noise_unit(*e), c.unit) << c.entry;
        EXPECT_EQ(kestrunix::noise_percent(*e), c.percent) << c.entry;
        EXPECT_EQ(e->noise_pos, 202);
    }
    EXPECT_FLOAT_EQ(float(32768.0 / 32767.0), 1.0000305f);
}

// Ring of zeros but entry 0 = 1000 and entry 3 = -1000. The first round writes 1000 ^ -1000 = -16
// into entry 4; every later round XORs the entry just written with a zero, so -16 runs along
// entries 4, 8, ... 508. The round at 508 wraps and reads entry 0 (1000): -16 ^ 1000 = -1000 goes
// to entry 1; from there each round XORs with a -16 three entries on, so entries 1, 5, ... 173
// alternate -1000, 1000, and the refresh stops at position 173 after 171 rounds.
TEST(NoiseRefresh, XorsAlongEveryFourthEntry) {
    auto e = make_engine();
    e->noise.fill(0.0f);
    e->noise[0] = 1000.0f;
    e->noise[3] = -1000.0f;
    e->noise_pos = 0;

    std::vector<float> want(kestrunix::noise_size, 0.0f);
    want[0] = 1000.0f;
    want[3] = -1000.0f;
    for (int k = 1; k <= 127; ++k) want[4 * k] = -16.0f;
    for (int j = 0; j <= 43; ++j) want[1 + 4 * j] = j % 2 == 0 ? -1000.0f : 1000.0f;

    kestrunix::noise_refresh(*e);
    EXPECT_EQ(e->noise[4], -16.0f);
    EXPECT_EQ(ring_of(*e), want);
    EXPECT_EQ(e->noise_pos, 173);
}

// From every position of the ring, so that the wrap falls on every round's read and write, the
// refresh writes what its rounds do one by one; the ring holds entries that are not 16-bit
// values too (fractions, beyond 16 bits, beyond 32 bits, NaN), each truncated through 64 bits.
TEST(NoiseRefresh, FromEveryPositionAsRoundByRound) {
    std::mt19937 gen(5);
    std::vector<float> start(kestrunix::noise_size);
    for (float& v : start) v = float(int(gen() % 65535) - 32767);
    start[7] = 70000.0f;
    start[10] = -3.0e9f;
    start[150] = 2.5f;
    start[259] = -1.0e20f;
    start[506] = std::nanf("");
    start[510] = 65536.0f + 17.0f;
    for (int pos = 0; pos < kestrunix::noise_size; ++pos) {
        std::vector<float> want = start;
        int p = pos;
        for (int round = 0; round < 171; ++round) {
            const int read = (p + 3) % kestrunix::noise_size;
            const std::int16_t a = kestrunix::trunc16(want[std::size_t(p)]);
            const std::int16_t b = kestrunix::trunc16(want[std::size_t(read)]);
            p = (p + 4) % kestrunix::noise_size;
            want[std::size_t(p)] = float(std::int16_t(a ^ b));
        }
        auto e = make_engine();
        std::copy(start.begin(), start.end(), e->noise.begin());
        e->noise_pos = std::uint16_t(pos);
        kestrunix::noise_refresh(*e);
        ASSERT_EQ(e->noise_pos, p) << "from " << pos;
        for (int i = 0; i < kestrunix::noise_size; ++i)
            ASSERT_EQ(std::bit_cast<std::uint32_t>(e->noise[std::size_t(i)]), std::bit_cast<std::uint32_t>(want[std::size_t(i)]))
                << "from " << pos << ", entry " << i;
    }
}

TEST(NoiseRefresh, StartsWhereTheDrawsLeftOff) {
    auto e = numbered_ring();
    e->noise_pos = 100;
    kestrunix::noise_refresh(*e);
    EXPECT_EQ(e->noise_pos, (100 + 684) % 511);
    EXPECT_EQ(e->noise[104], float(100 ^ 103));   // first round: entries 100 and 103
    EXPECT_EQ(e->noise[100], 100.0f);              // read, not written
    EXPECT_EQ(e->noise[103], 103.0f);
}

}  // namespace
