// Trigger rows: one per sine voice. Each counts control blocks; at the end of its period it may
// fire, restarting its voice with the gain of its level table, resetting its oscillator's phase
// and moving that oscillator's frequency by up to +-variability Hz.
#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "frontend/settings.hpp"
#include "kit/osc.hpp"
#include "kit/segvoice.hpp"
#include "kit/voice.hpp"
#include "piece/piece.hpp"

namespace velmor {

using namespace kestrunix;

void append_row(std::uint16_t period, std::uint16_t repeat_limit, std::int16_t period_change,
                std::uint16_t step_count, std::uint16_t kind) {
    Engine& e = engine;
    const std::uint16_t r = e.row_count;
    if (r >= max_voices) return;
    TriggerRow& row = e.rows[r];
    row.block_counter = 32767;             // the first period end comes in block 0
    row.period = period;
    row.repeat_limit = repeat_limit;
    row.repeat_counter = 32767;            // so the first period end flips the period change
    row.period_change = period_change;
    // the step tables hold 128 entries and the indices run modulo the count
    row.step_count = step_count == 0 ? 1 : step_count > max_steps ? std::uint16_t(max_steps) : step_count;
    row.thresholds = e.threshold_tables[r].data();
    row.levels = e.level_tables[r].data();
    row.kind = kind;

    if (kind == 0) {
        if (int(e.bound_voices) >= int(e.kinds.voice.count)) return;
        e.run_list[r] = RunEntry{voice_run, kind_lookup(e.kinds.voice.head, e.bound_voices)};
        ++e.bound_voices;
    } else {
        // kind 1, and any other kind, binds the next segment voice
        if (int(e.bound_segvoices) >= int(e.kinds.segvoice.count)) return;
        e.run_list[r] = RunEntry{segvoice_run, kind_lookup(e.kinds.segvoice.head, e.bound_segvoices)};
        ++e.bound_segvoices;
    }
    ++e.row_count;
}

void process_rows() {
    Engine& e = engine;
    std::uint16_t i = 0;                   // kind-0 rows seen
    std::uint16_t j = 0;                   // kind-1 rows seen; other kinds count as neither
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
            if (noise_percent() < float(threshold)) {
                const float level = row.levels[e.level_step[k]];
                if (row.kind == 0 && int(i) < int(e.kinds.voice.count))
                    voice_retrigger(kind_lookup(e.kinds.voice.head, i), level);
                else if (row.kind == 1 && int(j) < int(e.kinds.segvoice.count))
                    segvoice_retrigger(kind_lookup(e.kinds.segvoice.head, j), level);
                osc_reset_phase(k);
                const double r = noise_unit();
                if (int(k) < int(e.kinds.osc.count)) {
                    Osc* o = kind_lookup(e.kinds.osc.head, k);
                    const double var = settings.variability;
                    o->freq = store(double(o->freq) + 2.0 * var * r - var);
                }
            }
            e.threshold_step[k] = std::uint16_t((e.threshold_step[k] + 1) % row.step_count);
            e.level_step[k] = std::uint16_t((e.level_step[k] + 1) % row.step_count);
        }
        if (row.kind == 0) ++i;
        if (row.kind == 1) ++j;
    }
}

}  // namespace velmor
