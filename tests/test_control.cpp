// Control-rate units: the control oscillator, the linear and the exponential segment envelope,
// stepped one control block at a time, and their place in the control step.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/control.hpp"
#include "kit/ramp.hpp"
#include "support.hpp"

using namespace kestrunix;
using velmor_test::reporting_on_stderr;

namespace {

// Written into a destination before every step, to tell "nothing written" from a value.
constexpr float untouched = -99.0f;

struct ControlTest : ::testing::Test {
    void SetUp() override { engine_init(7); }
    void TearDown() override { free_all_units(); }
    // For tables of cases: the units of the case before go, the engine starts afresh.
    void restart() {
        free_all_units();
        engine_init(7);
    }
};

template <class Unit, class Step>
std::vector<float> run_steps(Unit* u, float& dest, std::size_t n, Step step) {
    std::vector<float> out;
    for (std::size_t s = 0; s < n; ++s) {
        dest = untouched;
        step(u);
        out.push_back(dest);
    }
    return out;
}

// ---- control oscillator ----

// A phase that lands exactly on 0 stays there: it is not wrapped up to 44100, which reads
// entry 128. A table whose last entry differs from its first tells the two apart.
TEST_F(ControlTest, PhaseLandingExactlyOnZeroReadsTheFirstEntry) {
    Wavetable ramp{};
    for (int i = 0; i < table_size; ++i) ramp[i] = float(256 * i);    // entry 128: 32768
    float dest = 0.0f;
    CtlOsc* o = ctlosc_new({.divider = 1, .freq = -22050.0f, .table = &ramp, .depth = 32768.0f, .dest = &dest}, nullptr);
    // phase 0, then -22050 wrapped once to 22050 (entry 64), then 22050 - 22050 = 0 exactly
    EXPECT_EQ(run_steps(o, dest, 4, ctlosc_step), (std::vector<float>{0.0f, 16384.0f, 0.0f, 16384.0f}));
    EXPECT_EQ(o->phase, 0.0f);
}

TEST_F(ControlTest, SineAroundOffsetWithAPeriodOfHundredBlocks) {
    float dest = 0.0f;
    CtlOsc* o = ctlosc_new({.divider = 1, .freq = 441.0f, .table = &engine.sine, .depth = 100.0f, .offset = 1000.0f, .dest = &dest}, nullptr);
    std::vector<float> got;
    for (int n = 0; n < 230; ++n) {
        ctlosc_step(o);
        got.push_back(dest);
    }
    EXPECT_EQ(got[0], 1000.0f);                       // entry 0 before the phase first moves
    EXPECT_EQ(got[100], 1000.0f);                     // phase exactly 44100 reads entry 128
    // a quarter cycle lands on entry 32 exactly, with nothing to interpolate
    EXPECT_EQ(got[25], float(double(engine.sine[32]) * (100.0 / 32768.0) + 1000.0));
    for (int n = 0; n < 230; ++n) {
        const double want = 1000.0 + 100.0 * std::sin(2.0 * std::numbers::pi * n / 100.0);
        EXPECT_NEAR(got[n], want, 0.04) << "block " << n;  // linear interpolation of 128 points
        if (n >= 1 && n + 100 < 230) {
            EXPECT_EQ(got[n + 100], got[n]) << "block " << n;
        }
    }
}

TEST_F(ControlTest, PhaseAdvancesEveryDividerBlocksAndWraps) {
    struct Case { std::uint16_t divider; float freq; float phases[7]; };
    constexpr Case cases[] = {
        {0, 441.0f, {441, 882, 1323, 1764, 2205, 2646, 3087}},
        {1, 441.0f, {441, 882, 1323, 1764, 2205, 2646, 3087}},
        {3, 441.0f, {441, 441, 441, 882, 882, 882, 1323}},   // the first block always advances
        {1, -441.0f, {43659, 43218, 42777, 42336, 41895, 41454, 41013}},
        {1, 30000.0f, {30000, 15900, 1800, 31800, 17700, 3600, 33600}},
        {1, 44100.0f, {44100, 44100, 44100, 44100, 44100, 44100, 44100}},  // not above 44100: kept
    };
    for (const Case& c : cases) {
        restart();
        float dest = 0.0f;
        CtlOsc* o = ctlosc_new({.divider = c.divider, .freq = c.freq, .table = &engine.sine, .depth = 100.0f, .offset = 0.0f, .dest = &dest}, nullptr);
        for (int s = 0; s < 7; ++s) {
            ctlosc_step(o);
            EXPECT_EQ(o->phase, c.phases[s]) << "divider " << c.divider << " freq " << c.freq << " step " << s;
        }
    }
}

TEST_F(ControlTest, PhaseAtTheEndOfTheCycleReadsTheLastEntry) {
    float dest = 0.0f;
    CtlOsc* o = ctlosc_new({.divider = 1, .freq = 0.0f, .table = &engine.square, .depth = 32768.0f, .offset = 0.0f, .dest = &dest}, nullptr);
    o->phase = 44100.0f;
    ctlosc_step(o);
    EXPECT_EQ(dest, 32768.0f);
    o->phase = 44100.0078125f;                        // two rounding steps above the end
    ctlosc_step(o);
    EXPECT_EQ(dest, 32768.0f);
}

TEST_F(ControlTest, TriggerRestartsTheCycleOnlyForAUnitThatExists) {
    ctlosc_trigger(0);                                // no unit yet: nothing happens
    float a = 0.0f, b = 0.0f;
    CtlOsc* first = ctlosc_new({.divider = 1, .freq = 441.0f, .table = &engine.sine, .depth = 100.0f, .offset = 1000.0f, .dest = &a}, nullptr);
    CtlOsc* second = ctlosc_new({.divider = 1, .freq = 882.0f, .table = &engine.sine, .depth = 100.0f, .offset = 1000.0f, .dest = &b}, first);
    for (int n = 0; n < 10; ++n) ctlosc_step(ctlosc_step(first));
    ctlosc_trigger(2);                                // equal to the count: nothing happens
    EXPECT_EQ(first->phase, 4410.0f);
    EXPECT_EQ(second->phase, 8820.0f);
    ctlosc_trigger(1);
    EXPECT_EQ(second->phase, 0.0f);
    EXPECT_EQ(second->divider_count, 32767);
    EXPECT_EQ(first->phase, 4410.0f);
    ctlosc_step(second);
    EXPECT_EQ(b, 1000.0f);
    EXPECT_EQ(second->phase, 882.0f);
}

// ---- exponential segment envelope ----

TEST_F(ControlTest, ExponentialEnvelopeSequences) {
    constexpr float S = untouched;
    struct Case {
        const char* name;
        float start;
        std::vector<ExpSegment> segments;
        std::vector<float> want;
    };
    const Case cases[] = {
        // factor 2.0 - 1.0 = 1.0, doubled at the first step past the target: done at once
        {"rising, done at the first step", 1.0f, {{2, 1.0, 2.0}}, {1.0f, S, S}},
        // 0.5, 0.25, 0.125 stay above 0.1; 0.0625 passes it on the fourth tick
        {"falling, one change", 1.0f, {{1, 0.1, 0.5}}, {S, S, S, 0.1f, S, S}},
        // 0.5 and 0.25 stay above 0.2; 0.125 passes it on the third tick
        {"period 0 ticks every block", 1.0f, {{0, 0.2, 0.5}}, {S, S, 0.2f, S}},
        {"negative period ticks every block", 1.0f, {{-3, 0.2, 0.5}}, {S, S, 0.2f, S}},
        // a ratio slightly above 1 starts its factor near 0: 10 x (1.5 - 1.0) x 1.5
        {"rising from near zero", 10.0f, {{3, 100.0, 1.5}}, {S, 7.5f, 7.5f, S, 11.25f, 11.25f, S}},
        // between ticks the value shows; the next segment starts at the previous target
        {"two segments", 2.0f, {{2, 9.0, 2.0}, {1, 3.0, 0.5}}, {S, 4.0f, S, 8.0f, 9.0f, S, 3.0f, S, S}},
    };
    for (const Case& c : cases) {
        restart();
        float dest = 0.0f;
        ExpEnv* e = expenv_new(&dest, c.start, nullptr, c.segments);
        EXPECT_EQ(run_steps(e, dest, c.want.size(), expenv_step), c.want) << c.name;
    }
}

TEST_F(ControlTest, ExponentialTriggerStartsOver) {
    const std::vector<ExpSegment> segs{{2, 9.0, 2.0}, {1, 3.0, 0.5}};
    float dest = 0.0f;
    ExpEnv* e = expenv_new(&dest, 2.0f, nullptr, segs);
    const std::vector<float> first = run_steps(e, dest, 3, expenv_step);   // mid-segment
    expenv_trigger(1);                                // equal to the count: nothing happens
    EXPECT_EQ(run_steps(e, dest, 1, expenv_step), std::vector<float>{8.0f});
    expenv_trigger(0);
    EXPECT_EQ(run_steps(e, dest, 9, expenv_step),
              (std::vector<float>{untouched, 4.0f, untouched, 8.0f, 9.0f, untouched, 3.0f, untouched, untouched}));
    expenv_trigger(0);                                // after the last segment too
    EXPECT_EQ(run_steps(e, dest, 3, expenv_step), first);
}

// ---- linear segment envelope ----

TEST_F(ControlTest, LinearEnvelopeSequences) {
    constexpr float S = untouched;
    struct Case {
        const char* name;
        float start;
        std::vector<LinSegment> segments;
        std::vector<float> want;
    };
    const Case cases[] = {
        {"one rising segment", 0.0f, {{1, 1.0, 4}}, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f, 1.0f}},
        {"period 0 ticks every block", 0.0f, {{0, 1.0, 2}}, {0.0f, 0.5f, 1.0f, 1.0f}},
        // falling in ticks two blocks apart, then rising from the first target every block
        {"two segments", 10.0f, {{2, 4.0, 3}, {1, 7.0, 3}}, {10.0f, S, 8.0f, S, 6.0f, 4.0f, 5.0f, 6.0f, 7.0f, 7.0f}},
    };
    for (const Case& c : cases) {
        restart();
        float dest = 0.0f;
        LinEnv* e = linenv_new(&dest, c.start, nullptr, c.segments);
        EXPECT_EQ(run_steps(e, dest, c.want.size(), linenv_step), c.want) << c.name;
    }
}

