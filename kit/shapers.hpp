// Sample shapers: nine kinds that rework the tape slot under the tape cursor in place (bit masks,
// clipping, slot copies, sample and hold, two slopes, two-input operators, rectifying, reflecting,
// random gating). Samples are floats on the scale +-32768; `wet` is the effect's share, 0 .. 1.
// No shaper moves the tape cursor: the routine that runs them places it for every unit.
#pragma once
#include <cmath>
#include <cstdint>

#include "../engine/engine.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

// (1 - wet) x + wet y, evaluated in double and stored: wet 0 keeps x, 1 gives y, others extrapolate.
inline float wet_mix(float x, float y, float wet) {
    return store((1.0 - double(wet)) * double(x) + double(wet) * double(y));
}

// |v| truncated toward zero to a 32-bit integer: -7.9 gives 7.
inline std::int32_t mag(float v) { return trunc_i32(std::fabs(double(v))); }

struct Bitmask {
    std::uint16_t op = 0;                  // 0 OR, 1 AND, anything else XOR
    std::uint16_t mask = 0;
    float wet = 0.0f;
    Bitmask* next = nullptr;
};

struct Clip {
    float level = 0.0f;                    // threshold as a fraction of 32767
    float wet = 0.0f;
    Clip* next = nullptr;
};

struct SlotCopy {
    std::uint16_t slot = 0;                // tape slot copied from, counted from slot 0
    SlotCopy* next = nullptr;
};

struct SampleHold {
    std::uint16_t divider = 0;             // a take every `divider` samples; 0 and 1: every sample
    std::uint16_t divider_count = 32766;   // one below the usual 32767; the first step still takes
    float held = 0.0f;
    float wet = 0.0f;
    SampleHold* next = nullptr;
};

struct TwoSlope {
    std::uint16_t mode = 0;                // 1: upper slope through zero; other: continues at the knee
    float knee = 0.0f;                     // fraction of 32768
    float gain_low = 0.0f;
    float gain_high = 0.0f;
    float wet = 0.0f;
    TwoSlope* next = nullptr;
};

struct Binop {
    std::uint16_t op = 0;                  // index into the operator table, 0 .. 7
    std::uint16_t slot_a = 0;              // tape slots of the two operands
    std::uint16_t slot_b = 0;
    Binop* next = nullptr;
};

struct Rectify {
    std::uint16_t mode = 0;                // 0: negative samples fold up; other: positive fold down
    float wet = 0.0f;
    Rectify* next = nullptr;
};

struct Reflect {
    float wet = 0.0f;
    Reflect* next = nullptr;
};

struct RandGate {
    float threshold = 0.0f;                // a noise draw (0 .. 1.0000305) above it closes the gate
    float wet = 0.0f;
    RandGate* next = nullptr;
};

Bitmask* bitmask_new(std::uint16_t op, std::uint16_t mask, float wet, Bitmask* last);
Bitmask* bitmask_step(Bitmask* u);
void* bitmask_get(const void* head, std::uint16_t i);
void bitmask_free_all();

Clip* clip_new(float level, float wet, Clip* last);
Clip* clip_step(Clip* u);
void* clip_get(const void* head, std::uint16_t i);
void clip_free_all();

SlotCopy* slotcopy_new(std::uint16_t slot, SlotCopy* last);
SlotCopy* slotcopy_step(SlotCopy* u);
void* slotcopy_get(const void* head, std::uint16_t i);
void slotcopy_free_all();

SampleHold* sample_hold_new(std::uint16_t divider, float wet, SampleHold* last);
SampleHold* sample_hold_step(SampleHold* u);
void* sample_hold_get(const void* head, std::uint16_t i);
void sample_hold_free_all();

TwoSlope* twoslope_new(std::uint16_t mode, float knee, float gain_low, float gain_high, float wet,
                       TwoSlope* last);
TwoSlope* twoslope_step(TwoSlope* u);
void* twoslope_get(const void* head, std::uint16_t i);
void twoslope_free_all();

// The first two-input operator fills the engine's operator table.
Binop* binop_new(std::uint16_t op, std::uint16_t slot_a, std::uint16_t slot_b, Binop* last);
Binop* binop_step(Binop* u);
void* binop_get(const void* head, std::uint16_t i);
void binop_free_all();

Rectify* rectify_new(std::uint16_t mode, float wet, Rectify* last);
Rectify* rectify_step(Rectify* u);
void* rectify_get(const void* head, std::uint16_t i);
void rectify_free_all();

Reflect* reflect_new(float wet, Reflect* last);
Reflect* reflect_step(Reflect* u);
void* reflect_get(const void* head, std::uint16_t i);
void reflect_free_all();

// Each step draws once from the noise ring.
RandGate* randgate_new(float threshold, float wet, RandGate* last);
RandGate* randgate_step(RandGate* u);
void* randgate_get(const void* head, std::uint16_t i);
void randgate_free_all();

}  // namespace kestrunix
