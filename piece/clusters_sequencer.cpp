// The sine-cluster piece's control step: the sequencer, which divides the run into steps of one note
// length, starts the fade-out of one cluster per step towards the end (last cluster first) and
// raises the end flag once the piece's steps are used up; then the trigger rows and the gain ramp
// bank. Also the clusters' places in the bank.
#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "kit/ramp.hpp"
#include "piece/clusters.hpp"

namespace velmor {

using namespace kestrunix;

void ramp_bank_init(RampBank& bank, const float* vol, std::uint16_t sines_per_cluster, std::uint16_t clusters) {
    const int voices = int(sines_per_cluster) * int(clusters);
    for (int v = 0; v < voices; ++v) {
        const float g = vol[v / sines_per_cluster];
        ramp_slot_init(bank, std::uint16_t(v), 0, g, g, 1);
    }
}

void ramp_fade_cluster(RampBank& bank, std::uint16_t n, std::uint16_t sines_per_cluster, std::uint16_t fade_blocks) {
    for (std::uint16_t j = 0; j < sines_per_cluster; ++j)
        ramp_slot_retarget(bank, low_u16(int(n) * sines_per_cluster + j), 0.0f, fade_blocks);
}

namespace {

void sequencer_step(Sequencer& seq, RampBank& ramps, const ClusterParams& params) {
    ++seq.tick_counter;
    if (!(seq.tick_counter > seq.step_divider)) return;
    seq.tick_counter = 0;
    if (int(seq.step_counter) >= int(seq.first_fade_step) && !seq.fades_done) {
        // a cluster fades over four note lengths
        ramp_fade_cluster(ramps, seq.next_cluster, params.sinesperblock, low_u16(4 * int(params.sinelen)));
        if (seq.next_cluster != 0) --seq.next_cluster;
        else seq.fades_done = true;
    }
    ++seq.step_counter;
    if (seq.step_counter >= seq.total_steps) {
        ++seq.end_counter;
        if (seq.end_counter >= 1) seq.end_flag = true;
    }
}

}  // namespace

void ClustersPiece::control_step(Engine& e) {
    sequencer_step(sequencer, ramps, params);
    rows_process(rows, e, keep_firings);
    ramp_bank_step(ramps);
}

}  // namespace velmor
