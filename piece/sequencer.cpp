// Sequencer: the piece's control step. Divides the run into steps of one note length, starts the
// fade-out of one cluster per step towards the end (last cluster first) and raises the end flag
// once the piece's steps are used up.
#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "frontend/settings.hpp"
#include "kit/ramp.hpp"
#include "piece/piece.hpp"

namespace velmor {

using namespace kestrunix;

void piece_control_step() {
    Sequencer& seq = engine.seq;
    ++seq.tick_counter;
    if (!(seq.tick_counter > seq.step_divider)) return;
    seq.tick_counter = 0;
    if (int(seq.step_counter) >= int(seq.first_fade_step) && seq.fades_done == 0) {
        ramp_fade_cluster(seq.next_cluster, settings.sinesperblock,
                          low_u16(4 * int(settings.sinelen)));
        if (seq.next_cluster != 0) --seq.next_cluster;
        else seq.fades_done = 1;
    }
    ++seq.step_counter;
    if (seq.step_counter >= seq.total_steps) {
        ++seq.end_counter;
        if (seq.end_counter >= 1) seq.end_flag = 1;
    }
}

}  // namespace velmor
