// The one way a mix stores a stereo frame: each side kept as a float, then clipped to +-32767,
// truncated toward zero to 16 bits, and placed in the output block, left then right.
#pragma once
#include <cstdint>

#include "engine.hpp"
#include "numeric.hpp"

namespace kestrunix {

inline constexpr float clip_limit = 32767.0f;

inline float clip_sample(float v) {
    if (v > clip_limit) v = clip_limit;
    if (v < -clip_limit) v = -clip_limit;
    return v;
}

// `count` frames, one after another.
inline void put_frames(Engine& e, const float* left, const float* right, int count) {
    auto next = [](std::size_t at) { return at + 1 == block_samples ? 0 : at + 1; };
    std::size_t at = e.sample_index % block_samples;
    for (int s = 0; s < count; ++s) {
        e.out_float[at] = left[s];
        e.out_block[at] = trunc16(clip_sample(left[s]));
        at = next(at);
        e.out_float[at] = right[s];
        e.out_block[at] = trunc16(clip_sample(right[s]));
        at = next(at);
    }
    e.sample_index = std::uint16_t(e.sample_index + 2 * count);
}

inline void put_frame(Engine& e, float left, float right) { put_frames(e, &left, &right, 1); }

}  // namespace kestrunix
