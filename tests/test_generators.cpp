// Generators: the decay generator's halving, random bit patterns at chosen probabilities, the bit
// rotator's turns and schedule, the feedback oscillator driving itself, the FM pair's carrier and
// modulation, the five-stage envelope, triggers outside the count, chains over tape slots, and the
// constructors' refusal of values their fields cannot hold.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/generators.hpp"
#include "tests/support.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

constexpr int work_slot = 9;

// A table whose entries all differ, so that a read shows which entry it took; entry 128 differs
// from entry 0, so a read at phase 44100 shows that it took entry 128.
Wavetable ramp_table() {
    Wavetable t{};
    for (int i = 0; i < 128; ++i) t[i] = float(100 * i + 7);
    t[128] = -5000.0f;
    return t;
}

struct GeneratorTest : velmor_test::InPlaceUnitTest<work_slot> {
    Wavetable ramp = ramp_table();

    // One step of an in-place writer: the value it wrote; the tape cursor must stay put.
    template <class Unit>
    float in_place(Unit* (*step)(Unit*), Unit* u) {
        engine.tape[work_slot] = -1.0e9f;
        engine.tape_cursor = &engine.tape[work_slot];
        step(u);
        EXPECT_EQ(engine.tape_cursor, &engine.tape[work_slot]);
        return engine.tape[work_slot];
    }

    // One step of an oscillator: the value it wrote; it moves the tape cursor on by one slot.
    template <class Unit>
    float advancing(Unit* (*step)(Unit*), Unit* u) {
        engine.tape[work_slot] = -1.0e9f;
        engine.tape_cursor = &engine.tape[work_slot];
        step(u);
        EXPECT_EQ(engine.tape_cursor, &engine.tape[work_slot + 1]);
        return engine.tape[work_slot];
    }
};

TEST_F(GeneratorTest, DecayGeneratorHalvesFromFullScaleAfterATrigger) {
    DecayGen* d = &decaygen_new(engine, {.factor = 0.5f});
    EXPECT_EQ(in_place(decaygen_step, d), 0.0f);
    EXPECT_EQ(in_place(decaygen_step, d), 0.0f);
    decaygen_trigger(engine, 0);
    for (float want : {16383.5f, 8191.75f, 4095.875f}) EXPECT_EQ(in_place(decaygen_step, d), want);
    decaygen_trigger(engine, 0);
    EXPECT_EQ(in_place(decaygen_step, d), 16383.5f);
}

TEST_F(GeneratorTest, RandomBitPatternSetsUpperBitsByProbability) {
    struct Case { std::array<float, 8> prob; float want; };
    const Case cases[] = {
        {{2, 2, 2, 2, 2, 2, 2, 2}, -256.0f},     // all eight upper bits
        {{0, 0, 0, 0, 0, 0, 0, 0}, 0.0f},        // a draw is never below 0
        {{-1, -1, -1, -1, -1, -1, -1, -1}, 0.0f},
        {{2, 0, 0, 0, 0, 0, 0, 0}, -32768.0f},   // prob[0] is bit 15
        {{0, 0, 0, 0, 0, 0, 0, 2}, 256.0f},      // prob[7] is bit 8
        {{2, 0, 2, 0, 2, 0, 2, 0}, -22016.0f},   // 0xAA00
    };
    for (const Case& c : cases) {
        RandBits* last = &randbits_new(engine, {.divider = 1, .prob = c.prob});
        const std::uint16_t before = engine.noise_pos;
        EXPECT_EQ(in_place(randbits_step, last), c.want) << "pattern " << c.want;
        EXPECT_EQ(engine.noise_pos, before + 8) << "eight draws per pattern";
    }
}

TEST_F(GeneratorTest, RandomBitPatternDrawsOnItsFirstStepThenEveryDivider) {
    // Draws of 0.0 for the first pattern, of 1.0 for the second, against probabilities of 0.5.
    engine.noise_pos = 0;
    for (int k = 0; k < 8; ++k) engine.noise[k] = 0.0f;
    for (int k = 8; k < 16; ++k) engine.noise[k] = 32767.0f;
    // The draws come from the unit's own engine: another engine's noise stays where it was.
    const auto other = std::make_unique<Engine>(1);
    RandBits* r = &randbits_new(engine, {.divider = 3, .prob = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}});
    for (float want : {-256.0f, -256.0f, -256.0f, 0.0f, 0.0f, 0.0f}) EXPECT_EQ(in_place(randbits_step, r), want);
    EXPECT_EQ(engine.noise_pos, 16);
    EXPECT_EQ(other->noise_pos, 0);
}

