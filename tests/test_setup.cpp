// Piece setup: the network of oscillators, enveloped voices and trigger rows built from the
// parameters, the gain ramp bank set to the clusters' volumes, and the cluster report's layout.
// Frequencies in Hz, note length and periods in control blocks.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/osc.hpp"
#include "kit/voice.hpp"
#include "piece/clusters.hpp"

using namespace kestrunix;

namespace {

struct Piece {
    float basefreq = 110.0f, offsetratio = 0.5f, duration = 60.0f, voltilt = 1.0f;
    // Voices per cluster, number of clusters, note length, and the amount by which each further
    // cluster lengthens its period.
    std::uint16_t n = 1, clusters = 1, L = 689, P = 0;
    float variability = 0.0f;
};

// After setup, piece holds pointers to units obtained from the owned engine, so the two belong
// together and are replaced together. Pointers taken before another setup call must not be used
// after it.
struct SetupTest : ::testing::Test {
    std::unique_ptr<Engine> owned;
    velmor::ClustersPiece piece;

    // Valid only once setup has run; until then owned is null.
    Engine& engine() { return *owned; }

    // Builds the piece on a fresh engine and returns its report.
    std::string setup(const Piece& p) {
        // Several tests call setup in a loop, so engine and piece both start anew and the counts
        // checked afterwards come from one build only.
        owned = std::make_unique<Engine>(1);
        piece = velmor::ClustersPiece{};
        velmor::ClusterParams& c = piece.params;
        c.basefreq = p.basefreq;
        c.offsetratio = p.offsetratio;
        c.duration = p.duration;
        c.variability = p.variability;
        c.voltilt = p.voltilt;
        c.sinesperblock = p.n;
        c.sineblocks = p.clusters;
        c.sinelen = p.L;
        c.phasespread = p.P;
        return piece_setup(engine(), piece_of(piece));
    }
};

// Line breaks are dropped, and the break that ends the last line adds no entry. The report closes
// with an empty line, which does come back as a final "".
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
}

std::string dots(int k) { return std::string(std::size_t(k), '.'); }

// One report line: 12 spaces, 4 dots, the cluster number, dots, frequency, dots, volume, dots.
std::string cluster_line(const std::string& c, int d1, const std::string& f, int d2, const std::string& v, int d3) {
    // The dot counts are passed in rather than computed, so each expectation states its padding
    // outright. In the usual case number and dots fill 11 characters, frequency and dots 20,
    // volume and dots 19, which with the 16 leading ones makes 66.
    return "            ...." + c + dots(d1) + f + dots(d2) + v + dots(d3);
}

TEST_F(SetupTest, ReportOfTheWorkedExample) {
    // Spelled out in full, without the helpers, so that a mistake in cluster_line or dots cannot
    // hide a wrong layout here.
    const std::string want =
        "            ....cluster....sine frequencies....relative volume....\n"
        "            ....0..........110.00..............1.00...............\n"
        "            ......................................................\n"
        "            ....duration.......................60.00(s)...........\n"
        "            ......................................................\n"
        "\n";
    EXPECT_EQ(setup(Piece{}), want);
}

TEST_F(SetupTest, ReportDotsFollowClusterNumbersAndFrequencies) {
    // 112 clusters 9 Hz apart from 9 Hz: every width of number and frequency; voltilt 0 puts the
    // whole volume (112) into cluster 0
    const std::vector<std::string> lines =
        lines_of(setup(Piece{9.0f, 1.0f, 60.0f, 0.0f, 1, 112, 10, 0}));
    // One heading, 112 cluster lines, then dots, duration, dots and the empty line. This must stop
    // the test on failure, since the lines are indexed below.
    ASSERT_EQ(lines.size(), 1u + 112u + 4u);
    struct Case { int c; std::string want; };
    // Cluster c sits at 9 x (c + 1) Hz, so the cases fall on both sides of each change in digits:
    // 90 and 99 Hz around cluster number 10, 999 and 1008 Hz around the fourth digit.
    const Case cases[] = {
        {0, cluster_line("0", 10, "9.00", 16, "112.00", 13)},
        {1, cluster_line("1", 10, "18.00", 15, "0.00", 15)},
        {9, cluster_line("9", 10, "90.00", 15, "0.00", 15)},
        {10, cluster_line("10", 9, "99.00", 15, "0.00", 15)},
        {11, cluster_line("11", 9, "108.00", 14, "0.00", 15)},
        {99, cluster_line("99", 9, "900.00", 14, "0.00", 15)},
        {100, cluster_line("100", 8, "909.00", 14, "0.00", 15)},
        {110, cluster_line("110", 8, "999.00", 14, "0.00", 15)},
        {111, cluster_line("111", 8, "1008.00", 13, "0.00", 15)},
    };
    for (const Case& c : cases) EXPECT_EQ(lines[1 + c.c], c.want) << "cluster " << c.c;
    for (int c = 0; c < 112; ++c) EXPECT_EQ(lines[1 + c].size(), 66u) << "cluster " << c;
}

