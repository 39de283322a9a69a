// The piece's block-at-a-time render against the per-sample steps: seeded pieces of many shapes
// rendered both ways (and with the baseline x86-64 code of the block step) must give the same
// output blocks, the same WAV bytes and the same unit records, block after block.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "engine/engine.hpp"
#include "engine/errors.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/osc.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"
#include "output/wav.hpp"
#include "piece/clusters.hpp"
#include "tests/support.hpp"

using namespace kestrunix;

namespace {

struct Shape {
    const char* name;
    float basefreq, offsetratio, duration, variability;
    std::uint16_t n, clusters, L, P;       // sines per cluster, clusters, note length, spread
    float voltilt;
    int blocks;                            // -1: until the sequencer's end flag
    std::uint32_t seed;
    void (*tweak)(Engine&, velmor::ClustersPiece&);  // changes to the network after setup, or null
};

const Wavetable& odd_table() {
    static const Wavetable t = [] {
        Wavetable w{};
        for (int i = 0; i < table_size; ++i) w[i] = float((i * 7919) % 2001 - 1000) * 3.5f;
        w[128] = w[0];
        return w;
    }();
    return t;
}

// Envelopes the piece never builds: other dividers, waits, sustains, holds, releases.
void vary_voices(Engine& engine, velmor::ClustersPiece&) {
    // rate: attack and decay step, 0 for the piece's own
    constexpr struct { std::uint16_t divider, delay, hold; float sustain, release, rate; } kinds[] = {
        {0, 0, 0, 0.0f, 0.0f, 0.0f},     {1, 3, 2, 0.25f, 0.001f, 0.0f}, {3, 0, 1, 0.5f, 0.01f, 0.0f},
        {200, 1, 0, 0.0f, 0.1f, 0.0f},   {40000, 0, 0, 0.0f, 0.0f, 0.0f}, {17, 50, 40, 0.75f, 0.002f, 0.0f},
        {65535, 0, 0, 0.0f, 0.0f, 0.0f}, {128, 0, 3, 0.1f, 0.05f, 0.0f},
        // Evaluations sparse enough that a block can start in the release at level 0: a release
        // that rises again from there, and a sustain of -0, which the release clamps to +0.
        {200, 0, 0, 0.0f, -0.001f, 1.0f}, {200, 0, 2, -0.0f, 0.0f, 1.0f},
    };
    Voice* v = kind<Voice>(engine).head;
    for (int k = 0; v; ++k, v = v->next) {
        const auto& c = kinds[k % std::size(kinds)];
        v->env.divider = c.divider;
        v->env.delay = c.delay;
        v->env.hold = c.hold;
        v->env.sustain = c.sustain;
        v->env.release = c.release;
        if (c.rate != 0.0f) v->env.attack = v->env.decay = c.rate;
        if (k % 3 == 1) v->pan = 1.25f;    // not clamped: the right share goes negative
    }
}

// Every wavetable of the engine and one more, so that the voices of a block read five tables.
void vary_tables(Engine& engine, velmor::ClustersPiece&) {
    const Wavetable* tables[] = {&engine.sine, &engine.saw, &engine.triangle, &engine.square,
                                 &odd_table()};
    Osc* o = kind<Osc>(engine).head;
    for (int k = 0; o; ++k, o = o->next) o->table = tables[k % 5];
}

// Three of the engine's wavetables, so that a block's voices read more than one but no more tables
// than the block render keeps at once.
void three_tables(Engine& engine, velmor::ClustersPiece&) {
    const Wavetable* tables[] = {&engine.saw, &engine.sine, &engine.triangle};
    Osc* o = kind<Osc>(engine).head;
    for (int k = 0; o; ++k, o = o->next) o->table = tables[k % 3];
}

// Waits of 65536 evaluations and more on every other voice, evaluated every sample: the wait's
// count runs to 65535 and wraps to 0, which never ends the wait.
void wrapping_waits(Engine& engine, velmor::ClustersPiece&) {
    Voice* v = kind<Voice>(engine).head;
    for (int k = 0; v; ++k, v = v->next) {
        if (k % 2 != 0) continue;
        v->env.divider = std::uint16_t(k % 4 == 0 ? 0 : 1);
        v->env.delay = 65535;
    }
}

// Gains beyond what the piece sets, on one voice while the other clusters still sound when it is
// silent: a gain whose 4 x gain overflows a float; infinite gains, pans, levels and channel gains
// and a NaN voice gain, which make a silent voice's 0 x gain NaN; a zero voice gain.
void huge_gain(Engine&, velmor::ClustersPiece& piece) { piece.rows.rows[1].levels.fill(3.0e38f); }
void infinite_gain(Engine&, velmor::ClustersPiece& piece) {
    piece.rows.rows[4].levels.fill(std::numeric_limits<float>::infinity());
}
void infinite_pan(Engine& engine, velmor::ClustersPiece&) { unit_get<Voice>(engine, 4).pan = std::numeric_limits<float>::infinity(); }
void zero_gain_infinite_level(Engine& engine, velmor::ClustersPiece& piece) {
    piece.rows.rows[4].levels.fill(0.0f);
    unit_get<Voice>(engine, 4).env.release = -std::numeric_limits<float>::infinity();
}
void infinite_channel_gain(Engine&, velmor::ClustersPiece& piece) {
    piece.left_gain[4] = std::numeric_limits<float>::infinity();
    piece.ramps.slots[7].start = piece.ramps.slots[7].target = 0.0f;
}
void nan_voice_gain(Engine&, velmor::ClustersPiece& piece) {
    piece.ramps.slots[8].start = piece.ramps.slots[8].target = std::numeric_limits<float>::quiet_NaN();
}

// Waits of several evaluations, whose silent samples come after a NaN phase has set in.
void long_waits(Engine& engine, velmor::ClustersPiece&) {
    for (Voice* v = kind<Voice>(engine).head; v; v = v->next) v->env.delay = 3;
}

// Phases that start anywhere in [0, 44100], 44100 itself included, and a NaN one.
void scatter_phases(Engine& engine, velmor::ClustersPiece&) {
    Osc* o = kind<Osc>(engine).head;
    for (int k = 0; o; ++k, o = o->next) o->phase = k == 2 ? 44100.0f : float((k * 6007) % 44100);
    kind<Osc>(engine).head->next->phase = std::numeric_limits<float>::quiet_NaN();
}

const Shape shapes[] = {
    {"single sine", 440.0f, 0.5f, 2.0f, 0.0f, 1, 1, 50, 0, 1.0f, 700, 1, nullptr},
    {"one cluster of 7", 110.0f, 0.5f, 2.0f, 3.0f, 7, 1, 40, 0, 1.0f, 300, 2, nullptr},
    {"3 x 5", 220.0f, 0.25f, 1.0f, 5.0f, 5, 3, 30, 7, 0.7f, 344, 3, nullptr},
    {"8 x 4 shipped", 110.0f, 0.5f, 60.0f, 2.0f, 8, 4, 689, 17, 0.8f, 800, 4, nullptr},
    {"32 x 32", 110.0f, 0.5f, 60.0f, 2.0f, 32, 32, 6, 1, 0.8f, 40, 5, nullptr},
    {"33 voices, a partial group", 97.0f, 0.3f, 1.0f, 1.0f, 11, 3, 9, 2, 1.2f, 120, 6, nullptr},
    {"fades", 150.0f, 0.5f, 0.5f, 1.0f, 4, 3, 10, 3, 0.5f, 200, 7, nullptr},
    {"clipping", 50.0f, 0.01f, 1.0f, 0.0f, 64, 1, 4, 0, 1.0f, 150, 8, nullptr},
    {"until the end flag", 110.0f, 0.5f, -0.004f, 2.0f, 3, 2, 5, 1, 1.0f, -1, 9, nullptr},
    {"until the end, several steps", 300.0f, 0.5f, 0.2f, 2.0f, 2, 2, 5, 1, 1.0f, -1, 10, nullptr},
    {"negative frequencies", -300.0f, 0.7f, 1.0f, 0.0f, 4, 4, 20, 3, 1.0f, 200, 11, nullptr},
    {"drift across zero", 3.0f, 0.5f, 1.0f, 400.0f, 6, 2, 3, 1, 1.0f, 250, 12, nullptr},
    {"beyond 44100 Hz", 40000.0f, 0.2f, 1.0f, 3000.0f, 4, 3, 8, 2, 1.0f, 150, 13, nullptr},
    {"far beyond, reduced in one go", 3.0e9f, 2.0f, 1.0f, 0.0f, 2, 3, 8, 0, 1.0f, 60, 14, nullptr},
    {"infinite frequency, NaN phase", 2.0e38f, 1.0f, 1.0f, 0.0f, 2, 2, 8, 1, 1.0f, 40, 15, long_waits},
    {"note of one block", 660.0f, 0.5f, 1.0f, 2.0f, 5, 2, 1, 0, 1.0f, 100, 16, nullptr},
    {"other envelopes", 220.0f, 0.5f, 2.0f, 1.0f, 8, 2, 12, 1, 1.0f, 300, 17, vary_voices},
    {"five wavetables", 180.0f, 0.5f, 2.0f, 1.0f, 6, 2, 10, 1, 1.0f, 120, 18, vary_tables},
    {"three wavetables", 180.0f, 0.5f, 2.0f, 1.0f, 7, 5, 10, 1, 1.0f, 120, 28, three_tables},
    {"waits whose count wraps", 150.0f, 0.5f, 20.0f, 0.0f, 2, 2, 700, 0, 1.0f, 600, 29, wrapping_waits},
    {"a gain beyond float / 4", 200.0f, 0.5f, 2.0f, 1.0f, 3, 3, 6, 2, 1.0f, 60, 19, huge_gain},
    {"an infinite gain", 200.0f, 0.5f, 2.0f, 1.0f, 3, 3, 6, 2, 1.0f, 60, 23, infinite_gain},
    {"an infinite pan", 200.0f, 0.5f, 2.0f, 1.0f, 3, 3, 6, 2, 1.0f, 60, 24, infinite_pan},
    {"a zero gain, an infinite level", 200.0f, 0.5f, 2.0f, 1.0f, 3, 3, 6, 2, 1.0f, 60, 25, zero_gain_infinite_level},
    {"an infinite channel gain", 200.0f, 0.5f, 2.0f, 1.0f, 3, 3, 6, 2, 1.0f, 60, 21, infinite_channel_gain},
    {"a NaN voice gain", 200.0f, 0.5f, 2.0f, 1.0f, 3, 3, 6, 2, 1.0f, 60, 22, nan_voice_gain},
    {"scattered phases", 130.0f, 0.5f, 2.0f, 0.0f, 5, 2, 7, 1, 1.0f, 80, 20, scatter_phases},
    {"200 voices of other envelopes", 220.0f, 0.5f, 2.0f, 1.0f, 20, 10, 12, 1, 0.9f, 120, 26, vary_voices},
    {"1024 voices until the end", 110.0f, 0.5f, 0.06f, 2.0f, 32, 32, 3, 1, 0.8f, -1, 27, nullptr},
};

// block: the widest code this processor runs.
enum class Path { per_sample, block, block_avx2, block_baseline };

// The block render's code variants that this processor runs, each but the widest held back to
// its own code; a variant it cannot run is the same source as one it runs.
std::vector<std::pair<Path, const char*>> block_paths() {
    std::vector<std::pair<Path, const char*>> paths = {{Path::block, "block step, widest code"}};
    if (velmor::block_code_runs(velmor::BlockCode::avx512)) paths.push_back({Path::block_avx2, "block step, AVX2 code"});
    paths.push_back({Path::block_baseline, "block step, baseline code"});
    return paths;
}

// A bit pattern per value, so that NaN equals NaN and -0 differs from +0.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// What a render leaves behind: every output block, the file, the unit records after every block,
// and the tape, buses and cursors at the end.
struct Render {
    std::vector<std::int16_t> blocks;
    std::vector<std::uint32_t> floats;     // the floats of every output block, as bit patterns
    std::vector<std::uint8_t> wav;
    std::vector<std::uint32_t> units;      // every field the steps write, as bit patterns, at the end
    std::vector<std::uint32_t> all_units;  // the same after every block
    std::vector<std::uint32_t> slots;      // tape and buses
    std::vector<std::ptrdiff_t> cursors;
    int block_steps = 0;                   // blocks that the block step rendered
};

// The piece rendered by its own render, or by the library's per-sample render over its sample
// step and mix.
struct Counted {
    velmor::ClustersPiece piece;
    Path path = Path::block;