TEST_F(GeneratorTest, BitRotatorTurnsByTheMaskTables) {
    struct Case { std::uint16_t shift; std::uint16_t state; std::uint16_t want; };
    constexpr Case cases[] = {
        {4, 0x1234, 0x2341}, {8, 0x1234, 0x0012}, {15, 0x8001, 0x4000},
        {0, 0x1234, 0x1234}, {16, 0x1234, 0x1234},
        {1, 0x8001, 0x0003}, {5, 0xF00F, 0x01FE}, {6, 0x1234, 0x8D04},  // turns left
        {7, 0x1234, 0x0009},                                            // 0x1234 >> 9
    };
    for (const Case& c : cases) {
        Rotate* last = &rotate_new(engine, {.divider = 1, .shift = c.shift, .state = std::int16_t(c.state)});
        EXPECT_EQ(in_place(rotate_step, last), float(std::int16_t(c.want))) << "shift " << c.shift;
    }
}

TEST_F(GeneratorTest, BitRotatorFirstTurnsAtStepDividerAndNeverMovesTheCursor) {
    Rotate* r = &rotate_new(engine, {.divider = 3, .shift = 4, .state = 0x1234});
    for (std::uint16_t want : {0x1234, 0x1234, 0x2341, 0x2341, 0x2341, 0x3412})
        EXPECT_EQ(in_place(rotate_step, r), float(want));

    struct Case { float entry; std::int16_t want; };
    constexpr Case triggers[] = {{-1234.7f, -1234}, {40000.0f, -25536}, {0.9f, 0}};
    for (const Case& c : triggers) {
        engine.noise_pos = 10;
        engine.noise[10] = c.entry;
        rotate_trigger(engine, 0);
        EXPECT_EQ(r->state, c.want) << "entry " << c.entry;
        EXPECT_EQ(engine.noise_pos, 11);
    }
}

TEST_F(GeneratorTest, FeedbackOscillatorFromZeroFrequencyStaysSilent) {
    FbOsc* f = &fbosc_new(engine, {.divider = 1, .freq = 0.0f, .table = &engine.sine, .envelope = {1, 0, 0.1f, 0.0f, 0.0f, 0, 0.0f}});
    for (int n = 0; n < 100; ++n) ASSERT_EQ(advancing(fbosc_step, f), 0.0f) << "sample " << n;
    EXPECT_EQ(f->freq, 0.0f);
    EXPECT_EQ(f->env.level, 1.0f) << "the envelope still ran";
}

TEST_F(GeneratorTest, FeedbackOscillatorDrivesItsOwnPhase) {
    // Square table, full level after the second sample: every output of +-32768 becomes an
    // increment of +-1050. The phase climbs by 1050 from sample 3 until it reads phase 22050
    // (entry 64, the negative half) at sample 24; from then on it swings 21000 .. 23100 and back.
    FbOsc* f = &fbosc_new(engine, {.divider = 1, .freq = 0.0f, .table = &engine.square, .envelope = {1, 0, 1.0f, 0.0f, 0.0f, 0, 0.0f}});
    for (int n = 1; n <= 60; ++n) {
        const float want = n < 24 || (n - 24) % 6 >= 3 ? 32768.0f : -32768.0f;
        ASSERT_EQ(advancing(fbosc_step, f), want) << "sample " << n;
    }
    EXPECT_EQ(f->freq, -1050.0f);  // sample 60 read the negative half
}

TEST_F(GeneratorTest, FmPairWithoutDepthIsAPlainCarrier) {
    // One table entry per sample; phase 44100 is not wrapped and reads entry 128.
    FmPair* p = &fmpair_new(engine, {.mod_divider = 1, .mod_freq = 500.0f, .mod_table = &engine.sine, .depth = 0.0f, .envelope = {2, 0, 0.25f, 0.0f, 0.0f, 0, 0.0f}, .car_divider = 1, .car_freq = 344.53125f, .car_table = &ramp});
    for (int n = 1; n <= 300; ++n) {
        const int entry = (n - 1) % 128;
        const float want = n > 1 && entry == 0 ? ramp[128] : ramp[entry];
        ASSERT_EQ(advancing(fmpair_step, p), want) << "sample " << n;
    }
    EXPECT_EQ(p->env.level, 1.0f) << "the envelope still ran";
    EXPECT_EQ(p->env.stage, Stage::decay);
}

