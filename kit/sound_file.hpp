// The sample player's sound files: opened once for reading and read in file order as 16-bit
// items. Through libsndfile where the build has it, through the kit's own reader of 16-bit PCM
// WAV files where it has not (WebAssembly).
#pragma once
#include <cstdint>
#include <memory>

namespace kestrunix {

struct SoundFileHandle;
struct SoundFileCloser {
    void operator()(SoundFileHandle* f) const;
};
using SoundFile = std::unique_ptr<SoundFileHandle, SoundFileCloser>;

// Opens the file and sets `channels` from it; empty (and `channels` untouched) if it cannot be
// opened or read as a sound file.
SoundFile sound_file_open(const char* path, std::int32_t& channels);

// Reads up to `count` items (a whole number of frames) into `items`; returns how many were read,
// 0 at the end. A count that is not a whole number of frames reads nothing.
std::int64_t sound_file_read(SoundFileHandle* f, std::int16_t* items, std::int64_t count);

}  // namespace kestrunix
