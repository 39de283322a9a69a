// Segment voice: its per-sample envelope, gain and pan, the trigger rows that bind segment voices
// into the voice run list and restart them, beside rows of enveloped voices, and the segment
// lists its constructor refuses.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/osc.hpp"
#include "kit/segvoice.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

struct SegVoiceTest : ::testing::Test {
    std::unique_ptr<Engine> engine = std::make_unique<Engine>(3);
    // For tables of cases: the units of the case before go with their engine, a new one starts.
    void restart() { engine = std::make_unique<Engine>(3); }
};

// One sample of voice v on tape slot 0 holding x; returns the left and right bus values.
std::pair<float, float> one_sample(SegVoice* v, float x) {
    Engine& e = *v->engine;
    sample_reset(e);
    e.tape[0] = x;
    segvoice_step(v);
    return {e.left_bus[0], e.right_bus[0]};
}

TEST_F(SegVoiceTest, LevelFollowsTheSegmentsAndScalesThePannedOutput) {
    struct Case {
        const char* name;
        std::vector<VoiceSegment> segments;
        std::vector<float> levels;            // after each sample
    };
    const Case cases[] = {
        // 2.0 - 1.0 = 1.0, doubled at the first sample past the target: clamped, done
        {"one rising segment", {{1, 2.0, 1.0}}, {1.0f, 1.0f, 1.0f}},
        // ticks two samples apart up to 5, then halving every sample down to 1
        {"two segments", {{2, 2.0, 5.0}, {1, 0.5, 1.0}}, {2, 2, 4, 4, 5, 2.5f, 1.25f, 1, 1}},
        {"period 0 ticks every sample", {{0, 0.5, 0.375}}, {0.5f, 0.375f, 0.375f}},
        {"negative period ticks every sample", {{-2, 0.5, 0.375}}, {0.5f, 0.375f, 0.375f}},
        // a ratio of exactly 1 counts as falling, and a first segment that is not rising starts
        // from 1 - 1 = 0: the first tick is below the target and lands on it
        {"ratio exactly 1", {{1, 1.0, 0.5}, {1, 0.5, 0.25}}, {0.5f, 0.25f, 0.25f, 0.25f}},
    };
    for (const Case& c : cases) {
        restart();
        SegVoice* v = &segvoice_new(*engine, {.pan = 0.25f, .segments = c.segments});
        segvoice_retrigger(v, 0.5f);
        for (std::size_t s = 0; s < c.levels.size(); ++s) {
            const auto [left, right] = one_sample(v, 1000.0f);
            // x 1000, gain 0.5: 500 x level, a quarter left and three quarters right
            EXPECT_EQ(v->level, c.levels[s]) << c.name << " sample " << s;
            EXPECT_EQ(left, 125.0f * c.levels[s]) << c.name << " sample " << s;
            EXPECT_EQ(right, 375.0f * c.levels[s]) << c.name << " sample " << s;
        }
    }
}

TEST_F(SegVoiceTest, SilentUntilTheFirstRetriggerWhichStartsOverMidSegment) {
    const std::vector<VoiceSegment> segs{{2, 2.0, 5.0}, {1, 0.5, 1.0}};
    SegVoice* v = &segvoice_new(*engine, {.pan = 0.5f, .segments = segs});
    EXPECT_EQ(v->level, 1.0f);
    for (int s = 0; s < 3; ++s) EXPECT_EQ(one_sample(v, 1000.0f), std::make_pair(0.0f, 0.0f));
    EXPECT_EQ(v->level, 4.0f);                        // the envelope runs while silent
    segvoice_retrigger(v, 0.25f);
    EXPECT_EQ(v->gain, 0.25f);
    EXPECT_EQ(v->level, 1.0f);
    EXPECT_EQ(v->segment, 0);
    EXPECT_EQ(v->period_count, 32767);
    const float want[] = {2, 2, 4, 4, 5, 2.5f};
    for (float level : want) EXPECT_EQ(one_sample(v, 1000.0f), std::make_pair(125.0f * level, 125.0f * level));
}

