// Enveloped voice: evaluation timing by divider, the five envelope stages with their clamps, the
// retrigger, the gain and the pan split onto the two buses. Levels 0..1, samples on the +-32768 scale.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/voice.hpp"

using namespace kestrunix;

namespace {

struct Bus { float left, right; };

struct VoiceTest : ::testing::Test {
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(1);
    Engine& engine = *owned;

    // One sample of `v` with input x; the bus slots are spoiled first so that a missing write shows.
    Bus step(Voice* v, float x) {
        engine.tape[0] = x;
        engine.left_bus[0] = engine.right_bus[0] = -7.0f;
        engine.tape_cursor = &engine.tape[0];
        engine.left_cursor = &engine.left_bus[0];
        engine.right_cursor = &engine.right_bus[0];
        EXPECT_EQ(voice_step(v), v);
        EXPECT_EQ(engine.tape_cursor, &engine.tape[1]);
        EXPECT_EQ(engine.left_cursor, &engine.left_bus[1]);
        EXPECT_EQ(engine.right_cursor, &engine.right_bus[1]);
        return {engine.left_bus[0], engine.right_bus[0]};
    }

    // divider, delay, attack, decay, sustain, hold, release, pan, fixed_gain
    Voice* make(std::uint16_t divider, std::uint16_t delay, float attack, float decay, float sustain,
                std::uint16_t hold, float release, float pan, bool fixed_gain) {
        return &voice_new(engine, {.envelope = {.divider = divider, .delay = delay, .attack = attack, .decay = decay,
                                                .sustain = sustain, .hold = hold, .release = release},
                                   .pan = pan, .fixed_gain = fixed_gain});
    }
};

TEST_F(VoiceTest, RetriggerWithDivider16CutsTheNoteAndRestartsTheEnvelope) {
    Voice* v = make(16, 0, 0.125f, 0.0625f, 0.0f, 0, 0.0f, 0.75f, false);
    EXPECT_EQ(v->gain, 0.0f);
    voice_retrigger(v, 0.5f);
    for (int n = 0; n < 40; ++n) step(v, 1000.0f);   // evaluations at samples 1, 17, 33
    EXPECT_EQ(v->env.level, 0.25f);
    EXPECT_EQ(v->env.stage, Stage::attack);

    voice_retrigger(v, 0.25f);
    EXPECT_EQ(v->env.level, 0.0f);
    EXPECT_EQ(v->env.stage, Stage::wait);
    EXPECT_EQ(v->env.count, 32767);
    EXPECT_EQ(v->gain, 0.25f);
    EXPECT_EQ(v->env.attack, 0.125f);     // the rates and the pan stay
    EXPECT_EQ(v->pan, 0.75f);

    // sample 1: evaluation, wait -> attack, silent; samples 2..16: x * 0; sample 17: the first
    // attack evaluation, level 0.125: y = 1000 * 0.125 * 0.25 * 4 = 125, split 0.75 / 0.25
    for (int n = 1; n <= 18; ++n) {
        const Bus b = step(v, 1000.0f);
        const bool sounding = n >= 17;
        EXPECT_EQ(b.left, sounding ? 93.75f : 0.0f) << "sample " << n;
        EXPECT_EQ(b.right, sounding ? 31.25f : 0.0f) << "sample " << n;
        EXPECT_EQ(v->env.stage, Stage::attack) << "sample " << n;
        EXPECT_EQ(v->env.level, sounding ? 0.125f : 0.0f) << "sample " << n;
    }
}

TEST_F(VoiceTest, DividerSetsTheEvaluationSamples) {
    struct Case { std::uint16_t divider; float out[6]; };
    // attack 0.25, gain 1, pan 1, x 1000: each evaluation after the wait adds 1000 to the output
    const Case cases[] = {
        {0, {0, 1000, 2000, 3000, 4000, 3000}},
        {1, {0, 1000, 2000, 3000, 4000, 3000}},
        {2, {0, 0, 1000, 1000, 2000, 2000}},
        {16, {0, 0, 0, 0, 0, 0}},
    };
    for (const Case& c : cases) {
        Voice* v = make(c.divider, 0, 0.25f, 0.25f, 0.0f, 0, 0.0f, 1.0f, true);
        for (int n = 0; n < 6; ++n) {
            const Bus b = step(v, 1000.0f);
            EXPECT_EQ(b.left, c.out[n]) << "divider " << c.divider << " sample " << n + 1;
            EXPECT_EQ(b.right, 0.0f);
        }
    }
}

TEST_F(VoiceTest, DividerAbove32768FirstEvaluatesAtSample7233) {
    Voice* v = make(40000, 0, 0.5f, 0.5f, 0.0f, 0, 0.0f, 1.0f, true);
    int first_attack = 0, first_level = 0;
    for (int n = 1; n <= 47233; ++n) {
        step(v, 1000.0f);
        if (first_attack == 0 && v->env.stage == Stage::attack) first_attack = n;
        if (first_level == 0 && v->env.level > 0.0f) first_level = n;
    }
    EXPECT_EQ(first_attack, 7233);           // 40000 - 32767
    EXPECT_EQ(first_level, 7233 + 40000);    // then every 40000 samples
    EXPECT_EQ(v->env.level, 0.5f);
}

TEST_F(VoiceTest, StagesRunInOrderAndClampAtOneSustainAndZero) {
    // every sample an evaluation; binary fractions keep every level exact
    Voice* v = make(1, 0, 0.375f, 0.375f, 0.5f, 2, 0.375f, 1.0f, true);
    struct After { Stage stage; float level; };
    const After want[] = {
        {Stage::attack, 0.0f},                  // wait, one evaluation for delay 0
        {Stage::attack, 0.375f}, {Stage::attack, 0.75f},
        {Stage::decay, 1.0f},                  // 1.125 clamped to 1.0
        {Stage::decay, 0.625f},
        {Stage::hold, 0.5f},                  // 0.25 clamped to the sustain
        {Stage::hold, 0.5f}, {Stage::release, 0.5f},       // hold 2: two evaluations
        {Stage::release, 0.125f},
        {Stage::release, 0.0f},                  // -0.25 clamped to 0
        {Stage::release, 0.0f},
    };
    int n = 0;
    for (const After& a : want) {
        const Bus b = step(v, 1000.0f);
        ++n;
        EXPECT_EQ(v->env.stage, a.stage) << "sample " << n;
        EXPECT_EQ(v->env.level, a.level) << "sample " << n;
        EXPECT_EQ(b.left, n == 1 ? 0.0f : 4000.0f * a.level) << "sample " << n;
    }
}

TEST_F(VoiceTest, WaitLastsDelayPlusOneAndHoldAtLeastOneEvaluation) {
    struct Case { std::uint16_t delay, hold; int wait_evals, hold_evals; };
    const Case cases[] = {{0, 0, 1, 1}, {0, 1, 1, 1}, {2, 3, 3, 3}, {5, 0, 6, 1}};
    for (const Case& c : cases) {
        // attack and decay of 1.0 take one evaluation each
        Voice* v = make(1, c.delay, 1.0f, 1.0f, 0.0f, c.hold, 0.0f, 1.0f, true);
        int in_stage[5] = {};
        for (int n = 0; n < 20; ++n) {
            ++in_stage[int(v->env.stage)];
            step(v, 1000.0f);
        }
        EXPECT_EQ(in_stage[0], c.wait_evals) << "delay " << c.delay;
        EXPECT_EQ(in_stage[1], 1);
        EXPECT_EQ(in_stage[2], 1);
        EXPECT_EQ(in_stage[3], c.hold_evals) << "hold " << c.hold;
    }
}

TEST_F(VoiceTest, RetriggerStartsTheWaitAndHoldCountsAgain) {
    Voice* v = make(1, 2, 1.0f, 1.0f, 0.0f, 3, 0.0f, 1.0f, true);
    for (int round = 0; round < 2; ++round) {
        int in_stage[5] = {};
        for (int n = 0; n < 12; ++n) {
            ++in_stage[int(v->env.stage)];
            step(v, 1000.0f);
        }
        EXPECT_EQ(in_stage[0], 3) << "note " << round;
        EXPECT_EQ(in_stage[3], 3) << "note " << round;
        voice_retrigger(v, 0.5f);
        EXPECT_EQ(v->env.delay_count, 0);
        EXPECT_EQ(v->env.hold_count, 0);
    }
}

TEST_F(VoiceTest, PanSplitsTheOutputBetweenTheBuses) {
    struct Case { float pan; float left, right; };
    // y = 1000 * 1.0 * 1 * 4 = 4000; left = y * pan, right = (1 - pan) * y with 1 - pan in double
    const Case cases[] = {
        {0.5f, 2000.0f, 2000.0f},
        {0.1f, float(4000.0 * double(0.1f)), float((1.0 - double(0.1f)) * 4000.0)},
        {1.0f, 4000.0f, 0.0f},
        {0.0f, 0.0f, 4000.0f},
        {1.5f, 6000.0f, -2000.0f},   // not clamped
    };
    for (const Case& c : cases) {
        // Set as a piece sets it between blocks: the constructor refuses a pan outside 0 .. 1, the
        // step takes the field as it finds it.
        Voice* v = make(1, 0, 1.0f, 0.0f, 0.0f, 0, 0.0f, 0.5f, true);
        v->pan = c.pan;
        step(v, 1000.0f);
        const Bus b = step(v, 1000.0f);
        EXPECT_EQ(b.left, c.left) << "pan " << c.pan;
        EXPECT_EQ(b.right, c.right) << "pan " << c.pan;
    }
    EXPECT_FLOAT_EQ(cases[1].left, 400.0f);
    EXPECT_FLOAT_EQ(cases[1].right, 3600.0f);
}

TEST_F(VoiceTest, GainComesFromTheRetriggerUnlessFixed) {
    Voice* silent = make(1, 0, 0.125f, 0.0f, 0.0f, 0, 0.0f, 0.3f, false);
    for (int n = 0; n < 100; ++n) {
        const Bus b = step(silent, 1000.0f);
        EXPECT_EQ(b.left, 0.0f);
        EXPECT_EQ(b.right, 0.0f);
    }
    EXPECT_EQ(silent->env.level, 1.0f);          // the envelope ran all the same

    Voice* fixed = make(1, 0, 0.125f, 0.0f, 0.0f, 0, 0.0f, 0.3f, true);
    EXPECT_EQ(fixed->gain, 1.0f);
    voice_retrigger(fixed, 0.25f);
    EXPECT_EQ(fixed->gain, 1.0f);
    voice_retrigger(silent, 0.25f);
    EXPECT_EQ(silent->gain, 0.25f);
    EXPECT_EQ(silent->env.level, 0.0f);
}

}  // namespace
