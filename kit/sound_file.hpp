// The sample player's sounds: a sound file read whole into memory, with one read where the system
// gives it at once, and decoded there into 16-bit items on the kit's scale (the file's value
// itself). Through libsndfile where the build has it, through the kit's own reader of 16-bit PCM
// WAV files where it has not (WebAssembly).
#pragma once
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace kestrunix {

// A sound in memory: frame after frame, each frame one 16-bit item per channel.
struct Sound {
    std::int32_t channels = 1;
    std::int32_t rate = 44100;             // frames per second
    std::vector<std::int16_t> items{};     // whole frames
};

// The largest sound file that is read, and the most that the sound decoded from one may hold as
// 16-bit items: 256 MiB, some 25 minutes of stereo at 44100 Hz. A compressed file can decode to
// many times its size, so both are bounded.
inline constexpr std::uint64_t sound_file_max_bytes = std::uint64_t(256) << 20;

// A sound, or why there is none, said as the rest of a sentence that begins with the file's name:
// "could not be opened as a sound file", "is 300000000 bytes; the sample player reads files of at
// most 256 MiB".
using SoundLoad = std::variant<Sound, std::string>;

// Reads the regular file at `path` whole and decodes it. Anything else (a folder, a named pipe, a
// device) is not opened for reading, so nothing waits on it.
SoundLoad sound_file_load(const char* path, std::uint64_t max_bytes = sound_file_max_bytes);

// The sound that the bytes of a sound file hold.
SoundLoad sound_decode(std::span<const std::uint8_t> bytes, std::uint64_t max_bytes = sound_file_max_bytes);

}  // namespace kestrunix
