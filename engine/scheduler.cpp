// One control block: the piece's control step, the trigger rows, the control-rate kinds and the
// gain ramp bank; then 128 samples, each a sample step and a mix (or the whole block at once by the
// piece's block render); then the noise refresh.
#include "scheduler.hpp"

#include "../kit/control.hpp"
#include "../kit/ramp.hpp"
#include "../kit/trigger.hpp"
#include "engine.hpp"

namespace kestrunix {

namespace {
void nothing() {}
bool not_done() { return false; }
}  // namespace

EntryPoints no_entry_points() { return {nothing, nothing, nothing, nothing, not_done, not_done}; }

void control_reset() {
    for_each_kind<Rate::control>([](auto& k) { k.cursor = k.head; });
    engine.ramp_cursor = engine.ramps.data();
}

void sample_reset() {
    engine.tape_cursor = engine.tape.data();
    engine.left_cursor = engine.left_bus.data();
    engine.right_cursor = engine.right_bus.data();
    for_each_kind<Rate::sample>([](auto& k) { k.cursor = k.head; });
}

void control_step(const EntryPoints& piece) {
    control_reset();
    piece.control_step();
    control_reset();
    process_rows();
    // In the list's order; the counts are signed: a kind with no unit (-1) runs no step.
    for_each_kind<Rate::control>([](auto& k) {
        for (std::int16_t n = 0; n < k.count; ++n) k.cursor = control_rate_step(k.cursor);
    });
    const int slots = engine.ramp_slots_run < max_voices ? engine.ramp_slots_run : max_voices;
    for (int s = 0; s < slots; ++s) engine.ramp_cursor = ramp_slot_step(engine.ramp_cursor);
}

void run_block(const EntryPoints& piece) {
    control_step(piece);
    if (!piece.block_step()) {
        for (int s = 0; s < block_frames; ++s) {
            sample_reset();
            piece.sample_step();
            piece.mix();
        }
    }
    noise_refresh();
    engine.sample_index = 0;
}

}  // namespace kestrunix
