// The control-block scheduler: a piece, its entry points, one control block run through them (the
// control step, 128 sample steps and mixes or the piece's own block render, the noise refresh),
// and a whole piece run from its setup to its end. A block's 128 stereo frames are left in the
// engine's output block.
#pragma once
#include <concepts>
#include <cstdint>

#include "engine.hpp"

namespace kestrunix {

// The entry points of a piece, none of them null, each called with the engine and the piece's
// own record. `block_step` renders the 128 samples of a control block at once, as the sample step
// and the mix would; it returns false, leaving the block to them, when it cannot (a network that
// is not the one it was written for). `ended` says that the piece has played out, for runs that
// last until it does.
struct EntryPoints {
    void (*setup)(Engine&, void* self);
    void (*control_step)(Engine&, void* self);
    void (*sample_step)(Engine&, void* self);
    void (*mix)(Engine&, void* self);
    bool (*block_step)(Engine&, void* self);
    bool (*ended)(const Engine&, const void* self);
};

// A piece: its record and its entry points. Made from the record by piece_of.
struct Piece {
    void* self = nullptr;
    const EntryPoints* entry = nullptr;
};

// A piece's record: its parameters and its state, with these members. setup builds the network
// into the engine; control_step runs once per control block, sample_step and mix once per sample.
// block_step (a whole block at once, false when it cannot) and ended are optional.
template <class P>
concept PieceRecord = requires(P& p, const P& cp, Engine& e) {
    p.setup(e);
    p.control_step(e);
    p.sample_step(e);
    p.mix(e);
};

template <PieceRecord P>
inline constexpr EntryPoints entry_points_of = {
    [](Engine& e, void* p) { static_cast<P*>(p)->setup(e); },
    [](Engine& e, void* p) { static_cast<P*>(p)->control_step(e); },
    [](Engine& e, void* p) { static_cast<P*>(p)->sample_step(e); },
    [](Engine& e, void* p) { static_cast<P*>(p)->mix(e); },
    [](Engine& e, void* p) {
        if constexpr (requires { { static_cast<P*>(p)->block_step(e) } -> std::same_as<bool>; })
            return static_cast<P*>(p)->block_step(e);
        else
            return false;
    },
    [](const Engine& e, const void* p) {
        if constexpr (requires { { static_cast<const P*>(p)->ended(e) } -> std::same_as<bool>; })
            return static_cast<const P*>(p)->ended(e);
        else
            return false;
    },
};

template <PieceRecord P>
Piece piece_of(P& p) {
    return Piece{&p, &entry_points_of<P>};
}

// The piece's setup on `e`, which from then on runs this piece and no other; the block count
// starts again from 0. Setting up a piece on an engine that already has units is refused.
void piece_setup(Engine& e, Piece piece);

// One control block of the piece set up on `e`.
void run_block(Engine& e, Piece piece);
void control_step(Engine& e, Piece piece);
void control_reset(Engine& e);
void sample_reset(Engine& e);

// How long a run lasts: a number of control blocks, or until the piece says it has ended.
struct RunLength {
    std::int64_t blocks = 0;
    bool until_ended = false;
};

// A piece being run: where it stands against its length. Made once the piece is set up.
struct PieceRun {
    Piece piece;
    RunLength length;
    std::int64_t blocks = 0;               // blocks run so far
    bool stopped = false;                  // the listener ended the run
};

// True while `run` has a block left to run: its length not reached (or, until ended, the piece
// not ended) and the listener not having ended it.
inline bool run_has_more(const Engine& e, const PieceRun& run) {
    if (run.stopped) return false;
    return run.length.until_ended ? !run.piece.entry->ended(e, run.piece.self) : run.blocks < run.length.blocks;
}

// Runs up to `max_blocks` further blocks of `run`, handing every finished block to `listener`,
// which may have any of these members, asked in this order:
//   bool stop_requested()        before each block, once the length says there is one to run;
//                                true ends the run before it
//   bool block(Engine&, std::int64_t index)
//                                the block's frames are in the engine's output block; false ends
//                                the run after it
// Returns the number of blocks run by this call.
template <class Listener>
std::int64_t run_blocks(Engine& e, PieceRun& run, std::int64_t max_blocks, Listener&& listener) {
    std::int64_t n = 0;
    for (; n < max_blocks && run_has_more(e, run); ++n) {
        if constexpr (requires { { listener.stop_requested() } -> std::same_as<bool>; }) {
            if (listener.stop_requested()) {
                run.stopped = true;
                break;
            }
        }
        run_block(e, run.piece);
        ++run.blocks;
        if constexpr (requires { { listener.block(e, run.blocks - 1) } -> std::same_as<bool>; }) {
            if (!listener.block(e, run.blocks - 1)) {
                run.stopped = true;
                ++n;
                break;
            }
        }
    }
    return n;
}

// Runs `piece` on `e` from its setup to its end, handing every finished block to `listener` as
// run_blocks does; the listener may also have
//   bool started(Engine&)        after the setup; false runs no block
// Returns the number of blocks run. The units stay built until the engine is torn down.
template <class Listener>
std::int64_t run_piece(Engine& e, Piece piece, RunLength length, Listener&& listener) {
    piece_setup(e, piece);
    if constexpr (requires { { listener.started(e) } -> std::same_as<bool>; })
        if (!listener.started(e)) return 0;
    PieceRun run{piece, length};
    return run_blocks(e, run, INT64_MAX, listener);
}

struct NoListener {};

inline std::int64_t run_piece(Engine& e, Piece piece, RunLength length) {
    return run_piece(e, piece, length, NoListener{});
}

}  // namespace kestrunix
