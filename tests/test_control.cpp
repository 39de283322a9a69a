// Control-rate units: the control oscillator, the linear and the exponential segment envelope,
// stepped one control block at a time, their place in the control step, and the constructors'
// refusal of what their fields cannot hold.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <numbers>
#include <string>
#include <type_traits>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/control.hpp"
#include "kit/ramp.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

// Written into a destination before every step, to tell "nothing written" from a value.
constexpr float untouched = -99.0f;

struct ControlTest : ::testing::Test {
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(7);
    // For tables of cases: the units of the case before go with their engine, a new one starts.
    void restart() { engine = std::make_unique<Engine>(7); }
};

// A piece whose entry points do nothing: the control step then runs only the kit's own work.
struct IdlePiece {
    void setup(Engine&) {}
    void control_step(Engine&) {}
    void sample_step(Engine&) {}
    void mix(Engine&) {}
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
    CtlOsc* o = &ctlosc_new(*engine, {.divider = 1, .freq = -22050.0f, .table = &ramp, .depth = 32768.0f, .dest = &dest});
    // phase 0, then -22050 wrapped once to 22050 (entry 64), then 22050 - 22050 = 0 exactly
    EXPECT_EQ(run_steps(o, dest, 4, ctlosc_step), (std::vector<float>{0.0f, 16384.0f, 0.0f, 16384.0f}));
    EXPECT_EQ(o->phase, 0.0f);
}

TEST_F(ControlTest, SineAroundOffsetWithAPeriodOfHundredBlocks) {
    float dest = 0.0f;
    CtlOsc* o = &ctlosc_new(*engine, {.divider = 1, .freq = 441.0f, .table = &engine->sine, .depth = 100.0f, .offset = 1000.0f, .dest = &dest});
    std::vector<float> got;
    for (int n = 0; n < 230; ++n) {
        ctlosc_step(o);
        got.push_back(dest);
    }
    EXPECT_EQ(got[0], 1000.0f);                       // entry 0 before the phase first moves
    EXPECT_EQ(got[100], 1000.0f);                     // phase exactly 44100 reads entry 128
    // a quarter cycle lands on entry 32 exactly, with nothing to interpolate
    EXPECT_EQ(got[25], float(double(engine->sine[32]) * (100.0 / 32768.0) + 1000.0));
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
        CtlOsc* o = &ctlosc_new(*engine, {.divider = c.divider, .freq = c.freq, .table = &engine->sine, .depth = 100.0f, .offset = 0.0f, .dest = &dest});
        for (int s = 0; s < 7; ++s) {
            ctlosc_step(o);
            EXPECT_EQ(o->phase, c.phases[s]) << "divider " << c.divider << " freq " << c.freq << " step " << s;
        }
    }
}

TEST_F(ControlTest, PhaseAtTheEndOfTheCycleReadsTheLastEntry) {
    float dest = 0.0f;
    CtlOsc* o = &ctlosc_new(*engine, {.divider = 1, .freq = 0.0f, .table = &engine->square, .depth = 32768.0f, .offset = 0.0f, .dest = &dest});
    o->phase = 44100.0f;
    ctlosc_step(o);
    EXPECT_EQ(dest, 32768.0f);
    o->phase = 44100.0078125f;                        // two rounding steps above the end
    ctlosc_step(o);
    EXPECT_EQ(dest, 32768.0f);
}

TEST_F(ControlTest, TriggerRestartsTheCycleOnlyForAUnitThatExists) {
    ctlosc_trigger(*engine, 0);                       // no unit yet: nothing happens
    float a = 0.0f, b = 0.0f;
    CtlOsc* first = &ctlosc_new(*engine, {.divider = 1, .freq = 441.0f, .table = &engine->sine, .depth = 100.0f, .offset = 1000.0f, .dest = &a});
    CtlOsc* second = &ctlosc_new(*engine, {.divider = 1, .freq = 882.0f, .table = &engine->sine, .depth = 100.0f, .offset = 1000.0f, .dest = &b});
    for (int n = 0; n < 10; ++n) ctlosc_step(ctlosc_step(first));
    ctlosc_trigger(*engine, 2);                       // equal to the count: nothing happens
    EXPECT_EQ(first->phase, 4410.0f);
    EXPECT_EQ(second->phase, 8820.0f);
    ctlosc_trigger(*engine, 1);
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
        ExpEnv* e = &expenv_new(*engine, {.dest = &dest, .start = c.start, .segments = c.segments});
        EXPECT_EQ(run_steps(e, dest, c.want.size(), expenv_step), c.want) << c.name;
    }
}

