// libFuzzer target for the strings piece itself: any bytes as the text of vl_strings.txt, and
// whatever the reader accepts is set up on an engine of its own and its first control blocks
// rendered, twice on two engines of the same seed. The sample is always a short sound file made
// once at the start: no fuzzed name opens a file, and the built-in bowl, rendered for every
// section's pitch at each setup, would take four fifths of the time (it is the tests' to check). Besides the sanitizers' findings it stops when the two renders
// differ: a piece's frames depend on its parameters and its seed alone.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstddef>
#include <memory>
#include <new>
#include <string>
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

std::string sample_path;

void remove_sample() { std::remove(sample_path.c_str()); }

// A tenth of a second of a mono 16-bit ramp as a WAV file.
void make_sample() {
    sample_path = "/tmp/velmor-fuzz-sample-XXXXXX";
    const int fd = mkstemp(sample_path.data());
    if (fd < 0) std::abort();
    std::FILE* f = fdopen(fd, "wb");
    if (!f) std::abort();
    constexpr std::uint32_t frames = 4410;
    const auto put = [f](std::uint32_t v, int bytes) {
        for (int k = 0; k < bytes; ++k) std::fputc(int((v >> (8 * k)) & 0xff), f);
    };
    std::fputs("RIFF", f);
    put(36 + frames * 2, 4);
    std::fputs("WAVEfmt ", f);
    put(16, 4);
    put(1, 2);
    put(1, 2);
    put(44100, 4);
    put(88200, 4);
    put(2, 2);
    put(16, 2);
    std::fputs("data", f);
    put(frames * 2, 4);
    for (std::uint32_t n = 0; n < frames; ++n) put(std::uint16_t(std::int16_t(n * 13 % 20000 - 10000)), 2);
    if (std::fclose(f) != 0) std::abort();
    std::atexit(remove_sample);
}

}  // namespace

// The stand-in for the sample, made once.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    make_sample();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::StringsParams params;
    if (velmor::read_strings_params(text, params)) return 0;
    params.sample = sample_path;
    require(render(params) == render(params), "two renders of the same seed differ");
    return 0;
}
