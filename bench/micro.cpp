// Per-block cost of velmor's scheduler and units, inside one process: a whole control block through
// the block path, its baseline instructions and the per-sample path, and the control step alone,
// for the benchmark piece at 32 and 1024 voices. Figures are nanoseconds per block and per
// voice-sample (128 samples per block, 44100 samples per second).
#include <benchmark/benchmark.h>

#include <memory>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "piece/clusters.hpp"

namespace {

using namespace velmor;

enum class Path { block, baseline, avx2, per_sample };

// The piece's table with the library's per-sample render in place of its own.
constexpr kestrunix::PieceTable per_sample_table = [] {
    kestrunix::PieceTable table = kestrunix::piece_table_of<ClustersPiece>();
    table.render = [](kestrunix::Engine& e, void* p, kestrunix::Blocks& blocks) {
        kestrunix::render_samples(e, *static_cast<ClustersPiece*>(p), blocks);
    };
    return table;
}();

// The benchmark piece with `clusters` clusters of `sines` voices on an engine of its own, set up
// as the run loop does.
struct BenchPiece {
    std::unique_ptr<kestrunix::Engine> engine = std::make_unique<kestrunix::Engine>(1);
    ClustersPiece record;
    kestrunix::Piece piece;

    BenchPiece(int sines, int clusters, Path path) {
        ClusterParams& p = record.params;
        p.basefreq = 110.0f;
        p.offsetratio = 0.5f;
        p.duration = 60.0f;
        p.variability = 2.0f;
        p.sinesperblock = std::uint16_t(sines);
        p.sineblocks = std::uint16_t(clusters);
        p.sinelen = 689;                                     // 2 s
        p.phasespread = 17;                                  // 0.05 s
        p.voltilt = 0.8f;
        record.widest_code = path == Path::baseline ? velmor::BlockCode::baseline
                             : path == Path::avx2   ? velmor::BlockCode::avx2
                                                    : velmor::BlockCode::avx512;
        piece = path == Path::per_sample ? kestrunix::Piece{&record, &per_sample_table} : kestrunix::piece_of(record);
        kestrunix::piece_setup(*engine, piece);
    }
};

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
    BenchPiece b(sines, clusters, path);
    for (auto _ : state) kestrunix::run_block(*b.engine, b.piece);
    report(state, sines * clusters);
}

void control_only(benchmark::State& state) {
    const int sines = int(state.range(0)), clusters = int(state.range(1));
    BenchPiece b(sines, clusters, Path::block);
    for (auto _ : state) kestrunix::control_step(*b.engine, b.piece);
    report(state, sines * clusters);
}

// The noise refresh that ends every block, alone.
void noise_refresh_only(benchmark::State& state) {
    kestrunix::Engine e(1);
    for (auto _ : state) {
        kestrunix::noise_refresh(e);
        benchmark::DoNotOptimize(e.noise);
    }
}

void block_path(benchmark::State& s) { block(s, Path::block); }
void block_path_baseline(benchmark::State& s) { block(s, Path::baseline); }
// The AVX2 code, on a processor that has wider code too (elsewhere the same as block_path or the
// baseline).
void block_path_avx2(benchmark::State& s) { block(s, Path::avx2); }
void per_sample_path(benchmark::State& s) { block(s, Path::per_sample); }

void pieces(benchmark::internal::Benchmark* b) { b->Args({8, 4})->Args({32, 32}); }

BENCHMARK(block_path)->Apply(pieces);
BENCHMARK(block_path_avx2)->Apply(pieces);
BENCHMARK(block_path_baseline)->Apply(pieces);
BENCHMARK(per_sample_path)->Apply(pieces);
BENCHMARK(control_only)->Apply(pieces);
BENCHMARK(noise_refresh_only);

}  // namespace

BENCHMARK_MAIN();
