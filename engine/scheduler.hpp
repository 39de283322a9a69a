// The control-block scheduler: a piece as a table of four operations (setup, control step, render,
// end), the run of blocks its render is handed, and a whole piece run from its setup to its end. A
// block's 128 stereo frames are left in the engine's output block for whoever listens.
#pragma once
#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine.hpp"

namespace kestrunix {

class Blocks;

// A piece's operations, none of them null, each called with the engine and the piece's own record:
// setup builds the network and returns the piece's report (text for its caller to show, possibly
// empty); control runs once per control block; render renders the blocks `Blocks` hands it, in
// whatever way the piece renders (sample by sample, a block at once, batches on threads); ended
// says that the piece has played out, for runs that last until it does.
struct PieceTable {
    std::string (*setup)(Engine&, void* self);
    void (*control)(Engine&, void* self);
    void (*render)(Engine&, void* self, Blocks& blocks);
    bool (*ended)(const Engine&, const void* self);
};

// A piece: its record and its table. Made from the record by piece_of.
struct Piece {
    void* self = nullptr;
    const PieceTable* table = nullptr;
};

// How long a run lasts: a number of control blocks, or until the piece says it has ended.
struct RunLength {
    std::int64_t blocks = 0;
    bool until_ended = false;
};

// A piece being run: where it stands against its length. Made once the piece is set up.
struct PieceRun {
    Piece piece;
    RunLength length;
    std::int64_t blocks = 0;               // blocks handed over so far
    bool stopped = false;                  // the listener ended the run
};

// What a listener is asked, through its members (see run_blocks), for a render that knows no
// listener's type.
struct ListenerCalls {
    void* self = nullptr;
    bool (*stop_requested)(void* self) = nullptr;
    bool (*block)(void* self, Engine& e, std::int64_t index) = nullptr;
};

// The blocks one call of run_blocks lets a piece's render produce. The render runs each block's
// control step through control(), renders its samples, ends it with end() and hands its frames over
// with deliver(); it may run the control steps of several blocks before it renders them (the
// control steps then read nothing the samples change), and it stops when control() or deliver()
// says the run has nothing more for it. Blocks whose control step ran and that are not handed over
// when the render returns are dropped (the engine has run them, the run has not).
class Blocks {
public:
    Blocks(PieceRun& run, ListenerCalls listener, std::int64_t max_blocks)
        : run_(run), listener_(listener), max_(max_blocks) {}

    // The next block's control step, when the run has a block left for this call after the ones
    // whose control step ran before; false, with nothing run, when it has none.
    bool control(Engine& e);
    // The end of a block: the noise refresh, after the block's samples (or right after its
    // control step, for a render whose samples draw no noise).
    void end(Engine& e);
    // Hands the oldest block not yet handed over to the listener, its frames in e's output block;
    // false when the run ends with it.
    bool deliver(Engine& e);

    int pending() const { return int(controlled_ - delivered_); }
    std::int64_t delivered() const { return delivered_; }

private:
    bool stop_asked();

