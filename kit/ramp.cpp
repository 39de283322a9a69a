// Gain ramp bank: one straight-line step per slot and control block, slot set-up, the piece's
// cluster volumes and the fade of a cluster. Gains are plain factors (1.0 = unity).
#include "kit/ramp.hpp"

#include "engine/numeric.hpp"

namespace kestrunix {

RampSlot* ramp_slot_step(RampSlot* s) {
    ++s->cycle_count;
    if (s->cycle_count >= s->cycle) s->cycle_count = 0;
    float& gain = engine.voice_gain[s->gain_index % max_voices];
    if (s->step < s->steps) {
        const double start = s->start, target = s->target;
        gain = s->start < s->target ? store(((target - start) * s->step / s->steps) + start)
                                    : store(start - (start - target) * s->step / s->steps);
        ++s->step;
    } else {
        gain = s->target;
    }
    return s + 1;
}

void ramp_slot_init(std::uint16_t i, std::uint16_t cycle, float start, float target,
                    std::uint16_t steps) {
    RampSlot& s = engine.ramps[i % max_voices];
    s.gain_index = i;
    s.cycle = cycle;
    s.cycle_count = 32767;
    s.step = 0;
    s.start = start;
    s.target = target;
    s.steps = steps;
}

void ramp_bank_init(const float* vol, std::uint16_t sines_per_cluster, std::uint16_t clusters) {
    const int voices = int(sines_per_cluster) * int(clusters);
    for (int v = 0; v < max_voices; ++v) {
        const float g = v < voices ? vol[v / sines_per_cluster] : 1.0f;
        ramp_slot_init(std::uint16_t(v), 0, g, g, 1);
    }
}

void ramp_fade_cluster(std::uint16_t n, std::uint16_t sines_per_cluster, std::uint16_t fade_blocks) {
    for (std::uint16_t j = 0; j < sines_per_cluster; ++j) {
        RampSlot& s = engine.ramps[low_u16(int(n) * sines_per_cluster + j) % max_voices];
        s.target = 0.0f;
        s.steps = fade_blocks;
    }
}

}  // namespace kestrunix
