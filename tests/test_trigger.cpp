// Trigger rows of enveloped voices: binding rows to voices, the period ends (block counter, period
// change and repeat limit), the noise threshold test, the step tables and the frequency drift.
// Periods in control blocks, frequencies in Hz.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/osc.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"

using namespace kestrunix;

namespace {

struct TriggerTest : ::testing::Test {
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(1);
    Engine* e = owned.get();
    std::vector<Osc*> oscs;
    std::vector<Voice*> voices;
    TriggerRows rows;
    float drift = 0.0f;                    // Hz, for the rows appended next

    // Starts the case again on a new engine, with no unit and no row.
    void fresh() {
        oscs.clear();
        voices.clear();
        rows = TriggerRows{};
        owned = std::make_unique<Engine>(1);
        e = owned.get();
    }
    std::uint16_t row_count() const { return std::uint16_t(rows.rows.size()); }

    void build(int n, float freq = 200.0f) {
        for (int k = 0; k < n; ++k) {
            oscs.push_back(&osc_new(*e, {.freq = freq, .table = &e->sine}));
            voices.push_back(&voice_new(*e, {.envelope = {.divider = 16, .attack = 0.1f, .decay = 0.1f}, .pan = 0.5f}));
        }
    }

    // Row k with `threshold` in every entry of its step table and level 0.5.
    void row(std::uint16_t period, std::uint16_t threshold = 100, std::uint16_t repeat_limit = 0,
             std::int16_t change = 0, std::uint16_t steps = 1) {
        if (TriggerRow* r = row_append(rows, *e, {.period = period, .repeat_limit = repeat_limit,
                                                  .period_change = change, .step_count = steps, .drift = drift})) {
            r->thresholds.fill(threshold);
            r->levels.fill(0.5f);
        }
    }

    // One control block of the rows; true for each row that fired (its oscillator's phase reset).
    std::vector<bool> block() {
        for (Osc* o : oscs) o->phase = 1.0f;
        rows_process(rows, *e);
        std::vector<bool> fired;
        for (std::uint16_t k = 0; k < row_count(); ++k) fired.push_back(oscs[k]->phase == 0.0f);
        return fired;
    }

