// Gain ramp bank: slots, each moving one entry of the bank's gain array from `start` to `target`
// in a straight line, one step per control block. Gains are plain factors (1.0 = unity). A piece
// builds a bank of as many slots as it has gains to move and steps it in its control step.
#pragma once
#include <cstdint>
#include <vector>

#include "../engine/engine.hpp"

namespace kestrunix {

struct RampSlot {
    std::uint16_t gain_index = 0;
    std::uint16_t cycle = 0;
    std::uint16_t cycle_count = 0;
    std::uint16_t step = 0;
    float start = 0.0f;
    float target = 0.0f;
    std::uint16_t steps = 0;
};

struct RampBank {
    std::vector<RampSlot> slots;
    std::vector<float> gain;               // the gains the slots write, one per slot, from 1.0
};

// A bank of `slots` slots (1 .. max_voices), every gain at 1.0 and every slot empty.
RampBank ramp_bank_new(int slots);
// Steps one slot of `bank`; returns the next slot.
RampSlot* ramp_slot_step(RampBank& bank, RampSlot* slot);
// Steps every slot once, in order.
void ramp_bank_step(RampBank& bank);
void ramp_slot_init(RampBank& bank, std::uint16_t i, std::uint16_t cycle, float start, float target,
                    std::uint16_t steps);
// Sends slot i from where it stands to `target` over `steps` control blocks.
void ramp_slot_retarget(RampBank& bank, std::uint16_t i, float target, std::uint16_t steps);

}  // namespace kestrunix
