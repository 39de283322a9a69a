// Sine-cluster piece setup: builds sineblocks clusters of sinesperblock sine voices (oscillator, enveloped
// voice, trigger row each) into the engine and the piece, the sequencer's step plan and the gain
// ramp bank, and writes the cluster report. Frequencies in Hz, note length and periods in control
// blocks.
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "engine/kinds.hpp"
#include "engine/numeric.hpp"
#include "kit/osc.hpp"
#include "kit/ramp.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"
#include "piece/clusters.hpp"

namespace velmor {

using namespace kestrunix;

namespace {

void build_oscillators(Engine& e, ClustersPiece& piece) {
    const ClusterParams& p = piece.params;
    float f = p.basefreq;
    for (std::uint16_t c = 0; c < p.sineblocks; ++c) {
        for (std::uint16_t i = 0; i < p.sinesperblock; ++i) piece.osc.push_back(&osc_new(e, {.freq = f, .table = &e.sine}));
        f = store(double(f) + double(p.basefreq) * double(p.offsetratio));
    }
}

void build_voices(Engine& e, ClustersPiece& piece, std::uint16_t n, std::uint16_t clusters, std::uint16_t L) {
    const float attack = store(1.0 / (double(L) * 0.25 * 8));
    const float decay = store(1.0 / (double(L) * 0.75 * 8));
    const float q = n == 1 ? 0.0f : store((1.0 / double(n - 1)) * 0.8);
    for (std::uint16_t c = 0; c < clusters; ++c) {
        float p = n == 1 ? 0.5f : 0.1f;
        for (std::uint16_t i = 0; i < n; ++i) {
            piece.voice.push_back(&voice_new(e, {.envelope = {.divider = 16, .attack = attack, .decay = decay}, .pan = p}));
            if (n > 1) p = store(double(p) + double(q));
        }
    }
}

// Appends what printf would print for `format` and one value.
void append(std::string& to, const char* format, double value) {
    char text[64];
    const int n = std::snprintf(text, sizeof text, format, value);
    if (n > 0) to.append(text, std::size_t(n) < sizeof text ? std::size_t(n) : sizeof text - 1);
}

// The cluster report: each cluster's first frequency and relative volume, and the duration.
std::string report(const ClustersPiece& piece, const std::vector<float>& vol) {
    const ClusterParams& p = piece.params;
    const std::uint16_t clusters = p.sineblocks;
    std::string r = "            ....cluster....sine frequencies....relative volume....\n";
    for (std::uint16_t c = 0; c < clusters; ++c) {
        r += "            ....";
        r += std::to_string(int(c));
        r.append(std::size_t(c < 10 ? 10 : c < 100 ? 9 : 8), '.');
        const float f = piece.osc[std::size_t(c) * p.sinesperblock]->freq;
        append(r, "%.2f", double(f));
        r.append(std::size_t(f < 10.0f ? 16 : f < 100.0f ? 15 : f < 1000.0f ? 14 : 13), '.');
        append(r, "%.2f", double(vol[c]));
        r += vol[c] < 10.0f    ? "...............\n"
             : vol[c] < 100.0f ? "..............\n"
                               : ".............\n";
    }
    r += "            ......................................................\n";
    const float d = p.duration;
    append(r, "            ....duration.......................%.2f(s)", double(d));
    r += d < 10.0f       ? "............\n"
         : d < 100.0f    ? "...........\n"
         : d < 1000.0f   ? "..........\n"
         : d < 10000.0f  ? ".........\n"
         : d < 100000.0f ? "........\n"
                         : "\n";
    r += "            ......................................................\n\n";
    return r;
}

}  // namespace

std::string ClustersPiece::setup(Engine& e) {
    const ClusterParams& p = params;
    const std::uint16_t n = p.sinesperblock;
    const std::uint16_t clusters = p.sineblocks;
    const std::uint16_t L = p.sinelen;
    voices = std::uint16_t(n * clusters);
    osc.clear();
    voice.clear();
    rows = TriggerRows{};
    osc.reserve(voices);
    voice.reserve(voices);
    rows.rows.reserve(voices);

    build_oscillators(e, *this);
    build_voices(e, *this, n, clusters, L);
    for (std::uint16_t c = 0; c < clusters; ++c)
        for (std::uint16_t i = 0; i < n; ++i)
            if (TriggerRow* row = row_append(rows, e, {.period = low_u16(int(L) + int(p.phasespread) * int(c)),
                                                        .drift = p.variability})) {
                row->thresholds[0] = 100;
                row->levels[0] = store(1.0 / double(voices));
            }

    Sequencer& seq = sequencer;
    seq = Sequencer{};
    const TriggerRow first = rows.rows.empty() ? TriggerRow{} : rows.rows[0];
    seq.step_divider = low_u16(int(first.period) * int(first.step_count));
    seq.tick_counter = seq.step_divider;   // so that the first control block runs a step

    // The whole notes that fit the piece. A negative duration (the open-ended run) has none: kept
    // to 16 bits as it stands, -1 would read as 65535 steps and a one-block piece would run for
    // 131072 blocks.
    const std::int64_t notes = trunc_i64(std::ceil(double(p.duration) / (double(L) * double(block_seconds))));
    const std::int16_t total = notes < 0 ? std::int16_t(0) : low_i16(notes);
    std::int16_t first_fade = low_i16(int(total) - int(clusters) - 4);
    if (first_fade <= 0) first_fade = 0;
    seq.first_fade_step = first_fade;

    const std::vector<float> vol = relative_volumes(p.voltilt, clusters);
    // A slot per voice: slot v writes voice v's gain, and the fades retarget the slots of the
    // piece's clusters only.
    ramps = ramp_bank_new(voices);
    ramp_bank_init(ramps, vol.data(), n, clusters);
    left_gain.assign(voices, 1.0f);
    right_gain.assign(voices, 1.0f);

    seq.total_steps = std::uint16_t(total);
    seq.next_cluster = std::uint16_t(clusters - 1);
    seq.fades_done = false;

    return report(*this, vol);
}

bool ClustersPiece::ended(const Engine&) const { return sequencer.end_flag; }

}  // namespace velmor