TEST_F(GeneratorTest, FmPairModulatesAndATriggerKeepsTheLevel) {
    // The modulator stays in the first entry of the square table (32768), so at level 1.0 the
    // increment is depth * mod_freq / 32768 * 32768 = 344.53125, one carrier entry per sample.
    // Envelope every 4 samples: wait on sample 1, full level on sample 5. A trigger after sample
    // 10 restarts the phases and the wait, but the level stays 1.0, so between evaluations the
    // carrier moves at once.
    FmPair* p = &fmpair_new(engine, {.mod_divider = 1, .mod_freq = 1.0f, .mod_table = &engine.square, .depth = 344.53125f, .envelope = {4, 0, 1.0f, 0.0f, 0.0f, 0, 0.0f}, .car_divider = 1, .car_freq = 0.0f, .car_table = &ramp});
    constexpr int before[] = {0, 0, 0, 0, 0, 1, 2, 3, 4, 5};
    for (int n = 0; n < 10; ++n) EXPECT_EQ(advancing(fmpair_step, p), ramp[before[n]]) << "sample " << n + 1;
    fmpair_trigger(engine, 0);
    EXPECT_EQ(p->env.level, 1.0f);
    constexpr int after[] = {0, 0, 1, 2, 3, 4};
    for (int n = 0; n < 6; ++n) EXPECT_EQ(advancing(fmpair_step, p), ramp[after[n]]) << "sample " << n + 11;
}

TEST_F(GeneratorTest, EnvelopeRunsItsFiveStages) {
    // Evaluated every sample: delay 1, attack 0.4, decay 0.25 to sustain 0.6, hold 2, release 0.25.
    struct Case { Stage stage; float level; };
    constexpr Case cases[] = {
        {Stage::wait, 0.0f}, {Stage::attack, 0.0f},                        // the wait lasts delay + 1 evaluations
        {Stage::attack, 0.4f}, {Stage::attack, 0.8f}, {Stage::decay, 1.0f},             // overshoot clamped to 1.0
        {Stage::decay, 0.75f}, {Stage::hold, 0.6f},                       // clamped to the sustain
        {Stage::hold, 0.6f}, {Stage::release, 0.6f},                        // hold 2
        {Stage::release, 0.6f - 0.25f}, {Stage::release, 0.6f - 0.25f - 0.25f}, {Stage::release, 0.0f}, {Stage::release, 0.0f},
    };
    FbOsc* f = &fbosc_new(engine, {.divider = 1, .freq = 0.0f, .table = &engine.sine, .envelope = {1, 1, 0.4f, 0.25f, 0.6f, 2, 0.25f}});
    FmPair* p = &fmpair_new(engine, {.mod_divider = 1, .mod_freq = 0.0f, .mod_table = &engine.square, .depth = 1.0f, .envelope = {1, 1, 0.4f, 0.25f, 0.6f, 2, 0.25f}, .car_divider = 1, .car_freq = 0.0f, .car_table = &engine.sine});
    for (const Case& c : cases) {
        advancing(fbosc_step, f);
        advancing(fmpair_step, p);
        EXPECT_EQ(f->env.stage, c.stage);
        EXPECT_EQ(f->env.level, c.level);
        EXPECT_EQ(p->env.stage, c.stage);
        EXPECT_EQ(p->env.level, c.level);
    }
    fbosc_trigger(engine, 0);
    EXPECT_EQ(f->env.level, 0.0f);
    EXPECT_EQ(f->env.stage, Stage::wait);
    EXPECT_EQ(f->env.count, 32767);
}

// Triggers look at the count first: an index equal to it, or any index before the kind's first
// unit, changes nothing and draws no noise.
template <class Unit>
void expect_trigger_ignores(Engine& engine, void (*trigger)(Engine&, std::uint16_t)) {
    static_assert(std::is_trivially_copyable_v<Unit>);
    const KindState<Unit>& k = kind<Unit>(engine);
    const std::uint16_t noise_pos = engine.noise_pos;
    if (k.count == -1) {
        trigger(engine, 0);
    } else {
        Unit before;
        Unit* last = &unit_get<Unit>(engine, std::uint16_t(k.count - 1));
        std::memcpy(&before, last, sizeof(Unit));
        trigger(engine, std::uint16_t(k.count));
        trigger(engine, 65535);
        EXPECT_EQ(std::memcmp(&before, last, sizeof(Unit)), 0);
    }
    EXPECT_EQ(engine.noise_pos, noise_pos);
}

