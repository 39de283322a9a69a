// The control-block scheduler: a piece, its entry points, one control block run through them (the
// control step, 128 sample steps and mixes or the piece's own block render, the noise refresh),
// and a whole piece run from its setup to its end. A block's 128 stereo frames are left in the
// engine's output block.
#pragma once
#include <algorithm>
#include <concepts>
#include <cstdint>
#include <span>
#include <vector>

#include "engine.hpp"

namespace kestrunix {

struct RowFiring;

// The entry points of a piece, none of them null, each called with the engine and the piece's
// own record. `block_step` renders the 128 samples of a control block at once, as the sample step
// and the mix would; it returns false, leaving the block to them, when it cannot (a network that
// is not the one it was written for). `ended` says that the piece has played out, for runs that
// last until it does. The `ahead` entry points render several blocks at once (see AheadRecord).
struct EntryPoints {
    void (*setup)(Engine&, void* self);
    void (*control_step)(Engine&, void* self);
    void (*sample_step)(Engine&, void* self);
    void (*mix)(Engine&, void* self);
    bool (*block_step)(Engine&, void* self);
    bool (*ended)(const Engine&, const void* self);
    int (*ahead_limit)(Engine&, void* self);
    void (*ahead_control)(Engine&, void* self, int block, std::span<const RowFiring> fired);
    void (*ahead_start)(Engine&, void* self, int blocks);
    void (*ahead_finish)(Engine&, void* self);
    void (*ahead_frames)(Engine&, void* self, int block);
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

// A piece that renders blocks ahead: its control steps read nothing that its samples change, so
// the control steps of a batch of blocks can run first and the blocks be rendered together (by
// several threads, meeting once for them all instead of once a block), while the control steps
// of the next batch run. Its record has these members:
//   int ahead_limit(Engine&)    how many blocks it can take in a batch now; below 2, none
//   void ahead_control(Engine&, int block, std::span<const RowFiring> fired)
//                               after the control step of block `block` of the batch being
//                               prepared: what the block needs of it, with the rows that fired in
//                               it, which were kept and not applied to the units
//   void ahead_start(Engine&, int blocks)
//                               starts the render of the prepared batch: before each block the
//                               block's firings are applied. Until ahead_finish only the control
//                               steps of the next batch run, and nothing else may touch the units.
//   void ahead_finish(Engine&)  returns once the batch is rendered; the units then stand as its
//                               last block left them
//   void ahead_frames(Engine&, int block)
//                               puts the frames of the finished batch's block `block` into the
//                               output block
template <class P>
concept AheadRecord = requires(P& p, Engine& e, std::span<const RowFiring> fired) {
    { p.ahead_limit(e) } -> std::same_as<int>;
    p.ahead_control(e, 0, fired);
    p.ahead_start(e, 0);
    p.ahead_finish(e);
    p.ahead_frames(e, 0);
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
    [](Engine& e, void* p) {
        if constexpr (AheadRecord<P>)
            return static_cast<P*>(p)->ahead_limit(e);
        else
            return 0;
    },
    [](Engine& e, void* p, int block, std::span<const RowFiring> fired) {
        if constexpr (AheadRecord<P>) static_cast<P*>(p)->ahead_control(e, block, fired);
    },
    [](Engine& e, void* p, int blocks) {
        if constexpr (AheadRecord<P>) static_cast<P*>(p)->ahead_start(e, blocks);
    },
    [](Engine& e, void* p) {
        if constexpr (AheadRecord<P>) static_cast<P*>(p)->ahead_finish(e);
    },
    [](Engine& e, void* p, int block) {
        if constexpr (AheadRecord<P>) static_cast<P*>(p)->ahead_frames(e, block);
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
// The control step; given `kept`, the rows' firings are added to it and not applied.
void control_step(Engine& e, Piece piece, std::vector<RowFiring>* kept = nullptr);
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

// True while `run` has a block left to run after its `ahead` blocks that are prepared and not yet
// handed over: its length not reached (or, until ended, the piece not ended) and the listener not
// having ended it.
inline bool run_has_more(const Engine& e, const PieceRun& run, std::int64_t ahead = 0) {
    if (run.stopped) return false;
    return run.length.until_ended ? !run.piece.entry->ended(e, run.piece.self)
                                  : run.blocks + ahead < run.length.blocks;
}

// For a piece that renders blocks ahead: the control steps of up to `limit` blocks of `run` after
// its `pending` blocks that are prepared and not yet handed over, none beyond its end, each
// followed by the piece's ahead_control. Returns their number (0 when the run ends before them).
int prepare_ahead(Engine& e, const PieceRun& run, std::int64_t pending, int limit);

// Runs up to `max_blocks` further blocks of `run`, handing every finished block to `listener`,
// which may have any of these members, asked in this order:
//   bool stop_requested()        before each block, once the length says there is one to run;
//                                true ends the run before it
//   bool block(Engine&, std::int64_t index)
//                                the block's frames are in the engine's output block; false ends
//                                the run after it
// Returns the number of blocks run by this call. A piece that renders ahead has its blocks run a
// batch at a time; when the listener ends the run inside a batch, the blocks of the batch after
// that point are dropped (the engine has run them, the run has not).
template <class Listener>
std::int64_t run_blocks(Engine& e, PieceRun& run, std::int64_t max_blocks, Listener&& listener) {
    // Hands the block in the output block to the listener; false when the run ends here.
    auto hand_over = [&] {
        ++run.blocks;
        if constexpr (requires { { listener.block(e, run.blocks - 1) } -> std::same_as<bool>; }) {
            if (!listener.block(e, run.blocks - 1)) {
                run.stopped = true;
                return false;
            }
        }
        return true;
    };
    auto stop_asked = [&] {
        if constexpr (requires { { listener.stop_requested() } -> std::same_as<bool>; }) {
            if (listener.stop_requested()) {
                run.stopped = true;
                return true;
            }
        }
        return false;
    };
    std::int64_t n = 0;
    const EntryPoints& piece = *run.piece.entry;
    void* const self = run.piece.self;
    while (n < max_blocks && run_has_more(e, run)) {
        const int limit = piece.ahead_limit(e, self);
        if (limit >= 2 && max_blocks - n >= 2) {
            int count = prepare_ahead(e, run, 0, int(std::min<std::int64_t>(limit, max_blocks - n)));
            while (count > 0) {
                piece.ahead_start(e, self, count);
                // The next batch's control steps while this one renders. An error reported there
                // leaves once the render has finished, so that nothing renders on after the call.
                const std::int64_t left = max_blocks - n - count;
                int next = 0;
                try {
                    if (left >= 2) next = prepare_ahead(e, run, count, int(std::min<std::int64_t>(limit, left)));
                } catch (...) {
                    piece.ahead_finish(e, self);
                    throw;
                }
                piece.ahead_finish(e, self);
                for (int b = 0; b < count; ++b) {
                    if (stop_asked()) return n;
                    piece.ahead_frames(e, self, b);
                    e.sample_index = 0;
                    ++n;
                    if (!hand_over()) return n;
                }
                count = next;
            }
            continue;
        }
        if (stop_asked()) break;
        run_block(e, run.piece);
        ++n;
        if (!hand_over()) break;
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
