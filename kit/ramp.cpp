// Gain ramp bank: one straight-line step per slot and control block, a slot's set-up and a new
// target for a slot. Gains are plain factors (1.0 = unity); slot and gain numbers wrap at the
// bank's size.
#include "ramp.hpp"

#include "../engine/numeric.hpp"

namespace kestrunix {

RampBank ramp_bank_new(int slots) {
    const std::size_t n = std::size_t(slots < 1 ? 1 : slots > max_voices ? max_voices : slots);
    return RampBank{std::vector<RampSlot>(n), std::vector<float>(n, 1.0f)};
}

RampSlot* ramp_slot_step(RampBank& bank, RampSlot* s) {
    ++s->cycle_count;
    if (s->cycle_count >= s->cycle) s->cycle_count = 0;
    // The wrap as a division only where it is needed: every slot the pieces set up has its own
    // gain, below the bank's size.
    const std::size_t size = bank.gain.size();
    float& gain = bank.gain[s->gain_index < size ? s->gain_index : s->gain_index % size];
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

void ramp_bank_step(RampBank& bank) {
    RampSlot* s = bank.slots.data();
    for (std::size_t n = 0; n < bank.slots.size(); ++n) s = ramp_slot_step(bank, s);
}

void ramp_slot_init(RampBank& bank, std::uint16_t i, std::uint16_t cycle, float start, float target,
                    std::uint16_t steps) {
    RampSlot& s = bank.slots[i % bank.slots.size()];
    s.gain_index = i;
    s.cycle = cycle;
    s.cycle_count = 32767;
    s.step = 0;
    s.start = start;
    s.target = target;
    s.steps = steps;
}

void ramp_slot_retarget(RampBank& bank, std::uint16_t i, float target, std::uint16_t steps) {
    RampSlot& s = bank.slots[i % bank.slots.size()];
    s.target = target;
    s.steps = steps;
}

}  // namespace kestrunix