TEST_F(GeneratorTest, TriggersOutsideTheCountDoNothing) {
    expect_trigger_ignores<DecayGen>(engine, decaygen_trigger);
    expect_trigger_ignores<Rotate>(engine, rotate_trigger);
    expect_trigger_ignores<FbOsc>(engine, fbosc_trigger);
    expect_trigger_ignores<FmPair>(engine, fmpair_trigger);
    decaygen_new(engine, {.factor = 0.5f});
    decaygen_new(engine, {.factor = 0.5f});
    rotate_new(engine, {.divider = 1, .shift = 4, .state = 77});
    rotate_new(engine, {.divider = 1, .shift = 4, .state = 78});
    FbOsc* f = &fbosc_new(engine, {.divider = 1, .freq = 10.0f, .table = &engine.sine, .envelope = {1, 0, 0.1f, 0.0f, 0.0f, 0, 0.0f}});
    fbosc_new(engine, {.divider = 1, .freq = 10.0f, .table = &engine.sine, .envelope = {1, 0, 0.1f, 0.0f, 0.0f, 0, 0.0f}});
    FmPair* p = &fmpair_new(engine, {.mod_divider = 1, .mod_freq = 10.0f, .mod_table = &engine.sine, .depth = 1.0f, .envelope = {1, 0, 0.1f, 0.0f, 0.0f, 0, 0.0f}, .car_divider = 1, .car_freq = 10.0f, .car_table = &engine.sine});
    fmpair_new(engine, {.mod_divider = 1, .mod_freq = 10.0f, .mod_table = &engine.sine, .depth = 1.0f, .envelope = {1, 0, 0.1f, 0.0f, 0.0f, 0, 0.0f}, .car_divider = 1, .car_freq = 10.0f, .car_table = &engine.sine});
    for (int n = 0; n < 5; ++n) {  // some running state in the units that the checks compare
        engine.tape_cursor = &engine.tape[0];
        fbosc_step(f->next);
        fmpair_step(p->next);
    }
    expect_trigger_ignores<DecayGen>(engine, decaygen_trigger);
    expect_trigger_ignores<Rotate>(engine, rotate_trigger);
    expect_trigger_ignores<FbOsc>(engine, fbosc_trigger);
    expect_trigger_ignores<FmPair>(engine, fmpair_trigger);
}

TEST_F(GeneratorTest, IncrementsBeyondOneCycleKeepThePhaseInTheCycle) {
    // Outside what callers promise, which the constructors refuse, but a piece could still set
    // between blocks: the phases still stay within 0 .. 44100, so every read stays inside the table.
    FmPair* p = &fmpair_new(engine, {.mod_divider = 1, .mod_table = &engine.sine, .depth = 0.0f, .envelope = {1, 0, 1.0f, 0.0f, 0.0f, 0, 0.0f}, .car_divider = 1, .car_table = &ramp});
    p->mod_freq = -90000.0f;
    p->car_freq = 100000.0f;
    // A sustain of 50 lifts the level to 50, so the increment reaches about 52500.
    FbOsc* f = &fbosc_new(engine, {.divider = 1, .freq = 0.0f, .table = &engine.square, .envelope = {1, 0, 1.0f, 0.0f, 0.0f, 0, 0.0f}});
    f->env.decay = -1.0f;
    f->env.sustain = 50.0f;
    float largest = 0.0f;
    for (int n = 0; n < 50; ++n) {
        const float out = advancing(fmpair_step, p);
        EXPECT_TRUE(out >= -5000.0f && out <= ramp[127]) << out;
        advancing(fbosc_step, f);
        largest = std::fmax(largest, std::fabs(f->freq));
        for (float phase : {p->car_phase, p->mod_phase, f->phase}) {
            EXPECT_GE(phase, 0.0f);
            EXPECT_LE(phase, 44100.0f);
        }
    }
    EXPECT_GT(largest, 44100.0f) << "the fixture must exceed one cycle per step";
}