TEST_F(ControlTest, LinearTriggerMidSegmentStartsSegmentZeroAtItsFirstStep) {
    float a = 0.0f, b = 0.0f;
    LinEnv* first = linenv_new(&a, 0.0f, nullptr, std::vector<LinSegment>{{1, 1.0, 4}});
    LinEnv* second = linenv_new(&b, 10.0f, first, std::vector<LinSegment>{{2, 4.0, 3}, {1, 7.0, 3}});
    run_steps(first, a, 2, linenv_step);
    run_steps(second, b, 7, linenv_step);             // inside the second segment
    linenv_trigger(2);                                // equal to the count: nothing happens
    EXPECT_EQ(run_steps(first, a, 1, linenv_step), std::vector<float>{0.5f});
    linenv_trigger(0);
    linenv_trigger(1);
    EXPECT_EQ(run_steps(first, a, 3, linenv_step), (std::vector<float>{0.0f, 0.25f, 0.5f}));
    EXPECT_EQ(run_steps(second, b, 4, linenv_step), (std::vector<float>{10.0f, untouched, 8.0f, untouched}));
}

TEST(ControlDeathTest, SegmentListsOutsideTheirLimitsAreProgrammingErrors) {
    engine_init(7);
    float dest = 0.0f;
    EXPECT_EXIT(reporting_on_stderr([&] { expenv_new(&dest, 1.0f, nullptr, std::vector<ExpSegment>{}); }),
                ::testing::ExitedWithCode(1), "exponential envelope needs 1 to 65535 segments");
    EXPECT_EXIT(reporting_on_stderr([&] { linenv_new(&dest, 1.0f, nullptr, std::vector<LinSegment>{}); }),
                ::testing::ExitedWithCode(1), "linear envelope needs 1 to 65535 segments");
    EXPECT_EXIT(reporting_on_stderr([&] {
                    linenv_new(&dest, 1.0f, nullptr, std::vector<LinSegment>{{1, 1.0, 2}, {1, 2.0, 0}});
                }),
                ::testing::ExitedWithCode(1), "needs at least one step");
    EXPECT_EXIT(reporting_on_stderr([&] { ctlosc_new({.table = &engine.sine}, nullptr); }),
                ::testing::ExitedWithCode(1), "control oscillator without a table or a destination");
}

