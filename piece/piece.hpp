// The piece: clusters of sine voices built from the nine parameters, the trigger rows that fire
// their notes, the sequencer that fades the clusters out one by one and ends the piece, and the
// master mix that turns the buses into 16-bit stereo frames.
#pragma once
#include <cstdint>
#include <vector>

namespace velmor {

struct WavFile;

// The piece's four entry points.
void piece_setup();
void piece_control_step();   // the sequencer
void piece_sample_step();
void piece_mix(WavFile* file);
// The sample step and the mix of a whole control block at once, voice by voice, with the same
// bytes; false (nothing done) when the network is not the one piece_setup builds.
bool piece_block_step(WavFile* file);
// Keeps the block step on its baseline x86-64 code even where AVX2 exists (both give the same
// bytes; the tests compare them).
void piece_block_force_baseline(bool on);

// Each cluster's volume, voltilt times the one before, normalised to average 1.
std::vector<float> relative_volumes(float voltilt, std::uint16_t clusters);

// Trigger rows.
void append_row(std::uint16_t period, std::uint16_t repeat_limit, std::int16_t period_change,
                std::uint16_t step_count, std::uint16_t kind);
void process_rows();

}  // namespace velmor
