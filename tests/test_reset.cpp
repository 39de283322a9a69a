// A reset is a new engine: a piece set up on an engine after engine_reset renders exactly what it
// renders on a freshly made engine with that seed, for both pieces, the kit's example piece and a
// piece built of every kind, whatever the engine played before.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "kestrunix.hpp"
#include "piece/pieces.hpp"

// The example piece as it is installed, its program's entry renamed so that the test has its own.
#define main kestrunix_example_main
#include "kit/example/piece.cpp"
#undef main

namespace {

using namespace kestrunix;

// Every kind of the kit once, on tape slots of its own, into one stereo frame.
struct EveryKind {
    std::array<float, 3> dest{};           // what the control-rate units write
    Pluck* pluck = nullptr;
    Rotate* rotate = nullptr;
    DecayGen* decay = nullptr;
    FmPair* fm = nullptr;
    FbOsc* fb = nullptr;
    SegVoice* seg = nullptr;
    LinEnv* lin = nullptr;

    void setup(Engine& e) {
        dest = {};
        osc_new(e, {.freq = 220.0f, .table = &e.saw});
        voice_new(e, {.envelope = {.divider = 16, .attack = 0.01f, .decay = 0.001f}, .pan = 0.3f, .fixed_gain = true});
        bitmask_new(e, {.op = BitmaskOp::and_mask, .mask = 0xFF00, .wet = 0.5f});
        clip_new(e, {.level = 0.5f, .wet = 1.0f});
        slotcopy_new(e, {.slot = 0});
        sample_hold_new(e, {.divider = 3, .wet = 1.0f});
        twoslope_new(e, {.knee = 0.4f, .gain_low = 1.0f, .gain_high = 0.5f});
        binop_new(e, {.op = BinopOp::scaled_product, .slot_a = 0, .slot_b = 2});
        rectify_new(e, {.wet = 0.5f});
        reflect_new(e, {.wet = 0.25f});
        randgate_new(e, {.threshold = 0.7f});
        const Tap taps[] = {{.delay = 300, .gain = 0.4}};
        multitap_new(e, {.length = 400, .taps = taps});
        pluck = &pluck_new(e, {.gain = 0.499f, .length = 150});
        svf_new(e, {.q = 0.5f, .f_band = 0.2f, .f_low = 0.2f, .mode = SvfMode::low_pass});
        decay = &decaygen_new(e, {.factor = 0.999f});
        randbits_new(e, {.divider = 64, .prob = {0.5f, 0.5f, 0.2f, 0.2f, 0.1f, 0.1f, 0.05f, 0.05f}});
        rotate = &rotate_new(e, {.divider = 100, .shift = 3, .state = 0x1234});
        fb = &fbosc_new(e, {.divider = 4, .freq = 300.0f, .table = &e.sine,
                            .envelope = {.divider = 64, .attack = 0.1f, .decay = 0.01f, .sustain = 0.5f}});
        fm = &fmpair_new(e, {.mod_divider = 1, .mod_freq = 330.0f, .mod_table = &e.sine, .depth = 2.0f,
                             .envelope = {.divider = 16, .attack = 0.05f, .decay = 0.001f},
                             .car_divider = 1, .car_freq = 220.0f, .car_table = &e.triangle});
        const std::vector<VoiceSegment> swell{{16, 1.01, 1.0}, {16, 0.99, 0.001}};
        seg = &segvoice_new(e, {.pan = 0.6f, .segments = swell});
        ctlosc_new(e, {.divider = 1, .freq = 100.0f, .table = &e.sine, .depth = 0.5f, .offset = 0.5f, .dest = &dest[0]});
        lin = &linenv_new(e, {.dest = &dest[1], .start = 0.0f, .segments = std::vector<LinSegment>{{2, 1.0, 50}}});
        expenv_new(e, {.dest = &dest[2], .start = 1.0f, .segments = std::vector<ExpSegment>{{1, 0.5, 0.99}}});
        player_new(e, {});
    }

    // Every so often a draw of the noise ring decides what is struck again.
    void control_step(Engine& e) {
        if (e.blocks_done % 40 == 0) {
            pluck_trigger(*pluck);
            rotate_trigger(*rotate);
            decaygen_trigger(*decay);
            fmpair_trigger(*fm);
            linenv_trigger(*lin);
            segvoice_retrigger(seg, dest[0]);
        }
        if (e.blocks_done % 97 == 0 && noise_unit(e) < 0.5f) fbosc_trigger(*fb);
        player_refill(e);
    }

    // Each kind in list order, each on the slot after the one before.
    void sample_step(Engine& e) {
        for_each_kind<Rate::sample>(e, [&](auto& k) {
            using Unit = std::remove_pointer_t<decltype(k.head)>;
            if constexpr (std::is_same_v<Unit, Voice> || std::is_same_v<Unit, SegVoice>) {
                e.tape_cursor = &e.tape[0];
            }
            for (std::int16_t n = 0; n < k.count; ++n) k.cursor = step_of(k.cursor);
            ++e.tape_cursor;
        });
    }
    void mix(Engine& e) {
        double left = double(e.left_bus[0]) + double(e.left_bus[1]), right = double(e.right_bus[0]) + double(e.right_bus[1]);
        for (int s = 2; s < 24; ++s) (s % 2 ? right : left) += 0.1 * double(e.tape[std::size_t(s)]);
        e.left_bus[0] = e.left_bus[1] = e.right_bus[0] = e.right_bus[1] = 0.0f;
        put_frame(e, store(left * double(dest[1])), store(right * double(dest[2])));
    }