    std::string setup(Engine& e) { return piece.setup(e); }
    void control_step(Engine& e) { piece.control_step(e); }
    void render(Engine& e, Blocks& blocks) {
        if (path == Path::per_sample)
            render_samples(e, piece, blocks);
        else
            piece.render(e, blocks);
    }
    bool ended(const Engine& e) const { return piece.ended(e); }
};

// Every field the steps write of every unit, as bit patterns.
void record_units(const Engine& engine, std::vector<std::uint32_t>& out) {
    for (const Osc* o = kind<Osc>(engine).head; o; o = o->next)
        out.insert(out.end(), {bits(o->phase), bits(o->freq), o->divider_count});
    for (const Voice* v = kind<Voice>(engine).head; v; v = v->next)
        out.insert(out.end(), {v->env.count, bits(v->env.level), std::uint32_t(v->env.stage), v->env.delay_count,
                               v->env.hold_count, bits(v->gain)});
}

// The shape's piece set up on `engine` through `counted` (a Counted, or a record built on one), its
// block render on `path`.
template <class Record>
Piece set_up(const Shape& s, Path path, unsigned threads, Engine& engine, Record& counted) {
    velmor::ClusterParams& p = counted.piece.params;
    p.basefreq = s.basefreq;
    p.offsetratio = s.offsetratio;
    p.duration = s.duration;
    p.variability = s.variability;
    p.sinesperblock = s.n;
    p.sineblocks = s.clusters;
    p.sinelen = s.L;
    p.phasespread = s.P;
    p.voltilt = s.voltilt;
    counted.piece.widest_code = path == Path::block_baseline ? velmor::BlockCode::baseline
                               : path == Path::block_avx2   ? velmor::BlockCode::avx2
                                                            : velmor::BlockCode::avx512;
    counted.path = path;
    counted.piece.threads = threads;
    const Piece piece = piece_of(counted);
    piece_setup(engine, piece);
    if (s.tweak) s.tweak(engine, counted.piece);
    return piece;
}

// The tape, the buses and the cursors, at the end of a render.
void record_end(const Engine& engine, Render& r) {
    for (int k = 0; k < max_voices; ++k)
        r.slots.insert(r.slots.end(),
                       {bits(engine.tape[k]), bits(engine.left_bus[k]), bits(engine.right_bus[k])});
    r.cursors = {engine.tape_cursor - engine.tape.data(), engine.left_cursor - engine.left_bus.data(),
                 engine.right_cursor - engine.right_bus.data(),
                 kind<Osc>(engine).cursor == nullptr ? -1 : 0,
                 kind<Voice>(engine).cursor == kind<Voice>(engine).head ? 1 : 0, engine.sample_index};
}

Render render(const Shape& s, Path path, unsigned threads = 1) {
    const velmor_test::TempDir dir;
    const auto owned = std::make_unique<Engine>(s.seed);
    Engine& engine = *owned;
    Counted counted;
    const Piece piece = set_up(s, path, threads, engine, counted);

    auto file = velmor::wav_open((dir / "out.wav").string());
    velmor::wav_write_header(*file, s.blocks);
    Render r;
    for (int b = 0; s.blocks < 0 ? !counted.ended(engine) : b < s.blocks; ++b) {
        run_block(engine, piece);
        velmor::wav_write_block(engine.out_block.data(), block_frames, *file);
        r.blocks.insert(r.blocks.end(), engine.out_block.begin(), engine.out_block.end());
        for (float v : engine.out_float) r.floats.push_back(bits(v));
        // After every block: a retrigger would hide a unit left wrong in the block before.
        r.units.clear();
        record_units(engine, r.units);
        r.all_units.insert(r.all_units.end(), r.units.begin(), r.units.end());
    }
    velmor::wav_close(*file);
    r.wav = velmor_test::read_bytes(dir / "out.wav");
    r.block_steps = int(counted.piece.rendered.blocks);
    record_end(engine, r);
    return r;
}

// The shape run by the library's run loop, `slice` blocks to a call, on `threads` threads, and
// ended by its listener after `stop_after` blocks (never, for -1): blocks as the listener was
// handed them; the units, tape and cursors at the end.
Render render_in_batches(const Shape& s, unsigned threads, std::int64_t slice, std::int64_t stop_after,
                         int& ahead_blocks) {
    const auto owned = std::make_unique<Engine>(s.seed);
    Engine& engine = *owned;
    Counted counted;
    PieceRun run{set_up(s, Path::block, threads, engine, counted), RunLength{s.blocks, s.blocks < 0}};
    struct Collect {
        Render& r;
        std::int64_t stop_after;
        bool block(Engine& e, std::int64_t index) {
            EXPECT_EQ(index, std::int64_t(r.blocks.size() / 256));
            r.blocks.insert(r.blocks.end(), e.out_block.begin(), e.out_block.end());
            for (float v : e.out_float) r.floats.push_back(bits(v));
            return index + 1 != stop_after;
        }
    };
    Render r;
    Collect collect{r, stop_after};
    while (run_blocks(engine, run, slice, collect) > 0) {
    }
    record_units(engine, r.units);
    record_end(engine, r);
    ahead_blocks = int(counted.piece.rendered.batched);
    return r;
}

// The first difference of two output streams, as "block b, value i: x against y".
std::string first_difference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b) {
    if (a.size() != b.size()) return "lengths " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "block " + std::to_string(i / 256) + ", value " + std::to_string(i % 256) + ": " +
                   std::to_string(a[i]) + " against " + std::to_string(b[i]);
    return "";
}