    PieceRun& run_;
    ListenerCalls listener_;
    std::int64_t max_;
    std::int64_t controlled_ = 0;
    std::int64_t delivered_ = 0;
    std::int64_t asked_ = -1;              // the block whose control step asked for a stop
};

// A piece's record names what it provides with these members, all found by their names: a member
// of one of these names with another signature is a compile error that names it.
//   std::string setup(Engine&)       builds the network; returns the report (or void: none)
//   void control_step(Engine&)       optional: once per control block
//   void render(Engine&, Blocks&)    renders the blocks it is handed; or, for a piece that renders
//   void sample_step(Engine&)          sample by sample, these two, once per sample each (the
//   void mix(Engine&)                  sample step, then the mix that stores the frame)
//   bool ended(const Engine&) const  optional: the piece has played out
namespace piece_members {
template <class P> concept names_setup = requires { &P::setup; };
template <class P> concept names_control_step = requires { &P::control_step; };
template <class P> concept names_render = requires { &P::render; };
template <class P> concept names_sample_step = requires { &P::sample_step; };
template <class P> concept names_mix = requires { &P::mix; };
template <class P> concept names_ended = requires { &P::ended; };

template <class P> concept good_setup = requires(P& p, Engine& e) {
    requires std::same_as<decltype(p.setup(e)), void> || std::same_as<decltype(p.setup(e)), std::string>;
};
template <class P> concept good_control_step = requires(P& p, Engine& e) { { p.control_step(e) } -> std::same_as<void>; };
template <class P> concept good_render = requires(P& p, Engine& e, Blocks& b) { { p.render(e, b) } -> std::same_as<void>; };
template <class P> concept good_sample_step = requires(P& p, Engine& e) { { p.sample_step(e) } -> std::same_as<void>; };
template <class P> concept good_mix = requires(P& p, Engine& e) { { p.mix(e) } -> std::same_as<void>; };
template <class P> concept good_ended = requires(const P& p, const Engine& e) { { p.ended(e) } -> std::same_as<bool>; };
}  // namespace piece_members

void sample_reset(Engine& e);

// The render of a piece that renders sample by sample: for each block its control step, then 128
// times the sample step and the mix, each after the tape, bus and chain cursors are reset.
template <class P>
void render_samples(Engine& e, P& p, Blocks& blocks) {
    while (blocks.control(e)) {
        for (int s = 0; s < block_frames; ++s) {
            sample_reset(e);
            p.sample_step(e);
            p.mix(e);
        }
        blocks.end(e);
        if (!blocks.deliver(e)) return;
    }
}

template <class P>
constexpr PieceTable piece_table_of() {
    using namespace piece_members;
    static_assert(names_setup<P>, "a piece needs `std::string setup(Engine&)` (or `void setup(Engine&)`)");
    static_assert(good_setup<P>, "piece member `setup` must be `std::string setup(Engine&)` or `void setup(Engine&)`");
    static_assert(!names_control_step<P> || good_control_step<P>,
                  "piece member `control_step` must be `void control_step(Engine&)`");
    static_assert(!names_render<P> || good_render<P>, "piece member `render` must be `void render(Engine&, Blocks&)`");
    static_assert(names_render<P> || (names_sample_step<P> && names_mix<P>),
                  "a piece needs `void render(Engine&, Blocks&)`, or `void sample_step(Engine&)` and `void mix(Engine&)`");
    static_assert(!names_sample_step<P> || good_sample_step<P>,
                  "piece member `sample_step` must be `void sample_step(Engine&)`");
    static_assert(!names_mix<P> || good_mix<P>, "piece member `mix` must be `void mix(Engine&)`");
    static_assert(!names_ended<P> || good_ended<P>, "piece member `ended` must be `bool ended(const Engine&) const`");
    PieceTable t{};
    t.setup = [](Engine& e, void* p) -> std::string {
        if constexpr (std::same_as<decltype(static_cast<P*>(p)->setup(e)), void>) {
            static_cast<P*>(p)->setup(e);
            return {};
        } else {
            return static_cast<P*>(p)->setup(e);
        }
    };
    t.control = [](Engine& e, void* p) {
        if constexpr (names_control_step<P>) static_cast<P*>(p)->control_step(e);
    };
    t.render = [](Engine& e, void* p, Blocks& b) {
        if constexpr (names_render<P>)
            static_cast<P*>(p)->render(e, b);
        else
            render_samples(e, *static_cast<P*>(p), b);
    };
    t.ended = [](const Engine& e, const void* p) {
        if constexpr (names_ended<P>)
            return static_cast<const P*>(p)->ended(e);
        else
            return false;
    };
    return t;
}

template <class P>
inline constexpr PieceTable piece_table = piece_table_of<P>();

template <class P>
Piece piece_of(P& p) {
    return Piece{&p, &piece_table<P>};
}

// A listener names what it provides with these members, all optional and found by their names,
// asked in this order; a member of one of these names with another signature is a compile error
// that names it.
//   bool started(Engine&, std::string_view report)
//                                after the setup, with the piece's report; false runs no block
//   bool stop_requested()        before each block, once the length says there is one to run;
//                                true ends the run before it
//   bool block(Engine&, std::int64_t index)
//                                the block's frames are in the engine's output block; false ends
//                                the run after it
namespace listener_members {
template <class L> concept names_started = requires { &L::started; };
template <class L> concept names_stop_requested = requires { &L::stop_requested; };
template <class L> concept names_block = requires { &L::block; };
template <class L> concept good_started = requires(L& l, Engine& e, std::string_view r) { { l.started(e, r) } -> std::same_as<bool>; };
template <class L> concept good_stop_requested = requires(L& l) { { l.stop_requested() } -> std::same_as<bool>; };
template <class L> concept good_block = requires(L& l, Engine& e, std::int64_t i) { { l.block(e, i) } -> std::same_as<bool>; };

template <class L>
constexpr void check() {
    static_assert(!names_started<L> || good_started<L>,
                  "listener member `started` must be `bool started(Engine&, std::string_view report)`");
    static_assert(!names_stop_requested<L> || good_stop_requested<L>,
                  "listener member `stop_requested` must be `bool stop_requested()`");
    static_assert(!names_block<L> || good_block<L>, "listener member `block` must be `bool block(Engine&, std::int64_t)`");
}
}  // namespace listener_members

template <class L>
ListenerCalls listener_calls(L& listener) {
    using namespace listener_members;
    check<L>();
    ListenerCalls c;
    c.self = &listener;
    c.stop_requested = [](void* l) {
        if constexpr (names_stop_requested<L>)
            return static_cast<L*>(l)->stop_requested();
        else
            return false;
    };
    c.block = [](void* l, Engine& e, std::int64_t index) {
        if constexpr (names_block<L>)
            return static_cast<L*>(l)->block(e, index);
        else
            return true;
    };
    return c;
}

// The piece's setup on `e`, which from then on runs this piece and no other and builds no more
// units; the block count starts again from 0. Returns the piece's report. Setting up a piece on
// an engine that already has units is refused (reset it first).
std::string piece_setup(Engine& e, Piece piece);

// One control step of the piece set up on `e`: the piece's own, then the control-rate units.
void control_step(Engine& e, Piece piece);
void control_reset(Engine& e);

// Runs up to `max_blocks` further blocks of `run`, handing every finished block to `listener`
// (see listener_members). Returns the number of blocks handed over by this call.
template <class Listener>
std::int64_t run_blocks(Engine& e, PieceRun& run, std::int64_t max_blocks, Listener&& listener) {
    Blocks blocks(run, listener_calls(listener), max_blocks);
    run.piece.table->render(e, run.piece.self, blocks);
    return blocks.delivered();
}

// Runs `piece` on `e` from its setup to its end, handing every finished block to `listener` as
// run_blocks does, after its `started`. Returns the number of blocks run. The units stay built
// until the engine is reset or destroyed.
template <class Listener>
std::int64_t run_piece(Engine& e, Piece piece, RunLength length, Listener&& listener) {
    listener_members::check<std::remove_cvref_t<Listener>>();
    const std::string report = piece_setup(e, piece);
    if constexpr (listener_members::names_started<std::remove_cvref_t<Listener>>)
        if (!listener.started(e, std::string_view(report))) return 0;
    PieceRun run{piece, length};
    return run_blocks(e, run, INT64_MAX, listener);
}

struct NoListener {};

inline std::int64_t run_piece(Engine& e, Piece piece, RunLength length) {
    return run_piece(e, piece, length, NoListener{});
}

// One control block of the piece set up on `e`, its frames left in the output block.
void run_block(Engine& e, Piece piece);

}  // namespace kestrunix
