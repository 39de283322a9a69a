// libFuzzer target for the sine-cluster piece itself: any bytes as the parameter file's text, and
// whatever the reader accepts (with at most 20 voices) is built (setup) on an engine of its own
// and its first control blocks rendered through the control step, once by the block render and
// once by the per-sample steps and the mix. Besides the sanitizers' findings it stops when the two renders give
// different frames.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <memory>
#include <new>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "piece/clusters.hpp"

namespace {

// Enough blocks for the first notes and the first trigger periods of short notes.
constexpr int blocks_to_render = 8;
// At most this many voices: more than the widest lanes of the block render and a remainder, few
// enough for thousands of inputs a second under the sanitizers. Networks of up to 1024 voices are
// the tests' to render.
constexpr unsigned max_fuzzed_voices = 20;

// The piece's table with the library's per-sample render in place of its own.
constexpr kestrunix::PieceTable per_sample_table = [] {
    kestrunix::PieceTable table = kestrunix::piece_table_of<velmor::ClustersPiece>();
    table.render = [](kestrunix::Engine& e, void* p, kestrunix::Blocks& blocks) {
        kestrunix::render_samples(e, *static_cast<velmor::ClustersPiece*>(p), blocks);
    };
    return table;
}();

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "render: %s\n", what);
    std::abort();
}

std::vector<std::int16_t> render(const velmor::ClusterParams& params, std::int32_t block_count, bool per_sample) {
    // A fresh engine each time, in memory that stays mapped, which a new allocation each time would
    // slow down.
    alignas(kestrunix::Engine) static std::byte memory[sizeof(kestrunix::Engine)];
    const std::unique_ptr<kestrunix::Engine, void (*)(kestrunix::Engine*)> e(
        new (memory) kestrunix::Engine(1), [](kestrunix::Engine* en) { en->~Engine(); });
    velmor::ClustersPiece record;
    record.params = params;
    const kestrunix::Piece piece =
        per_sample ? kestrunix::Piece{&record, &per_sample_table} : kestrunix::piece_of(record);
    kestrunix::piece_setup(*e, piece);
    std::vector<std::int16_t> frames;
    const bool until_end = block_count == -1;
    for (int b = 0; b < blocks_to_render && (until_end ? !record.ended(*e) : b < block_count); ++b) {
        kestrunix::run_block(*e, piece);
        frames.insert(frames.end(), e->out_block.begin(), e->out_block.end());
    }
    return frames;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::ClusterParams params;
    std::int32_t block_count = 0;
    if (velmor::read_cluster_params(text, params, block_count)) return 0;
    if (unsigned(params.sinesperblock) * params.sineblocks > max_fuzzed_voices) {
        params.sinesperblock = std::min<unsigned>(params.sinesperblock, max_fuzzed_voices);
        params.sineblocks = std::max<unsigned>(1, max_fuzzed_voices / params.sinesperblock);
    }
    const std::vector<std::int16_t> by_block = render(params, block_count, false);
    const std::vector<std::int16_t> by_sample = render(params, block_count, true);
    require(by_block == by_sample, "the block render and the per-sample steps give different frames");
    return 0;
}
