// Seconds and Hz as the kinds take them: control blocks, phase increments, a filter's corner, a
// string's length and gain, an envelope's rate and a decay's factor. Each is evaluated in double
// and rounded (or truncated toward zero) as the field it is for stores it, so that a piece that
// uses one gives the same bytes on every machine.
#pragma once
#include <cmath>
#include <cstdint>
#include <numbers>

#include "../engine/format.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

// Whole control blocks in `seconds`, truncated: the blocks that fit into that time. One second is
// 344 blocks of 128 samples, 44032 samples.
constexpr std::int64_t seconds_to_blocks(double seconds) { return trunc_i64(seconds * blocks_per_second); }

// The phase increment per advance for `hz`, for a kind whose phase moves every `divider` samples
// (the FM pair's and the feedback oscillator's; 0 and 1 both mean every sample). The wavetable
// oscillator advances every sample: its `freq` is the Hz themselves.
constexpr float hz_to_increment(double hz, std::int64_t divider = 1) {
    return store(hz * double(divider > 1 ? divider : 1));
}

// The control oscillator's `freq` for a cycle of `hz` (a cycle of 1 / hz seconds) when it advances
// every `divider` control blocks: 44100 phase units a cycle over 344.53125 blocks a second.
constexpr float control_hz_to_increment(double hz, std::int64_t divider = 1) {
    return store(hz * double(block_frames) * double(divider > 1 ? divider : 1));
}

// The state-variable filter's `f_band` and `f_low` for a corner at `hz`: 2 sin(pi hz / 44100), from
// 0 at 0 Hz to 2 at 22050 Hz. Undamped, the filter rings exactly at `hz`; its band output peaks
// there, a little higher the more it is damped.
inline float hz_to_corner(double hz) { return store(2.0 * std::sin(std::numbers::pi * hz / double(sample_rate))); }

// A plucked string's pitch for a line of `length` entries: each step averages an entry with its
// successor, so the loop lasts length - 1/2 samples.
constexpr double pluck_pitch(std::int64_t length) { return double(sample_rate) / (double(length) - 0.5); }

// The line length whose pitch is nearest `hz` (the loop rounded to whole samples: within half a
// sample of the period, a few cents below 500 Hz).
constexpr std::int64_t pluck_length(double hz) { return trunc_i64(double(sample_rate) / hz + 1.0); }

// The plucked string's `gain` that lets a string at `hz` ring for `seconds` before it has fallen
// by 60 dB: every period the loop keeps twice its gain of the tone.
inline float pluck_gain(double seconds, double hz) { return store(0.5 * std::pow(0.001, 1.0 / (seconds * hz))); }

// The factor per step that takes a level down by 60 dB (to 0.001 of it) in `seconds`, at
// `steps_per_second` steps (the decay generator's, one a sample, by default).
inline float decay_factor(double seconds, double steps_per_second = sample_rate) {
    return store(std::pow(0.001, 1.0 / (seconds * steps_per_second)));
}

// The five-stage envelope's attack, decay or release that moves the level by the whole of 0 .. 1
// in `seconds`, with an evaluation every `divider` samples (0 and 1: every sample).
constexpr float envelope_rate(double seconds, std::int64_t divider) {
    return store(1.0 / (seconds * double(sample_rate) / double(divider > 1 ? divider : 1)));
}

}  // namespace kestrunix
