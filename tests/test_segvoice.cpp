// Segment voice: its per-sample envelope, gain and pan, and the trigger rows of kind 1 that bind
// segment voices into the voice run list and restart them, beside rows of enveloped voices.
#include <gtest/gtest.h>
#include <unistd.h>

#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "frontend/settings.hpp"
#include "kit/osc.hpp"
#include "kit/trigger.hpp"
#include "kit/segvoice.hpp"
#include "kit/voice.hpp"
#include "piece/clusters.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

struct SegVoiceTest : ::testing::Test {
    void SetUp() override { engine_init(3); }
    void TearDown() override { free_all_units(); }
    void restart() {
        free_all_units();
        engine_init(3);
    }
};

// One sample of voice v on tape slot 0 holding x; returns the left and right bus values.
std::pair<float, float> one_sample(SegVoice* v, float x) {
    sample_reset();
    engine.tape[0] = x;
    segvoice_step(v);
    return {engine.left_bus[0], engine.right_bus[0]};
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
        SegVoice* v = segvoice_new(0.25f, nullptr, c.segments);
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
    SegVoice* v = segvoice_new(0.5f, nullptr, segs);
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
    SegVoice* a = segvoice_new(1.0f, nullptr, hold);
    SegVoice* b = segvoice_new(0.0f, a, hold);
    segvoice_retrigger(a, 1.0f);
    segvoice_retrigger(b, 1.0f);
    sample_reset();
    engine.tape[0] = 300.0f;
    engine.tape[1] = -700.0f;
    EXPECT_EQ(segvoice_step(a), b);
    EXPECT_EQ(segvoice_step(b), nullptr);
    EXPECT_EQ(engine.tape_cursor, &engine.tape[2]);
    EXPECT_EQ(engine.left_bus[0], 300.0f);
    EXPECT_EQ(engine.right_bus[0], 0.0f);
    EXPECT_EQ(engine.left_bus[1], 0.0f);
    EXPECT_EQ(engine.right_bus[1], -700.0f);
    EXPECT_EQ(kind<SegVoice>().count, 2);
    EXPECT_EQ(kind_lookup(a, 1), b);
}

TEST(SegVoiceDeathTest, AnEmptySegmentListIsAProgrammingError) {
    engine_init(3);
    EXPECT_EXIT(velmor_test::reporting_on_stderr([] { segvoice_new(0.5f, nullptr, std::vector<VoiceSegment>{}); }),
                ::testing::ExitedWithCode(1), "segment voice needs 1 to 65535 segments");
}

// ---- trigger rows of kind 1 ----

// Builds `oscs` oscillators, `voices` enveloped voices and `segvoices` segment voices (one rising
// segment each, so that a restarted voice plays at its gain from the first sample), then appends
// one row per entry of `kinds`, every row firing at every period end with level 0.125 x (k + 1).
void build(int oscs, int voices, int segvoices, const std::vector<std::uint16_t>& kinds) {
    Osc* o = nullptr;
    for (int n = 0; n < oscs; ++n) o = osc_new(1, 100.0f, engine.sine, 0, 0, o);
    Voice* v = nullptr;
    for (int n = 0; n < voices; ++n) v = voice_new({.envelope = {1, 0, 0.5f, 0.1f, 0.0f, 0, 0.0f}, .pan = 0.5f, .fixed_gain = false, .aux = 0}, v);
    SegVoice* s = nullptr;
    const std::vector<VoiceSegment> hold{{1, 2.0, 1.0}};
    for (int n = 0; n < segvoices; ++n) s = segvoice_new(0.5f, s, hold);
    for (std::size_t k = 0; k < kinds.size(); ++k) {
        engine.threshold_tables[k][0] = 100;
        engine.level_tables[k][0] = 0.125f * float(k + 1);
        append_row({.kind = RowKind(kinds[k])});
    }
}

