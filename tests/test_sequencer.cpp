// Sequencer: steps of one note length (in control blocks), the fade-outs of the clusters from the
// last one down, the end flag, and the step plan that the piece's setup works out from the
// duration in seconds, the note length in blocks and the number of clusters.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "kit/ramp.hpp"
#include "piece/clusters.hpp"

using namespace kestrunix;

namespace {

struct Fade { int block, cluster; };
bool operator==(const Fade& a, const Fade& b) { return a.block == b.block && a.cluster == b.cluster; }
std::ostream& operator<<(std::ostream& o, const Fade& f) { return o << "{block " << f.block << ", cluster " << f.cluster << "}"; }

struct Timeline {
    std::vector<int> steps;        // blocks in which a step ran
    std::vector<Fade> fades;       // blocks in which a cluster's fade began
    int end_block = -1;            // block in which the end flag went up
};

struct SequencerTest : ::testing::Test {
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(1);
    Engine& engine = *owned;
    velmor::ClustersPiece piece;
    velmor::Sequencer& seq = piece.sequencer;

    // A plan set by hand: n sines in each of B clusters, note length L, S steps, fades from E.
    void plan(std::uint16_t n, std::uint16_t clusters, std::uint16_t L, std::uint16_t S, std::int16_t E) {
        piece.params.sinesperblock = n;
        piece.params.sineblocks = clusters;
        piece.params.sinelen = L;
        seq.step_divider = L;
        seq.tick_counter = L;
        seq.total_steps = S;
        seq.first_fade_step = E;
        seq.next_cluster = std::uint16_t(clusters - 1);
        seq.fades_done = 0;
        piece.ramps = ramp_bank_new(n * clusters);
        for (std::uint16_t v = 0; v < n * clusters; ++v) ramp_slot_init(piece.ramps, v, 0, 1.0f, 1.0f, 1);
    }

    // Runs the control step for `blocks` blocks. A fade shows as slots whose step count became
    // the fade length; they are put back at once, so that a second fade of a cluster shows too.
    Timeline run(int blocks) {
        Timeline t;
        const std::uint16_t n = piece.params.sinesperblock;
        const auto fade_length = std::uint16_t(4 * piece.params.sinelen);
        for (int b = 0; b < blocks; ++b) {
            const std::uint16_t before = seq.step_counter;
            piece.control_step(engine);
            if (seq.step_counter != before) t.steps.push_back(b);
            for (int c = 0; c < piece.params.sineblocks; ++c) {
                RampSlot& first = piece.ramps.slots[c * n];
                if (first.steps != fade_length) continue;
                t.fades.push_back({b, c});
                for (int i = 0; i < n; ++i) {
                    EXPECT_EQ(piece.ramps.slots[c * n + i].steps, fade_length);
                    EXPECT_EQ(piece.ramps.slots[c * n + i].target, 0.0f);
                    piece.ramps.slots[c * n + i].steps = 1;
                }
            }
            if (t.end_block < 0 && seq.end_flag == 1) t.end_block = b;
        }
        return t;
    }

