// Gain ramp bank: 1024 slots, each moving one entry of the voice gain array from `start` to
// `target` in a straight line, one step per control block. Gains are plain factors (1.0 = unity).
#pragma once
#include <cstdint>

#include "../engine/engine.hpp"

namespace kestrunix {

// Steps one slot of e's bank; returns the next slot.
RampSlot* ramp_slot_step(Engine& e, RampSlot* slot);
void ramp_slot_init(Engine& e, std::uint16_t i, std::uint16_t cycle, float start, float target,
                    std::uint16_t steps);
// Sends slot i from where it stands to `target` over `steps` control blocks.
void ramp_slot_retarget(Engine& e, std::uint16_t i, float target, std::uint16_t steps);

}  // namespace kestrunix
