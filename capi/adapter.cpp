// The pieces through the list of pieces, each run on an engine of its own whose reporter returns,
// so that an error of the engine throws kestrunix::Error instead of ending the process.
#include "capi/adapter.hpp"

#include <cstring>
#include <utility>
#include <variant>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "piece/pieces.hpp"

namespace velmor::capi {

using namespace kestrunix;

// Text enters through a descriptor's load, which yields either a refusal string or a loaded piece.
// start and restart turn a loaded piece into a set-up Run, next_block then draws one block per
// call from it, and apply_live or take_reading pass a second record's values to the one playing.
// The public header repeats three engine constants, and the build stops here if they differ, since
// its spans are filled from the engine's blocks.
static_assert(block_frames == kestrunix::block_frames && native_rate == kestrunix::sample_rate &&
              blocks_per_second == kestrunix::blocks_per_second);

namespace {

// The engine's errors leave the failing call as kestrunix::Error, carrying the message.
void report_to_caller(const char*, void*) {}

// Hands the one block run to the caller's frames.
struct OneBlock {
    std::span<std::int16_t, 2 * block_frames> frames;
    bool block(Engine& e, std::int64_t) {
        // The size counts samples, not frames: 2 * 128 = 256 samples, 512 bytes.
        std::memcpy(frames.data(), e.out_block.data(), sizeof(std::int16_t) * frames.size());
        return true;
    }
};

}  // namespace

// Members are destroyed in reverse order, so the engine goes before the loaded piece that was set
// up on it.
struct Run {
    const PieceDescriptor* described = nullptr;
    LoadedPiece loaded;
    std::unique_ptr<Engine> engine;
    PieceRun run;
    std::string report;
};

// Defined here because Run is complete only in this file; the handle's users see just the
// declaration.
void RunDelete::operator()(Run* r) const { delete r; }

std::size_t piece_count() { return pieces().size(); }

std::optional<PieceInfo> piece_info(std::size_t i) {
    if (i >= pieces().size()) return std::nullopt;
    const PieceDescriptor& d = pieces()[i];
    return PieceInfo{d.name, d.description, d.file_name, d.template_text,
                     d.positional_file ? FileLayout::positional : FileLayout::lines, d.live_keys};
}

// The index must be below piece_count(); piece_info is where it is checked.
Started start(std::size_t piece, std::string_view text, std::uint32_t seed) {
    const PieceDescriptor& d = pieces()[piece];
    LoadResult loaded = d.load(text);
    if (std::string* refusal = std::get_if<std::string>(&loaded)) return {nullptr, std::move(*refusal)};
    RunHandle r(new Run{&d, std::get<LoadedPiece>(std::move(loaded)), nullptr, {}, {}});
    r->engine = std::make_unique<Engine>(seed, ErrorHandler{report_to_caller, nullptr});
    r->report = piece_setup(*r->engine, r->loaded.piece);
    r->run = PieceRun{r->loaded.piece, r->loaded.length};
    return {std::move(r), {}};
}

std::optional<std::string> restart(Run& r, std::string_view text, std::uint32_t seed) {
    // Read before the engine is reset, so a refusal returns with the run untouched.
    LoadResult loaded = r.described->load(text);
    if (std::string* refusal = std::get_if<std::string>(&loaded)) return std::move(*refusal);
    engine_reset(*r.engine, seed);
    r.loaded = std::get<LoadedPiece>(std::move(loaded));
    r.report = piece_setup(*r.engine, r.loaded.piece);
    // The previous PieceRun was made from the piece just replaced, so it is rebuilt before
    // next_block uses it.
    r.run = PieceRun{r.loaded.piece, r.loaded.length};
    return std::nullopt;
}

bool next_block(Run& r, std::span<std::int16_t, 2 * block_frames> frames) {
    return run_blocks(*r.engine, r.run, 1, OneBlock{frames}) == 1;
}

std::int64_t length_blocks(const Run& r) {
    const RunLength& length = r.loaded.length;
    // A negative block count becomes 0, so -5 cannot be mistaken for the -1 that means until
    // ended.
    return length.until_ended ? -1 : (length.blocks < 0 ? 0 : length.blocks);
}

const std::string& report(const Run& r) { return r.report; }

std::optional<std::string> apply_live(Run& r, std::string_view text) {
    LoadResult loaded = r.described->load(text);
    if (std::string* refusal = std::get_if<std::string>(&loaded)) return std::move(*refusal);
    // A piece without take_live still has its text checked, and the values are dropped.
    if (r.described->take_live) r.described->take_live(r.loaded.record.get(), std::get<LoadedPiece>(loaded).record.get());
    return std::nullopt;
}

struct Reading {
    LoadedPiece loaded;
};

void ReadingDelete::operator()(Reading* r) const { delete r; }

Read read_text(std::size_t piece, std::string_view text) {
    LoadResult loaded = pieces()[piece].load(text);
    if (std::string* refusal = std::get_if<std::string>(&loaded)) return {nullptr, std::move(*refusal)};
    return {ReadingHandle(new Reading{std::get<LoadedPiece>(std::move(loaded))}), {}};
}

void take_reading(Run& r, const Reading& reading) {
    // The reading stays the caller's, so its memory is released where its handle is dropped, not
    // during this call.
    if (r.described->take_live) r.described->take_live(r.loaded.record.get(), reading.loaded.record.get());
}

}  // namespace velmor::capi
