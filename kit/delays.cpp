// Multi-tap delay, plucked string and state-variable filter: constructors, steps, triggers,
// getters and teardowns. Delay lines are owned by their unit, allocated by the constructor and
// freed with it; no step allocates.
#include "delays.hpp"

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"
#include "shapers.hpp"

namespace kestrunix {

Multitap* multitap_new(std::uint16_t length, std::uint16_t taps, float direct, std::int32_t aux,
                       Multitap* last, std::span<const Tap> tap_list) {
    // Each of these would have a step read or write outside the line.
    if (length == 0) internal_error("multi-tap delay with an empty line");
    if (tap_list.size() != taps) internal_error("multi-tap delay given a tap count that its taps do not match");
    for (const Tap& t : tap_list) {
        if (t.delay > length) internal_error("multi-tap delay with a tap beyond its line");
    }
    Multitap* u = new Multitap{};
    u->length = length;
    u->line.assign(length, 0.0f);
    u->taps = taps;
    u->tap_offsets.reserve(taps);
    u->tap_gains.reserve(taps);
    for (const Tap& t : tap_list) {
        u->tap_offsets.push_back(std::int32_t(length) - std::int32_t(t.delay));
        u->tap_gains.push_back(store(t.gain));
    }
    u->direct = direct;
    u->aux = aux;
    return kind_link(kind<Multitap>(), u, last, multitap_get);
}

Multitap* multitap_step(Multitap* u) {
    const float x = *engine.tape_cursor;
    float sum = 0.0f;
    for (std::uint16_t t = 0; t < u->taps; ++t) {
        // Offset and position are both below `length`, or the offset equals it, so one
        // subtraction brings the sum into the line. It is kept at full width: for lines longer
        // than 32768 samples a 16-bit sum would wrap and read the wrong sample.
        std::uint32_t j = std::uint32_t(u->tap_offsets[t]) + u->pos;
        if (j >= u->length) j -= u->length;
        sum = store(double(sum) + double(u->tap_gains[t]) * double(u->line[j]));
    }
    u->line[u->pos] = x;
    ++u->pos;
    *engine.tape_cursor = store(double(u->direct) * double(x) + double(sum));
    if (u->pos >= u->length) u->pos = 0;
    return u->next;
}

void* multitap_get(const void*, std::uint16_t i) { return chain_get(kind<Multitap>(), i); }
void multitap_free_all() { kind_free_all(kind<Multitap>()); }

Pluck* pluck_new(float update_limit, float sum_limit, float sign_limit, float gain,
                 std::uint16_t length, Pluck* last) {
    if (length == 0) internal_error("plucked string with an empty line");
    Pluck* u = new Pluck{};
    u->update_limit = update_limit;
    u->sum_limit = sum_limit;
    u->sign_limit = sign_limit;
    u->gain = gain;
    u->length = length;
    u->line.assign(length, 0.0f);
    return kind_link(kind<Pluck>(), u, last, pluck_get);
}

namespace {
void advance(Pluck* u) {
    ++u->pos;
    if (u->pos >= u->length) u->pos = 0;
}
}  // namespace

Pluck* pluck_step(Pluck* u) {
    // One draw decides all three questions of this sample.
    const float r = noise_unit();
    if (r > u->update_limit) {
        *engine.tape_cursor = u->line[u->pos];
        advance(u);
        return u->next;
    }
    const std::uint16_t k = u->pos;
    const float a = u->line[k];
    advance(u);
    const float b = u->line[u->pos];
    float y = r > u->sum_limit ? store(double(u->gain) * (double(a) - double(b)))
                               : store(double(u->gain) * (double(a) + double(b)));
    if (r > u->sign_limit) y = -y;
    *engine.tape_cursor = y;
    u->line[k] = y;
    return u->next;
}

void pluck_trigger(std::uint16_t i) {
    Pluck* u = trigger_target(kind<Pluck>(), i);
    if (!u) return;
    for (float& entry : u->line) entry = noise_raw();
}

void* pluck_get(const void*, std::uint16_t i) { return chain_get(kind<Pluck>(), i); }
void pluck_free_all() { kind_free_all(kind<Pluck>()); }

Svf* svf_new(float q, float f_band, float f_low, std::uint16_t mode, float wet, Svf* last) {
    Svf* u = new Svf{};
    u->q = q;
    u->f_band = f_band;
    u->f_low = f_low;
    u->mode = mode;
    u->wet = wet;
    return kind_link(kind<Svf>(), u, last, svf_get);
}

Svf* svf_step(Svf* u) {
    const float x = *engine.tape_cursor;
    // All four states move on every sample, whichever one is heard.
    u->high = store(double(x) - double(u->band) * double(u->q) + double(u->low));
    u->band = store(double(u->band) + double(u->f_band) * double(u->high));
    u->low = store(double(u->low) - double(u->f_low) * double(u->band));
    u->mid = store((double(u->high) + double(u->low)) * 0.5);
    switch (u->mode) {
    case 0: *engine.tape_cursor = wet_mix(x, u->high, u->wet); break;
    case 1: *engine.tape_cursor = wet_mix(x, u->band, u->wet); break;
    case 2: *engine.tape_cursor = wet_mix(x, u->low, u->wet); break;
    case 3: *engine.tape_cursor = wet_mix(x, u->mid, u->wet); break;
    default: break;  // no output of that number: the input passes unchanged
    }
    return u->next;
}

void* svf_get(const void*, std::uint16_t i) { return chain_get(kind<Svf>(), i); }
void svf_free_all() { kind_free_all(kind<Svf>()); }

}  // namespace kestrunix
