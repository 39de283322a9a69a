// Gain ramp bank: one straight-line step per slot and control block, a slot's set-up and a new
// target for a slot. Gains are plain factors (1.0 = unity).
#include "ramp.hpp"

#include "../engine/numeric.hpp"

namespace kestrunix {

RampSlot* ramp_slot_step(Engine& e, RampSlot* s) {
    ++s->cycle_count;
    if (s->cycle_count >= s->cycle) s->cycle_count = 0;
    float& gain = e.voice_gain[s->gain_index % max_voices];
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

void ramp_slot_init(Engine& e, std::uint16_t i, std::uint16_t cycle, float start, float target,
                    std::uint16_t steps) {
    RampSlot& s = e.ramps[i % max_voices];
    s.gain_index = i;
    s.cycle = cycle;
    s.cycle_count = 32767;
    s.step = 0;
    s.start = start;
    s.target = target;
    s.steps = steps;
}

void ramp_slot_retarget(Engine& e, std::uint16_t i, float target, std::uint16_t steps) {
    RampSlot& s = e.ramps[i % max_voices];
    s.target = target;
    s.steps = steps;
}

}  // namespace kestrunix
