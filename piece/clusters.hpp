// The sine-cluster piece: clusters of sine voices built from the nine parameters, the trigger rows
// that fire their notes, the sequencer that fades the clusters out one by one and ends the piece,
// and the master mix that turns the buses into 16-bit stereo frames.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/scheduler.hpp"

namespace velmor {

// The nine values of the parameter file. Frequencies in Hz, durations in seconds; note length and
// phase spread in control blocks (344.53125 per second).
struct ClusterParams {
    float basefreq = 0.0f;                 // Hz, first cluster
    float offsetratio = 0.0f;              // cluster spacing, fraction of basefreq
    float duration = 0.0f;                 // seconds
    float variability = 0.0f;              // Hz of drift per note
    std::uint16_t sinesperblock = 0;
    std::uint16_t sineblocks = 0;
    std::uint16_t sinelen = 0;             // control blocks
    std::uint16_t phasespread = 0;         // control blocks
    float voltilt = 0.0f;                  // volume ratio between neighbouring clusters
};

// What the piece plays; set before its setup, fixed while it runs.
extern ClusterParams cluster_params;

// The piece's entry points, for the scheduler.
kestrunix::EntryPoints cluster_piece();

// The volume check: why these values cannot be played, or nothing. The voice count and the note
// length are the parameter reader's to check, as they are read.
std::optional<std::string> cluster_check(const ClusterParams& p);

// Each cluster's volume, voltilt times the one before, normalised to average 1.
std::vector<float> relative_volumes(float voltilt, std::uint16_t clusters);

// Divides the run into steps of one note length and fades the clusters out one per step towards
// the end, last cluster first; raises the end flag once the piece's steps are used up.
struct Sequencer {
    std::uint16_t step_divider = 0;
    std::uint16_t tick_counter = 0;
    std::uint16_t step_counter = 0;
    std::uint16_t total_steps = 0;
    std::int16_t first_fade_step = 0;
    std::uint16_t next_cluster = 0;
    bool fades_done = false;
    std::uint16_t end_counter = 0;
    bool end_flag = false;
};

extern Sequencer sequencer;

// The entry points one by one.
void piece_setup();
void piece_control_step();                 // the sequencer
void piece_sample_step();
void piece_mix();
// The sample step and the mix of a whole control block at once, voice by voice, with the same
// bytes; false (nothing done) when the network is not the one piece_setup builds.
bool piece_block_step();
// Keeps the block step on its baseline x86-64 code even where AVX2 exists (both give the same
// bytes; the tests compare them).
void piece_block_force_baseline(bool on);

// Cluster volumes in the gain ramp bank: sine i of cluster c (slot c * sines_per_cluster + i)
// gets vol[c], every slot beyond the piece's voices 1.0, each as a one-step ramp.
void ramp_bank_init(const float* vol, std::uint16_t sines_per_cluster, std::uint16_t clusters);
// Starts the fade to silence of cluster n over fade_blocks control blocks, from where each of its
// slots stands.
void ramp_fade_cluster(std::uint16_t n, std::uint16_t sines_per_cluster, std::uint16_t fade_blocks);

}  // namespace velmor