// Both renders' blocks, files, unit records after every block, tape, buses and cursors the same.
void expect_same_render(const Render& got, const Render& want) {
    EXPECT_EQ(first_difference(got.blocks, want.blocks), "");
    EXPECT_TRUE(got.floats == want.floats);
    EXPECT_TRUE(got.wav == want.wav);
    EXPECT_TRUE(got.all_units == want.all_units);
    EXPECT_TRUE(got.slots == want.slots);
    EXPECT_EQ(got.cursors, want.cursors);
}

TEST(FastPath, SameBytesAndUnitsAsThePerSampleSteps) {
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const Render want = render(s, Path::per_sample);
        ASSERT_GT(want.blocks.size(), 0u);
        EXPECT_EQ(want.block_steps, 0);
        for (const auto& [path, name] : block_paths()) {
            SCOPED_TRACE(name);
            const Render got = render(s, path);
            // Every block went through the block step, or the comparison proves nothing.
            EXPECT_EQ(got.block_steps, int(want.blocks.size() / 256));
            expect_same_render(got, want);
        }
    }
}

// Shared among threads, the block render gives the one thread's bytes and leaves the units, the
// tape and the cursors as it does: any thread count, more threads than voice groups, the baseline
// code, and shapes whose voices fall silent, clip or run into NaN.
TEST(FastPath, SameOnEveryThreadCount) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (const Shape& s : shapes) {
        if ((s.n * s.clusters + 31) / 32 < 2) continue;    // a single group is never shared
        SCOPED_TRACE(s.name);
        for (const auto& [path, name] : block_paths()) {
            const Render want = render(s, path);
            ASSERT_GT(want.blocks.size(), 0u);
            for (const unsigned threads : {2u, 3u, 5u, cores, 40u}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, " + name);
                const Render got = render(s, path, threads);
                EXPECT_EQ(got.block_steps, want.block_steps);
                expect_same_render(got, want);
            }
        }
    }
}

