// Wavetable oscillator: construction into the kind chain, the per-sample table read and phase
// wrap, and phase restarts by unit number. Frequencies in Hz; 44100 phase units make one cycle.
#include "kit/osc.hpp"

#include <cmath>

#include "engine/kinds.hpp"
#include "engine/numeric.hpp"

namespace kestrunix {

namespace {
constexpr float phase_reduce_limit = 44100.0f * 65536.0f;
}

Osc* osc_new(std::uint16_t divider, float freq, const Wavetable& table, std::int16_t aux_a,
             std::int32_t aux_b, Osc* last) {
    Osc* o = new Osc{};
    o->divider = divider;
    o->freq = freq;
    o->table = &table;
    o->aux_a = aux_a;
    o->aux_b = aux_b;
    return kind_link(engine.kinds.osc, o, last, osc_get);
}

Osc* osc_step(Osc* o) {
    // evaluated in double, stored as float: the order and the rounding are part of the sound
    const float a = store(double(o->phase) * double(phase_to_index));
    const std::uint16_t i = trunc_u16(a);
    const float f = store(double(a) - double(i));
    const Wavetable& t = *o->table;
    *engine.tape_cursor = store((1.0 - double(f)) * double(t[i]) + double(f) * double(t[i + 1]));
    ++o->divider_count;
    float phase = store(double(o->phase) + double(o->freq));
    // Wrapping 44100 at a time would take forever for absurd frequencies, where subtracting
    // 44100 no longer changes the float; far beyond any audible phase, reduce it in one go.
    if (!(std::fabs(phase) < phase_reduce_limit)) phase = store(std::fmod(double(phase), 44100.0));
    while (phase > 44100.0f) phase = store(double(phase) - 44100.0);
    while (phase < 0.0f) phase = store(double(phase) + 44100.0);
    o->phase = phase;
    return o->next;
}

void osc_reset_phase(std::uint16_t i) {
    if (int(i) >= int(engine.kinds.osc.count)) return;
    Osc* o = kind_lookup(engine.kinds.osc.head, i);
    o->phase = 0.0f;
    o->divider_count = 32767;
}

void* osc_get(const void*, std::uint16_t i) { return chain_get(engine.kinds.osc, i); }

void osc_free_all() { kind_free_all(engine.kinds.osc); }

}  // namespace kestrunix
