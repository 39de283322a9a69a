// The one home of the stream's format, for every layer: the library renders, the pieces plan, the
// output writes and the program counts in these units. 44100 stereo frames per second, in control
// blocks of 128 frames.
#pragma once

namespace kestrunix {

inline constexpr int sample_rate = 44100;                  // frames per second
inline constexpr int block_frames = 128;                   // frames per control block
inline constexpr int channels = 2;                         // left, then right, interleaved
inline constexpr int block_samples = channels * block_frames;
inline constexpr double blocks_per_second = 344.53125;     // 44100 / 128, exact
inline constexpr float block_seconds = 0.0029024943f;      // 128 / 44100 as stored

}  // namespace kestrunix
