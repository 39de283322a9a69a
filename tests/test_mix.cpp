// The master mix (bus slots times channel and voice gains, summed in float, clipped to +-32767,
// truncated to 16 bits, stored in the output block and the WAV file) and the control block around
// it: one control step, 128 sample steps each followed by a mix, then the ring refresh.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "output/wav.hpp"
#include "piece/clusters.hpp"
#include "tests/support.hpp"

namespace {

using kestrunix::Engine;

// A fresh engine whose mix sums `rows` voices, and the piece that mixes them.
struct MixTest : ::testing::Test {
    std::unique_ptr<Engine> owned;
    velmor::ClustersPiece piece;

    Engine& fresh_engine(std::uint16_t rows) {
        owned = std::make_unique<Engine>(1);
        piece = velmor::ClustersPiece{};
        piece.rows.rows.resize(rows);
        piece.ramps = kestrunix::ramp_bank_new(rows);
        piece.left_gain.assign(rows, 1.0f);
        piece.right_gain.assign(rows, 1.0f);
        return *owned;
    }

    // Mixes one sample and returns the frame it stored.
    std::pair<int, int> mix_one() {
        Engine& engine = *owned;
        const std::uint16_t at = engine.sample_index;
        piece.mix(engine);
        EXPECT_EQ(engine.sample_index, at + 2);
        return {engine.out_block[at], engine.out_block[at + 1]};
    }
};

using MasterMix = MixTest;

TEST_F(MasterMix, ClipsThenTruncates) {
    struct Case { float left; float right; int want_left; int want_right; };
    constexpr Case cases[] = {
        {40000.0f, -40000.0f, 32767, -32767},
        {-32767.5f, 32767.5f, -32767, 32767},
        {-32768.0f, 32767.0f, -32767, 32767},     // the limits are +-32767, not -32768
        {100.9f, -100.9f, 100, -100},             // toward zero, not rounded
        {0.99f, -0.99f, 0, 0},
        {1e30f, -1e30f, 32767, -32767},
    };
    for (const Case& c : cases) {
        Engine& engine = fresh_engine(1);
        engine.left_bus[0] = c.left;
        engine.right_bus[0] = c.right;
        EXPECT_EQ(mix_one(), std::make_pair(c.want_left, c.want_right)) << c.left << ", " << c.right;
    }
}

TEST_F(MasterMix, GainsPerVoiceAndChannel) {
    Engine& engine = fresh_engine(3);
    const float left[] = {1000.0f, 2000.0f, 300.0f}, right[] = {-1000.0f, 64.0f, 5.0f};
    const float left_gain[] = {0.5f, 1.0f, 1.0f}, right_gain[] = {1.0f, 2.0f, 1.0f};
    const float voice_gain[] = {1.0f, 0.25f, 0.0f};     // voice 2 is silenced on both channels
    for (int k = 0; k < 3; ++k) {
        engine.left_bus[k] = left[k];
        engine.right_bus[k] = right[k];
        piece.left_gain[k] = left_gain[k];
        piece.right_gain[k] = right_gain[k];
        piece.ramps.gain[k] = voice_gain[k];
    }
    // left 1000*0.5 + 2000*0.25 = 1000; right -1000 + 64*2*0.25 = -968
    EXPECT_EQ(mix_one(), std::make_pair(1000, -968));
}

// The running sum is a float: 2^24 + 1 rounds back to 2^24, so the voice of 1 is lost.
TEST_F(MasterMix, RunningSumIsRoundedAfterEachVoice) {
    Engine& engine = fresh_engine(3);
    const float left[] = {16777216.0f, 1.0f, -16777216.0f};
    for (int k = 0; k < 3; ++k) engine.left_bus[k] = left[k];
    EXPECT_EQ(mix_one().first, 0);
}

TEST_F(MasterMix, ClearsTheBusSlotsItMixed) {
    Engine& engine = fresh_engine(4);
    for (int k = 0; k < 6; ++k) {
        engine.left_bus[k] = float(10 + k);
        engine.right_bus[k] = float(-10 - k);
    }
    EXPECT_EQ(mix_one(), std::make_pair(10 + 11 + 12 + 13, -(10 + 11 + 12 + 13)));
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(engine.left_bus[k], 0.0f) << k;
        EXPECT_EQ(engine.right_bus[k], 0.0f) << k;
    }
    EXPECT_EQ(engine.left_bus[4], 14.0f);    // beyond the row count: not the mix's slot
    EXPECT_EQ(mix_one(), std::make_pair(0, 0));
}