// A small network: decay generators over slots 20, 3 and 11, placed by the test, and FM pairs
// walked from slot 30 on, each moving the cursor to the next slot itself.
TEST_F(GeneratorTest, ChainWalksOverTapeSlots) {
    constexpr float factors[] = {0.5f, 0.25f, 0.75f};
    constexpr int slots[] = {20, 3, 11};
    for (float factor : factors) decaygen_new(engine, {.factor = factor});
    decaygen_trigger(engine, 1);
    decaygen_trigger(engine, 2);

    constexpr float attacks[] = {0.125f, 0.25f, 0.5f};
    FmPair* pair = nullptr;
    for (int k = 0; k < 3; ++k)
        pair = &fmpair_new(engine, {.mod_divider = 1, .mod_freq = 0.0f, .mod_table = &engine.sine, .depth = 0.0f, .envelope = {1, 0, attacks[k], 0.0f, 0.0f, 0, 0.0f}, .car_divider = 1, .car_freq = float(344.53125 * (k + 1)), .car_table = &ramp});
    ASSERT_EQ(kind<FmPair>(engine).count, 3);
    EXPECT_EQ(engine.registry_rows, 2);
    EXPECT_EQ(&unit_get<FmPair>(engine, 2), pair);

    for (int n = 1; n <= 6; ++n) {
        DecayGen* d = kind<DecayGen>(engine).head;
        for (int k = 0; k < 3; ++k) {
            engine.tape_cursor = &engine.tape[slots[k]];
            d = decaygen_step(d);
        }
        EXPECT_EQ(engine.tape[slots[0]], 0.0f) << "never triggered";
        EXPECT_EQ(engine.tape[slots[1]], float(std::ldexp(1.0, -2 * n) * 32767.0));
        EXPECT_EQ(engine.tape[slots[2]], float(std::pow(3.0, n) * std::ldexp(1.0, -2 * n) * 32767.0));

        // The kind's own cursor sits at the head, as before every sample; each step must still
        // run the envelope of the unit it steps.
        kind<FmPair>(engine).cursor = kind<FmPair>(engine).head;
        engine.tape_cursor = &engine.tape[30];
        FmPair* c = kind<FmPair>(engine).head;
        for (int k = 0; k < 3; ++k) c = fmpair_step(c);
        EXPECT_EQ(engine.tape_cursor, &engine.tape[33]);
        for (int k = 0; k < 3; ++k)
            EXPECT_EQ(engine.tape[30 + k], ramp[(n - 1) * (k + 1)]) << "pair " << k << " sample " << n;
    }
    FmPair* u = kind<FmPair>(engine).head;
    for (float attack : attacks) {
        EXPECT_EQ(u->env.level, std::fmin(1.0f, 5 * attack)) << "five attack evaluations after the wait";
        u = u->next;
    }
}

// A reporter that keeps the message and returns, so that the refused call throws.
using velmor_test::keep_message;

struct Misuse {
    const char* name;
    std::function<void(Engine&)> build;
    const char* message;                   // nothing: the values are accepted
};

