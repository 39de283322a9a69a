// Sine-cluster piece setup: builds sineblocks clusters of sinesperblock sine voices (oscillator, enveloped
// voice, trigger row each), the sequencer's step plan and the gain ramp bank, then prints the
// cluster report. Frequencies in Hz, note length and periods in control blocks.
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

void build_oscillators(std::uint16_t n, std::uint16_t clusters) {
    float f = cluster_params.basefreq;
    Osc* last = nullptr;
    for (std::uint16_t c = 0; c < clusters; ++c) {
        for (std::uint16_t i = 0; i < n; ++i) last = osc_new(1, f, engine.sine, 0, 0, last);
        f = store(double(f) + double(cluster_params.basefreq) * double(cluster_params.offsetratio));
    }
    kind<Osc>().cursor = last;
}

void build_voices(std::uint16_t n, std::uint16_t clusters, std::uint16_t L) {
    const float attack = store(1.0 / (double(L) * 0.25 * 8));
    const float decay = store(1.0 / (double(L) * 0.75 * 8));
    const float q = n == 1 ? 0.0f : store((1.0 / double(n - 1)) * 0.8);
    Voice* last = nullptr;
    for (std::uint16_t c = 0; c < clusters; ++c) {
        float p = n == 1 ? 0.5f : 0.1f;
        for (std::uint16_t i = 0; i < n; ++i) {
            last = voice_new({.envelope = {.divider = 16, .attack = attack, .decay = decay}, .pan = p}, last);
            if (n > 1) p = store(double(p) + double(q));
        }
    }
    kind<Voice>().cursor = last;
}

void print_dots(int count) {
    for (int k = 0; k < count; ++k) std::printf(".");
}

void print_report(std::uint16_t n, std::uint16_t clusters, const std::vector<float>& vol) {
    std::printf("            ....cluster....sine frequencies....relative volume....\n");
    for (std::uint16_t c = 0; c < clusters; ++c) {
        std::printf("            ....%d", int(c));
        print_dots(c < 10 ? 10 : c < 100 ? 9 : 8);
        const float f = kind_lookup(kind<Osc>().head, std::uint16_t(c * n))->freq;
        std::printf("%.2f", double(f));
        print_dots(f < 10.0f ? 16 : f < 100.0f ? 15 : f < 1000.0f ? 14 : 13);
        std::printf("%.2f", double(vol[c]));
        std::printf(vol[c] < 10.0f    ? "...............\n"
                    : vol[c] < 100.0f ? "..............\n"
                                      : ".............\n");
    }
    std::printf("            ......................................................\n");
    const float d = cluster_params.duration;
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

void piece_setup() {
    const std::uint16_t n = cluster_params.sinesperblock;
    const std::uint16_t clusters = cluster_params.sineblocks;
    const std::uint16_t L = cluster_params.sinelen;
    const std::uint16_t voices = std::uint16_t(n * clusters);

    build_oscillators(n, clusters);
    build_voices(n, clusters, L);
    for (std::uint16_t c = 0; c < clusters; ++c)
        for (std::uint16_t i = 0; i < n; ++i)
            append_row({.period = low_u16(int(L) + int(cluster_params.phasespread) * int(c)),
                        .drift = cluster_params.variability});

    Sequencer& seq = sequencer;
    seq = Sequencer{};
    seq.step_divider = low_u16(int(engine.rows[0].period) * int(engine.rows[0].step_count));
    seq.tick_counter = seq.step_divider;   // so that the first control block runs a step

    for (std::uint16_t v = 0; v < voices; ++v) {
        engine.threshold_tables[v][0] = 100;
        engine.level_tables[v][0] = store(1.0 / double(voices));
    }

    // The whole notes that fit the piece. A negative duration (the open-ended run) has none: kept
    // to 16 bits as it stands, -1 would read as 65535 steps and a one-block piece would run for
    // 131072 blocks.
    const std::int64_t notes =
        trunc_i64(std::ceil(double(cluster_params.duration) / (double(L) * double(block_seconds))));
    const std::int16_t total = notes < 0 ? std::int16_t(0) : low_i16(notes);
    std::int16_t first_fade = low_i16(int(total) - int(clusters) - 4);
    if (first_fade <= 0) first_fade = 0;
    seq.first_fade_step = first_fade;

    const std::vector<float> vol = relative_volumes(cluster_params.voltilt, clusters);
    ramp_bank_init(vol.data(), n, clusters);
    // Slot v writes voice v's gain, and the mix reads only the piece's voices; the fades retarget
    // slots of the piece's clusters only. So the slots beyond are never seen, and need not run.
    engine.ramp_slots_run = voices;

    seq.total_steps = std::uint16_t(total);
    seq.next_cluster = std::uint16_t(clusters - 1);
    seq.fades_done = false;

    print_report(n, clusters, vol);
}

ClusterParams cluster_params;

namespace {
bool piece_ended() { return sequencer.end_flag; }
}  // namespace

kestrunix::EntryPoints cluster_piece() {
    return {piece_setup, piece_control_step, piece_sample_step, piece_mix, piece_block_step, piece_ended};
}

}  // namespace velmor
