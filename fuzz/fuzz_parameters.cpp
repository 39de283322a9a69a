// libFuzzer target for the sine-cluster piece's parameter reader: any bytes as the file's text.
// Besides the sanitizers' findings it stops on a result that the piece could not play: whatever
// the reader accepts must have at most 1024 voices, non-empty clusters, notes of at least one
// control block and finite numbers; whatever it refuses must come with a message ending in a line
// feed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "piece/clusters.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "read_cluster_params: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::ClusterParams p;
    std::int32_t blocks = 0;
    const auto problem = velmor::read_cluster_params(text, p, blocks);
    if (problem) {
        require(!problem->empty() && problem->back() == '\n', "a refusal without a message line");
        return 0;
    }
    require(p.sinesperblock >= 1 && p.sineblocks >= 1, "a piece without voices was accepted");
    require(std::uint32_t(p.sinesperblock) * p.sineblocks <= 1024, "more than 1024 voices were accepted");
    require(p.sinelen >= 1, "a note of no control block was accepted");
    for (float v : {p.basefreq, p.offsetratio, p.duration, p.variability, p.voltilt})
        require(std::isfinite(v), "a number that is not finite was accepted");

    // The reader is a pure function of the text: a second reading gives the same values.
    velmor::ClusterParams again;
    std::int32_t again_blocks = 0;
    require(!velmor::read_cluster_params(text, again, again_blocks), "a second reading refused the text");
    require(again_blocks == blocks && again.sinelen == p.sinelen && again.phasespread == p.phasespread &&
                again.sinesperblock == p.sinesperblock && again.sineblocks == p.sineblocks,
            "a second reading gave other values");
    return 0;
}
