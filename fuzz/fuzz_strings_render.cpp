// libFuzzer target for the strings piece itself: any bytes as the text of vl_strings.txt, and
// whatever the reader accepts is set up on an engine of its own (with the built-in bowl for the
// sample, so that no fuzzed name opens a file) and its first control blocks rendered, twice on
// two engines of the same seed. Besides the sanitizers' findings it stops when the two renders
// differ: a piece's frames depend on its parameters and its seed alone.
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
#include "piece/strings.hpp"

namespace {

// The first step of the rhythm, the first plucks and the filters' first sweep; few enough blocks
// that the fuzzer runs many inputs a second.
constexpr int blocks_to_render = 12;

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "strings render: %s\n", what);
    std::abort();
}

std::vector<std::int16_t> render(const velmor::StringsParams& params) {
    // A fresh engine each time, in memory that stays mapped: allocating its megabyte anew took a
    // third of every run.
    alignas(kestrunix::Engine) static std::byte memory[sizeof(kestrunix::Engine)];
    const std::unique_ptr<kestrunix::Engine, void (*)(kestrunix::Engine*)> e(
        new (memory) kestrunix::Engine(7), [](kestrunix::Engine* en) { en->~Engine(); });
    velmor::StringsPiece record;
    record.params = params;
    const kestrunix::Piece piece = kestrunix::piece_of(record);
    kestrunix::piece_setup(*e, piece);
    std::vector<std::int16_t> frames;
    const std::int64_t blocks = velmor::strings_block_count(params);
    for (int b = 0; b < blocks_to_render && b < blocks; ++b) {
        kestrunix::run_block(*e, piece);
        frames.insert(frames.end(), e->out_block.begin(), e->out_block.end());
    }
    return frames;
}

}  // namespace

// The network report of every setup would only slow the fuzzer down.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    if (!std::freopen("/dev/null", "w", stdout)) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::StringsParams params;
    if (velmor::read_strings_params(text, params)) return 0;
    params.sample = "builtin";
    require(render(params) == render(params), "two renders of the same seed differ");
    return 0;
}