TEST_F(ControlTest, ExponentialTriggerStartsOver) {
    const std::vector<ExpSegment> segs{{2, 9.0, 2.0}, {1, 3.0, 0.5}};
    float dest = 0.0f;
    ExpEnv* e = &expenv_new(*engine, {.dest = &dest, .start = 2.0f, .segments = segs});
    const std::vector<float> first = run_steps(e, dest, 3, expenv_step);   // mid-segment
    expenv_trigger(*engine, 1);                       // equal to the count: nothing happens
    EXPECT_EQ(run_steps(e, dest, 1, expenv_step), std::vector<float>{8.0f});
    expenv_trigger(*engine, 0);
    EXPECT_EQ(run_steps(e, dest, 9, expenv_step),
              (std::vector<float>{untouched, 4.0f, untouched, 8.0f, 9.0f, untouched, 3.0f, untouched, untouched}));
    expenv_trigger(*engine, 0);                       // after the last segment too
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
        LinEnv* e = &linenv_new(*engine, {.dest = &dest, .start = c.start, .segments = c.segments});
        EXPECT_EQ(run_steps(e, dest, c.want.size(), linenv_step), c.want) << c.name;
    }
}

TEST_F(ControlTest, LinearTriggerMidSegmentStartsSegmentZeroAtItsFirstStep) {
    float a = 0.0f, b = 0.0f;
    LinEnv* first = &linenv_new(*engine, {.dest = &a, .start = 0.0f, .segments = std::vector<LinSegment>{{1, 1.0, 4}}});
    LinEnv* second =
        &linenv_new(*engine, {.dest = &b, .start = 10.0f,
                              .segments = std::vector<LinSegment>{{2, 4.0, 3}, {1, 7.0, 3}}});
    run_steps(first, a, 2, linenv_step);
    run_steps(second, b, 7, linenv_step);             // inside the second segment
    linenv_trigger(*engine, 2);                       // equal to the count: nothing happens
    EXPECT_EQ(run_steps(first, a, 1, linenv_step), std::vector<float>{0.5f});
    linenv_trigger(*engine, 0);
    linenv_trigger(*engine, 1);
    EXPECT_EQ(run_steps(first, a, 3, linenv_step), (std::vector<float>{0.0f, 0.25f, 0.5f}));
    EXPECT_EQ(run_steps(second, b, 4, linenv_step), (std::vector<float>{10.0f, untouched, 8.0f, untouched}));
}

// ---- refused constructions ----

// A reporter that keeps the message and returns, so that the refused call throws.
using velmor_test::keep_message;

struct Misuse {
    const char* name;
    std::function<void(Engine&, float&)> build;
    const char* message;                   // nothing: accepted
};

// The segment lists are sized once: a unit's list can be neither replaced nor moved out.
static_assert(!std::is_copy_assignable_v<SegmentList<ExpEnv::Segment>> &&
              !std::is_move_assignable_v<SegmentList<ExpEnv::Segment>> &&
              !std::is_move_constructible_v<SegmentList<LinEnv::Segment>>);

