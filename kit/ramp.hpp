// Gain ramp bank: 1024 slots, each moving one entry of the voice gain array from `start` to
// `target` in a straight line, one step per control block. Gains are plain factors (1.0 = unity).
#pragma once
#include <cstdint>

#include "engine/engine.hpp"

namespace kestrunix {

RampSlot* ramp_slot_step(RampSlot* slot);
void ramp_slot_init(std::uint16_t i, std::uint16_t cycle, float start, float target,
                    std::uint16_t steps);
// Gives every slot a one-step ramp to its voice's level: sine i of cluster c (slot
// c * sines_per_cluster + i) gets vol[c], every slot beyond the piece's voices 1.0.
void ramp_bank_init(const float* vol, std::uint16_t sines_per_cluster, std::uint16_t clusters);
// Starts the fade to silence of cluster n over fade_blocks control blocks, from where each of its
// slots stands.
void ramp_fade_cluster(std::uint16_t n, std::uint16_t sines_per_cluster, std::uint16_t fade_blocks);

}  // namespace kestrunix
