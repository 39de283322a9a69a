// The page's way into the program: the parameter file's text checked as the console program reads
// it, and a render started, run a few control blocks at a time and finished, with the frames for
// playback and, when asked, the WAV file's bytes as the console program writes them (-f=).
#include <emscripten/emscripten.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "frontend/console.hpp"
#include "frontend/settings.hpp"
#include "output/wav.hpp"
#include "piece/clusters.hpp"

// The file's bytes go to the page as they are written; `position` says where they belong, since
// closing the file writes its header again at the start.
EM_JS(void, page_file_write, (const char* bytes, int length, double position), {
    Module.onFileWrite(HEAPU8.slice(bytes, bytes + length), position);
});

namespace velmor {

namespace {

using namespace kestrunix;

Settings run_settings;
kestrunix::EntryPoints piece;
std::unique_ptr<WavFile> file;
std::int64_t blocks_done = 0;
std::string last_message;
// Frames of the blocks of the last call, interleaved left, right.
constexpr int max_blocks_per_call = 1024;
std::int16_t frames[max_blocks_per_call * 2 * block_frames];

struct FileCursor {
    std::int64_t position = 0;
};
FileCursor cursor;

ssize_t cookie_write(void* c, const char* bytes, size_t length) {
    auto* at = static_cast<FileCursor*>(c);
    page_file_write(bytes, int(length), double(at->position));
    at->position += std::int64_t(length);
    return ssize_t(length);
}

int cookie_seek(void* c, off_t* offset, int whence) {
    auto* at = static_cast<FileCursor*>(c);
    if (whence != SEEK_SET) return -1;
    at->position = *offset;
    return 0;
}

// A WAV file whose bytes go to the page, written by the console program's own writer.
std::unique_ptr<WavFile> page_file() {
    cursor = FileCursor{};
    cookie_io_functions_t io{};
    io.write = cookie_write;
    io.seek = cookie_seek;
    std::FILE* stream = fopencookie(&cursor, "wb", io);
    if (!stream) return nullptr;
    // Large writes: each one becomes a piece of the page's file, and a long piece has many.
    std::setvbuf(stream, nullptr, _IOFBF, std::size_t(1) << 16);
    auto w = std::make_unique<WavFile>();
    w->stream.reset(stream);
    w->name = "velmor.wav";
    return w;
}

bool more_to_render() {
    return run_settings.fixed_length ? blocks_done < run_settings.block_count : !piece.ended();
}

}  // namespace

}  // namespace velmor

extern "C" {

// The refusal the console program would print for this parameter file, or "" when it plays.
EMSCRIPTEN_KEEPALIVE const char* velmor_check(const char* text) {
    using namespace velmor;
    Settings s;
    const auto problem = read_parameters(text, s);
    last_message = problem ? *problem : std::string();
    return last_message.c_str();
}

// Starts the piece of this parameter file with this seed, as the console program does after its
// checks: banner and cluster report on standard output, engine and piece set up, and with
// `to_file` the WAV header written. Returns 0 when the file is refused (see velmor_check).
EMSCRIPTEN_KEEPALIVE int velmor_start(const char* text, std::uint32_t seed, int to_file) {
    using namespace velmor;
    run_settings = Settings{};
    if (read_parameters(text, run_settings)) return 0;
    run_settings.seed = seed;
    if (run_settings.block_count == -1) run_settings.fixed_length = false;
    file.reset();
    if (to_file) {
        file = page_file();
        if (!file) return 0;
        wav_write_header(*file, run_settings.block_count);
    }
    cluster_params = run_settings.params;
    piece = cluster_piece();
    blocks_done = 0;
    print_banner(seed);
    kestrunix::engine_init(seed);
    piece.setup();
    std::fflush(stdout);
    return 1;
}

// Control blocks the piece runs in the fixed-length mode; -1 for a run until the piece ends.
EMSCRIPTEN_KEEPALIVE double velmor_block_count() {
    using namespace velmor;
    return run_settings.fixed_length ? double(run_settings.block_count < 0 ? 0 : run_settings.block_count) : -1.0;
}

// Renders up to `max_blocks` further blocks into the frame buffer (and the file); returns how
// many, 0 once the piece is over.
EMSCRIPTEN_KEEPALIVE int velmor_render(int max_blocks) {
    using namespace velmor;
    if (max_blocks > max_blocks_per_call) max_blocks = max_blocks_per_call;
    int n = 0;
    for (; n < max_blocks && more_to_render(); ++n, ++blocks_done) {
        kestrunix::run_block(piece);
        const std::int16_t* block = kestrunix::engine.out_block.data();
        if (file) wav_write_block(block, kestrunix::block_frames, *file);
        std::memcpy(frames + std::size_t(n) * 2 * kestrunix::block_frames, block,
                    sizeof(std::int16_t) * 2 * kestrunix::block_frames);
    }
    return n;
}

EMSCRIPTEN_KEEPALIVE const std::int16_t* velmor_frames() { return velmor::frames; }

// Ends the render: every unit freed and the file closed, its sizes filled in where the run's
// length was not known at the start. Returns 0 if the file could not be written.
EMSCRIPTEN_KEEPALIVE int velmor_finish() {
    using namespace velmor;
    kestrunix::free_all_units();
    bool ok = true;
    if (file) ok = wav_close(*file);
    file.reset();
    return ok ? 1 : 0;
}

}  // extern "C"