// Empty and overlong segment lists, 16-bit fields beyond their range, and units without a table
// or a destination are refused with a message naming the unit, the field and the range; nothing is
// built. The edges of every range are accepted and kept exactly.
TEST(ControlMisuse, WhatTheFieldsCannotHoldIsRefused) {
    const std::vector<ExpSegment> exp_most(65535, ExpSegment{1, 1.0, 2.0}), exp_over(65536, ExpSegment{1, 1.0, 2.0});
    const std::vector<LinSegment> lin_most(65535, LinSegment{1, 1.0, 1}), lin_over(65536, LinSegment{1, 1.0, 1});
    const Misuse cases[] = {
        {"control oscillator edge", [](Engine& e, float& d) {
             EXPECT_EQ(ctlosc_new(e, {.divider = 65535, .table = &e.sine, .dest = &d}).divider, 65535);
         }, nullptr},
        {"control oscillator without a table", [](Engine& e, float& d) { ctlosc_new(e, {.divider = 1, .dest = &d}); },
         "control oscillator without a table"},
        {"control oscillator without a destination", [](Engine& e, float&) { ctlosc_new(e, {.table = &e.sine}); },
         "control oscillator without a destination"},
        {"control oscillator divider",
         [](Engine& e, float& d) { ctlosc_new(e, {.divider = 65536, .table = &e.sine, .dest = &d}); },
         "control oscillator: divider 65536 is outside 0 .. 65535"},

        {"exponential edges", [&](Engine& e, float& d) {
             const ExpEnv& u = expenv_new(e, {.dest = &d, .start = 1.0f, .segments = exp_most});
             EXPECT_EQ(u.segments.count(), 65535);
             const std::vector<ExpSegment> periods{{-32768, 1.0, 2.0}, {32767, 1.0, 2.0}};
             const ExpEnv& v = expenv_new(e, {.dest = &d, .start = 1.0f, .segments = periods});
             EXPECT_EQ(v.segments[0].period, -32768);
             EXPECT_EQ(v.segments[1].period, 32767);
         }, nullptr},
        {"exponential without segments", [](Engine& e, float& d) { expenv_new(e, {.dest = &d}); },
         "exponential segment envelope: segment count 0 is outside 1 .. 65535"},
        {"exponential with too many segments",
         [&](Engine& e, float& d) { expenv_new(e, {.dest = &d, .start = 1.0f, .segments = exp_over}); },
         "exponential segment envelope: segment count 65536 is outside 1 .. 65535"},
        {"exponential period above", [](Engine& e, float& d) {
             expenv_new(e, {.dest = &d, .start = 1.0f, .segments = std::vector<ExpSegment>{{1, 1.0, 2.0}, {32768, 1.0, 2.0}}});
         }, "exponential segment envelope: segment 1 period 32768 is outside -32768 .. 32767"},
        {"exponential period below", [](Engine& e, float& d) {
             expenv_new(e, {.dest = &d, .start = 1.0f, .segments = std::vector<ExpSegment>{{-32769, 1.0, 2.0}}});
         }, "exponential segment envelope: segment 0 period -32769 is outside -32768 .. 32767"},
        {"exponential without a destination", [&](Engine& e, float&) { expenv_new(e, {.segments = exp_most}); },
         "exponential segment envelope without a destination"},

        {"linear edges", [&](Engine& e, float& d) {
             EXPECT_EQ(linenv_new(e, {.dest = &d, .segments = lin_most}).segments.count(), 65535);
             const std::vector<LinSegment> ranges{{0, 1.0, 1}, {65535, 1.0, 65535}};
             const LinEnv& v = linenv_new(e, {.dest = &d, .segments = ranges});
             EXPECT_EQ(v.segments[0].period, 0);
             EXPECT_EQ(v.segments[1].period, 65535);
             EXPECT_EQ(v.segments[1].steps, 65535);
         }, nullptr},
        {"linear without segments", [](Engine& e, float& d) { linenv_new(e, {.dest = &d}); },
         "linear segment envelope: segment count 0 is outside 1 .. 65535"},
        {"linear with too many segments",
         [&](Engine& e, float& d) { linenv_new(e, {.dest = &d, .segments = lin_over}); },
         "linear segment envelope: segment count 65536 is outside 1 .. 65535"},
        {"linear step count 0", [](Engine& e, float& d) {
             linenv_new(e, {.dest = &d, .segments = std::vector<LinSegment>{{1, 1.0, 2}, {1, 2.0, 0}}});
         }, "linear segment envelope: segment 1 steps 0 is outside 1 .. 65535"},
        {"linear step count above", [](Engine& e, float& d) {
             linenv_new(e, {.dest = &d, .segments = std::vector<LinSegment>{{1, 1.0, 65536}}});
         }, "linear segment envelope: segment 0 steps 65536 is outside 1 .. 65535"},
        {"linear period below", [](Engine& e, float& d) {
             linenv_new(e, {.dest = &d, .segments = std::vector<LinSegment>{{-1, 1.0, 1}}});
         }, "linear segment envelope: segment 0 period -1 is outside 0 .. 65535"},
        {"linear period above", [](Engine& e, float& d) {
             const std::vector<LinSegment> segs{{1, 1.0, 1}, {1, 1.0, 1}, {65536, 1.0, 1}};
             linenv_new(e, {.dest = &d, .segments = segs});
         }, "linear segment envelope: segment 2 period 65536 is outside 0 .. 65535"},
        {"linear without a destination", [&](Engine& e, float&) { linenv_new(e, {.segments = lin_most}); },
         "linear segment envelope without a destination"},
    };
    for (const Misuse& c : cases) {
        std::string reported;
        const auto e = std::make_unique<Engine>(7, ErrorHandler{keep_message, &reported});
        float dest = 0.0f;
        if (!c.message) {
            EXPECT_NO_THROW(c.build(*e, dest)) << c.name;
            EXPECT_EQ(e->registry_rows, 1) << c.name;
            continue;
        }
        EXPECT_THROW(c.build(*e, dest), Error) << c.name;
        EXPECT_EQ(reported, c.message) << c.name;
        EXPECT_EQ(e->registry_rows, 0) << c.name << ": nothing is built";
    }
}

