// Sample shapers: nine kinds that rework the tape slot under the tape cursor in place (bit masks,
// clipping, slot copies, sample and hold, two slopes, two-input operators, rectifying, reflecting,
// random gating). Samples are floats on the scale +-32768; `wet` is the effect's share: any finite
// number, 0 .. 1 blends the effect with the input and values beyond extrapolate. A constructor
// refuses a value outside a field's range (NaN, and infinity where the range says finite); a
// piece that sets a field between blocks is not checked there, and keeps to the same range.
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

// How the sample, taken as a signed 16-bit number, meets the mask. A value without a name acts as
// xor_mask.
enum class BitmaskOp : std::uint16_t { or_mask, and_mask, xor_mask };

// Which half of the wave a rectifier turns over. A value without a name acts as fold_positive_down.
enum class RectifyMode : std::uint16_t { fold_negative_up, fold_positive_down };

// What a two-slope shaper does beyond the knee: go on from the knee's value with the upper gain
// (a continuous curve), or apply the upper gain to the whole sample (a line through zero, which
// jumps at the knee when the gains differ). A value without a name acts as continue_at_knee.
enum class TwoSlopeMode : std::uint16_t { continue_at_knee, through_zero };

// Index into the engine's eight-entry operator table. Entry 3 is a second OR, kept so that every
// index of the table names an operator; it needs no name of its own.
enum class BinopOp : std::uint16_t {
    scaled_product,                        // a b / 32768: ring modulation
    bit_xor,                               // both truncated to signed 16 bits
    bit_or,
    difference = 4,                        // a - b
    scaled_magnitude,                      // |a| truncated, times b / 32768
    larger,                                // equal operands give b
    smaller,                               // equal operands give b
};

struct Bitmask {
    static constexpr const char* kind_name = "bit mask shaper";
    BitmaskOp op = BitmaskOp::or_mask;
    std::uint16_t mask = 0;
    float wet = 0.0f;                      // any finite number
    Engine* engine = nullptr;              // the engine it was built into
    Bitmask* next = nullptr;
};

struct BitmaskSpec {
    BitmaskOp op = BitmaskOp::or_mask;
    std::int64_t mask = 0;                 // a 16-bit pattern, 0 .. 0xFFFF
    float wet = 1.0f;                      // any finite number
};

struct Clip {
    static constexpr const char* kind_name = "clipper";
    float level = 0.0f;                    // threshold as a fraction of 32767: 0 .. inf (inf never clips)
    float wet = 0.0f;                      // any finite number
    Engine* engine = nullptr;
    Clip* next = nullptr;
};

struct ClipSpec {
    float level = 1.0f;                    // fraction of 32767, 0 .. inf
    float wet = 1.0f;                      // any finite number
};

struct SlotCopy {
    static constexpr const char* kind_name = "tape slot copy";
    std::uint16_t slot = 0;                // tape slot copied from, counted from slot 0
    Engine* engine = nullptr;
    SlotCopy* next = nullptr;
};

struct SlotCopySpec {
    std::int64_t slot = 0;                 // 0 .. 1023
};

struct SampleHold {
    static constexpr const char* kind_name = "sample and hold";
    std::uint16_t divider = 0;             // a take every `divider` samples; 0 and 1: every sample
    std::uint16_t divider_count = 32766;   // one below the usual 32767; the first step still takes
    float held = 0.0f;                     // the sample taken last (+-32768 scale)
    float wet = 0.0f;                      // any finite number
    Engine* engine = nullptr;
    SampleHold* next = nullptr;
};

struct SampleHoldSpec {
    std::int64_t divider = 1;              // samples per take, 0 .. 65535
    float wet = 1.0f;                      // any finite number
};

