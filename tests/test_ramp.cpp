// Gain ramp bank: straight-line ramps of voice gain entries, one step per control block; the set-up
// that gives every voice its cluster's volume, and the fade of a cluster to silence. Gains are factors.
#include <gtest/gtest.h>

#include <vector>

#include "kit/ramp.hpp"
#include "piece/clusters.hpp"

using namespace kestrunix;
using velmor::ramp_bank_init;
using velmor::ramp_fade_cluster;

namespace {

struct RampTest : ::testing::Test {
    RampBank bank = ramp_bank_new(max_voices);

    // Runs every slot once, as a control step does; returns the gain entry `k` afterwards.
    float block(std::uint16_t k) {
        RampSlot* s = bank.slots.data();
        for (std::size_t n = 0; n < bank.slots.size(); ++n) s = ramp_slot_step(bank, s);
        EXPECT_EQ(s, bank.slots.data() + bank.slots.size());
        return bank.gain[k];
    }
    // Starts the case again on a new bank of `slots` slots.
    void fresh(int slots = max_voices) { bank = ramp_bank_new(slots); }
    std::vector<float> blocks(std::uint16_t k, int count) {
        std::vector<float> out;
        for (int n = 0; n < count; ++n) out.push_back(block(k));
        return out;
    }
};

TEST_F(RampTest, SlotsWriteTheLineFromStartToTarget) {
    struct Case { float start, target; std::uint16_t steps; std::vector<float> want; };
    const Case cases[] = {
        {0.0f, 1.0f, 4, {0.0f, 0.25f, 0.5f, 0.75f, 1.0f, 1.0f}},
        {1.0f, 0.0f, 4, {1.0f, 0.75f, 0.5f, 0.25f, 0.0f, 0.0f}},
        {0.5f, 2.0f, 3, {0.5f, 1.0f, 1.5f, 2.0f, 2.0f}},
        {0.3f, 0.7f, 1, {0.3f, 0.7f, 0.7f}},
        {0.3f, 0.7f, 0, {0.7f, 0.7f}},
        {0.6f, 0.6f, 3, {0.6f, 0.6f, 0.6f, 0.6f}},
        // uneven steps: the rising line (target - start) * step / steps + start, in double
        {0.1f, 0.2f, 3, {0.1f, float((double(0.2f) - double(0.1f)) * 1 / 3 + double(0.1f)),
                         float((double(0.2f) - double(0.1f)) * 2 / 3 + double(0.1f)), 0.2f}},
    };
    for (const Case& c : cases) {
        fresh();
        ramp_slot_init(bank, 9, 0, c.start, c.target, c.steps);
        EXPECT_EQ(bank.slots[9].gain_index, 9);
        EXPECT_EQ(bank.slots[9].cycle_count, 32767);
        EXPECT_EQ(blocks(9, int(c.want.size())), c.want) << c.start << " -> " << c.target << " in " << c.steps;
        EXPECT_EQ(bank.gain[0], 0.0f);     // the untouched slots write their zeros into entry 0
        EXPECT_EQ(bank.gain[10], 1.0f);
    }
}

TEST_F(RampTest, CycleCountRunsFromZeroToCycleMinusOne) {
    ramp_slot_init(bank, 3, 3, 1.0f, 1.0f, 1);
    std::vector<std::uint16_t> seen;
    for (int n = 0; n < 7; ++n) {
        block(3);
        seen.push_back(bank.slots[3].cycle_count);
    }
    EXPECT_EQ(seen, (std::vector<std::uint16_t>{0, 1, 2, 0, 1, 2, 0}));
}

TEST_F(RampTest, TheLastSlotNamingAGainEntryWins) {
    for (int s = 0; s < max_voices; ++s) ramp_slot_init(bank, std::uint16_t(s), 0, 1.0f, 1.0f, 1);
    ramp_slot_init(bank, 5, 0, 0.5f, 0.5f, 1);
    ramp_slot_init(bank, 6, 0, 0.75f, 0.75f, 1);
    bank.slots[5].gain_index = 2;       // slots 2, 5 and 6 all write entry 2, in that order
    bank.slots[6].gain_index = 2;
    EXPECT_EQ(block(2), 0.75f);
    EXPECT_EQ(bank.gain[5], 1.0f);
    EXPECT_EQ(bank.gain[6], 1.0f);
    bank.slots[6].gain_index = 6;
    EXPECT_EQ(block(2), 0.5f);
    EXPECT_EQ(bank.gain[6], 0.75f);
}

// A gain number at or beyond the bank's size wraps to the bank's entries; one below it is its own.
// The wrapping slots come last, so that what they write stays; the entries of their own numbers
// are left as they were.
TEST_F(RampTest, GainNumbersWrapAtTheBanksSize) {
    fresh(12);
    for (int s = 0; s < 12; ++s) ramp_slot_init(bank, std::uint16_t(s), 0, 1.0f, 1.0f, 1);
    struct Case { std::uint16_t slot, gain_index, entry; float level; };
    const Case cases[] = {{8, 12, 0, 0.5f}, {9, 25, 1, 0.25f}, {10, 65535, 65535 % 12, 2.0f}, {11, 11, 11, 0.125f}};
    for (const Case& c : cases) {
        ramp_slot_init(bank, c.slot, 0, c.level, c.level, 1);
        bank.slots[c.slot].gain_index = c.gain_index;
    }
    block(0);
    for (const Case& c : cases) EXPECT_EQ(bank.gain[c.entry], c.level) << "gain number " << c.gain_index;
    for (const int own : {8, 9, 10}) EXPECT_EQ(bank.gain[std::size_t(own)], 1.0f) << "entry " << own;
}

TEST_F(RampTest, BankNewHoldsUnityGainsAndEmptySlots) {
    struct Case { int asked; std::size_t slots; };
    for (const Case c : {Case{12, 12}, Case{1, 1}, Case{0, 1}, Case{max_voices, max_voices}, Case{5000, max_voices}}) {
        fresh(c.asked);
        EXPECT_EQ(bank.slots.size(), c.slots) << c.asked;
        EXPECT_EQ(bank.gain, std::vector<float>(c.slots, 1.0f)) << c.asked;
        EXPECT_EQ(bank.slots[0].steps, 0) << c.asked;
    }
}

TEST_F(RampTest, BankInitGivesEachSineItsClustersVolume) {
    // three sines per cluster, so slot c * 3 + i, not a fixed eight per cluster
    fresh(12);
    const float vol[] = {1.5f, 0.75f, 0.25f, 2.0f};
    ramp_bank_init(bank, vol, 3, 4);
    block(0);
    for (int v = 0; v < 12; ++v) {
        const RampSlot& s = bank.slots[v];
        EXPECT_EQ(s.gain_index, v);
        EXPECT_EQ(s.steps, 1);
        EXPECT_EQ(s.cycle, 0);
        EXPECT_EQ(bank.gain[v], vol[v / 3]) << "voice " << v;
    }
}

TEST_F(RampTest, FadeContinuesFromWhereTheSlotStands) {
    fresh(9);
    const float vol[] = {1.0f, 0.8f, 0.64f};
    ramp_bank_init(bank, vol, 3, 3);
    block(0);
    ramp_fade_cluster(bank, 1, 3, 40);      // sinelen 10: a fade of 4 x 10 blocks
    for (int v = 0; v < 9; ++v) {
        const bool fading = v >= 3 && v < 6;
        EXPECT_EQ(bank.slots[v].target, fading ? 0.0f : vol[v / 3]) << "slot " << v;
        EXPECT_EQ(bank.slots[v].steps, fading ? 40 : 1) << "slot " << v;
        EXPECT_EQ(bank.slots[v].step, 1) << "slot " << v;
        EXPECT_EQ(bank.slots[v].start, vol[v / 3]) << "slot " << v;
    }
    // step 1 was done by the one-step ramp: v (1 - 1/40), v (1 - 2/40), ..., v / 40, then 0
    const double v = 0.8f;
    for (int k = 1; k < 40; ++k) {
        const float g = block(4);
        EXPECT_EQ(g, float(v - (v - 0.0) * k / 40)) << "fade step " << k;
        EXPECT_NEAR(g, v * (1.0 - k / 40.0), 1e-6);
        EXPECT_EQ(bank.gain[3], g);
        EXPECT_EQ(bank.gain[5], g);
        EXPECT_EQ(bank.gain[2], 1.0f);
        EXPECT_EQ(bank.gain[6], 0.64f);
    }
    EXPECT_EQ(blocks(4, 3), (std::vector<float>{0.0f, 0.0f, 0.0f}));
}

}  // namespace
