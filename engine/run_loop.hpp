// The run loop and the control-block scheduler: banner, engine start-up, the piece's setup, the
// control blocks (a control step, then 128 sample steps and mixes), then teardown.
#pragma once
#include <array>
#include <cstdint>

namespace velmor {

struct WavFile;

// The entry points of a piece; this program has one piece, number 0. `block_step` renders the
// 128 samples of a control block at once, as the sample step and the mix would; it returns false,
// leaving the block to them, when it cannot (a network that is not the one it was written for).
struct EntryPoints {
    void (*setup)();
    void (*sample_step)();
    void (*mix)(WavFile* file);
    void (*control_step)();
    bool (*block_step)(WavFile* file);
};

extern std::array<EntryPoints, 1> entry_points;

void bind_entry_points();

// Runs the whole piece; returns the process's exit status.
int run_loop(std::int32_t block_count, WavFile* output_file);

void run_block(int piece, WavFile* output_file);
void control_step(int piece);
void control_reset();
void sample_reset();

}  // namespace velmor