// ---- kind pattern and the control step ----

TEST_F(ControlTest, UnitsAreNumberedInConstructionOrderThroughTheRegistry) {
    float d = 0.0f;
    const std::vector<ExpSegment> e1{{1, 1.0, 2.0}};
    const std::vector<LinSegment> l1{{1, 1.0, 1}};
    LinEnv* l0 = linenv_new(&d, 0.0f, nullptr, l1);
    ExpEnv* e0 = expenv_new(&d, 0.0f, nullptr, e1);
    ExpEnv* e1u = expenv_new(&d, 0.0f, e0, e1);
    ExpEnv* e2u = expenv_new(&d, 0.0f, e1u, e1);
    CtlOsc* c0 = ctlosc_new({.divider = 1, .freq = 1.0f, .table = &engine.sine, .depth = 1.0f, .offset = 0.0f, .dest = &d}, nullptr);
    EXPECT_EQ(kind<ExpEnv>().count, 3);
    EXPECT_EQ(kind<LinEnv>().count, 1);
    EXPECT_EQ(kind<CtlOsc>().count, 1);
    EXPECT_EQ(engine.registry_rows, 3);
    EXPECT_EQ(engine.registry[0].head, l0);
    EXPECT_EQ(engine.registry[1].head, e0);
    EXPECT_EQ(engine.registry[2].head, c0);
    EXPECT_EQ(kind_lookup(e0, 2), e2u);
    EXPECT_EQ(kind_lookup(e0, 1), e1u);
    EXPECT_EQ(kind_lookup(c0, 0), c0);
    EXPECT_EQ(kind_lookup(l0, 0), l0);
}

