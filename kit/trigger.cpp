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

void fire_row(const RowFiring& f, Voice* voice, SegVoice* segvoice, Osc* osc) {
    if (f.kind == RowKind::voice && voice) voice_retrigger(voice, f.level);
    else if (f.kind == RowKind::segvoice && segvoice) segvoice_retrigger(segvoice, f.level);
    if (osc) {
        osc_reset_phase(*osc);
        const double drift = f.drift;
        osc->freq = store(double(osc->freq) + 2.0 * drift * f.draw - drift);
    }
}

void process_rows(Engine& e, std::vector<RowFiring>* kept) {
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
                const RowFiring f{.row = k,
                                  .kind = row.kind,
                                  .voice = row.kind == RowKind::segvoice ? j : i,
                                  .level = row.levels[e.level_step[k]],
                                  .drift = row.drift,
                                  .draw = noise_unit(e)};
                if (kept)
                    kept->push_back(f);
                else
                    fire_row(f, row.kind == RowKind::voice ? trigger_target<Voice>(e, i) : nullptr,
                             row.kind == RowKind::segvoice ? trigger_target<SegVoice>(e, j) : nullptr,
                             trigger_target<Osc>(e, k));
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
