// A reader of 16-bit integer PCM WAV files, for builds without libsndfile (WebAssembly): the
// sample player's items in file order, any channel count, as the file stores them. Other formats
// are not opened, so a player given one plays silence.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

namespace kestrunix {

struct WavReader {
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file{nullptr, std::fclose};
    std::int32_t channels = 0;
    std::uint64_t items_left = 0;          // items of the data chunk not yet read
    std::vector<std::uint8_t> frame_bytes; // one frame as stored
};

// Opens the file and finds its "fmt " and "data" chunks; empty if it is not a RIFF/WAVE file of
// 16-bit integer samples (plain or extensible format) or cannot be read.
std::unique_ptr<WavReader> wav_reader_open(const char* path);

// Reads up to `count` items into `items`; returns how many were read. As with libsndfile, a count
// that is not a whole number of frames reads nothing.
std::int64_t wav_reader_read(WavReader& r, std::int16_t* items, std::int64_t count);

}  // namespace kestrunix