TEST_F(SetupTest, ReportWidthsCompareTheStoredValuesNotThePrintedText) {
    // 9.999 prints as 10.00 but is below 10: 16 dots, and the line grows to 67
    EXPECT_EQ(lines_of(setup(Piece{9.999f, 0.0f}))[1], cluster_line("0", 10, "10.00", 16, "1.00", 15));
    // 12 clusters, voltilt 0: cluster 0 holds a volume of 12
    EXPECT_EQ(lines_of(setup(Piece{110.0f, 0.0f, 60.0f, 0.0f, 1, 12}))[1],
              cluster_line("0", 10, "110.00", 14, "12.00", 14));
}

TEST_F(SetupTest, RelativeVolumesAverageOneAndSetTheGainRamps) {
    struct Case { float voltilt; std::uint16_t clusters; std::vector<std::string> printed; };
    const Case cases[] = {
        {1.0f, 3, {"1.00", "1.00", "1.00"}},
        {0.0f, 4, {"4.00", "0.00", "0.00", "0.00"}},
        {0.8f, 4, {"1.36", "1.08", "0.87", "0.69"}},   // 1, .8, .64, .512 over their mean .738
        {2.0f, 3, {"0.43", "0.86", "1.71"}},           // 1, 2, 4 over 7/3
    };
    for (const Case& c : cases) {
        // Two voices per cluster, yet still one report line for each cluster: the mean is taken
        // over clusters, not voices.
        const std::vector<std::string> lines =
            lines_of(setup(Piece{110.0f, 0.0f, 60.0f, c.voltilt, 2, c.clusters}));
        for (std::uint16_t k = 0; k < c.clusters; ++k)
            EXPECT_EQ(lines[1 + k], cluster_line(std::to_string(k), 10, "110.00", 14, c.printed[k], 15))
                << "voltilt " << c.voltilt;
    }
    // the ramp slots carry the same volumes: slot c * n + i, one step, start = target, a slot per
    // voice and none beyond
    setup(Piece{110.0f, 0.0f, 60.0f, 0.0f, 3, 4});
    ASSERT_EQ(piece.ramps.slots.size(), 12u);
    for (std::uint16_t v = 0; v < 12; ++v) {
        // Slots 0 to 2 belong to cluster 0, whose weight 1 over the mean 0.25 gives 4. The other
        // clusters have weight 0.
        const float want = v < 3 ? 4.0f : 0.0f;
        EXPECT_EQ(piece.ramps.slots[v].start, want) << "slot " << v;
        EXPECT_EQ(piece.ramps.slots[v].target, want) << "slot " << v;
        EXPECT_EQ(piece.ramps.slots[v].steps, 1);
        EXPECT_EQ(piece.ramps.slots[v].gain_index, v);
    }
    setup(Piece{110.0f, 0.0f, 60.0f, 0.5f, 2, 2});  // 1 and 0.5 over their mean 0.75
    // Slot 1 is the second voice of cluster 0 and slot 2 the first of cluster 1, so this pair
    // catches an ordering by voice before cluster.
    EXPECT_EQ(piece.ramps.slots[1].start, float(1.0 / double(0.75f)));
    EXPECT_EQ(piece.ramps.slots[2].start, float(0.5 / double(0.75f)));
    EXPECT_EQ(piece.ramps.slots.size(), 4u);
}

// Text and dots together fill 19 characters, except where the printed text rounds up past the
// stored value: 9.999 is below 10 and gets 12 dots, but prints as 10.00, making 20.
TEST_F(SetupTest, DurationLineEndsByTheStoredDuration) {
    struct Case { float duration; std::string tail; };
    const Case cases[] = {
        {9.5f, "9.50(s)" + dots(12)},
        {9.999f, "10.00(s)" + dots(12)},
        {60.0f, "60.00(s)" + dots(11)},
        {999.5f, "999.50(s)" + dots(10)},
        {1000.0f, "1000.00(s)" + dots(9)},
        {99999.0f, "99999.00(s)" + dots(8)},
        {100000.0f, "100000.00(s)"},          // no tail, but the line break all the same
    };
    for (const Case& c : cases) {
        const std::vector<std::string> lines = lines_of(setup(Piece{110.0f, 0.0f, c.duration}));
        ASSERT_EQ(lines.size(), 6u);
        EXPECT_EQ(lines[3], "            ....duration......................." + c.tail);
        EXPECT_EQ(lines[4], "            " + dots(54));
        EXPECT_EQ(lines[5], "");
    }
}