    // The piece's own setup on this test's engine.
    void set_up() { piece_setup(engine, piece_of(piece)); }
};

TEST_F(SequencerTest, StepsRunEveryNoteLengthPlusOneBlocksFromBlockZero) {
    plan(1, 1, 689, 100, 100);
    const Timeline t = run(1381);
    EXPECT_EQ(t.steps, (std::vector<int>{0, 690, 1380}));
    EXPECT_TRUE(t.fades.empty());
    EXPECT_EQ(t.end_block, -1);
}

TEST_F(SequencerTest, SetupWorksOutThePlan) {
    struct Case { float duration; std::uint16_t L, clusters; std::uint16_t S; std::int16_t E; };
    // S = ceil(duration / (L x 0.0029024943)), E = S - B - 4 but at least 0
    const Case cases[] = {
        {60.0f, 689, 4, 31, 23},      // 60 / 1.9998186 = 30.0027
        {60.0f, 689, 1, 31, 26},
        {1.0f, 34, 4, 11, 3},         // 1 / 0.0986848 = 10.133
        {0.5f, 34, 4, 6, 0},          // S <= B + 4
        {0.001f, 34, 2, 1, 0},
        {0.0f, 34, 2, 0, 0},
        {100000.0f, 1, 2, 46726, 0},  // 34453126 kept to 16 bits: negative as a signed value
        {-0.004f, 1, 2, 0, 0},        // ceil(-1.378): no note fits, not 65535 steps
        {-0.004f, 2, 2, 0, 0},        // ceil(-0.689)
    };
    for (const Case& c : cases) {
        const auto e = std::make_unique<Engine>(1);
        velmor::ClustersPiece p;
        p.params.basefreq = 110.0f;
        p.params.duration = c.duration;
        p.params.sinesperblock = 2;
        p.params.sineblocks = c.clusters;
        p.params.sinelen = c.L;
        p.params.phasespread = 3;
        p.params.voltilt = 1.0f;
        p.sequencer.end_flag = true;     // what a previous run may have left
        p.sequencer.step_counter = 8;
        p.sequencer.end_counter = 2;
        piece_setup(*e, piece_of(p));
        const velmor::Sequencer& s = p.sequencer;
        EXPECT_EQ(s.total_steps, c.S) << "duration " << c.duration << " L " << c.L;
        EXPECT_EQ(s.first_fade_step, c.E) << "duration " << c.duration << " L " << c.L;
        EXPECT_EQ(s.step_divider, c.L);        // row 0's period times its step count of 1
        EXPECT_EQ(s.tick_counter, c.L);
        EXPECT_EQ(s.step_counter, 0);
        EXPECT_EQ(s.next_cluster, c.clusters - 1);
        EXPECT_EQ(s.fades_done, 0);
        EXPECT_EQ(s.end_flag, 0);
        EXPECT_EQ(s.end_counter, 0);
    }
}

TEST_F(SequencerTest, SixtySecondPieceFadesItsClustersFromStep23AndEndsInStep30) {
    piece.params.basefreq = 110.0f;
    piece.params.offsetratio = 0.5f;
    piece.params.duration = 60.0f;
    piece.params.sinesperblock = 2;
    piece.params.sineblocks = 4;
    piece.params.sinelen = 689;       // 2 s
    piece.params.voltilt = 1.0f;
    set_up();

    const Timeline t = run(30 * 690 + 1);
    ASSERT_EQ(t.steps.size(), 31u);
    EXPECT_EQ(t.steps[30], 30 * 690);
    EXPECT_EQ(t.fades, (std::vector<Fade>{{23 * 690, 3}, {24 * 690, 2}, {25 * 690, 1}, {26 * 690, 0}}));
    EXPECT_EQ(seq.fades_done, 1);
    EXPECT_EQ(t.end_block, 30 * 690);   // step S - 1
}

TEST_F(SequencerTest, OneStepPieceEndsInBlockZeroAndTheSequencerKeepsCounting) {
    plan(1, 1, 5, 1, 0);
    const Timeline t = run(13);
    EXPECT_EQ(t.end_block, 0);
    EXPECT_EQ(t.steps, (std::vector<int>{0, 6, 12}));
    EXPECT_EQ(t.fades, (std::vector<Fade>{{0, 0}}));
    EXPECT_EQ(seq.end_counter, 3);
    EXPECT_EQ(seq.end_flag, 1);
}

TEST_F(SequencerTest, MoreClustersThanStepsFadeFromBlockZeroAndGoOnAfterTheEnd) {
    // E = 0; the fade length 4 x 20000 is kept to 16 bits (14464)
    plan(2, 4, 20000, 2, 0);
    const Timeline t = run(3 * 20001 + 1);
    EXPECT_EQ(t.fades, (std::vector<Fade>{{0, 3}, {20001, 2}, {40002, 1}, {60003, 0}}));
    EXPECT_EQ(t.end_block, 20001);          // before cluster 0's fade began
    EXPECT_EQ(seq.fades_done, 1);
}

TEST_F(SequencerTest, OneClusterFadesAtStepEAndIsDoneInThatStep) {
    plan(3, 1, 9, 10, 5);
    const Timeline t = run(10 * 10);
    EXPECT_EQ(t.fades, (std::vector<Fade>{{5 * 10, 0}}));
    EXPECT_EQ(seq.fades_done, 1);
    EXPECT_EQ(seq.next_cluster, 0);
    EXPECT_EQ(t.end_block, 9 * 10);
}

TEST_F(SequencerTest, DividerOf65535NeverSteps) {
    plan(1, 1, 65535, 1, 0);
    const Timeline t = run(70000);
    EXPECT_TRUE(t.steps.empty());
    EXPECT_TRUE(t.fades.empty());
    EXPECT_EQ(t.end_block, -1);
    EXPECT_EQ(seq.tick_counter, std::uint16_t(65535 + 70000));
}

TEST_F(SequencerTest, StepCounterWrapsAfter65535) {
    plan(1, 1, 0, 65535, 0);
    seq.fades_done = 1;
    seq.step_counter = 65534;
    run(1);
    EXPECT_EQ(seq.end_counter, 1);
    run(1);
    EXPECT_EQ(seq.step_counter, 0);
    EXPECT_EQ(seq.end_counter, 1);  // 0 is below S again
}

}  // namespace
