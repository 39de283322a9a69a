// Per-block cost of velmor's scheduler and units, inside one process: a whole control block through
// the block path, its baseline instructions and the per-sample path, and the control step alone,
// for the benchmark piece at 32 and 1024 voices. Figures are nanoseconds per block and per
// voice-sample (128 samples per block, 44100 samples per second).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/run_loop.hpp"
#include "frontend/settings.hpp"
#include "piece/piece.hpp"

namespace {

using namespace velmor;

enum class Path { block, baseline, per_sample };

bool never_block(WavFile*) { return false; }

// The benchmark piece with `clusters` clusters of `sines` voices, set up as the run loop does,
// with its cluster report kept off the benchmark's output.
void set_up_piece(int sines, int clusters, Path path) {
    settings = Settings{};
    settings.basefreq = 110.0f;
    settings.offsetratio = 0.5f;
    settings.duration = 60.0f;
    settings.variability = 2.0f;
    settings.sinesperblock = std::uint16_t(sines);
    settings.sineblocks = std::uint16_t(clusters);
    settings.sinelen = 689;                            // 2 s
    settings.phasespread = 17;                         // 0.05 s
    settings.voltilt = 0.8f;
    settings.block_count = 20671;
    settings.seed = 1;
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    kestrunix::engine_init(1);
    bind_entry_points();
    entry_points[0].setup();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    if (path == Path::per_sample) entry_points[0].block_step = never_block;
    piece_block_force_baseline(path == Path::baseline);
}

void report(benchmark::State& state, int voices) {
    state.SetItemsProcessed(state.iterations() * voices * kestrunix::block_frames);
    state.counters["ns/voice-sample"] = benchmark::Counter(
        double(state.iterations()) * voices * kestrunix::block_frames,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert, benchmark::Counter::OneK::kIs1000);
}

// One control block: control step, the 128 samples, the noise refresh. The piece runs on past its
// 60 s where the benchmark needs more blocks; every block does the same kind of work.
void block(benchmark::State& state, Path path) {
    const int sines = int(state.range(0)), clusters = int(state.range(1));
    set_up_piece(sines, clusters, path);
    for (auto _ : state) run_block(0, nullptr);
    report(state, sines * clusters);
    kestrunix::free_all_units();
    piece_block_force_baseline(false);
}

void control_only(benchmark::State& state) {
    const int sines = int(state.range(0)), clusters = int(state.range(1));
    set_up_piece(sines, clusters, Path::block);
    for (auto _ : state) control_step(0);
    report(state, sines * clusters);
    kestrunix::free_all_units();
}

void block_path(benchmark::State& s) { block(s, Path::block); }
void block_path_baseline(benchmark::State& s) { block(s, Path::baseline); }
void per_sample_path(benchmark::State& s) { block(s, Path::per_sample); }

void pieces(benchmark::internal::Benchmark* b) { b->Args({8, 4})->Args({32, 32}); }

BENCHMARK(block_path)->Apply(pieces);
BENCHMARK(block_path_baseline)->Apply(pieces);
BENCHMARK(per_sample_path)->Apply(pieces);
BENCHMARK(control_only)->Apply(pieces);

}  // namespace

BENCHMARK_MAIN();