TEST_F(SegVoiceTest, EachStepTakesTheNextTapeSlotAndTheNextBusSlots) {
    const std::vector<VoiceSegment> hold{{1, 2.0, 1.0}};
    Engine& e = *engine;
    SegVoice* a = &segvoice_new(e, {.pan = 1.0f, .segments = hold});
    SegVoice* b = &segvoice_new(e, {.pan = 0.0f, .segments = hold});
    segvoice_retrigger(a, 1.0f);
    segvoice_retrigger(b, 1.0f);
    sample_reset(e);
    e.tape[0] = 300.0f;
    e.tape[1] = -700.0f;
    EXPECT_EQ(segvoice_step(a), b);
    EXPECT_EQ(segvoice_step(b), nullptr);
    EXPECT_EQ(e.tape_cursor, &e.tape[2]);
    EXPECT_EQ(e.left_bus[0], 300.0f);
    EXPECT_EQ(e.right_bus[0], 0.0f);
    EXPECT_EQ(e.left_bus[1], 0.0f);
    EXPECT_EQ(e.right_bus[1], -700.0f);
    EXPECT_EQ(kind<SegVoice>(e).count, 2);
    EXPECT_EQ(&unit_get<SegVoice>(e, 1), b);
}

// A reporter that keeps the message and returns, so that the refused call throws.
using velmor_test::keep_message;

// Empty and overlong segment lists and periods beyond 16 bits are refused with a message naming
// the unit, the field and the range, and nothing is built; the edges are accepted and kept.
TEST(SegVoiceMisuse, SegmentListsOutsideTheirLimitsAreRefused) {
    struct Case {
        const char* name;
        std::vector<VoiceSegment> segments;
        const char* message;               // nothing: accepted
    };
    const Case cases[] = {
        {"most segments", std::vector<VoiceSegment>(65535, VoiceSegment{1, 2.0, 1.0}), nullptr},
        {"period edges", {{-32768, 2.0, 1.0}, {32767, 0.5, 0.5}}, nullptr},
        {"no segments", {}, "segment voice: segment count 0 is outside 1 .. 65535"},
        {"too many segments", std::vector<VoiceSegment>(65536, VoiceSegment{1, 2.0, 1.0}),
         "segment voice: segment count 65536 is outside 1 .. 65535"},
        {"period above", {{1, 2.0, 1.0}, {32768, 0.5, 0.5}},
         "segment voice: segment 1 period 32768 is outside -32768 .. 32767"},
        {"period below", {{-32769, 2.0, 1.0}}, "segment voice: segment 0 period -32769 is outside -32768 .. 32767"},
    };
    for (const Case& c : cases) {
        std::string reported;
        const auto e = std::make_unique<Engine>(3, ErrorHandler{keep_message, &reported});
        if (!c.message) {
            const SegVoice* v = nullptr;
            EXPECT_NO_THROW(v = &segvoice_new(*e, {.pan = 0.5f, .segments = c.segments})) << c.name;
            ASSERT_NE(v, nullptr) << c.name;
            ASSERT_EQ(v->segments.count(), c.segments.size()) << c.name;
            for (std::size_t k = 0; k < c.segments.size(); ++k)
                ASSERT_EQ(v->segments[k].period, c.segments[k].period) << c.name << " segment " << k;
            continue;
        }
        EXPECT_THROW(segvoice_new(*e, {.pan = 0.5f, .segments = c.segments}), Error) << c.name;
        EXPECT_EQ(reported, c.message) << c.name;
        EXPECT_EQ(e->registry_rows, 0) << c.name << ": nothing is built";
    }
}

// ---- trigger rows of segment voices ----

// Builds `oscs` oscillators, `voices` enveloped voices and `segvoices` segment voices (one rising
// segment each, so that a restarted voice plays at its gain from the first sample), then appends
// one row per entry of `kinds`, every row firing at every period end with level 0.125 x (k + 1).
void build(Engine& e, TriggerRows& rows, int oscs, int voices, int segvoices, const std::vector<RowKind>& kinds) {
    for (int n = 0; n < oscs; ++n) osc_new(e, {.freq = 100.0f, .table = &e.sine});
    for (int n = 0; n < voices; ++n)
        voice_new(e, {.envelope = {1, 0, 0.5f, 0.1f, 0.0f, 0, 0.0f}, .pan = 0.5f, .fixed_gain = false});
    const std::vector<VoiceSegment> hold{{1, 2.0, 1.0}};
    for (int n = 0; n < segvoices; ++n) segvoice_new(e, {.pan = 0.5f, .segments = hold});
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        if (TriggerRow* r = row_append(rows, e, {.kind = kinds[k]})) {
            r->thresholds[0] = 100;
            r->levels[0] = 0.125f * float(k + 1);
        }
    }
}

constexpr RowKind V = RowKind::voice, S = RowKind::segvoice;
constexpr RowKind other_kind = RowKind(7);  // only a cast makes one

