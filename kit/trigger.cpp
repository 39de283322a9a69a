// Trigger rows: appending a row bound to its voice, and the per-block count that fires it. Periods
// in control blocks, drift in Hz.
#include "trigger.hpp"

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"
#include "osc.hpp"
#include "segvoice.hpp"
#include "voice.hpp"

namespace kestrunix {

void append_row(Engine& e, const RowSpec& params) {
    refuse_nan(e, "trigger row", {{"drift", params.drift}});
    const std::uint16_t r = e.row_count;
    if (r >= max_voices) return;
    TriggerRow& row = e.rows[r];
    row.block_counter = 32767;             // the first period end comes in block 0
    row.period = params.period;
    row.repeat_limit = params.repeat_limit;
    row.repeat_counter = 32767;            // so the first period end flips the period change
    row.period_change = params.period_change;
    // the step tables hold 128 entries and the indices run modulo the count
    const std::uint16_t steps = params.step_count;
    row.step_count = steps == 0 ? 1 : steps > max_steps ? std::uint16_t(max_steps) : steps;
    row.thresholds = e.threshold_tables[r].data();
    row.levels = e.level_tables[r].data();
    row.kind = params.kind;
    row.drift = params.drift;

    if (params.kind == RowKind::voice) {
        Voice* v = trigger_target<Voice>(e, e.bound_voices);
        if (!v) return;
        e.run_list[r] = RunEntry{voice_run, v};
        ++e.bound_voices;
    } else {
        // a segment voice for any kind but the enveloped voice's
        SegVoice* v = trigger_target<SegVoice>(e, e.bound_segvoices);
        if (!v) return;
        e.run_list[r] = RunEntry{segvoice_run, v};
        ++e.bound_segvoices;
    }
    ++e.row_count;
}

void process_rows(Engine& e) {
    std::uint16_t i = 0;                   // enveloped-voice rows seen
    std::uint16_t j = 0;                   // segment-voice rows seen
    for (std::uint16_t k = 0; k < e.row_count; ++k) {
        TriggerRow& row = e.rows[k];
        const std::uint16_t limit = low_u16(int(row.period) + int(row.period_change));
        if (limit > row.block_counter) {
            ++row.block_counter;
        } else {
            ++row.repeat_counter;
            if (row.repeat_counter > row.repeat_limit) {
                row.repeat_counter = 0;
                row.period_change = low_i16(-int(row.period_change));
            }
            row.block_counter = 0;
            const std::uint16_t threshold = row.thresholds[e.threshold_step[k]];
            if (noise_percent(e) < float(threshold)) {
                const float level = row.levels[e.level_step[k]];
                if (row.kind == RowKind::voice) {
                    if (Voice* v = trigger_target<Voice>(e, i)) voice_retrigger(v, level);
                } else if (row.kind == RowKind::segvoice) {
                    if (SegVoice* v = trigger_target<SegVoice>(e, j)) segvoice_retrigger(v, level);
                }
                osc_reset_phase(e, k);
                const double r = noise_unit(e);
                if (Osc* o = trigger_target<Osc>(e, k)) {
                    const double drift = row.drift;
                    o->freq = store(double(o->freq) + 2.0 * drift * r - drift);
                }
            }
            e.threshold_step[k] = std::uint16_t((e.threshold_step[k] + 1) % row.step_count);
            e.level_step[k] = std::uint16_t((e.level_step[k] + 1) % row.step_count);
        }
        // a row of any other kind (only a cast can make one) counts as neither
        if (row.kind == RowKind::voice) ++i;
        if (row.kind == RowKind::segvoice) ++j;
    }
}

}  // namespace kestrunix
