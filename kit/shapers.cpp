// Sample shapers: constructors and steps of the nine in-place kinds, and the two-input operators'
// table. Every step reads x from the slot under its engine's tape cursor and stores its result
// back there as a float on the scale +-32768.
#include "shapers.hpp"

#include <array>

#include "../engine/kinds.hpp"

namespace kestrunix {

namespace {

// A slot outside the tape would be read on every sample; refuse it while the network is built.
template <class Unit>
std::uint16_t checked_slot(const Engine& e, const char* field, std::int64_t slot) {
    // The upper bound is inclusive, so max_voices - 1 is the last slot accepted. The slot copy and
    // the two-input operator index the tape with this result and check nothing more.
    return checked_u16(e, Unit::kind_name, field, slot, 0, max_voices - 1);
}

// Dividing by 32768 brings the product back to the sample scale: 16384 times 16384 gives 8192.
float op_scaled_product(float a, float b) { return store(double(a) * double(b) / 32768.0); }
// Works on the operands as integers, so fractions are lost: 12 and 10 give 6.
float op_xor(float a, float b) { return float(low_i16(std::int32_t(trunc16(a)) ^ std::int32_t(trunc16(b)))); }
float op_or(float a, float b) { return float(low_i16(std::int32_t(trunc16(a)) | std::int32_t(trunc16(b)))); }
float op_difference(float a, float b) { return store(double(a) - double(b)); }
// Only a loses its sign; b keeps its own, so -16384 and -16384 give -8192 where the scaled product
// gives +8192.
float op_scaled_magnitude(float a, float b) { return store(double(mag(a)) * double(b) / 32768.0); }
float op_larger(float a, float b) { return a > b ? a : b; }     // equal operands give b
float op_smaller(float a, float b) { return a < b ? a : b; }    // equal operands give b

// Entries 2 and 3 are both OR: pieces written for the table use either index.
constexpr std::array<BinopFn, 8> binop_table = {
    op_scaled_product, op_xor, op_or, op_or, op_difference, op_scaled_magnitude, op_larger, op_smaller,
};

}  // namespace

Bitmask& bitmask_new(Engine& e, const BitmaskSpec& params) {
    refuse_outside(e, Bitmask::kind_name, {{"wet", params.wet, -any_finite, any_finite}});
    auto u = std::make_unique<Bitmask>();
    u->op = params.op;
    u->mask = checked_u16(e, Bitmask::kind_name, "mask", params.mask);
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

Bitmask* bitmask_step(Bitmask* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    // x is kept beside its integer form because the mix at the end takes the unaltered sample as
    // its dry part.
    const std::int32_t v = trunc16(x);
    std::int32_t r;
    // The mask widens without a sign: OR with 0x8000 turns 1 into 32769, which the cut to 16 bits
    // below makes -32767. An operator that is neither OR nor AND acts as XOR.
    if (u->op == BitmaskOp::or_mask) r = v | std::int32_t(u->mask);
    else if (u->op == BitmaskOp::and_mask) r = v & std::int32_t(u->mask);
    else r = v ^ std::int32_t(u->mask);
    *e.tape_cursor = wet_mix(x, float(low_i16(r)), u->wet);
    return u->next;
}

Clip& clip_new(Engine& e, const ClipSpec& params) {
    // A negative threshold would turn every sample into its opposite sign's threshold.
    refuse_outside(e, Clip::kind_name,
                   {{"level", params.level, 0.0, unbounded}, {"wet", params.wet, -any_finite, any_finite}});
    auto u = std::make_unique<Clip>();
    u->level = params.level;
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

Clip* clip_step(Clip* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    const std::int32_t m = mag(x);
    // The level is a fraction of 32767, whereas the two-slope knee is one of 32768. A level of 0.5
    // puts the threshold at 16383.5, so 20000 becomes 16383.5 and -20000 becomes -16383.5 before
    // the mix.
    const float t = store(double(u->level) * 32767.0);
    float y = x;
    // Compared with the truncated magnitude: 100.7 against a threshold of 100.5 passes.
    if (double(t) < double(m)) y = x > 0.0f ? t : -t;
    *e.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

SlotCopy& slotcopy_new(Engine& e, const SlotCopySpec& params) {
    auto u = std::make_unique<SlotCopy>();
    u->slot = checked_slot<SlotCopy>(e, "slot", params.slot);
    return kind_append(e, std::move(u));
}

// Takes the source slot as it stands at this moment: if that slot is written later in the same
// sample, the copy carries the value left there earlier. There is no dry part.
SlotCopy* slotcopy_step(SlotCopy* u) {
    Engine& e = *u->engine;
    *e.tape_cursor = e.tape[u->slot];
    return u->next;
}

SampleHold& sample_hold_new(Engine& e, const SampleHoldSpec& params) {
    refuse_outside(e, SampleHold::kind_name, {{"wet", params.wet, -any_finite, any_finite}});
    auto u = std::make_unique<SampleHold>();
    u->divider = checked_u16(e, SampleHold::kind_name, "divider", params.divider);
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

SampleHold* sample_hold_step(SampleHold* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    ++u->divider_count;
    // The count goes up before this test, so dividers 0 and 1 both take a new sample on every
    // step, while 3 takes one and repeats it for the next two steps.
    if (u->divider_count >= u->divider) {
        u->divider_count = 0;
        u->held = x;
    }
    *e.tape_cursor = wet_mix(x, u->held, u->wet);
    return u->next;
}

TwoSlope& twoslope_new(Engine& e, const TwoSlopeSpec& params) {
    // Below 0 no sample would be under the knee, and the upper slope would start from a knee
    // on the wrong side of zero.
    refuse_outside(e, TwoSlope::kind_name,
                   {{"knee", params.knee, 0.0, unbounded}, {"gain_low", params.gain_low, -any_finite, any_finite},
                    {"gain_high", params.gain_high, -any_finite, any_finite},
                    {"wet", params.wet, -any_finite, any_finite}});
    auto u = std::make_unique<TwoSlope>();
    u->mode = params.mode;
    u->knee = params.knee;
    u->gain_low = params.gain_low;
    u->gain_high = params.gain_high;
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

TwoSlope* twoslope_step(TwoSlope* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    const std::int32_t m = mag(x);
    const float k = store(double(u->knee) * 32768.0);
    float y;
    // A magnitude equal to the knee already belongs to the upper part. The examples below use knee
    // 0.5, so k is 16384, with gain_low 1.0 and gain_high 0.5.
    if (double(k) > double(m)) {
        y = store(double(u->gain_low) * double(x));
    } else if (u->mode == TwoSlopeMode::through_zero) {
        // The high gain applies to the whole sample, so the curve jumps at the knee when the gains
        // differ: 24576 gives 12288.
        y = store(double(u->gain_high) * double(x));
    } else if (x > 0.0f) {
        // The high gain applies only to the part beyond the knee, which keeps the curve joined
        // there: 24576 gives 16384 + 8192 * 0.5 = 20480.
        y = store(double(k) * double(u->gain_low) + (double(x) - double(k)) * double(u->gain_high));
    } else {
        // Mirror image for the negative side: -24576 gives -20480.
        y = store(-double(k) * double(u->gain_low) + (double(x) + double(k)) * double(u->gain_high));
    }
    *e.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

Binop& binop_new(Engine& e, const BinopSpec& params) {
    auto u = std::make_unique<Binop>();
    // The step indexes the table with the operator unchecked.
    u->op = BinopOp(checked_u16(e, Binop::kind_name, "op", std::int64_t(params.op), 0,
                                std::int64_t(binop_table.size()) - 1));
    u->slot_a = checked_slot<Binop>(e, "slot_a", params.slot_a);
    u->slot_b = checked_slot<Binop>(e, "slot_b", params.slot_b);
    // Done before the append so that the step finds the table filled. At any other count the
    // engine's table stays as it is, including entries changed since.
    if (kind<Binop>(e).count == -1) e.binops = binop_table;
    return kind_append(e, std::move(u));
}

// Both operands come from the fixed slots, not from the cursor's slot unless one of them names it;
// the result replaces what the cursor's slot held. Operand order matters for the difference: 100
// and 30 give 70, swapped -70.
Binop* binop_step(Binop* u) {
    Engine& e = *u->engine;
    *e.tape_cursor = e.binops[std::size_t(u->op)](e.tape[u->slot_a], e.tape[u->slot_b]);
    return u->next;
}

Rectify& rectify_new(Engine& e, const RectifySpec& params) {
    refuse_outside(e, Rectify::kind_name, {{"wet", params.wet, -any_finite, any_finite}});
    auto u = std::make_unique<Rectify>();
    u->mode = params.mode;
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

// Negates x itself rather than using the truncated magnitude, so fractions survive. The other mode
// folds positive samples down: 300.5 becomes -300.5.
Rectify* rectify_step(Rectify* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    float y = x;
    if (u->mode == RectifyMode::fold_negative_up) {
        if (x < 0.0f) y = -x;
    } else if (x > 0.0f) {
        y = -x;
    }
    *e.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

Reflect& reflect_new(Engine& e, const ReflectSpec& params) {
    refuse_outside(e, Reflect::kind_name, {{"wet", params.wet, -any_finite, any_finite}});
    auto u = std::make_unique<Reflect>();
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

// Turns quiet samples into loud ones of the same sign: 1000 becomes 31768 and -1000 becomes
// -31768, while 0.0 becomes -32768, all before the mix.
Reflect* reflect_step(Reflect* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    // Positive samples mirror about +16384, all others (0.0 included) about -16384.
    const float y = x > 0.0f ? store(32768.0 - double(x)) : store(-32768.0 - double(x));
    *e.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

RandGate& randgate_new(Engine& e, const RandGateSpec& params) {
    // Any threshold is a gate: at 1.0000305 or above it never closes, below 0 it never opens.
    refuse_outside(e, RandGate::kind_name, {{"threshold", params.threshold, -unbounded, unbounded},
                                            {"wet", params.wet, -any_finite, any_finite}});
    auto u = std::make_unique<RandGate>();
    u->threshold = params.threshold;
    u->wet = params.wet;
    return kind_append(e, std::move(u));
}

RandGate* randgate_step(RandGate* u) {
    Engine& e = *u->engine;
    const float x = *e.tape_cursor;
    // Drawn on every step, even when the wet share leaves the result unheard, so the gate decides
    // afresh for each sample. A higher threshold lets more samples through.
    const float r = noise_unit(e);
    const float y = r > u->threshold ? 0.0f : x;
    *e.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

}  // namespace kestrunix
