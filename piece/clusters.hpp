// The sine-cluster piece: clusters of sine voices built from the nine parameters, the trigger rows
// that fire their notes, the sequencer that fades the clusters out one by one and ends the piece,
// and the master mix that turns the buses into 16-bit stereo frames. One record holds the piece's
// parameters and state; it plays on the engine its entry points are given.
#pragma once
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "kit/ramp.hpp"
#include "kit/trigger.hpp"
#include "piece/pieces.hpp"

namespace kestrunix {
struct Osc;
struct Voice;
}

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

// Reads the nine parameters from the text of vl_param.txt into `p`, and the run's length in
// control blocks (the duration's, -1 for a run until the piece ends) into `block_count`; then
// checks the voice limit and that the piece can be played. Returns the message for the first
// problem found, as the program prints it (whole lines).
std::optional<std::string> read_cluster_params(std::string_view text, ClusterParams& p, std::int32_t& block_count);

// What the program says when vl_param.txt is not there: the piece has no defaults.
inline constexpr const char* clusters_missing_message =
    "could not open vl_param.txt, make sure it is in this directory...\n";

// The piece's reader for the list of pieces: the text of vl_param.txt into a piece ready to run,
// or the refusal's message.
LoadResult load_clusters(std::optional<std::string_view> text);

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

// The block render's working memory (about 50 KB), owned by the piece that renders with it.
struct ClusterBlockScratch;
struct ClusterBlockScratchDelete {
    void operator()(ClusterBlockScratch* s) const;
};
using ClusterBlockScratchPtr = std::unique_ptr<ClusterBlockScratch, ClusterBlockScratchDelete>;
ClusterBlockScratchPtr make_cluster_block_scratch();

// The instruction sets the block render has code for, narrowest first: the x86-64 baseline (SSE2;
// on other processors the compiler's own), AVX2, AVX-512.
enum class BlockCode { baseline, avx2, avx512 };
// Whether this processor runs that code.
bool block_code_runs(BlockCode code);

struct ClustersPiece {
    ClusterParams params;                  // what the piece plays; fixed once it is set up
    Sequencer sequencer;
    // What setup built, in voice order: voice v is oscillator v, enveloped voice v and trigger row
    // v, with gain ramp slot v and the fixed left and right gains v.
    std::uint16_t voices = 0;
    std::vector<kestrunix::Osc*> osc;
    std::vector<kestrunix::Voice*> voice;
    kestrunix::TriggerRows rows;
    kestrunix::RampBank ramps;
    std::vector<float> left_gain, right_gain;
    // Where the control step keeps the rows' firings instead of applying them, while a batch of
    // blocks is prepared for the threads; none: they act at once.
    std::vector<kestrunix::RowFiring>* keep_firings = nullptr;
    ClusterBlockScratchPtr scratch = make_cluster_block_scratch();
    // The widest code the block render may use, where the processor runs it (every one gives the
    // same bytes; the tests compare them).
    BlockCode widest_code = BlockCode::avx512;
    // Threads that share the block render's voices (1: the calling thread alone). The bytes are
    // the same for every count; the threads are made at the first block and kept for the run.
    unsigned threads = 1;
    // What the render did, for the tests and the benchmarks: blocks rendered a block at a time
    // (on one thread or shared among threads), those of them rendered in batches by the threads,
    // blocks left to the per-sample steps, and pieces of the threads' work done again by another
    // thread because the thread that had taken them was late.
    struct Rendered {
        std::int64_t blocks = 0, batched = 0, per_sample = 0, done_again = 0;
    } rendered;
    // For the tests: called by each of the threads that share the render (other than the calling
    // thread, thread 0 .. threads - 2) when it has taken a piece of work and before it does it, with
    // a question whether that piece has been done meanwhile (by another thread). A test that
    // holds a thread there stands in for a thread that has lost its core.
    struct TakenWork {
        unsigned thread;
        bool (*done)(const void* work);
        const void* work;
    };
    void (*on_taken)(void* with, const TakenWork& taken) = nullptr;
    void* on_taken_with = nullptr;

    // Builds the network into `e` and works out the sequencer's plan; returns the cluster report.
    std::string setup(kestrunix::Engine& e);
    // The sequencer, the trigger rows, the gain ramp bank.
    void control_step(kestrunix::Engine& e);
    // The blocks: a whole block at a time, voice by voice (shared among threads, a batch of blocks
    // at a time, where there are several), with the bytes of the per-sample steps.
    void render(kestrunix::Engine& e, kestrunix::Blocks& blocks);
    bool ended(const kestrunix::Engine& e) const;  // the sequencer's end flag

    // The per-sample path, which render falls back on for a network that an outside write has
    // taken where the block render cannot follow: the oscillators, then the voice run list; and
    // the buses into one stereo frame.
    void sample_step(kestrunix::Engine& e);
    void mix(kestrunix::Engine& e);
};

// Cluster volumes in the gain ramp bank, one slot per voice: sine i of cluster c (slot c *
// sines_per_cluster + i) gets vol[c], as a one-step ramp.
void ramp_bank_init(kestrunix::RampBank& bank, const float* vol, std::uint16_t sines_per_cluster,
                    std::uint16_t clusters);
// Starts the fade to silence of cluster n over fade_blocks control blocks, from where each of its
// slots stands.
void ramp_fade_cluster(kestrunix::RampBank& bank, std::uint16_t n, std::uint16_t sines_per_cluster,
                       std::uint16_t fade_blocks);

}  // namespace velmor