TEST_F(SegVoiceTest, RowsBindEachKindsVoicesInCreationOrderAndRestartThem) {
    // kinds 0 1 0 1 1 0 with two voices of each kind: the last two rows find no voice left
    build(6, 2, 2, {0, 1, 0, 1, 1, 0});
    Voice* v0 = kind<Voice>().head;
    SegVoice* s0 = kind<SegVoice>().head;
    ASSERT_EQ(engine.row_count, 4);
    struct Entry { RunFn step; void* unit; };
    const Entry want[] = {{voice_run, v0}, {segvoice_run, s0}, {voice_run, v0->next}, {segvoice_run, s0->next}};
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(engine.run_list[k].step, want[k].step) << "entry " << k;
        EXPECT_EQ(engine.run_list[k].unit, want[k].unit) << "entry " << k;
    }
    EXPECT_EQ(engine.bound_voices, 2);
    EXPECT_EQ(engine.bound_segvoices, 2);

    s0->next->segment = 1;                            // mid-run state that a restart clears
    s0->next->level = 0.7f;
    process_rows();                           // every row's first period end: all fire
    EXPECT_EQ(v0->gain, 0.125f);
    EXPECT_EQ(s0->gain, 0.25f);
    EXPECT_EQ(v0->next->gain, 0.375f);
    EXPECT_EQ(s0->next->gain, 0.5f);
    EXPECT_EQ(s0->next->segment, 0);
    EXPECT_EQ(s0->next->level, 1.0f);
    EXPECT_EQ(s0->next->period_count, 32767);

    // one sample through the run list: entry k reads tape slot k and writes bus slot k
    sample_reset();
    for (int k = 0; k < 4; ++k) engine.tape[k] = 800.0f;
    for (int k = 0; k < 4; ++k) engine.run_list[k].step(engine.run_list[k].unit);
    EXPECT_EQ(engine.left_bus[1], 100.0f);            // 800 x level 1 x gain 0.25 x pan 0.5
    EXPECT_EQ(engine.right_bus[3], 200.0f);           // 800 x 1 x 0.5 x 0.5
}

TEST_F(SegVoiceTest, RowsOfAnotherKindBindLikeKindOneAndRestartNothing) {
    struct Case {
        const char* name;
        int segvoices;
        std::vector<std::uint16_t> kinds;
        std::uint16_t rows;
        std::vector<float> gains;              // of the segment voices after one block
    };
    const Case cases[] = {
        {"kind-1 rows without segment voices are not added", 0, {1, 1}, 0, {}},
        // row 0 (kind 7) takes segment voice 0; row 1 is the first kind-1 row processed, so it
        // restarts segment voice 0 with its own level, and segment voice 1 stays silent
        {"kind 7 then kind 1", 2, {7, 1}, 2, {0.25f, 0.0f}},
        {"kind 7 alone", 1, {7}, 1, {0.0f}},
        {"kind 7 finds no segment voice left", 1, {1, 7}, 1, {0.125f}},
    };
    for (const Case& c : cases) {
        restart();
        build(2, 0, c.segvoices, c.kinds);
        ASSERT_EQ(engine.row_count, c.rows) << c.name;
        for (int k = 0; k < c.rows; ++k) EXPECT_EQ(engine.run_list[k].step, segvoice_run) << c.name;
        process_rows();
        SegVoice* s = kind<SegVoice>().head;
        for (float g : c.gains) {
            EXPECT_EQ(s->gain, g) << c.name;
            s = s->next;
        }
    }
}

TEST_F(SegVoiceTest, KindOneRowsFireAtTheirPeriodsAndMoveTheirOscillators) {
    build(2, 1, 1, {0, 1});
    engine.rows[1].period = 2;                        // period ends 3 blocks apart, from block 0
    Osc* osc1 = kind<Osc>().head->next;
    SegVoice* s = kind<SegVoice>().head;
    std::vector<int> fired;
    for (int block = 0; block < 8; ++block) {
        s->gain = 0.0f;
        osc1->phase = 123.0f;
        process_rows();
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
