// The piece's per-sample work: every oscillator writes its tape slot, every voice of the run list
// turns its slot into left and right bus values, and the master mix sums the buses with their
// gains into one clipped 16-bit stereo frame.
#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "frontend/settings.hpp"
#include "kit/osc.hpp"
#include "output/wav.hpp"
#include "piece/piece.hpp"

namespace velmor {

using namespace kestrunix;

void piece_sample_step() {
    Engine& e = engine;
    const int voices = int(settings.sinesperblock) * int(settings.sineblocks);
    for (int i = 0; i < voices; ++i) {
        e.kinds.osc.cursor = osc_step(e.kinds.osc.cursor);
        ++e.tape_cursor;
    }
    e.tape_cursor = e.tape.data();
    for (std::uint16_t k = 0; k < e.row_count; ++k) e.run_list[k].step(e.run_list[k].unit);
}

namespace {

float clip(float v) {
    if (v > 32767.0f) v = 32767.0f;
    if (v < -32767.0f) v = -32767.0f;
    return v;
}

}  // namespace

void piece_mix(WavFile* file) {
    Engine& e = engine;
    float left = 0.0f, right = 0.0f;
    for (std::uint16_t k = 0; k < e.row_count; ++k) {
        left = store(double(left) + double(e.left_bus[k]) * double(e.left_gain[k]) * double(e.voice_gain[k]));
        right = store(double(right) + double(e.right_bus[k]) * double(e.right_gain[k]) * double(e.voice_gain[k]));
        e.left_bus[k] = 0.0f;
        e.right_bus[k] = 0.0f;
    }
    const std::int16_t l = trunc16(clip(left));
    const std::int16_t r = trunc16(clip(right));
    e.out_block[e.sample_index % (2 * block_frames)] = l;
    ++e.sample_index;
    e.out_block[e.sample_index % (2 * block_frames)] = r;
    ++e.sample_index;
    if (settings.file_output == 1 && file) wav_write_frame(l, r, *file);
}

}  // namespace velmor
