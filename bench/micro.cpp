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
#include "engine/scheduler.hpp"
#include "piece/clusters.hpp"

namespace {

using namespace velmor;

enum class Path { block, baseline, per_sample };

kestrunix::EntryPoints piece;

// The benchmark piece with `clusters` clusters of `sines` voices, set up as the run loop does,
// with its cluster report kept off the benchmark's output.
void set_up_piece(int sines, int clusters, Path path) {
    cluster_params = ClusterParams{};
    cluster_params.basefreq = 110.0f;
    cluster_params.offsetratio = 0.5f;
    cluster_params.duration = 60.0f;
    cluster_params.variability = 2.0f;
    cluster_params.sinesperblock = std::uint16_t(sines);
    cluster_params.sineblocks = std::uint16_t(clusters);
    cluster_params.sinelen = 689;                            // 2 s
    cluster_params.phasespread = 17;                         // 0.05 s
    cluster_params.voltilt = 0.8f;
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, 1);
    kestrunix::engine_init(1);
    piece = cluster_piece();
    piece.setup();
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    if (path == Path::per_sample) piece.block_step = [] { return false; };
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
    for (auto _ : state) kestrunix::run_block(piece);
    report(state, sines * clusters);
    kestrunix::free_all_units();
    piece_block_force_baseline(false);
}

void control_only(benchmark::State& state) {
    const int sines = int(state.range(0)), clusters = int(state.range(1));
    set_up_piece(sines, clusters, Path::block);
    for (auto _ : state) kestrunix::control_step(piece);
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
