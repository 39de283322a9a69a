// Wavetable oscillator: construction into the kind chain, the per-sample table read and phase
// wrap, and phase restarts by unit number. Frequencies in Hz; 44100 phase units make one cycle.
#include "kit/osc.hpp"

#include "engine/kinds.hpp"
#include "engine/numeric.hpp"

namespace kestrunix {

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
    *engine.tape_cursor = osc_table_read(*o->table, o->phase);
    ++o->divider_count;
    o->phase = osc_next_phase(o->phase, o->freq);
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