TEST_F(MasterMix, NoRowsGiveSilence) {
    Engine& engine = fresh_engine(0);
    engine.left_bus[0] = 5000.0f;
    engine.right_bus[0] = 5000.0f;
    EXPECT_EQ(mix_one(), std::make_pair(0, 0));
}

TEST_F(MasterMix, FillsTheOutputBlockInSampleOrder) {
    Engine& engine = fresh_engine(1);
    for (int s = 0; s < 128; ++s) {
        engine.left_bus[0] = float(s);
        engine.right_bus[0] = float(-s);
        piece.mix(engine);
    }
    EXPECT_EQ(engine.sample_index, 256);
    EXPECT_EQ(engine.out_block[0], 0);
    EXPECT_EQ(engine.out_block[2], 1);
    EXPECT_EQ(engine.out_block[3], -1);
    EXPECT_EQ(engine.out_block[254], 127);   // the 128th sample: left
    EXPECT_EQ(engine.out_block[255], -127);  // and right
}

TEST_F(MasterMix, TheFrameReachesTheFileAsLittleEndianSamples) {
    velmor_test::TempDir dir;
    const std::string name = (dir / "mix.wav").string();
    auto w = velmor::wav_open(name);
    ASSERT_TRUE(w);
    velmor::wav_write_header(*w, 0);
    Engine& engine = fresh_engine(1);
    engine.left_bus[0] = -1.5f;
    engine.right_bus[0] = 256.7f;
    piece.mix(engine);
    velmor::wav_write_block(engine.out_block.data(), 1, *w);
    ASSERT_TRUE(velmor::wav_close(*w));
    const std::vector<std::uint8_t> b = velmor_test::read_bytes(name);
    ASSERT_EQ(b.size(), 48u);
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin() + 44, b.end()),
              (std::vector<std::uint8_t>{0xFF, 0xFF, 0x00, 0x01}));   // -1 and 256
}

// A stand-in piece that records the order in which the scheduler calls it.
struct Recorder {
    std::string calls;
    int resets_seen = 0;

    void setup(Engine&) { calls += 'u'; }
    void control_step(Engine&) { calls += 'c'; }
    void sample_step(Engine& engine) {
        calls += 's';
        resets_seen += engine.tape_cursor == engine.tape.data() && engine.left_cursor == engine.left_bus.data() &&
                       engine.right_cursor == engine.right_bus.data();
        engine.tape_cursor += 3;             // moved on, as units do; the next sample resets it
        engine.left_cursor += 3;
        engine.right_cursor += 3;
    }
    void mix(Engine& engine) {
        calls += 'm';
        engine.out_block[engine.sample_index++] = 7;
        engine.out_block[engine.sample_index++] = 7;
    }
    // no block step: the block runs sample by sample
};

using ControlBlock = MixTest;

TEST_F(ControlBlock, OneControlStepThen128SampleStepsAndMixes) {
    Engine& engine = fresh_engine(0);
    Recorder recorder;
    const kestrunix::Piece piece = kestrunix::piece_of(recorder);
    kestrunix::piece_setup(engine, piece);
    std::string want = "u";
    EXPECT_EQ(recorder.calls, want);
    want += "c";
    for (int s = 0; s < 128; ++s) want += "sm";

    kestrunix::run_block(engine, piece);

    EXPECT_EQ(recorder.calls, want);
    EXPECT_EQ(recorder.resets_seen, 128);    // every sample starts from slot 0
    EXPECT_EQ(engine.sample_index, 0);       // the next block starts a new output block
    EXPECT_EQ(engine.noise_pos, 173);        // one ring refresh after the block
    EXPECT_EQ(engine.out_block[255], 7);
}

}  // namespace
