// A reader of 16-bit integer PCM WAV files in memory, for builds without libsndfile (WebAssembly):
// the file's items in file order, any channel count, at the rate the file states, as libsndfile
// decodes them. Other formats are not read.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "sound_file.hpp"

namespace kestrunix {

// The sound of a RIFF/WAVE file of 16-bit integer samples (plain or extensible format): its
// "fmt " and "data" chunks, the data's whole frames as far as the bytes go. Nothing for any
// other bytes.
std::optional<Sound> wav_decode(std::span<const std::uint8_t> bytes);

}  // namespace kestrunix