// Run a batch at a time, each rendered by the threads while the control steps of the next run,
// the piece gives the one thread's blocks and leaves the units, the tape and the cursors as it
// does: on several thread counts, in calls of a few blocks that cut the batches short, and to its
// end flag. A listener that ends the run inside a batch has been handed exactly the blocks before.
TEST(FastPath, InBatchesOnEveryThreadCount) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    for (const Shape& s : shapes) {
        if ((s.n * s.clusters + 31) / 32 < 2) continue;    // a single group is never shared
        SCOPED_TRACE(s.name);
        const Render want = render(s, Path::block);
        const std::int64_t blocks = std::int64_t(want.blocks.size() / 256);
        ASSERT_GT(blocks, 21);
        struct Run { unsigned threads; std::int64_t slice, stop_after; };
        for (const Run& c : {Run{2, INT64_MAX, -1}, Run{3, INT64_MAX, -1}, Run{cores, INT64_MAX, -1}, Run{40, 7, -1},
                             Run{2, 37, -1}, Run{3, INT64_MAX, 21}}) {
            SCOPED_TRACE(std::to_string(c.threads) + " threads, " + std::to_string(c.slice) + " blocks a call, stop after " +
                         std::to_string(c.stop_after));
            int ahead = 0;
            const Render got = render_in_batches(s, c.threads, c.slice, c.stop_after, ahead);
            if (c.stop_after >= 0) {
                EXPECT_TRUE(std::equal(got.blocks.begin(), got.blocks.end(), want.blocks.begin(),
                                       want.blocks.begin() + c.stop_after * 256));
                EXPECT_EQ(got.blocks.size(), std::size_t(c.stop_after * 256));
                continue;
            }
            // Most blocks went through the batches, or the comparison proves little.
            EXPECT_GT(ahead, blocks * 3 / 4);
            EXPECT_EQ(first_difference(got.blocks, want.blocks), "");
            EXPECT_TRUE(got.floats == want.floats);
            EXPECT_TRUE(got.units == want.units);
            EXPECT_TRUE(got.slots == want.slots);
            EXPECT_EQ(got.cursors, want.cursors);
        }
    }
}

