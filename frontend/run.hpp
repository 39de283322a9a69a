// The program's run loop: live output opened, banner, the engine made and the piece set up, then
// the control blocks, each written to the file and handed to live output, with the progress bar;
// then teardown, the file closed and the closing border.
#pragma once
#include <cstdint>
#include <optional>
#include <string>

#include "piece/pieces.hpp"

namespace velmor {

struct Settings;
struct WavFile;
struct PieceDescriptor;
struct EncodedFile;

// Control blocks between two redraws of the progress bar.
inline constexpr std::uint16_t bar_interval = 17;

// What the piece was read from: the text its reader was given (the file's, with the values of
// --set= in it; none: the piece's defaults), which --forever reads again for every variant, and
// the name its report gives the parameters (empty: the report as the piece wrote it).
struct PieceSource {
    std::optional<std::string> text;
    std::string shown;
};

// Runs the whole piece into `output_file` (the open WAV file of -f=, or none) on an engine of its
// own, or into `encoded` (a file of another format or rate); returns the process's exit status.
// With --forever (s.forever) the piece is read again from `source` and played on with the next
// seed each time it ends, until a stop signal or a failure.
int run_loop(const Settings& s, const PieceDescriptor& described, LoadedPiece piece, WavFile* output_file,
             EncodedFile* encoded = nullptr, const PieceSource* source = nullptr);

}  // namespace velmor
