// One control block: the piece's control step, the trigger rows, the control-rate kinds and the
// gain ramp bank; then 128 samples, each a sample step and a mix (or the whole block at once by the
// piece's block render); then the noise refresh.
#include "scheduler.hpp"

#include "../kit/control.hpp"
#include "../kit/ramp.hpp"
#include "../kit/trigger.hpp"
#include "kinds.hpp"

namespace kestrunix {

namespace {

void check_set_up(Engine& e, Piece piece) {
    if (e.piece != piece.self || !piece.entry)
        internal_error(e, "a block run for a piece that was not set up on this engine");
}

// What follows a control block's samples.
void end_block(Engine& e) {
    noise_refresh(e);
    e.sample_index = 0;
    ++e.blocks_done;
}

}  // namespace

void piece_setup(Engine& e, Piece piece) {
    if (!piece.self || !piece.entry) internal_error(e, "a piece without its record or its entry points");
    if (e.registry_rows != 0 || e.row_count != 0)
        internal_error(e, "a piece set up on an engine that holds units already (tear it down first)");
    e.piece = piece.self;
    e.blocks_done = 0;
    piece.entry->setup(e, piece.self);
}

void control_reset(Engine& e) {
    for_each_kind<Rate::control>(e, [](auto& k) { k.cursor = k.head; });
    e.ramp_cursor = e.ramps.data();
}

void sample_reset(Engine& e) {
    e.tape_cursor = e.tape.data();
    e.left_cursor = e.left_bus.data();
    e.right_cursor = e.right_bus.data();
    for_each_kind<Rate::sample>(e, [](auto& k) { k.cursor = k.head; });
}

void control_step(Engine& e, Piece piece, std::vector<RowFiring>* kept) {
    control_reset(e);
    piece.entry->control_step(e, piece.self);
    control_reset(e);
    process_rows(e, kept);
    // In the list's order; the counts are signed: a kind with no unit (-1) runs no step.
    for_each_kind<Rate::control>(e, [](auto& k) {
        for (std::int16_t n = 0; n < k.count; ++n) k.cursor = control_rate_step(k.cursor);
    });
    const int slots = e.ramp_slots_run < max_voices ? e.ramp_slots_run : max_voices;
    for (int s = 0; s < slots; ++s) e.ramp_cursor = ramp_slot_step(e, e.ramp_cursor);
}

void run_block(Engine& e, Piece piece) {
    check_set_up(e, piece);
    control_step(e, piece);
    if (!piece.entry->block_step(e, piece.self)) {
        for (int s = 0; s < block_frames; ++s) {
            sample_reset(e);
            piece.entry->sample_step(e, piece.self);
            piece.entry->mix(e, piece.self);
        }
    }
    end_block(e);
}

int prepare_ahead(Engine& e, const PieceRun& run, std::int64_t pending, int limit) {
    check_set_up(e, run.piece);
    std::vector<RowFiring> fired;
    int count = 0;
    while (count < limit && run_has_more(e, run, pending + count)) {
        fired.clear();
        control_step(e, run.piece, &fired);
        run.piece.entry->ahead_control(e, run.piece.self, count, fired);
        end_block(e);
        ++count;
    }
    return count;
}

}  // namespace kestrunix