// A run that its listener ends inside a batch, with the next batch begun on the threads, leaves
// the record ready for another run: set up again on a new engine, it renders the one thread's
// blocks (the batch left unfinished is none of the new run's).
TEST(FastPath, ARecordSetUpAgainAfterAStopInsideABatch) {
    const Shape s = {"1024 voices", 110.0f, 0.5f, 2.0f, 2.0f, 32, 32, 6, 1, 0.8f, 200, 5, nullptr};
    const Render want = render(s, Path::block);
    struct Collect {
        std::vector<std::int16_t>& out;
        std::int64_t stop_after;
        bool block(Engine& e, std::int64_t index) {
            out.insert(out.end(), e.out_block.begin(), e.out_block.end());
            return index + 1 != stop_after;
        }
    };
    Counted counted;
    for (const std::int64_t stop_after : {45, -1}) {
        SCOPED_TRACE("stop after " + std::to_string(stop_after));
        const auto owned = std::make_unique<Engine>(s.seed);
        PieceRun run{set_up(s, Path::block, 3, *owned, counted), RunLength{s.blocks, false}};
        std::vector<std::int16_t> got;
        Collect collect{got, stop_after};
        while (!run.stopped && run_blocks(*owned, run, INT64_MAX, collect) > 0) {
        }
        if (stop_after < 0) {
            EXPECT_EQ(first_difference(got, want.blocks), "");
        } else {
            EXPECT_EQ(got.size(), std::size_t(stop_after * 256));
        }
    }
}