// Each kind built alone and together on one destination, in the reverse of their stepping order:
// the value left is the one written last in the block.
TEST_F(ControlTest, ControlStepRunsOscillatorsThenLinearThenExponentialEnvelopes) {
    struct Case { bool ctl, lin, exp; float want; };
    constexpr Case cases[] = {
        {false, false, false, untouched},             // every count -1: no step at all
        {true, false, false, 1.0f},
        {false, true, false, 2.0f},
        {false, false, true, 1.5f},
        {true, true, false, 2.0f},
        {true, false, true, 1.5f},
        {false, true, true, 1.5f},
        {true, true, true, 1.5f},
    };
    const std::vector<LinSegment> lin{{1, 9.0, 4}};    // first tick writes its start, 2.0
    const std::vector<ExpSegment> exp{{1, 1.5, 2.0}};  // done at the first step: writes 1.5
    for (const Case& c : cases) {
        restart();
        float dest = untouched;
        if (c.exp) expenv_new(&dest, 1.0f, nullptr, exp);
        if (c.lin) linenv_new(&dest, 2.0f, nullptr, lin);
        if (c.ctl) ctlosc_new({.divider = 1, .freq = 441.0f, .table = &engine.sine, .depth = 0.0f, .offset = 1.0f, .dest = &dest}, nullptr);
        control_step(no_entry_points());
        EXPECT_EQ(dest, c.want) << c.ctl << c.lin << c.exp;
    }
}

TEST_F(ControlTest, ControlStepWalksEveryUnitOfAKindBeforeTheGainRamps) {
    // oscillator 0 writes the gain that ramp slot 5 owns; the ramp, stepped later, wins
    ramp_slot_init(5, 0, 0.25f, 0.25f, 1);
    float a = 0.0f, b = 0.0f, c = 0.0f;
    CtlOsc* o0 = ctlosc_new({.divider = 1, .freq = 441.0f, .table = &engine.sine, .depth = 0.0f, .offset = 1000.0f, .dest = &engine.voice_gain[5]}, nullptr);
    CtlOsc* o1 = ctlosc_new({.divider = 1, .freq = 441.0f, .table = &engine.sine, .depth = 0.0f, .offset = 2.0f, .dest = &a}, o0);
    LinEnv* l0 = linenv_new(&b, 3.0f, nullptr, std::vector<LinSegment>{{1, 4.0, 1}});
    linenv_new(&c, 5.0f, l0, std::vector<LinSegment>{{1, 6.0, 1}});
    control_step(no_entry_points());
    EXPECT_EQ(engine.voice_gain[5], 0.25f);
    EXPECT_EQ(o0->phase, 441.0f);
    EXPECT_EQ(o1->phase, 441.0f);
    EXPECT_EQ(a, 2.0f);
    EXPECT_EQ(b, 3.0f);
    EXPECT_EQ(c, 5.0f);
    control_step(no_entry_points());                    // the cursors start at the heads again
    EXPECT_EQ(o0->phase, 882.0f);
    EXPECT_EQ(o1->phase, 882.0f);
    EXPECT_EQ(b, 4.0f);
    EXPECT_EQ(c, 6.0f);
}

}  // namespace