    static Osc* step_of(Osc* u) { return osc_step(u); }
    static Voice* step_of(Voice* u) { return voice_step(u)->next; }
    static Bitmask* step_of(Bitmask* u) { return bitmask_step(u); }
    static Clip* step_of(Clip* u) { return clip_step(u); }
    static SlotCopy* step_of(SlotCopy* u) { return slotcopy_step(u); }
    static SampleHold* step_of(SampleHold* u) { return sample_hold_step(u); }
    static TwoSlope* step_of(TwoSlope* u) { return twoslope_step(u); }
    static Binop* step_of(Binop* u) { return binop_step(u); }
    static Rectify* step_of(Rectify* u) { return rectify_step(u); }
    static Reflect* step_of(Reflect* u) { return reflect_step(u); }
    static RandGate* step_of(RandGate* u) { return randgate_step(u); }
    static Multitap* step_of(Multitap* u) { return multitap_step(u); }
    static Pluck* step_of(Pluck* u) { return pluck_step(u); }
    static Svf* step_of(Svf* u) { return svf_step(u); }
    static DecayGen* step_of(DecayGen* u) { return decaygen_step(u); }
    static RandBits* step_of(RandBits* u) { return randbits_step(u); }
    static Rotate* step_of(Rotate* u) { return rotate_step(u); }
    static FbOsc* step_of(FbOsc* u) { return fbosc_step(u); }
    static FmPair* step_of(FmPair* u) { return fmpair_step(u); }
    static SegVoice* step_of(SegVoice* u) { return segvoice_step(u); }
    static Player* step_of(Player* u) { return player_step(u); }
};

using Frames = std::vector<std::int16_t>;

struct Collect {
    Frames frames;
    bool block(Engine& e, std::int64_t) {
        frames.insert(frames.end(), e.out_block.begin(), e.out_block.end());
        return true;
    }
};

// `blocks` blocks of `piece` from its setup on `e`.
Frames play(Engine& e, Piece piece, std::int64_t blocks) {
    Collect c;
    run_piece(e, piece, RunLength{blocks}, c);
    return c.frames;
}

std::string shipped(const char* name) {
    std::ifstream in(std::string(VELMOR_SOURCE_DIR) + "/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A piece of the list read from its shipped file; its record lives as long as the result.
velmor::LoadedPiece loaded(const char* name, const char* file) {
    velmor::LoadResult r = velmor::find_piece(name)->load(shipped(file));
    EXPECT_TRUE(std::holds_alternative<velmor::LoadedPiece>(r));
    return std::get<velmor::LoadedPiece>(std::move(r));
}

// The piece played on a fresh engine with `seed`, then on an engine that played it (or `before`)
// for a while and was reset with `seed`: the same frames, and both of them sound.
void expect_reset_is_fresh(Piece piece, Piece before, std::uint32_t seed, std::int64_t blocks) {
    const Frames fresh = play(*std::make_unique<Engine>(seed), piece, blocks);
    bool sounds = false;
    for (std::int16_t v : fresh) sounds = sounds || v != 0;
    EXPECT_TRUE(sounds);
    auto e = std::make_unique<Engine>(seed == 1 ? 2 : 1);
    play(*e, before, blocks / 2 + 3);
    engine_reset(*e, seed);
    EXPECT_TRUE(play(*e, piece, blocks) == fresh);
    engine_reset(*e, seed);
    EXPECT_TRUE(play(*e, piece, blocks) == fresh) << "a second reset";
}

TEST(Reset, ThePiecesRenderAsOnAFreshEngine) {
    velmor::LoadedPiece clusters = loaded("clusters", "vl_param.txt");
    velmor::LoadedPiece strings = loaded("strings", "vl_strings.txt");
    for (const std::uint32_t seed : {1u, 5u}) {
        SCOPED_TRACE(seed);
        expect_reset_is_fresh(clusters.piece, clusters.piece, seed, 1500);
        expect_reset_is_fresh(strings.piece, strings.piece, seed, 2500);
        // after the other piece, which left its units, its noise and its tape behind
        expect_reset_is_fresh(clusters.piece, strings.piece, seed, 600);
        expect_reset_is_fresh(strings.piece, clusters.piece, seed, 600);
    }
}

TEST(Reset, TheExampleAndEveryKindRenderAsOnAFreshEngine) {
    Strings example;
    EveryKind every;
    for (const std::uint32_t seed : {1u, 9u}) {
        SCOPED_TRACE(seed);
        expect_reset_is_fresh(piece_of(example), piece_of(example), seed, 700);
        expect_reset_is_fresh(piece_of(every), piece_of(every), seed, 700);
        expect_reset_is_fresh(piece_of(every), piece_of(example), seed, 300);
    }
}

}  // namespace
