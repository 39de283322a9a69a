// Sample shapers: constructors, steps, getters and teardowns of the nine in-place kinds, and the
// two-input operators' table. Every step reads x from the slot under the tape cursor and stores
// its result back there as a float on the scale +-32768.
#include "shapers.hpp"

#include <array>

#include "../engine/kinds.hpp"

namespace kestrunix {

namespace {

// A slot outside the tape would be read on every sample; refuse it while the network is built.
void check_slot(std::uint16_t slot, const char* what) {
    if (slot >= max_voices) internal_error(what);
}

float op_scaled_product(float a, float b) { return store(double(a) * double(b) / 32768.0); }
float op_xor(float a, float b) { return float(low_i16(std::int32_t(trunc16(a)) ^ std::int32_t(trunc16(b)))); }
float op_or(float a, float b) { return float(low_i16(std::int32_t(trunc16(a)) | std::int32_t(trunc16(b)))); }
float op_difference(float a, float b) { return store(double(a) - double(b)); }
float op_scaled_magnitude(float a, float b) { return store(double(mag(a)) * double(b) / 32768.0); }
float op_larger(float a, float b) { return a > b ? a : b; }     // equal operands give b
float op_smaller(float a, float b) { return a < b ? a : b; }    // equal operands give b

// Entries 2 and 3 are both OR: pieces written for the table use either index.
constexpr std::array<BinopFn, 8> binop_table = {
    op_scaled_product, op_xor, op_or, op_or, op_difference, op_scaled_magnitude, op_larger, op_smaller,
};

}  // namespace

Bitmask* bitmask_new(std::uint16_t op, std::uint16_t mask, float wet, Bitmask* last) {
    Bitmask* u = new Bitmask{};
    u->op = op;
    u->mask = mask;
    u->wet = wet;
    return kind_link(kind<Bitmask>(), u, last, bitmask_get);
}

Bitmask* bitmask_step(Bitmask* u) {
    const float x = *engine.tape_cursor;
    const std::int32_t v = trunc16(x);
    std::int32_t r;
    if (u->op == 0) r = v | std::int32_t(u->mask);
    else if (u->op == 1) r = v & std::int32_t(u->mask);
    else r = v ^ std::int32_t(u->mask);
    *engine.tape_cursor = wet_mix(x, float(low_i16(r)), u->wet);
    return u->next;
}

void* bitmask_get(const void*, std::uint16_t i) { return chain_get(kind<Bitmask>(), i); }
void bitmask_free_all() { kind_free_all(kind<Bitmask>()); }

Clip* clip_new(float level, float wet, Clip* last) {
    Clip* u = new Clip{};
    u->level = level;
    u->wet = wet;
    return kind_link(kind<Clip>(), u, last, clip_get);
}

Clip* clip_step(Clip* u) {
    const float x = *engine.tape_cursor;
    const std::int32_t m = mag(x);
    const float t = store(double(u->level) * 32767.0);
    float y = x;
    // Compared with the truncated magnitude: 100.7 against a threshold of 100.5 passes.
    if (double(t) < double(m)) y = x > 0.0f ? t : -t;
    *engine.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

void* clip_get(const void*, std::uint16_t i) { return chain_get(kind<Clip>(), i); }
void clip_free_all() { kind_free_all(kind<Clip>()); }

SlotCopy* slotcopy_new(std::uint16_t slot, SlotCopy* last) {
    check_slot(slot, "tape slot copy reads beyond the tape");
    SlotCopy* u = new SlotCopy{};
    u->slot = slot;
    return kind_link(kind<SlotCopy>(), u, last, slotcopy_get);
}

SlotCopy* slotcopy_step(SlotCopy* u) {
    *engine.tape_cursor = engine.tape[u->slot];
    return u->next;
}

void* slotcopy_get(const void*, std::uint16_t i) { return chain_get(kind<SlotCopy>(), i); }
void slotcopy_free_all() { kind_free_all(kind<SlotCopy>()); }

SampleHold* sample_hold_new(std::uint16_t divider, float wet, SampleHold* last) {
    SampleHold* u = new SampleHold{};
    u->divider = divider;
    u->wet = wet;
    return kind_link(kind<SampleHold>(), u, last, sample_hold_get);
}

SampleHold* sample_hold_step(SampleHold* u) {
    const float x = *engine.tape_cursor;
    ++u->divider_count;
    if (u->divider_count >= u->divider) {
        u->divider_count = 0;
        u->held = x;
    }
    *engine.tape_cursor = wet_mix(x, u->held, u->wet);
    return u->next;
}

void* sample_hold_get(const void*, std::uint16_t i) { return chain_get(kind<SampleHold>(), i); }
void sample_hold_free_all() { kind_free_all(kind<SampleHold>()); }

TwoSlope* twoslope_new(std::uint16_t mode, float knee, float gain_low, float gain_high, float wet,
                       TwoSlope* last) {
    TwoSlope* u = new TwoSlope{};
    u->mode = mode;
    u->knee = knee;
    u->gain_low = gain_low;
    u->gain_high = gain_high;
    u->wet = wet;
    return kind_link(kind<TwoSlope>(), u, last, twoslope_get);
}

TwoSlope* twoslope_step(TwoSlope* u) {
    const float x = *engine.tape_cursor;
    const std::int32_t m = mag(x);
    const float k = store(double(u->knee) * 32768.0);
    float y;
    if (double(k) > double(m)) {
        y = store(double(u->gain_low) * double(x));
    } else if (u->mode == 1) {
        y = store(double(u->gain_high) * double(x));
    } else if (x > 0.0f) {
        y = store(double(k) * double(u->gain_low) + (double(x) - double(k)) * double(u->gain_high));
    } else {
        y = store(-double(k) * double(u->gain_low) + (double(x) + double(k)) * double(u->gain_high));
    }
    *engine.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

void* twoslope_get(const void*, std::uint16_t i) { return chain_get(kind<TwoSlope>(), i); }
void twoslope_free_all() { kind_free_all(kind<TwoSlope>()); }

Binop* binop_new(std::uint16_t op, std::uint16_t slot_a, std::uint16_t slot_b, Binop* last) {
    if (op >= binop_table.size()) internal_error("two-input operator beyond the operator table");
    check_slot(slot_a, "two-input operator reads beyond the tape");
    check_slot(slot_b, "two-input operator reads beyond the tape");
    Binop* u = new Binop{};
    u->op = op;
    u->slot_a = slot_a;
    u->slot_b = slot_b;
    if (kind<Binop>().count == -1) engine.binops = binop_table;
    return kind_link(kind<Binop>(), u, last, binop_get);
}

Binop* binop_step(Binop* u) {
    *engine.tape_cursor = engine.binops[u->op](engine.tape[u->slot_a], engine.tape[u->slot_b]);
    return u->next;
}

void* binop_get(const void*, std::uint16_t i) { return chain_get(kind<Binop>(), i); }
void binop_free_all() { kind_free_all(kind<Binop>()); }

Rectify* rectify_new(std::uint16_t mode, float wet, Rectify* last) {
    Rectify* u = new Rectify{};
    u->mode = mode;
    u->wet = wet;
    return kind_link(kind<Rectify>(), u, last, rectify_get);
}

Rectify* rectify_step(Rectify* u) {
    const float x = *engine.tape_cursor;
    float y = x;
    if (u->mode == 0) {
        if (x < 0.0f) y = -x;
    } else if (x > 0.0f) {
        y = -x;
    }
    *engine.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

void* rectify_get(const void*, std::uint16_t i) { return chain_get(kind<Rectify>(), i); }
void rectify_free_all() { kind_free_all(kind<Rectify>()); }

Reflect* reflect_new(float wet, Reflect* last) {
    Reflect* u = new Reflect{};
    u->wet = wet;
    return kind_link(kind<Reflect>(), u, last, reflect_get);
}

Reflect* reflect_step(Reflect* u) {
    const float x = *engine.tape_cursor;
    // Positive samples mirror about +16384, all others (0.0 included) about -16384.
    const float y = x > 0.0f ? store(32768.0 - double(x)) : store(-32768.0 - double(x));
    *engine.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

void* reflect_get(const void*, std::uint16_t i) { return chain_get(kind<Reflect>(), i); }
void reflect_free_all() { kind_free_all(kind<Reflect>()); }

RandGate* randgate_new(float threshold, float wet, RandGate* last) {
    RandGate* u = new RandGate{};
    u->threshold = threshold;
    u->wet = wet;
    return kind_link(kind<RandGate>(), u, last, randgate_get);
}

RandGate* randgate_step(RandGate* u) {
    const float x = *engine.tape_cursor;
    const float r = noise_unit();
    const float y = r > u->threshold ? 0.0f : x;
    *engine.tape_cursor = wet_mix(x, y, u->wet);
    return u->next;
}

void* randgate_get(const void*, std::uint16_t i) { return chain_get(kind<RandGate>(), i); }
void randgate_free_all() { kind_free_all(kind<RandGate>()); }

}  // namespace kestrunix
