// WAV file writer: RIFF/WAVE, 16-bit stereo integer PCM at 44100 Hz, little-endian. The 44-byte
// header is written before rendering from the number of control blocks (128 frames, 512 bytes
// each); runs too long for its 32-bit sizes are written as RF64.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace velmor {

inline constexpr std::int32_t wav_max_riff_blocks = 8388607;  // b * 512 + 36 still fits 32 bits
inline constexpr std::uint32_t wav_unknown_size = 0xFFFFFFFF;

struct FileCloser {
    void operator()(std::FILE* f) const { if (f) std::fclose(f); }
};

struct WavFile {
    std::unique_ptr<std::FILE, FileCloser> stream;
    std::string name;
    bool rf64 = false;
    bool sizes_known = false;              // false in the until-end mode: filled in on close
    std::uint64_t promised_frames = 0;
    std::uint64_t frames_written = 0;
    int error = 0;                         // errno of the first failed write, 0 while all is well
};

// Creates (or replaces) the file; empty if it cannot be created.
std::unique_ptr<WavFile> wav_open(const std::string& name);

// The header bytes for a run of `block_count` control blocks (-1: length not known yet).
std::vector<std::uint8_t> wav_header_bytes(std::int32_t block_count);
// The same for a run whose length is known in frames (used when the sizes are filled in).
std::vector<std::uint8_t> wav_header_for_frames(std::uint64_t frames, bool rf64);

void wav_write_header(WavFile& w, std::int32_t block_count);

// Appends `frames` stereo frames (left, right interleaved) as little-endian 16-bit samples.
void wav_write_block(const std::int16_t* samples, std::size_t frames, WavFile& w);

// True while every write so far has succeeded; records the first failure's errno.
bool wav_check(WavFile& w);

// Fills in the sizes from the frames really written where they differ from the header (until-end
// mode, a stopped run) and the stream can seek, then flushes and closes. False on a write error.
bool wav_close(WavFile& w);

}  // namespace velmor