struct TwoSlope {
    static constexpr const char* kind_name = "two-slope shaper";
    TwoSlopeMode mode = TwoSlopeMode::continue_at_knee;
    float knee = 0.0f;                     // fraction of 32768: 0 .. inf (inf: every sample is below)
    float gain_low = 0.0f;                 // factors, any finite number; a negative one turns
    float gain_high = 0.0f;                // its part of the curve over
    float wet = 0.0f;                      // any finite number
    Engine* engine = nullptr;
    TwoSlope* next = nullptr;
};

struct TwoSlopeSpec {
    TwoSlopeMode mode = TwoSlopeMode::continue_at_knee;
    float knee = 0.5f;                     // fraction of 32768, 0 .. inf
    float gain_low = 1.0f;                 // below the knee, any finite number
    float gain_high = 1.0f;                // from the knee on, any finite number
    float wet = 1.0f;                      // any finite number
};

struct Binop {
    static constexpr const char* kind_name = "two-input operator";
    BinopOp op = BinopOp::scaled_product;
    std::uint16_t slot_a = 0;              // tape slots of the two operands
    std::uint16_t slot_b = 0;
    Engine* engine = nullptr;
    Binop* next = nullptr;
};

struct BinopSpec {
    BinopOp op = BinopOp::scaled_product;  // any index 0 .. 7 of the table
    std::int64_t slot_a = 0;               // 0 .. 1023
    std::int64_t slot_b = 0;
};

struct Rectify {
    static constexpr const char* kind_name = "rectifier";
    RectifyMode mode = RectifyMode::fold_negative_up;
    float wet = 0.0f;                      // any finite number
    Engine* engine = nullptr;
    Rectify* next = nullptr;
};

struct RectifySpec {
    RectifyMode mode = RectifyMode::fold_negative_up;
    float wet = 1.0f;                      // any finite number
};

struct Reflect {
    static constexpr const char* kind_name = "half-scale reflector";
    float wet = 0.0f;                      // any finite number
    Engine* engine = nullptr;
    Reflect* next = nullptr;
};

struct ReflectSpec {
    float wet = 1.0f;                      // any finite number
};

struct RandGate {
    static constexpr const char* kind_name = "random gate";
    float threshold = 0.0f;                // any number: a noise draw (0 .. 1.0000305) above it closes
                                           // the gate; below 0 it is always closed
    float wet = 0.0f;                      // any finite number
    Engine* engine = nullptr;
    RandGate* next = nullptr;
};

struct RandGateSpec {
    float threshold = 2.0f;                // above every draw: open until set lower; any number
    float wet = 1.0f;                      // any finite number
};

// Every constructor appends its unit to e's chain of that kind; a value that a field cannot hold
// is refused through e's error reporter, before anything is built. Every step reworks the slot
// under the tape cursor and returns the next unit of its chain.
Bitmask& bitmask_new(Engine& e, const BitmaskSpec& params);
Bitmask* bitmask_step(Bitmask* u);

Clip& clip_new(Engine& e, const ClipSpec& params);
Clip* clip_step(Clip* u);

SlotCopy& slotcopy_new(Engine& e, const SlotCopySpec& params);
SlotCopy* slotcopy_step(SlotCopy* u);

SampleHold& sample_hold_new(Engine& e, const SampleHoldSpec& params);
SampleHold* sample_hold_step(SampleHold* u);

TwoSlope& twoslope_new(Engine& e, const TwoSlopeSpec& params);
TwoSlope* twoslope_step(TwoSlope* u);

// The first two-input operator fills e's operator table.
Binop& binop_new(Engine& e, const BinopSpec& params);
Binop* binop_step(Binop* u);

Rectify& rectify_new(Engine& e, const RectifySpec& params);
Rectify* rectify_step(Rectify* u);

Reflect& reflect_new(Engine& e, const ReflectSpec& params);
Reflect* reflect_step(Reflect* u);

// Each step draws once from its engine's noise ring.
RandGate& randgate_new(Engine& e, const RandGateSpec& params);
RandGate* randgate_step(RandGate* u);

}  // namespace kestrunix
