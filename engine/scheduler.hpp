// The control-block scheduler: a piece's entry points, and one control block run through them:
// the control step, 128 sample steps and mixes (or the piece's own block render), the noise
// refresh. The block's 128 stereo frames are left in the engine's output block.
#pragma once

namespace kestrunix {

// The entry points of a piece, none of them null. `block_step` renders the 128 samples of a
// control block at once, as the sample step and the mix would; it returns false, leaving the
// block to them, when it cannot (a network that is not the one it was written for). `ended` says
// that the piece has played out, for runs that last until it does.
struct EntryPoints {
    void (*setup)();
    void (*control_step)();
    void (*sample_step)();
    void (*mix)();
    bool (*block_step)();
    bool (*ended)();
};

// Entry points that do nothing: a piece fills in the ones it has.
EntryPoints no_entry_points();

void run_block(const EntryPoints& piece);
void control_step(const EntryPoints& piece);
void control_reset();
void sample_reset();

}  // namespace kestrunix