// Every 16-bit field takes its whole range and nothing beyond it; a refused constructor builds
// nothing. The accepted edges are read back from the unit, exactly.
TEST(GeneratorMisuse, ValuesTheirFieldsCannotHoldAreRefusedNamingUnitFieldAndRange) {
    const Misuse cases[] = {
        {"rotator edges", [](Engine& e) {
             const Rotate& r = rotate_new(e, {.divider = 65535, .shift = 16, .state = -32768});
             EXPECT_EQ(r.divider, 65535);
             EXPECT_EQ(r.shift, 16);
             EXPECT_EQ(r.state, -32768);
             EXPECT_EQ(rotate_new(e, {.divider = 0, .shift = 0, .state = 32767}).state, 32767);
         }, nullptr},
        {"rotator shift 17", [](Engine& e) { rotate_new(e, {.divider = 1, .shift = 17}); },
         "bit rotator: shift 17 is outside 0 .. 16"},
        {"rotator shift -1", [](Engine& e) { rotate_new(e, {.divider = 1, .shift = -1}); },
         "bit rotator: shift -1 is outside 0 .. 16"},
        {"rotator state 32768", [](Engine& e) { rotate_new(e, {.divider = 1, .state = 32768}); },
         "bit rotator: state 32768 is outside -32768 .. 32767"},
        {"rotator state -32769", [](Engine& e) { rotate_new(e, {.divider = 1, .state = -32769}); },
         "bit rotator: state -32769 is outside -32768 .. 32767"},
        {"rotator divider 65536", [](Engine& e) { rotate_new(e, {.divider = 65536}); },
         "bit rotator: divider 65536 is outside 0 .. 65535"},
        {"bit pattern divider edge", [](Engine& e) { EXPECT_EQ(randbits_new(e, {.divider = 65535}).divider, 65535); },
         nullptr},
        {"bit pattern divider -1", [](Engine& e) { randbits_new(e, {.divider = -1}); },
         "random bit pattern: divider -1 is outside 0 .. 65535"},
        {"feedback oscillator edges", [](Engine& e) {
             const FbOsc& f = fbosc_new(e, {.divider = 65535, .table = &e.sine,
                                            .envelope = {.divider = 65535, .delay = 65535, .hold = 65535}});
             EXPECT_EQ(f.divider, 65535);
             EXPECT_EQ(f.env.divider, 65535);
             EXPECT_EQ(f.env.delay, 65535);
             EXPECT_EQ(f.env.hold, 65535);
         }, nullptr},
        {"feedback oscillator divider", [](Engine& e) { fbosc_new(e, {.divider = 100000, .table = &e.sine}); },
         "feedback oscillator: divider 100000 is outside 0 .. 65535"},
        {"feedback oscillator envelope divider",
         [](Engine& e) { fbosc_new(e, {.table = &e.sine, .envelope = {.divider = 65536}}); },
         "feedback oscillator: envelope divider 65536 is outside 0 .. 65535"},
        {"feedback oscillator envelope delay",
         [](Engine& e) { fbosc_new(e, {.table = &e.sine, .envelope = {.delay = 70000}}); },
         "feedback oscillator: envelope delay 70000 is outside 0 .. 65535"},
        {"feedback oscillator envelope hold",
         [](Engine& e) { fbosc_new(e, {.table = &e.sine, .envelope = {.hold = -1}}); },
         "feedback oscillator: envelope hold -1 is outside 0 .. 65535"},
        {"feedback oscillator without a table", [](Engine& e) { fbosc_new(e, {.divider = 1}); },
         "feedback oscillator without a table"},
        {"FM pair edges", [](Engine& e) {
             const FmPair& p = fmpair_new(e, {.mod_divider = 65535, .mod_table = &e.sine,
                                              .envelope = {.divider = 65535, .delay = 65535, .hold = 65535},
                                              .car_divider = 65535, .car_table = &e.sine});
             EXPECT_EQ(p.mod_divider, 65535);
             EXPECT_EQ(p.car_divider, 65535);
             EXPECT_EQ(p.env.hold, 65535);
         }, nullptr},
        {"FM pair modulator divider",
         [](Engine& e) { fmpair_new(e, {.mod_divider = 65536, .mod_table = &e.sine, .car_table = &e.sine}); },
         "FM oscillator pair: modulator divider 65536 is outside 0 .. 65535"},
        {"FM pair carrier divider",
         [](Engine& e) { fmpair_new(e, {.mod_table = &e.sine, .car_divider = -1, .car_table = &e.sine}); },
         "FM oscillator pair: carrier divider -1 is outside 0 .. 65535"},
        {"FM pair envelope delay",
         [](Engine& e) { fmpair_new(e, {.mod_table = &e.sine, .envelope = {.delay = -5}, .car_table = &e.sine}); },
         "FM oscillator pair: envelope delay -5 is outside 0 .. 65535"},
        {"FM pair without a carrier table", [](Engine& e) { fmpair_new(e, {.mod_table = &e.sine}); },
         "FM oscillator pair without both tables"},
        {"FM pair without a modulator table", [](Engine& e) { fmpair_new(e, {.car_table = &e.sine}); },
         "FM oscillator pair without both tables"},
    };
    for (const Misuse& c : cases) {
        std::string reported;
        const auto e = std::make_unique<Engine>(1, ErrorHandler{keep_message, &reported});
        if (!c.message) {
            EXPECT_NO_THROW(c.build(*e)) << c.name;
            EXPECT_EQ(e->registry_rows, 1) << c.name;
            continue;
        }
        EXPECT_THROW(c.build(*e), Error) << c.name;
        EXPECT_EQ(reported, c.message) << c.name;
        EXPECT_EQ(e->registry_rows, 0) << c.name << ": nothing is built";
    }
}

}  // namespace
