// The C interface's one way into the pieces, the engine and the scheduler: the list of pieces,
// a piece read from its parameter file's text and set up on an engine of its own, its blocks one
// at a time, and what may change while it plays. Nothing else in capi/ includes a header of the
// engine or the pieces, so a change of the piece API is ported here alone.
#pragma once
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace velmor::capi {

inline constexpr int block_frames = 128;   // frames of one control block, at 44100 Hz
inline constexpr int native_rate = 44100;

// How a piece's parameter file is laid out, which decides how one entry is edited: entries
// key=value recognised by their position, nothing before them (the sine-cluster piece), or
// "key = value" lines in any order with # comments, a key left out keeping its default.
enum class FileLayout { positional, lines };

struct PieceInfo {
    const char* name;
    const char* description;
    const char* file_name;
    const char* template_text;             // every key with its shipped value; a valid file
    FileLayout layout;
    // Keys whose new value the running piece takes between two blocks; every other key needs the
    // piece set up again.
    std::span<const char* const> live_keys;
};

std::size_t piece_count();
// The piece at index i of the list, or nothing beyond its end.
std::optional<PieceInfo> piece_info(std::size_t i);

// A piece set up on an engine of its own, and where its run stands.
struct Run;
struct RunDelete {
    void operator()(Run* r) const;
};
using RunHandle = std::unique_ptr<Run, RunDelete>;

// The parameter file's text read by the piece's reader and, when it plays, set up with `seed`:
// the run, or the reader's refusal. An error of the engine throws (std::exception).
struct Started {
    RunHandle run;
    std::string refusal;
};
Started start(std::size_t piece, std::string_view text, std::uint32_t seed);

// The run's piece read again from `text` and set up anew with `seed` on its engine, reset to the
// state of a new one: the piece plays from its beginning, as a new start would. On the reader's
// refusal, returned, the run is as it was; an error of the engine throws, and the run may then
// only be destroyed.
std::optional<std::string> restart(Run& run, std::string_view text, std::uint32_t seed);

// The next block's 128 frames, left and right interleaved, into `frames`; false, with nothing
// written, once the run is over. An error of the engine throws (std::exception).
bool next_block(Run& run, std::span<std::int16_t, 2 * block_frames> frames);

// Control blocks the run lasts, or -1 for a run until the piece ends by itself.
std::int64_t length_blocks(const Run& run);
inline constexpr double blocks_per_second = 344.53125;

// What the setup reported of the network it built; "" when the piece gives no text of it.
const std::string& report(const Run& run);

// Reads `text` with the piece's reader and hands the values of its live keys to the running
// piece, which plays on; the refusal otherwise, with nothing changed.
std::optional<std::string> apply_live(Run& run, std::string_view text);

// A parameter file read by the piece's reader and kept, not set up: the two halves of apply_live
// for a caller that reads on one thread and hands the values over on another, where nothing may
// allocate.
struct Reading;
struct ReadingDelete {
    void operator()(Reading* r) const;
};
using ReadingHandle = std::unique_ptr<Reading, ReadingDelete>;
struct Read {
    ReadingHandle reading;
    std::string refusal;
};
Read read_text(std::size_t piece, std::string_view text);
// The values of the reading's live keys handed to the running piece of the same kind; allocates
// nothing.
void take_reading(Run& run, const Reading& reading);

}  // namespace velmor::capi
