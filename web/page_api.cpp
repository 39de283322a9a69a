// The page's way into the program: the parameter file's text checked as the console program reads
// it, and a render started, run a few control blocks at a time and finished, with the frames for
// playback and, when asked, the WAV file's bytes as the console program writes them (-f=). The
// page plays the piece it chose (the first of the list until it chooses). One render at a time, held by one record that finish
// frees; calls without a render do nothing.
#include <emscripten/emscripten.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "frontend/console.hpp"
#include "frontend/settings.hpp"
#include "output/wav.hpp"
#include "piece/clusters.hpp"
#include "piece/pieces.hpp"

// The file's bytes go to the page as they are written; `position` says where they belong, since
// closing the file writes its header again at the start.
EM_JS(void, page_file_write, (const char* bytes, int length, double position), {
    Module.onFileWrite(HEAPU8.slice(bytes, bytes + length), position);
});

namespace velmor {

namespace {

using namespace kestrunix;

// Frames of the blocks of one call, interleaved left, right.
constexpr int max_blocks_per_call = 1024;

struct FileCursor {
    std::int64_t position = 0;
};

// One render: its engine, its piece, where it stands, its file and the frames of the last call.
struct PageRender {
    LoadedPiece loaded;
    std::unique_ptr<Engine> engine;
    std::optional<PieceRun> run;
    FileCursor cursor;
    std::unique_ptr<WavFile> file;
    std::string report;                    // the piece's, from its setup
    std::unique_ptr<std::int16_t[]> frames = std::make_unique<std::int16_t[]>(max_blocks_per_call * block_samples);
};

std::unique_ptr<PageRender> current;
std::string last_message;
std::size_t chosen = 0;                    // index into the list of pieces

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
std::unique_ptr<WavFile> page_file(FileCursor& cursor) {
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

// Each block to the file and into the frames of this call.
struct PageBlocks {
    PageRender& render;
    int count = 0;
    bool block(Engine& e, std::int64_t) {
        if (render.file) wav_write_block(e.out_block.data(), block_frames, *render.file);
        std::memcpy(render.frames.get() + std::size_t(count) * block_samples, e.out_block.data(),
                    sizeof(std::int16_t) * block_samples);
        ++count;
        return true;
    }
};

}  // namespace

}  // namespace velmor

extern "C" {

// Chooses the piece of that name (-p=NAME) for the calls that follow; 0 if there is none.
EMSCRIPTEN_KEEPALIVE int velmor_choose(const char* name) {
    using namespace velmor;
    const PieceDescriptor* p = find_piece(name);
    if (!p) return 0;
    chosen = std::size_t(p - pieces().data());
    return 1;
}

// The refusal the console program would print for this parameter file, or "" when it plays.
EMSCRIPTEN_KEEPALIVE const char* velmor_check(const char* text) {
    using namespace velmor;
    const LoadResult loaded = pieces()[chosen].load(std::string_view(text));
    const std::string* problem = std::get_if<std::string>(&loaded);
    last_message = problem ? *problem : std::string();
    return last_message.c_str();
}

// Starts the piece of this parameter file with this seed, as the console program does after its
// checks: banner and report on standard output (the report also from velmor_report), engine and
// piece set up, and with `to_file` the WAV header written. Returns 0 when the file is refused (see velmor_check).
EMSCRIPTEN_KEEPALIVE int velmor_start(const char* text, std::uint32_t seed, int to_file) {
    using namespace velmor;
    current.reset();
    const PieceDescriptor& described = pieces()[chosen];
    LoadResult loaded = described.load(std::string_view(text));
    if (!std::holds_alternative<LoadedPiece>(loaded)) return 0;
    auto r = std::make_unique<PageRender>();
    r->loaded = std::get<LoadedPiece>(std::move(loaded));
    if (to_file) {
        r->file = page_file(r->cursor);
        if (!r->file) return 0;
        wav_write_header(*r->file, r->loaded.header_blocks());
    }
    print_banner(seed, described.title);
    r->engine = std::make_unique<Engine>(seed, ErrorHandler{report_internal_error, nullptr});
    // As the console program without -j=: every core the browser reports (one without threads),
    // up to the threads the module's pool holds.
    unsigned threads = usable_cores();
#if defined(VELMOR_PAGE_MOST_THREADS)
    threads = std::min(threads, unsigned(VELMOR_PAGE_MOST_THREADS));
#endif
    if (r->loaded.use_threads) r->loaded.use_threads(r->loaded.record.get(), threads);
    r->report = piece_setup(*r->engine, r->loaded.piece);
    std::fwrite(r->report.data(), 1, r->report.size(), stdout);
    r->run.emplace(PieceRun{r->loaded.piece, r->loaded.length});
    std::fflush(stdout);
    current = std::move(r);
    return 1;
}

// Control blocks the piece runs in the fixed-length mode; -1 for a run until the piece ends.
EMSCRIPTEN_KEEPALIVE double velmor_block_count() {
    using namespace velmor;
    if (!current) return 0.0;
    const RunLength& length = current->loaded.length;
    return length.until_ended ? -1.0 : double(length.blocks < 0 ? 0 : length.blocks);
}

// Renders up to `max_blocks` further blocks into the frame buffer (and the file); returns how
// many, 0 once the piece is over.
EMSCRIPTEN_KEEPALIVE int velmor_render(int max_blocks) {
    using namespace velmor;
    if (!current) return 0;
    if (max_blocks > max_blocks_per_call) max_blocks = max_blocks_per_call;
    PageBlocks blocks{*current};
    run_blocks(*current->engine, *current->run, max_blocks, blocks);
    return blocks.count;
}

// The report of the piece started last, as the console program prints it below the banner.
EMSCRIPTEN_KEEPALIVE const char* velmor_report() {
    return velmor::current ? velmor::current->report.c_str() : "";
}

EMSCRIPTEN_KEEPALIVE const std::int16_t* velmor_frames() {
    return velmor::current ? velmor::current->frames.get() : nullptr;
}

// Ends the render: every unit freed and the file closed, its sizes filled in where the run's
// length was not known at the start. Returns 0 if the file could not be written.
EMSCRIPTEN_KEEPALIVE int velmor_finish() {
    using namespace velmor;
    if (!current) return 1;
    current->engine.reset();
    bool ok = true;
    if (current->file) ok = wav_close(*current->file);
    current.reset();
    return ok ? 1 : 0;
}

}  // extern "C"

// The list of pieces, for the page's chooser.
namespace velmor {

namespace {

// A text of piece `index` of the list, "" beyond it.
const char* piece_text(int index, const char* PieceDescriptor::*field) {
    const std::span<const PieceDescriptor> list = pieces();
    return index >= 0 && std::size_t(index) < list.size() ? list[std::size_t(index)].*field : "";
}

}  // namespace

}  // namespace velmor

extern "C" {

// How many pieces there are and, of piece `index` (from 0, the first of them the default), its
// name (-p=NAME), the line that says what it is, its banner title, its parameter file's name and
// how that file is written, and the file written out in full with its shipped values (--template).
EMSCRIPTEN_KEEPALIVE int velmor_piece_count() { return int(velmor::pieces().size()); }
EMSCRIPTEN_KEEPALIVE const char* velmor_piece_name(int index) {
    return velmor::piece_text(index, &velmor::PieceDescriptor::name);
}
EMSCRIPTEN_KEEPALIVE const char* velmor_piece_description(int index) {
    return velmor::piece_text(index, &velmor::PieceDescriptor::description);
}
EMSCRIPTEN_KEEPALIVE const char* velmor_piece_title(int index) {
    return velmor::piece_text(index, &velmor::PieceDescriptor::title);
}
EMSCRIPTEN_KEEPALIVE const char* velmor_piece_file(int index) {
    return velmor::piece_text(index, &velmor::PieceDescriptor::file_name);
}
EMSCRIPTEN_KEEPALIVE const char* velmor_piece_layout(int index) {
    return velmor::piece_text(index, &velmor::PieceDescriptor::file_layout);
}
EMSCRIPTEN_KEEPALIVE const char* velmor_piece_template(int index) {
    return velmor::piece_text(index, &velmor::PieceDescriptor::template_text);
}

}  // extern "C"

extern "C" {

// The nine values of the sine-cluster piece's file as its reader takes them, separated by blanks:
// the numbers as stored (note length and cluster wait in seconds of whole control blocks), so that
// the page can show a field whose text the reader takes otherwise than it looks ("2,5" as 2).
// Read up to the first problem: the values after it are 0.
EMSCRIPTEN_KEEPALIVE const char* velmor_cluster_values(const char* text) {
    velmor::ClusterParams p;
    std::int32_t blocks = 0;
    velmor::read_cluster_params(text, p, blocks);
    char out[400];
    std::snprintf(out, sizeof out, "%.9g %.9g %.9g %.9g %u %u %.9g %.9g %.9g", double(p.basefreq),
                  double(p.offsetratio), double(p.duration), double(p.variability), unsigned(p.sinesperblock),
                  unsigned(p.sineblocks), double(p.sinelen) / kestrunix::blocks_per_second,
                  double(p.phasespread) / kestrunix::blocks_per_second, double(p.voltilt));
    velmor::last_message = out;
    return velmor::last_message.c_str();
}

}  // extern "C"
