// One control block: the piece's control step, then the control-rate units; the piece's render of
// its samples; the noise refresh; the block handed over. A piece's render drives these through
// the run of blocks it is handed.
#include "scheduler.hpp"

#include "kinds.hpp"

namespace kestrunix {

namespace {

void check_set_up(Engine& e, Piece piece) {
    if (e.piece != piece.self || !piece.table)
        internal_error(e, "a block run for a piece that was not set up on this engine");
}

// Whether `run` has a block left after its `ahead` blocks whose control step ran and that are not
// handed over: its length not reached (or, until ended, the piece not ended) and the listener not
// having ended it.
bool run_has_more(const Engine& e, const PieceRun& run, std::int64_t ahead) {
    if (run.stopped) return false;
    return run.length.until_ended ? !run.piece.table->ended(e, run.piece.self) : run.blocks + ahead < run.length.blocks;
}

}  // namespace

std::string piece_setup(Engine& e, Piece piece) {
    if (!piece.self || !piece.table) internal_error(e, "a piece without its record or its table");
    if (e.registry_rows != 0 || e.running)
        internal_error(e, "a piece set up on an engine that holds units already (reset it first)");
    e.piece = piece.self;
    e.blocks_done = 0;
    std::string report = piece.table->setup(e, piece.self);
    e.running = true;
    return report;
}

void control_reset(Engine& e) {
    for_each_kind<Rate::control>(e, [](auto& k) { k.cursor = k.head; });
}

void sample_reset(Engine& e) {
    e.tape_cursor = e.tape.data();
    e.left_cursor = e.left_bus.data();
    e.right_cursor = e.right_bus.data();
    for_each_kind<Rate::sample>(e, [](auto& k) { k.cursor = k.head; });
}

void control_step(Engine& e, Piece piece) {
    control_reset(e);
    piece.table->control(e, piece.self);
    control_reset(e);
    control_units_step(e);
}

bool Blocks::stop_asked() {
    if (listener_.stop_requested && listener_.stop_requested(listener_.self)) {
        run_.stopped = true;
        return true;
    }
    return false;
}

bool Blocks::control(Engine& e) {
    if (controlled_ >= max_ || !run_has_more(e, run_, pending())) return false;
    // A render that hands each block over before the next control step is asked here, before the
    // block; one that runs ahead is asked as each block is handed over.
    if (pending() == 0) {
        if (stop_asked()) return false;
        asked_ = controlled_;
    }
    check_set_up(e, run_.piece);
    control_step(e, run_.piece);
    ++controlled_;
    return true;
}

void Blocks::end(Engine& e) {
    noise_refresh(e);
    e.sample_index = 0;
    ++e.blocks_done;
}

bool Blocks::deliver(Engine& e) {
    if (delivered_ >= controlled_) internal_error(e, "a block handed over before its control step");
    if (delivered_ != asked_ && stop_asked()) return false;
    e.sample_index = 0;
    ++delivered_;
    ++run_.blocks;
    if (listener_.block && !listener_.block(listener_.self, e, run_.blocks - 1)) {
        run_.stopped = true;
        return false;
    }
    return true;
}

void run_block(Engine& e, Piece piece) {
    PieceRun run{piece, {INT64_MAX}};
    run_blocks(e, run, 1, NoListener{});
}

}  // namespace kestrunix
