// Wavetable oscillator: construction into the kind chain, the per-sample table read and phase
// wrap, and phase restarts by unit number. Frequencies in Hz; 44100 phase units make one cycle.
#include "osc.hpp"

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

Osc* osc_new(std::uint16_t divider, float freq, const Wavetable& table, std::int16_t aux_a,
             std::int32_t aux_b, Osc* last) {
    Osc* o = new Osc{};
    o->divider = divider;
    o->freq = freq;
    o->table = &table;
    o->aux_a = aux_a;
    o->aux_b = aux_b;
    return kind_link(kind<Osc>(), o, last, osc_get);
}

Osc* osc_step(Osc* o) {
    *engine.tape_cursor = table_read_scaled(*o->table, o->phase);
    ++o->divider_count;
    o->phase = phase_step_wrapped(o->phase, o->freq);
    return o->next;
}

void osc_reset_phase(std::uint16_t i) {
    Osc* o = trigger_target(kind<Osc>(), i);
    if (!o) return;
    o->phase = 0.0f;
    o->divider_count = 32767;
}

void* osc_get(const void*, std::uint16_t i) { return chain_get(kind<Osc>(), i); }

void osc_free_all() { kind_free_all(kind<Osc>()); }

}  // namespace kestrunix
