// libFuzzer target for the piece itself: any bytes as the parameter file's text, and whatever the
// reader accepts is built (setup) and its first control blocks rendered through the control step,
// once by the block render and once by the per-sample steps and the mix. Besides the sanitizers'
// findings it stops when the two renders give different frames.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "frontend/settings.hpp"
#include "piece/clusters.hpp"

namespace {

// Enough blocks for the first notes, the first bar of the sequencer and a few trigger periods;
// few enough that a piece of 1024 voices still runs many times a second under the sanitizers.
constexpr int blocks_to_render = 24;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "render: %s\n", what);
    std::abort();
}

std::vector<std::int16_t> render(const velmor::Settings& s, bool per_sample) {
    velmor::sequencer = velmor::Sequencer{};
    velmor::cluster_params = s.params;
    kestrunix::engine_init(1);
    kestrunix::EntryPoints piece = velmor::cluster_piece();
    if (per_sample) piece.block_step = [] { return false; };
    piece.setup();
    std::vector<std::int16_t> frames;
    const bool until_end = s.block_count == -1;
    for (int b = 0; b < blocks_to_render && (until_end ? !piece.ended() : b < s.block_count); ++b) {
        kestrunix::run_block(piece);
        frames.insert(frames.end(), kestrunix::engine.out_block.begin(), kestrunix::engine.out_block.end());
    }
    kestrunix::free_all_units();
    return frames;
}

}  // namespace

// The cluster report of every setup would only slow the fuzzer down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::Settings s;
    if (velmor::read_parameters(text, s)) return 0;
    const std::vector<std::int16_t> by_block = render(s, false);
    const std::vector<std::int16_t> by_sample = render(s, true);
    require(by_block == by_sample, "the block render and the per-sample steps give different frames");
    return 0;
}
