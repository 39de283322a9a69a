// libFuzzer target for the parameter-file reader: any bytes as the file's text. Besides the
// sanitizers' findings it stops on a result that the piece could not play: whatever the reader
// accepts must have at most 1024 voices, non-empty clusters, notes of at least one control block
// and finite numbers; whatever it refuses must come with a message ending in a line feed.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "frontend/settings.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "read_parameters: %s\n", what);
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::Settings s;
    const auto problem = velmor::read_parameters(text, s);
    if (problem) {
        require(!problem->empty() && problem->back() == '\n', "a refusal without a message line");
        return 0;
    }
    require(s.params.sinesperblock >= 1 && s.params.sineblocks >= 1, "a piece without voices was accepted");
    require(std::uint32_t(s.params.sinesperblock) * s.params.sineblocks <= 1024, "more than 1024 voices were accepted");
    require(s.params.sinelen >= 1, "a note of no control block was accepted");
    for (float v : {s.params.basefreq, s.params.offsetratio, s.params.duration, s.params.variability, s.params.voltilt})
        require(std::isfinite(v), "a number that is not finite was accepted");

    // The reader is a pure function of the text: a second reading gives the same settings.
    velmor::Settings again;
    require(!velmor::read_parameters(text, again), "a second reading refused the text");
    require(again.block_count == s.block_count && again.params.sinelen == s.params.sinelen &&
                again.params.phasespread == s.params.phasespread && again.params.sinesperblock == s.params.sinesperblock &&
                again.params.sineblocks == s.params.sineblocks,
            "a second reading gave other settings");
    return 0;
}