// ---- kind pattern and the control step ----

TEST_F(ControlTest, UnitsAreNumberedInConstructionOrderThroughTheRegistry) {
    float d = 0.0f;
    const std::vector<ExpSegment> e1{{1, 1.0, 2.0}};
    const std::vector<LinSegment> l1{{1, 1.0, 1}};
    LinEnv* l0 = &linenv_new(*engine, {.dest = &d, .start = 0.0f, .segments = l1});
    ExpEnv* e0 = &expenv_new(*engine, {.dest = &d, .start = 1.0f, .segments = e1});
    ExpEnv* e1u = &expenv_new(*engine, {.dest = &d, .start = 1.0f, .segments = e1});
    ExpEnv* e2u = &expenv_new(*engine, {.dest = &d, .start = 1.0f, .segments = e1});
    CtlOsc* c0 = &ctlosc_new(*engine, {.divider = 1, .freq = 1.0f, .table = &engine->sine, .depth = 1.0f, .offset = 0.0f, .dest = &d});
    EXPECT_EQ(kind<ExpEnv>(*engine).count, 3);
    EXPECT_EQ(kind<LinEnv>(*engine).count, 1);
    EXPECT_EQ(kind<CtlOsc>(*engine).count, 1);
    EXPECT_EQ(engine->registry_rows, 3);
    EXPECT_EQ(engine->registry[0], kind_index<LinEnv>());
    EXPECT_EQ(engine->registry[1], kind_index<ExpEnv>());
    EXPECT_EQ(engine->registry[2], kind_index<CtlOsc>());
    EXPECT_EQ(kind<ExpEnv>(*engine).head, e0);
    EXPECT_EQ(&unit_get<ExpEnv>(*engine, 2), e2u);
    EXPECT_EQ(&unit_get<ExpEnv>(*engine, 1), e1u);
    EXPECT_EQ(&unit_get<CtlOsc>(*engine, 0), c0);
    EXPECT_EQ(&unit_get<LinEnv>(*engine, 0), l0);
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
        IdlePiece idle;
        if (c.exp) expenv_new(*engine, {.dest = &dest, .start = 1.0f, .segments = exp});
        if (c.lin) linenv_new(*engine, {.dest = &dest, .start = 2.0f, .segments = lin});
        if (c.ctl) ctlosc_new(*engine, {.divider = 1, .freq = 441.0f, .table = &engine->sine, .depth = 0.0f, .offset = 1.0f, .dest = &dest});
        control_step(*engine, piece_of(idle));
        EXPECT_EQ(dest, c.want) << c.ctl << c.lin << c.exp;
    }
}

// The piece's own control step first, then every control-rate unit, kind by kind and each kind in
// chain order: a unit writing what the piece's step wrote wins.
struct WritingPiece {
    float* at = nullptr;
    void setup(Engine&) {}
    void control_step(Engine&) { *at = 0.25f; }
    void sample_step(Engine&) {}
    void mix(Engine&) {}
};

TEST_F(ControlTest, ControlStepWalksEveryUnitOfAKindAfterThePiecesStep) {
    float g = 0.0f, a = 0.0f, b = 0.0f, c = 0.0f;
    CtlOsc* o0 = &ctlosc_new(*engine, {.divider = 1, .freq = 441.0f, .table = &engine->sine, .depth = 0.0f, .offset = 1000.0f, .dest = &g});
    CtlOsc* o1 = &ctlosc_new(*engine, {.divider = 1, .freq = 441.0f, .table = &engine->sine, .depth = 0.0f, .offset = 2.0f, .dest = &a});
    linenv_new(*engine, {.dest = &b, .start = 3.0f, .segments = std::vector<LinSegment>{{1, 4.0, 1}}});
    linenv_new(*engine, {.dest = &c, .start = 5.0f, .segments = std::vector<LinSegment>{{1, 6.0, 1}}});
    WritingPiece writing{&g};
    control_step(*engine, piece_of(writing));
    EXPECT_EQ(g, 1000.0f);
    EXPECT_EQ(o0->phase, 441.0f);
    EXPECT_EQ(o1->phase, 441.0f);
    EXPECT_EQ(a, 2.0f);
    EXPECT_EQ(b, 3.0f);
    EXPECT_EQ(c, 5.0f);
    control_step(*engine, piece_of(writing));         // the cursors start at the heads again
    EXPECT_EQ(o0->phase, 882.0f);
    EXPECT_EQ(o1->phase, 882.0f);
    EXPECT_EQ(b, 4.0f);
    EXPECT_EQ(c, 6.0f);
}

}  // namespace
