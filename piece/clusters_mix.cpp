// The sine-cluster piece's per-sample work: every oscillator writes its tape slot, every voice of the run list
// turns its slot into left and right bus values, and the master mix sums the buses with their
// gains into one clipped 16-bit stereo frame.
#include "engine/engine.hpp"
#include "engine/frame.hpp"
#include "engine/numeric.hpp"
#include "kit/osc.hpp"
#include "kit/trigger.hpp"
#include "piece/clusters.hpp"

namespace velmor {

using namespace kestrunix;

void ClustersPiece::sample_step(Engine& e) {
    KindState<Osc>& oscs = kind<Osc>(e);
    for (int i = 0; i < voices; ++i) {
        oscs.cursor = osc_step(oscs.cursor);
        ++e.tape_cursor;
    }
    e.tape_cursor = e.tape.data();
    rows_run_voices(rows);
}

void ClustersPiece::mix(Engine& e) {
    float left = 0.0f, right = 0.0f;
    const std::size_t count = rows.rows.size();
    for (std::size_t k = 0; k < count; ++k) {
        left = store(double(left) + double(e.left_bus[k]) * double(left_gain[k]) * double(ramps.gain[k]));
        right = store(double(right) + double(e.right_bus[k]) * double(right_gain[k]) * double(ramps.gain[k]));
        e.left_bus[k] = 0.0f;
        e.right_bus[k] = 0.0f;
    }
    put_frame(e, left, right);
}

}  // namespace velmor
