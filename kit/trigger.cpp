// Trigger rows: appending a row bound to its voice, and the per-block count that fires it. Periods
// in control blocks, drift in Hz.
#include "trigger.hpp"

#include "../engine/kinds.hpp"
#include "../engine/numeric.hpp"
#include "osc.hpp"
#include "segvoice.hpp"
#include "voice.hpp"

namespace kestrunix {

namespace {

// A firing of row k restarts the voice of its kind numbered by the rows of that kind before it, and
// resets the oscillator of number k, where there are such units: the same as the row's own voice
// unless a row's kind was changed after it was appended. No unit is built once the piece runs, so
// the targets are looked up by number once, at its first block.
void find_targets(TriggerRows& rows, Engine& e) {
    std::uint16_t i = 0, j = 0;
    for (std::size_t k = 0; k < rows.rows.size(); ++k) {
        TriggerRow& row = rows.rows[k];
        row.voice = row.kind == RowKind::voice ? trigger_target<Voice>(e, i++) : nullptr;
        row.segvoice = row.kind == RowKind::segvoice ? trigger_target<SegVoice>(e, j++) : nullptr;
        row.osc = trigger_target<Osc>(e, std::uint16_t(k));
    }
    rows.targets_found = e.running;
}

}  // namespace

TriggerRow* row_append(TriggerRows& rows, Engine& e, const RowSpec& params) {
    refuse_nan(e, "trigger row", {{"drift", params.drift}});
    if (rows.rows.size() >= std::size_t(max_voices)) return nullptr;
    TriggerRow row;
    row.block_counter = 32767;             // the first period end comes in block 0
    row.period = params.period;
    row.repeat_limit = params.repeat_limit;
    row.repeat_counter = 32767;            // so the first period end flips the period change
    row.period_change = params.period_change;
    // the step tables hold 128 entries and the indices run modulo the count
    const std::uint16_t steps = params.step_count;
    row.step_count = steps == 0 ? 1 : steps > max_steps ? std::uint16_t(max_steps) : steps;
    row.kind = params.kind;
    row.drift = params.drift;
    if (params.kind == RowKind::voice) {
        Voice* v = trigger_target<Voice>(e, rows.bound_voices);
        if (!v) return nullptr;
        row.step = voice_run;
        row.unit = v;
        ++rows.bound_voices;
    } else {
        // a segment voice for any kind but the enveloped voice's
        SegVoice* v = trigger_target<SegVoice>(e, rows.bound_segvoices);
        if (!v) return nullptr;
        row.step = segvoice_run;
        row.unit = v;
        ++rows.bound_segvoices;
    }
    rows.rows.push_back(row);
    rows.targets_found = false;
    return &rows.rows.back();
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

void rows_process(TriggerRows& rows, Engine& e, std::vector<RowFiring>* kept) {
    if (!rows.targets_found) find_targets(rows, e);
    std::uint16_t i = 0;                   // enveloped-voice rows seen
    std::uint16_t j = 0;                   // segment-voice rows seen
    const std::uint16_t count = std::uint16_t(rows.rows.size());
    for (std::uint16_t k = 0; k < count; ++k) {
        TriggerRow& row = rows.rows[k];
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
            const std::uint16_t threshold = row.thresholds[row.threshold_step];
            if (noise_percent(e) < float(threshold)) {
                const RowFiring f{.row = k,
                                  .kind = row.kind,
                                  .voice = row.kind == RowKind::segvoice ? j : i,
                                  .level = row.levels[row.level_step],
                                  .drift = row.drift,
                                  .draw = noise_unit(e)};
                if (kept)
                    kept->push_back(f);
                else
                    fire_row(f, row.voice, row.segvoice, row.osc);
            }
            row.threshold_step = std::uint16_t((row.threshold_step + 1) % row.step_count);
            row.level_step = std::uint16_t((row.level_step + 1) % row.step_count);
        }
        // a row of any other kind (only a cast can make one) counts as neither
        if (row.kind == RowKind::voice) ++i;
        if (row.kind == RowKind::segvoice) ++j;
    }
}

}  // namespace kestrunix