TEST_F(SetupTest, OscillatorsAreSpacedLinearlyClusterByCluster) {
    setup(Piece{110.0f, 0.1f, 60.0f, 1.0f, 2, 3});
    // f = f + basefreq x offsetratio, stored after each cluster
    const float step = float(110.0 + 110.0 * double(0.1f));
    const float want[] = {110.0f, 110.0f, step, step, float(double(step) + 110.0 * double(0.1f)),
                          float(double(step) + 110.0 * double(0.1f))};
    ASSERT_EQ(kind<Osc>(engine()).count, 6);
    for (std::uint16_t v = 0; v < 6; ++v) {
        const Osc& o = unit_get<Osc>(engine(), v);
        EXPECT_EQ(o.freq, want[v]) << "oscillator " << v;
        EXPECT_EQ(o.table, &engine().sine);
        EXPECT_EQ(o.divider_count, 32767);   // the first sample counts as an evaluation
        EXPECT_EQ(o.phase, 0.0f);
    }
    // One row per kind of unit, not per unit, with the oscillators ahead of the voices.
    ASSERT_EQ(engine().registry_rows, 2);
    EXPECT_EQ(engine().registry[0], kind_index<Osc>());
    EXPECT_EQ(engine().registry[1], kind_index<Voice>());
}

TEST_F(SetupTest, VoicesSpreadFromLeftToRightInEveryCluster) {
    struct Case { std::uint16_t n; std::vector<float> pans; };
    // For three voices the range of 0.8 is split into two steps of 0.4, giving about 0.1, 0.5 and
    // 0.9. Each position is added to the previous stored float, hence p3 as an intermediate. A
    // single voice sits at 0.5.
    const float q3 = float(0.5 * 0.8);
    const float p3 = float(double(0.1f) + double(q3));
    const Case cases[] = {
        {1, {0.5f}},
        {2, {0.1f, float(double(0.1f) + double(0.8f))}},
        {3, {0.1f, p3, float(double(p3) + double(q3))}},
    };
    for (const Case& c : cases) {
        setup(Piece{110.0f, 0.5f, 60.0f, 1.0f, c.n, 2, 100});
        for (std::uint16_t v = 0; v < 2 * c.n; ++v) {
            const Voice* voice = &unit_get<Voice>(engine(), v);
            // The modulo restarts the spread for the second cluster.
            EXPECT_EQ(voice->pan, c.pans[v % c.n]) << "n " << c.n << " voice " << v;
            EXPECT_EQ(voice->env.divider, 16);
            EXPECT_EQ(voice->env.delay, 0);
            // A quarter of the note length goes to the attack and three quarters to the decay:
            // with 100 blocks, 1/200 and 1/600.
            EXPECT_EQ(voice->env.attack, float(1.0 / (100 * 0.25 * 8)));
            EXPECT_EQ(voice->env.decay, float(1.0 / (100 * 0.75 * 8)));
            EXPECT_EQ(voice->env.sustain, 0.0f);
            EXPECT_EQ(voice->env.hold, 0);
            EXPECT_EQ(voice->env.release, 0.0f);
            EXPECT_EQ(voice->fixed_gain, 0);
            // The gain is still zero after setup; the cluster volume is found in the ramp slots.
            EXPECT_EQ(voice->gain, 0.0f);
        }
    }
    // Checks the expected value itself, since the rounded sum need not equal 0.9f exactly.
    EXPECT_NEAR(float(double(0.1f) + double(0.8f)), 0.9f, 1e-7);
}

TEST_F(SetupTest, TriggerRowsRecurLaterClusterByCluster) {
    setup(Piece{110.0f, 0.5f, 60.0f, 1.0f, 2, 3, 689, 17, 2.5f});
    ASSERT_EQ(piece.rows.rows.size(), 6u);
    for (std::uint16_t v = 0; v < 6; ++v) {
        const TriggerRow& r = piece.rows.rows[v];
        // Integer division turns the row into its cluster, so the periods run 689, 689, 706, 706,
        // 723, 723.
        EXPECT_EQ(r.period, 689 + 17 * (v / 2)) << "row " << v;
        EXPECT_EQ(r.repeat_limit, 0);
        EXPECT_EQ(r.period_change, 0);
        EXPECT_EQ(r.step_count, 1);
        EXPECT_EQ(r.kind, RowKind::voice);
        EXPECT_EQ(r.drift, 2.5f);
        EXPECT_EQ(r.thresholds[0], 100);
        // Two voices in three clusters make six, and each row carries a sixth.
        EXPECT_EQ(r.levels[0], float(1.0 / 6.0));
        // Compares addresses: the row and the piece's own tables must refer to the engine's units,
        // in the same order.
        EXPECT_EQ(r.unit, &unit_get<Voice>(engine(), v));
        EXPECT_EQ(piece.voice[v], &unit_get<Voice>(engine(), v));
        EXPECT_EQ(piece.osc[v], &unit_get<Osc>(engine(), v));
    }

    // the period is kept to 16 bits: 60000 + 10000 is 4464
    setup(Piece{110.0f, 0.5f, 60.0f, 1.0f, 1, 2, 60000, 10000});
    // 70000 less 65536. Row 1 is the first of the second cluster because n is 1.
    EXPECT_EQ(piece.rows.rows[1].period, 4464);
}

}  // namespace