// An error reported in the control steps of the next batch, while the threads render this one,
// leaves the run only once the render has finished: the engine may go at once after it.
TEST(FastPath, AnErrorWhileTheThreadsRenderLeavesAfterTheRender) {
    struct Failing : Counted {
        int controls = 0;
        void control_step(Engine& e) {
            if (++controls == 40) internal_error(e, "planted in a control step");
            piece.control_step(e);
        }
    };
    const Shape s = {"1024 voices", 110.0f, 0.5f, 2.0f, 2.0f, 32, 32, 6, 1, 0.8f, 200, 5, nullptr};
    Failing failing;
    velmor_test::RecordingEngine r;
    PieceRun run{set_up(s, Path::block, 4, r.engine, failing), RunLength{s.blocks, false}};
    EXPECT_THROW(run_blocks(r.engine, run, INT64_MAX, NoListener{}), kestrunix::Error);
    EXPECT_EQ(r.message, "planted in a control step");
    EXPECT_GT(failing.piece.rendered.batched, 16);   // the error came while a batch rendered
    r.owned.reset();                       // no thread may touch the engine from here on
}

// The shapes are worth comparing only if they sound: most blocks carry sound, and the loud shape
// really clips.
TEST(FastPath, TheShapesSound) {
    for (const Shape& s : shapes) {
        if (s.tweak || std::fabs(s.basefreq) > 1.0e9f) continue;
        SCOPED_TRACE(s.name);
        const Render r = render(s, Path::block);
        int loud = 0, clipped = 0;
        for (std::int16_t v : r.blocks) {
            loud += std::abs(v) > 16 ? 1 : 0;
            clipped += std::abs(v) == 32767 ? 1 : 0;
        }
        EXPECT_GT(loud, int(r.blocks.size() / 10));
        if (std::string(s.name) == "clipping") {
            EXPECT_GT(clipped, 1000);
        }
    }
}

