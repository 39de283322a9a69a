// Sine-cluster piece setup: builds sineblocks clusters of sinesperblock sine voices (oscillator, enveloped
// voice, trigger row each) into the engine, the sequencer's step plan and the gain ramp bank, then
// prints the cluster report. Frequencies in Hz, note length and periods in control blocks.
#include <cmath>
#include <cstdio>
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

void build_oscillators(Engine& e, const ClusterParams& p) {
    float f = p.basefreq;
    for (std::uint16_t c = 0; c < p.sineblocks; ++c) {
        for (std::uint16_t i = 0; i < p.sinesperblock; ++i) osc_new(e, {.freq = f, .table = &e.sine});
        f = store(double(f) + double(p.basefreq) * double(p.offsetratio));
    }
}

void build_voices(Engine& e, std::uint16_t n, std::uint16_t clusters, std::uint16_t L) {
    const float attack = store(1.0 / (double(L) * 0.25 * 8));
    const float decay = store(1.0 / (double(L) * 0.75 * 8));
    const float q = n == 1 ? 0.0f : store((1.0 / double(n - 1)) * 0.8);
    for (std::uint16_t c = 0; c < clusters; ++c) {
        float p = n == 1 ? 0.5f : 0.1f;
        for (std::uint16_t i = 0; i < n; ++i) {
            voice_new(e, {.envelope = {.divider = 16, .attack = attack, .decay = decay}, .pan = p});
            if (n > 1) p = store(double(p) + double(q));
        }
    }
}

void print_dots(int count) {
    for (int k = 0; k < count; ++k) std::printf(".");
}

void print_report(Engine& e, const ClusterParams& p, const std::vector<float>& vol) {
    const std::uint16_t n = p.sinesperblock;
    const std::uint16_t clusters = p.sineblocks;
    std::printf("            ....cluster....sine frequencies....relative volume....\n");
    for (std::uint16_t c = 0; c < clusters; ++c) {
        std::printf("            ....%d", int(c));
        print_dots(c < 10 ? 10 : c < 100 ? 9 : 8);
        const float f = unit_get<Osc>(e, std::uint16_t(c * n)).freq;
        std::printf("%.2f", double(f));
        print_dots(f < 10.0f ? 16 : f < 100.0f ? 15 : f < 1000.0f ? 14 : 13);
        std::printf("%.2f", double(vol[c]));
        std::printf(vol[c] < 10.0f    ? "...............\n"
                    : vol[c] < 100.0f ? "..............\n"
                                      : ".............\n");
    }
    std::printf("            ......................................................\n");
    const float d = p.duration;
    std::printf("            ....duration.......................%.2f(s)", double(d));
    std::printf(d < 10.0f       ? "............\n"
                : d < 100.0f    ? "...........\n"
                : d < 1000.0f   ? "..........\n"
                : d < 10000.0f  ? ".........\n"
                : d < 100000.0f ? "........\n"
                                : "\n");
    std::printf("            ......................................................\n\n");
}

}  // namespace

void ClustersPiece::setup(Engine& e) {
    const ClusterParams& p = params;
    const std::uint16_t n = p.sinesperblock;
    const std::uint16_t clusters = p.sineblocks;
    const std::uint16_t L = p.sinelen;
    const std::uint16_t voices = std::uint16_t(n * clusters);

    build_oscillators(e, p);
    build_voices(e, n, clusters, L);
    for (std::uint16_t c = 0; c < clusters; ++c)
        for (std::uint16_t i = 0; i < n; ++i)
            append_row(e, {.period = low_u16(int(L) + int(p.phasespread) * int(c)), .drift = p.variability});

    Sequencer& seq = sequencer;
    seq = Sequencer{};
    seq.step_divider = low_u16(int(e.rows[0].period) * int(e.rows[0].step_count));
    seq.tick_counter = seq.step_divider;   // so that the first control block runs a step

    for (std::uint16_t v = 0; v < voices; ++v) {
        e.threshold_tables[v][0] = 100;
        e.level_tables[v][0] = store(1.0 / double(voices));
    }

    // The whole notes that fit the piece. A negative duration (the open-ended run) has none: kept
    // to 16 bits as it stands, -1 would read as 65535 steps and a one-block piece would run for
    // 131072 blocks.
    const std::int64_t notes = trunc_i64(std::ceil(double(p.duration) / (double(L) * double(block_seconds))));
    const std::int16_t total = notes < 0 ? std::int16_t(0) : low_i16(notes);
    std::int16_t first_fade = low_i16(int(total) - int(clusters) - 4);
    if (first_fade <= 0) first_fade = 0;
    seq.first_fade_step = first_fade;

    const std::vector<float> vol = relative_volumes(p.voltilt, clusters);
    ramp_bank_init(e, vol.data(), n, clusters);
    // Slot v writes voice v's gain, and the mix reads only the piece's voices; the fades retarget
    // slots of the piece's clusters only. So the slots beyond are never seen, and need not run.
    e.ramp_slots_run = voices;

    seq.total_steps = std::uint16_t(total);
    seq.next_cluster = std::uint16_t(clusters - 1);
    seq.fades_done = false;

    print_report(e, p, vol);
}

bool ClustersPiece::ended(const Engine&) const { return sequencer.end_flag; }

}  // namespace velmor
