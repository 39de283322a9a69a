// Wavetable oscillator: construction into the engine, the per-sample table read and phase wrap,
// and phase restarts by unit number. Frequencies in Hz; 44100 phase units make one cycle.
#include "osc.hpp"

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"

namespace kestrunix {

Osc& osc_new(Engine& e, const OscSpec& params) {
    // Any frequency plays: negative runs the phase backwards, beyond +-44100 the step wraps it as
    // often as it takes, and an infinite one is silent while it lasts.
    refuse_nan(e, Osc::kind_name, {{"freq", params.freq}});
    if (!params.table) internal_error(e, "wavetable oscillator without a table");
    auto o = std::make_unique<Osc>();
    o->freq = params.freq;
    o->table = params.table;
    return kind_append(e, std::move(o));
}

Osc* osc_step(Osc* o) {
    *o->engine->tape_cursor = table_read_scaled(*o->table, o->phase);
    ++o->divider_count;
    o->phase = phase_step_wrapped(o->phase, o->freq);
    return o->next;
}

void osc_reset_phase(Engine& e, std::uint16_t i) {
    if (Osc* o = trigger_target<Osc>(e, i)) osc_reset_phase(*o);
}

void osc_reset_phase(Osc& o) {
    o.phase = 0.0f;
    o.divider_count = 32767;
}

}  // namespace kestrunix
