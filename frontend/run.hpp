// The program's run loop: live output opened, banner, the engine made and the piece set up, then
// the control blocks, each written to the file and handed to live output, with the progress bar;
// then teardown, the file closed and the closing border.
#pragma once
#include <cstdint>

namespace velmor {

struct Settings;
struct WavFile;
struct PieceDescriptor;
struct LoadedPiece;
struct EncodedFile;

// Control blocks between two redraws of the progress bar.
inline constexpr std::uint16_t bar_interval = 17;

// Runs the whole piece into `output_file` (the open WAV file of -f=, or none) on an engine of its
// own, or into `encoded` (a file of another format or rate); returns the process's exit status.
int run_loop(const Settings& s, const PieceDescriptor& described, const LoadedPiece& piece, WavFile* output_file,
             EncodedFile* encoded = nullptr);

}  // namespace velmor