// A phase that only an outside write can put outside [0, 44100] leaves its blocks to the per-sample
// steps, with their bytes.
TEST(FastPath, PhasesNoStepLeavesAreRenderedSampleBySample) {
    struct Case { const char* name; std::uint16_t osc; float phase; };
    const Case cases[] = {{"a phase no step leaves", 3, 44101.0f}, {"a negative phase", 0, -1.0f}};
    const Shape s = {"3 x 2", 100.0f, 0.5f, 1.0f, 0.0f, 3, 2, 10, 0, 1.0f, 4, 1, nullptr};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Render r[2];
        for (const Path path : {Path::per_sample, Path::block}) {
            const auto owned = std::make_unique<Engine>(1);
            Counted counted;
            const Piece piece = set_up(s, path, 1, *owned, counted);
            run_block(*owned, piece);          // block 0 fires every row, which resets the phases
            unit_get<Osc>(*owned, c.osc).phase = c.phase;
            run_block(*owned, piece);
            Render& got = r[path == Path::block];
            got.blocks.assign(owned->out_block.begin(), owned->out_block.end());
            record_units(*owned, got.units);
            if (path == Path::block) {
                EXPECT_EQ(counted.piece.rendered.per_sample, 1);
                EXPECT_EQ(counted.piece.rendered.blocks, 1);
            }
        }
        EXPECT_EQ(first_difference(r[1].blocks, r[0].blocks), "");
        EXPECT_TRUE(r[1].units == r[0].units);
    }
}

}  // namespace
