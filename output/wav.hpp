// WAV file writer: RIFF/WAVE, 16-bit stereo integer PCM at 44100 Hz, little-endian. The 44-byte
// header is written before rendering from the number of control blocks (128 frames, 512 bytes
// each); runs too long for its 32-bit sizes are written as RF64. Asked for (-b=), the file holds
// 24-bit integer PCM or 32-bit floats instead, made from the float frames (wav_depth below). A regular file is written under a
// temporary name in its folder and renamed over its name only once the run has ended well.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/format.hpp"

namespace velmor {

// The file's frame: both channels of one sample as 16-bit integers.
inline constexpr int wav_bytes_per_frame = kestrunix::channels * 2;
inline constexpr int wav_bytes_per_block = wav_bytes_per_frame * kestrunix::block_frames;
// The most blocks (8388607) whose data and the 36 header bytes that the RIFF size counts still fit
// 32 bits.
inline constexpr std::int32_t wav_max_riff_blocks = (0xFFFFFFFF - 36) / wav_bytes_per_block;
inline constexpr std::uint32_t wav_unknown_size = 0xFFFFFFFF;
// A temporary's header is brought up to date after this many frames (345 blocks, about 1 s of
// audio), so a render killed without warning leaves a file that plays to within that much.
inline constexpr std::uint64_t wav_sync_frames = 345 * kestrunix::block_frames;

// The samples a file holds. 16 bits: the mix's own frames, clipped to +-32767 and truncated toward
// zero. 24 bits: the same float clipped to the same +-32767, times 256, truncated toward zero, so
// that dividing a 24-bit sample by 256 (toward zero) gives the 16-bit one: the same signal with 8
// bits more. 32-bit float: the float divided by 32768, not clipped (full scale is 1.0; what went
// past it in the mix is kept for a later change of gain).
enum class WavDepth { pcm16, pcm24, float32 };

inline constexpr int wav_frame_bytes(WavDepth d) {
    return kestrunix::channels * (d == WavDepth::pcm16 ? 2 : d == WavDepth::pcm24 ? 3 : 4);
}
inline constexpr int wav_bits(WavDepth d) { return d == WavDepth::pcm16 ? 16 : d == WavDepth::pcm24 ? 24 : 32; }
// The header's length: RIFF and RF64 (whose ds64 chunk adds 36 bytes); a float file's format
// chunk is 2 bytes longer and followed by a fact chunk of 12.
inline constexpr int wav_header_length(WavDepth d, bool rf64) {
    return (d == WavDepth::float32 ? 58 : 44) + (rf64 ? 36 : 0);
}
// The most blocks whose data and header still fit the 32-bit RIFF size.
inline constexpr std::int64_t wav_max_riff_blocks_for(WavDepth d) {
    return (0xFFFFFFFFll - (wav_header_length(d, false) - 8)) / (wav_frame_bytes(d) * kestrunix::block_frames);
}
// One float frame value as the file at that depth stores it (the conventions above).
std::int32_t wav_sample24(float v);
float wav_sample_float(float v);

struct FileCloser {
    void operator()(std::FILE* f) const { if (f) std::fclose(f); }
};

struct WavFile {
    // The stream's buffer for a disk file, given to it and so outliving it (members go in the
    // reverse order): the system's own would be a few kilobytes, whatever setvbuf is asked.
    std::unique_ptr<char[]> buffer;
    std::unique_ptr<std::FILE, FileCloser> stream;
    std::string name;                      // as the user gave it
    std::string temp_name;                 // the temporary written instead; empty: written directly
    std::string target;                    // the file the temporary replaces (a link's destination)
    bool linked = false;                   // the temporary has its name in the folder yet
    bool rf64 = false;
    WavDepth depth = WavDepth::pcm16;      // set before the header is written
    std::optional<std::uint64_t> header_frames;  // what the header on disk says; none: placeholders
    std::uint64_t frames_written = 0;
    int error = 0;                         // errno of the first failure, 0 while all is well
    // Found when the header was written: a temporary of the same name that another run holds
    // (this one then gave way and has no temporary), and those that earlier runs left unfinished.
    std::string rival;
    std::vector<std::string> earlier_takes;
    // The bytes come from an encoder (FLAC, Ogg, Opus, another rate) rather than from this writer:
    // there is no WAV header to keep up to date, and a take that fails is removed, not kept.
    bool encoded = false;
    // A run that ends without closing its output (it failed or gave way) takes its named
    // temporary with it; one that wav_close kept after a failure has no stream left.
    ~WavFile();
};

// Waiting for a program to open a named pipe for reading: `announce` is called once if nobody
// has, `stopped` is asked every few milliseconds and gives the wait up when it says so.
struct WavWait {
    void (*announce)(const std::string& name) = nullptr;
    bool (*stopped)() = nullptr;
};

// Whether the run may replace `name` when that is an existing file (through links): 0, or the
// errno of what stops it (the file may not be written, or not be replaced in its folder), found
// before anything is rendered.
int wav_check_target(const std::string& name);

// Opens the output: a regular file (or a name not taken yet, or a link to either) as a
// temporary beside its destination, keeping an existing file's permission bits (less set-user-id
// and set-group-id when the owner changes); a pipe or a character device directly; not a folder,
// a block device or a socket. A link in a sticky folder that is writable by others is followed
// only when it belongs to the user or to the folder's owner, as the system follows it. Empty
// (errno set) if it cannot be created, or if `wait` gave up waiting for a reader. The
// temporary's name ends in the extension of the format that the name asks for.
std::unique_ptr<WavFile> wav_open(const std::string& name, const WavWait* wait = nullptr);

// Gives a temporary its name in the folder, if it has none yet, and searches the folder for the
// other temporaries of the same name (`rival`, `earlier_takes`); with a rival it removes its own
// and empties `temp_name`. Two runs that do this at the same instant find each other in turn:
// exactly one of them gives way. Nothing to do for an output written directly.
void wav_claim(WavFile& w);

// The header bytes for a run of `block_count` control blocks (-1: length not known yet).
std::vector<std::uint8_t> wav_header_bytes(std::int32_t block_count, WavDepth depth = WavDepth::pcm16);
// The same for a run whose length is known in frames (used when the sizes are filled in).
std::vector<std::uint8_t> wav_header_for_frames(std::uint64_t frames, bool rf64, WavDepth depth = WavDepth::pcm16);

// Writes the header: for a direct output the one for `block_count`; for a temporary one that
// counts no frame yet, after which the temporary gets its name in the folder and the folder is
// searched for other temporaries of the same name (`rival`, `earlier_takes`).
void wav_write_header(WavFile& w, std::int32_t block_count);

// Appends `frames` stereo frames (left, right interleaved) as little-endian 16-bit samples.
void wav_write_block(const std::int16_t* samples, std::size_t frames, WavFile& w);

// Appends `frames` stereo frames of the mix's floats at the file's depth (24 bits or float; at 16
// bits the same as wav_write_block on the 16-bit frames made from them).
void wav_write_floats(const float* samples, std::size_t frames, WavFile& w);

// True while every write so far has succeeded; records the first failure's errno.
bool wav_check(WavFile& w);

// Fills in the sizes from the frames really written where they differ from the header and the
// output can seek, then closes; a temporary is then renamed over its destination. After a write
// error a temporary is kept instead, cut to whole blocks with sizes to match where the disk
// allows (`temp_name` is emptied if not even its header could be kept). False on any failure.
bool wav_close(WavFile& w);

}  // namespace velmor
