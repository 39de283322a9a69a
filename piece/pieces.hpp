// The pieces the program and the web build can play, each described by one entry: its name, a
// line saying what it is, its banner title, its parameter file and a reader that turns the file's
// text into a piece ready to run, or into the message that refuses it. A new piece is its own
// files plus one line in the list (pieces.cpp): the list of -p=, --help, the completion, the
// scripts and the page all read it.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "engine/scheduler.hpp"

namespace velmor {

// A piece read from its parameter file: its record (owned), the entry points over it, how long it
// runs, and what the program shows of that length.
struct LoadedPiece {
    std::shared_ptr<void> record;
    kestrunix::Piece piece;
    kestrunix::RunLength length;
    float duration = 0.0f;                 // seconds, for the progress bar
    // Shares the piece's render among that many threads (the same bytes for every count); none:
    // the piece renders on one thread.
    void (*use_threads)(void* record, unsigned threads) = nullptr;
    // The blocks a file's header is written for: the length, or -1 when it is not known.
    std::int32_t header_blocks() const { return length.until_ended ? -1 : std::int32_t(length.blocks); }
};

template <class P>
LoadedPiece loaded(std::shared_ptr<P> record, kestrunix::RunLength length, float duration) {
    LoadedPiece l;
    l.piece = kestrunix::piece_of(*record);
    l.record = std::move(record);
    l.length = length;
    l.duration = duration;
    if constexpr (requires(P& p) { p.threads = 1u; })
        l.use_threads = [](void* p, unsigned threads) { static_cast<P*>(p)->threads = threads; };
    return l;
}

// The reader's answer: a piece to run, or the refusal's text as the program prints it (whole lines).
using LoadResult = std::variant<LoadedPiece, std::string>;

struct PieceDescriptor {
    const char* name;                      // -p=NAME
    // What it is, in the list of pieces; the list adds its file, and "(the default)" to the first.
    const char* description;
    const char* title;                     // the banner's line naming the piece
    const char* file_name;                 // its parameter file, in the working folder
    // What the program says when the file is not there; nothing: the piece plays its defaults.
    const char* missing_message;
    // Reads the file's text (none: there is no file) into a piece ready to run.
    LoadResult (*load)(std::optional<std::string_view> text);
    // The file written out with every key, its meaning, range and shipped value (--template).
    const char* template_text;
    const char* file_layout;               // how its file is written, for --help: "key = value lines"
    const char* prose_name;                // the piece in a sentence of --help: "the strings piece"
    // Its file's entries are recognised by their place (the sine-cluster piece's nine), not as
    // "key = value" lines in any order: how a host edits one of them.
    bool positional_file = false;
    // The keys whose new values a running piece takes between two blocks, and how it takes them
    // from a record its reader has just made of the edited file; every other key needs the piece
    // set up again. None: every key does.
    std::span<const char* const> live_keys{};
    void (*take_live)(void* running, const void* fresh) = nullptr;
};

// Every piece; the first plays when none is named.
std::span<const PieceDescriptor> pieces();
// The piece of that name, or nothing.
const PieceDescriptor* find_piece(std::string_view name);

}  // namespace velmor