TEST_F(SegVoiceTest, RowsBindEachKindsVoicesInCreationOrderAndRestartThem) {
    // rows for voice, segment voice, voice, segment voice, segment voice, voice with two voices
    // of each kind: the last two rows find no voice left
    Engine& engine = *this->engine;
    TriggerRows rows;
    build(engine, rows, 6, 2, 2, {V, S, V, S, S, V});
    Voice* v0 = kind<Voice>(engine).head;
    SegVoice* s0 = kind<SegVoice>(engine).head;
    ASSERT_EQ(rows.rows.size(), 4u);
    struct Entry { RunFn step; void* unit; };
    const Entry want[] = {{voice_run, v0}, {segvoice_run, s0}, {voice_run, v0->next}, {segvoice_run, s0->next}};
    for (std::size_t k = 0; k < 4; ++k) {
        EXPECT_EQ(rows.rows[k].step, want[k].step) << "entry " << k;
        EXPECT_EQ(rows.rows[k].unit, want[k].unit) << "entry " << k;
    }
    EXPECT_EQ(rows.bound_voices, 2);
    EXPECT_EQ(rows.bound_segvoices, 2);

    s0->next->segment = 1;                            // mid-run state that a restart clears
    s0->next->level = 0.7f;
    rows_process(rows, engine);                       // every row's first period end: all fire
    EXPECT_EQ(v0->gain, 0.125f);
    EXPECT_EQ(s0->gain, 0.25f);
    EXPECT_EQ(v0->next->gain, 0.375f);
    EXPECT_EQ(s0->next->gain, 0.5f);
    EXPECT_EQ(s0->next->segment, 0);
    EXPECT_EQ(s0->next->level, 1.0f);
    EXPECT_EQ(s0->next->period_count, 32767);

    // one sample through the run list: entry k reads tape slot k and writes bus slot k
    sample_reset(engine);
    for (int k = 0; k < 4; ++k) engine.tape[k] = 800.0f;
    rows_run_voices(rows);
    EXPECT_EQ(engine.left_bus[1], 100.0f);            // 800 x level 1 x gain 0.25 x pan 0.5
    EXPECT_EQ(engine.right_bus[3], 200.0f);           // 800 x 1 x 0.5 x 0.5
}

TEST_F(SegVoiceTest, RowsOfAnotherKindBindASegmentVoiceAndRestartNothing) {
    struct Case {
        const char* name;
        int segvoices;
        std::vector<RowKind> kinds;
        std::uint16_t rows;
        std::vector<float> gains;              // of the segment voices after one block
    };
    const Case cases[] = {
        {"segment voice rows without segment voices are not added", 0, {S, S}, 0, {}},
        // row 0 (kind 7) takes segment voice 0; row 1 is the first segment voice row processed,
        // so it restarts segment voice 0 with its own level, and segment voice 1 stays silent
        {"kind 7 then a segment voice row", 2, {other_kind, S}, 2, {0.25f, 0.0f}},
        {"kind 7 alone", 1, {other_kind}, 1, {0.0f}},
        {"kind 7 finds no segment voice left", 1, {S, other_kind}, 1, {0.125f}},
    };
    for (const Case& c : cases) {
        restart();
        Engine& engine = *this->engine;
        TriggerRows rows;
        build(engine, rows, 2, 0, c.segvoices, c.kinds);
        ASSERT_EQ(rows.rows.size(), c.rows) << c.name;
        for (const TriggerRow& r : rows.rows) EXPECT_EQ(r.step, segvoice_run) << c.name;
        rows_process(rows, engine);
        SegVoice* s = kind<SegVoice>(engine).head;
        for (float g : c.gains) {
            EXPECT_EQ(s->gain, g) << c.name;
            s = s->next;
        }
    }
}

TEST_F(SegVoiceTest, SegmentVoiceRowsFireAtTheirPeriodsAndMoveTheirOscillators) {
    Engine& engine = *this->engine;
    TriggerRows rows;
    build(engine, rows, 2, 1, 1, {V, S});
    rows.rows[1].period = 2;                          // period ends 3 blocks apart, from block 0
    Osc* osc1 = kind<Osc>(engine).head->next;
    SegVoice* s = kind<SegVoice>(engine).head;
    std::vector<int> fired;
    for (int block = 0; block < 8; ++block) {
        s->gain = 0.0f;
        osc1->phase = 123.0f;
        rows_process(rows, engine);
        if (s->gain == 0.25f) {
            fired.push_back(block);
            EXPECT_EQ(osc1->phase, 0.0f) << "block " << block;
        } else {
            EXPECT_EQ(osc1->phase, 123.0f) << "block " << block;
        }
    }
    EXPECT_EQ(fired, (std::vector<int>{0, 3, 6}));
}

}  // namespace