    // The blocks in which each row fired, over `blocks` control blocks from block 0.
    std::vector<std::vector<int>> run(int blocks) {
        std::vector<std::vector<int>> when(row_count());
        for (int b = 0; b < blocks; ++b) {
            const std::vector<bool> fired = block();
            for (std::size_t k = 0; k < fired.size(); ++k)
                if (fired[k]) when[k].push_back(b);
        }
        return when;
    }
};

TEST_F(TriggerTest, RowsBindTheVoicesInOrderAndNoRowWithoutAVoice) {
    row_append(rows, *e, {.period = 10});        // no enveloped voice exists yet
    EXPECT_EQ(row_count(), 0);

    build(2);
    for (int k = 0; k < 3; ++k) row_append(rows, *e, {.period = std::uint16_t(10 + k), .repeat_limit = 1, .period_change = -2, .step_count = 3});
    EXPECT_EQ(row_count(), 2);
    EXPECT_EQ(rows.bound_voices, 2);
    for (int k = 0; k < 2; ++k) {
        const TriggerRow& r = rows.rows[std::size_t(k)];
        EXPECT_EQ(r.step, &voice_run);
        EXPECT_EQ(r.unit, voices[k]);
        EXPECT_EQ(r.block_counter, 32767);
        EXPECT_EQ(r.repeat_counter, 32767);
        EXPECT_EQ(r.period, 10 + k);
        EXPECT_EQ(r.repeat_limit, 1);
        EXPECT_EQ(r.period_change, -2);
        EXPECT_EQ(r.step_count, 3);
    }
}

TEST_F(TriggerTest, PeriodEndsFallPeriodPlusOneBlocksApartFromBlockZero) {
    build(3);
    row(689);
    row(700);
    row(0);
    const auto when = run(1403);
    EXPECT_EQ(when[0], (std::vector<int>{0, 690, 1380}));
    EXPECT_EQ(when[1], (std::vector<int>{0, 701, 1402}));
    ASSERT_EQ(when[2].size(), 1403u);          // period 0: every block
    EXPECT_EQ(when[2].back(), 1402);
}

TEST_F(TriggerTest, PeriodAbove32767FirstEndsInBlockPeriodMinus32767) {
    build(1);
    row(40000);
    EXPECT_EQ(run(47235)[0], (std::vector<int>{7233, 7233 + 40001}));
}

TEST_F(TriggerTest, PeriodChangeFlipsAfterRepeatLimitPlusOnePeriodEnds) {
    build(1);
    row(100, 100, 2, 5);
    // the first end flips the change to -5; then three gaps of 96, three of 106, three of 96 ...
    std::vector<int> want{0};
    for (int gap = 0; gap < 10; ++gap) want.push_back(want.back() + ((gap / 3) % 2 == 0 ? 96 : 106));
    EXPECT_EQ(run(want.back() + 1)[0], want);
}

TEST_F(TriggerTest, FiresWhenTheNoisePercentIsBelowTheThreshold) {
    struct Case { float noise; std::uint16_t threshold; bool fires; };
    const Case cases[] = {
        {0.0f, 0, false},        // threshold 0 never fires
        {0.0f, 1, true},
        {-32768.0f, 50, false},  // 50.0 is not below 50
        {-32768.0f, 51, true},   // nothing draws more than 50
        {32767.0f, 50, true},    // 49.998
        {-32768.0f, 65535, true},
    };
    for (const Case& c : cases) {
        fresh();
        e->noise.fill(c.noise);
        build(1);
        row(0, c.threshold);
        EXPECT_EQ(run(5)[0].size(), c.fires ? 5u : 0u) << "noise " << c.noise << " threshold " << c.threshold;
        EXPECT_EQ(voices[0]->gain, c.fires ? 0.5f : 0.0f);
    }
}

TEST_F(TriggerTest, StepTablesAdvanceAtEveryPeriodEndFiredOrNot) {
    build(1);
    row_append(rows, *e, {.period = 0, .repeat_limit = 0, .period_change = 0, .step_count = 3});
    rows.rows[0].thresholds = {100, 0, 100};
    rows.rows[0].levels = {0.5f, 0.25f, 0.125f};
    struct Block { bool fires; float gain; std::uint16_t index_after; };
    const Block want[] = {
        {true, 0.5f, 1}, {false, 0.5f, 2}, {true, 0.125f, 0},
        {true, 0.5f, 1}, {false, 0.5f, 2}, {true, 0.125f, 0},
    };
    int b = 0;
    for (const Block& w : want) {
        EXPECT_EQ(block()[0], w.fires) << "block " << b;
        EXPECT_EQ(voices[0]->gain, w.gain) << "block " << b;
        EXPECT_EQ(rows.rows[0].threshold_step, w.index_after) << "block " << b;
        EXPECT_EQ(rows.rows[0].level_step, w.index_after) << "block " << b;
        ++b;
    }
}

TEST_F(TriggerTest, StepCountIsKeptWithinTheTables) {
    struct Case { std::uint16_t given, kept; };
    const Case cases[] = {{0, 1}, {1, 1}, {128, 128}, {129, 128}, {200, 128}, {65535, 128}};
    build(int(std::size(cases)));
    for (const Case& c : cases) row_append(rows, *e, {.period = 0, .repeat_limit = 0, .period_change = 0, .step_count = c.given});
    for (std::size_t k = 0; k < std::size(cases); ++k) {
        rows.rows[k].thresholds.fill(100);
        EXPECT_EQ(rows.rows[k].step_count, cases[k].kept) << "step count " << cases[k].given;
    }
    run(130);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(rows.rows[k].threshold_step, 130 % cases[k].kept) << "step count " << cases[k].given;
}

TEST_F(TriggerTest, FiringRestartsTheVoiceAndDriftsTheFrequency) {
    struct Case { float freq, variability, noise; float want; };
    const double r_half = double(float(16384.0 / 32767.0));
    const double r_over = double(float(32768.0 / 32767.0));
    const Case cases[] = {
        {200.0f, 3.0f, 16384.0f, float(200.0 + 2.0 * 3.0 * r_half - 3.0)},
        {200.0f, 0.5f, -32768.0f, float(200.0 + 2.0 * 0.5 * r_over - 0.5)},
        {200.0f, 500.0f, 0.0f, -300.0f},      // not clamped: the phase will run backwards
        {-100.0f, 2.0f, 32767.0f, -98.0f},
        {440.0f, 0.0f, 12345.0f, 440.0f},
    };
    for (const Case& c : cases) {
        fresh();
        drift = c.variability;
        e->noise[0] = 0.0f;               // the percent draw: fires
        e->noise[1] = c.noise;            // the unit draw: the drift
        build(1, c.freq);
        row(0);
        rows.rows[0].levels[0] = 0.375f;
        voices[0]->env.stage = Stage::release;
        voices[0]->env.level = 0.7f;
        EXPECT_TRUE(block()[0]);
        EXPECT_EQ(oscs[0]->freq, c.want) << "freq " << c.freq << " variability " << c.variability;
        EXPECT_EQ(oscs[0]->divider_count, 32767);
        EXPECT_EQ(e->noise_pos, 2);
        EXPECT_EQ(voices[0]->gain, 0.375f);
        EXPECT_EQ(voices[0]->env.level, 0.0f);
        EXPECT_EQ(voices[0]->env.stage, Stage::wait);
        EXPECT_EQ(voices[0]->env.count, 32767);
    }
}

TEST_F(TriggerTest, NoiseIsDrawnInRowOrderOnePercentPerPeriodEndOneUnitPerFiring) {
    drift = 1.0f;
    build(3, 300.0f);
    row(0);
    row(0, 0);      // never fires: one draw
    row(0);
    row(5);         // not at a period end after block 0: no draw
    e->noise[0] = 0.0f;          // row 0 percent
    e->noise[1] = 32767.0f;      // row 0 unit: +1 Hz
    e->noise[2] = 32767.0f;      // row 1 percent
    e->noise[3] = -32768.0f;     // row 2 percent: 50, below 100
    e->noise[4] = 0.0f;          // row 2 unit: -1 Hz
    EXPECT_EQ(row_count(), 3);  // three voices: the fourth row is not added
    block();
    EXPECT_EQ(e->noise_pos, 5);
    EXPECT_EQ(oscs[0]->freq, 301.0f);
    EXPECT_EQ(oscs[1]->freq, 300.0f);
    EXPECT_EQ(oscs[2]->freq, 299.0f);
}

}  // namespace
