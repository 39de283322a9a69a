// The sine-cluster piece's block-at-a-time render: the oscillator walk, the voice run list and the master mix of
// 128 samples, reordered voice by voice so that independent samples run side by side, with every
// rounding of the per-sample path kept. Samples on the scale +-32768; 44100 phase units per cycle.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#if defined(__EMSCRIPTEN_PTHREADS__)
#include <emscripten/threading.h>
#endif

#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "engine/frame.hpp"
#include "engine/scheduler.hpp"
#include "kit/osc.hpp"
#include "kit/table.hpp"
#include "kit/trigger.hpp"
#include "kit/voice.hpp"
#include "piece/clusters.hpp"

namespace velmor {

using namespace kestrunix;

namespace {

// Why these reorderings give the per-sample path's bytes:
// - A single float operation on two floats (phase + freq, phase * 0.00290245f, y * pan) rounds the
//   exact result once, as evaluating it in double and storing it as float does; so it runs in float.
//   So does f = a - i, which is exact.
// - y = out * gain * 4.0 in double is the exact product rounded once (out * gain needs 48 bits, and
//   times 4 is exact), which is what out * (4 * gain) in float gives while 4 * gain fits a float.
// - The mix's bus * channel gain * voice gain: either pairwise product of two floats is exact in
//   double, so the channel gain times the voice gain can be formed once per block.
// - Everything with two or more operations between stores stays in double, in the same order, and
//   the mix still adds the voices one after another for each sample.

constexpr int frames = block_frames;
constexpr int lanes = 32;                  // voices whose phase recurrences run interleaved

// The vector helpers below are always inlined, so no vector crosses a call and the warning that
// their calling convention differs between the AVX2 and baseline code does not apply.
#pragma GCC diagnostic ignored "-Wpsabi"
using f32x8 = float __attribute__((vector_size(32)));
using f32x4 = float __attribute__((vector_size(16)));
using f64x8 = double __attribute__((vector_size(64)));
using f64x4 = double __attribute__((vector_size(32)));
using f64x2 = double __attribute__((vector_size(16)));
using i32x8 = std::int32_t __attribute__((vector_size(32)));
using i32x4 = std::int32_t __attribute__((vector_size(16)));
using f32x16 = float __attribute__((vector_size(64)));
using i32x16 = std::int32_t __attribute__((vector_size(64)));

[[gnu::always_inline]] inline f32x8 load8(const float* p) {
    f32x8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store8(float* p, const f32x8& v) { std::memcpy(p, &v, sizeof v); }

[[gnu::always_inline]] inline f64x8 widen(const f32x8& v) { return __builtin_convertvector(v, f64x8); }
[[gnu::always_inline]] inline f32x8 narrow(const f64x8& v) { return __builtin_convertvector(v, f32x8); }

[[gnu::always_inline]] inline f32x8 splat8(float v) { return f32x8{v, v, v, v, v, v, v, v}; }
[[gnu::always_inline]] inline f64x8 splat8(double v) { return f64x8{v, v, v, v, v, v, v, v}; }

struct BlockLevels {
    alignas(32) float level[frames + 8];   // the level each sample multiplies by (+ fill slack)
    std::uint8_t silent[frames];           // samples whose output is 0 whatever the input
    int silent_count;
    bool all_zero;                         // every level of the block is 0.0
    bool all_finite;
};

// Where voice v's evaluations fall in the coming block: every `divider` samples (every sample for
// 0 and 1), the first when the 16-bit count, moved on before each sample, reaches the divider.
struct Evaluations {
    int first;
    int period;
};

Evaluations evaluations(const Envelope& v) {
    const std::uint16_t d = v.divider;
    const std::uint16_t first_count = std::uint16_t(v.count + 1);
    return {first_count >= d ? 0 : int(d) - int(first_count), d <= 1 ? 1 : int(d)};
}

// The count after the block: the samples since its last evaluation, if it had one.
std::uint16_t count_after(const Envelope& v, int last_eval) {
    return last_eval >= 0 ? std::uint16_t(frames - 1 - last_eval) : std::uint16_t(v.count + frames);
}

// A released voice at level 0 that no evaluation can raise (release >= 0): every evaluation
// leaves the level at 0.0, and the block needs only the count moved on.
bool settled(const Envelope& v) { return v.stage == Stage::release && v.level == 0.0f && v.release >= 0.0f; }

void settled_block(Envelope& v) {
    const Evaluations ev = evaluations(v);
    int last_eval = -1;
    if (ev.first < frames) {
        last_eval = ev.first + (frames - 1 - ev.first) / ev.period * ev.period;
        v.level = 0.0f;                    // a -0.0 comes out of the clamp as 0.0
    }
    v.count = count_after(v, last_eval);
}

// Runs voice v's envelope over one block.
[[gnu::always_inline]] inline void envelope_block(Envelope& v, BlockLevels& env) {
    const Evaluations ev = evaluations(v);
    const int period = ev.period;
    int next = ev.first;
    int last_eval = -1;
    float level = v.level;
    // Taken over every level the block may use, the first one even when an evaluation comes at
    // once: a voice is then at worst not recognised as quiet.
    bool zero = level == 0.0f, finite = std::isfinite(level);
    int pos = 0;
    // Eight at a time: what a store writes past `end` the next fill overwrites.
    auto fill = [&](int end) {
        const f32x8 l8 = splat8(level);
        for (; pos < end; pos += 8) store8(env.level + pos, l8);
        pos = end;
    };
    env.silent_count = 0;
    fill(next < frames ? next : frames);
    while (next < frames) {
        const bool silent = envelope_evaluate(v);
        env.silent[env.silent_count] = std::uint8_t(next);
        env.silent_count += silent ? 1 : 0;
        level = v.level;
        zero = zero && level == 0.0f;
        finite = finite && std::isfinite(level);
        last_eval = next;
        next += period;
        fill(next < frames ? next : frames);
    }
    env.all_zero = zero;
    env.all_finite = finite;
    v.count = count_after(v, last_eval);
}

// A wavetable as pairs of neighbouring entries in double: one voice's sample reads one pair.
struct PairTable {
    const Wavetable* source = nullptr;
    alignas(16) double pair[table_size - 1][2];
};

struct Scratch {
    alignas(32) float lane_phase[frames][lanes];   // phase at the start of each sample, by sample
    alignas(32) float phase[lanes][frames];        // the same, by voice
    alignas(32) float out[frames];
    alignas(32) float mix_left[frames];
    alignas(32) float mix_right[frames];
    BlockLevels env;
    float last_sample[lanes];                      // what each oscillator left in its tape slot
    PairTable tables[4];                           // built afresh every block
    int table_count = 0;
};

// What the voices of one thread's groups send to the mix in one block, kept for the mix that adds
// every voice in voice order: each sounding voice's left and right shares per sample and its two
// gains, from which the mix forms the terms it adds, in voice order. Quiet voices add nothing and
// are left out.
struct Shares {
    struct Terms {
        alignas(64) float left[frames];
        alignas(64) float right[frames];
        double left_gain, right_gain;
    };
    std::vector<Terms> terms;
    int count = 0;
    // Called between every eight voices of a render into these shares, where set: the threads'
    // mix takes what it can then.
    void (*poll)(void*) = nullptr;
    void* poll_with = nullptr;

    explicit Shares(int voices) : terms(std::size_t(voices)) {}
};

// Phases of `count` oscillators over one block, several voices per vector and several vectors
// interleaved, so that the serial recurrence of each voice does not wait on itself. The vectors
// are as wide as the code's registers (comparisons of wider ones would be done one by one).
template <class F, class I>
[[gnu::always_inline]] inline void phase_pass(Osc* const* osc, int count, Scratch& sc) {
    constexpr int width = sizeof(F) / sizeof(float);
    constexpr int vectors = lanes / width;
    alignas(32) float start[lanes] = {}, freq[lanes] = {};
    for (int j = 0; j < count; ++j) {
        start[j] = osc[j]->phase;
        freq[j] = osc[j]->freq;
    }
    F p[vectors], f[vectors];
    I off_range[vectors] = {};
    for (int g = 0; g < vectors; ++g) {
        std::memcpy(&p[g], start + width * g, sizeof(F));
        std::memcpy(&f[g], freq + width * g, sizeof(F));
    }
    const F cycle = F{} + 44100.0f, low = F{} - 44100.0f, high = F{} + 88200.0f, zero = F{};
    for (int s = 0; s < frames; ++s) {
        for (int g = 0; g < vectors; ++g) {
            std::memcpy(&sc.lane_phase[s][width * g], &p[g], sizeof(F));
            const F q = p[g] + f[g];
            // Within [-44100, 88200] one subtraction or one addition brings the phase back into
            // [0, 44100], as the step's loops do; anything else is redone one voice at a time.
            off_range[g] |= ~((q >= low) & (q <= high));
            p[g] = q > cycle ? q - cycle : (q < zero ? q + cycle : q);
        }
    }
    for (int j = 0; j < count; ++j) {
        if (off_range[j / width][j % width] != 0) {
            float ph = start[j];
            for (int s = 0; s < frames; ++s) {
                sc.lane_phase[s][j] = ph;
                ph = phase_step_wrapped(ph, freq[j]);
            }
            osc[j]->phase = ph;
        } else {
            osc[j]->phase = p[j / width][j % width];
        }
        osc[j]->divider_count = std::uint16_t(osc[j]->divider_count + frames);
    }
    // By sample to by voice, four by four.
    for (int s0 = 0; s0 < frames; s0 += 4) {
        for (int j0 = 0; j0 < lanes; j0 += 4) {
            f32x4 r0, r1, r2, r3;
            std::memcpy(&r0, &sc.lane_phase[s0][j0], sizeof r0);
            std::memcpy(&r1, &sc.lane_phase[s0 + 1][j0], sizeof r1);
            std::memcpy(&r2, &sc.lane_phase[s0 + 2][j0], sizeof r2);
            std::memcpy(&r3, &sc.lane_phase[s0 + 3][j0], sizeof r3);
            const f32x4 t0 = __builtin_shufflevector(r0, r1, 0, 4, 1, 5);
            const f32x4 t1 = __builtin_shufflevector(r2, r3, 0, 4, 1, 5);
            const f32x4 t2 = __builtin_shufflevector(r0, r1, 2, 6, 3, 7);
            const f32x4 t3 = __builtin_shufflevector(r2, r3, 2, 6, 3, 7);
            const f32x4 c0 = __builtin_shufflevector(t0, t1, 0, 1, 4, 5);
            const f32x4 c1 = __builtin_shufflevector(t0, t1, 2, 3, 6, 7);
            const f32x4 c2 = __builtin_shufflevector(t2, t3, 0, 1, 4, 5);
            const f32x4 c3 = __builtin_shufflevector(t2, t3, 2, 3, 6, 7);
            std::memcpy(&sc.phase[j0][s0], &c0, sizeof c0);
            std::memcpy(&sc.phase[j0 + 1][s0], &c1, sizeof c1);
            std::memcpy(&sc.phase[j0 + 2][s0], &c2, sizeof c2);
            std::memcpy(&sc.phase[j0 + 3][s0], &c3, sizeof c3);
        }
    }
}

const PairTable& pairs_of(const Wavetable& t, Scratch& sc) {
    for (int n = 0; n < sc.table_count; ++n)
        if (sc.tables[n].source == &t) return sc.tables[n];
    PairTable& p = sc.tables[sc.table_count < 4 ? sc.table_count++ : 3];
    p.source = &t;
    for (int i = 0; i < table_size - 1; ++i) {
        p.pair[i][0] = t[i];
        p.pair[i][1] = t[i + 1];
    }
    return p;
}

// Oscillator samples times envelope levels for one voice: out = x * level, where x is the table
// read of each phase (the interpolation in double, as the oscillator's step does it).
[[gnu::always_inline]] inline void voice_input(const float* phase, const Wavetable& t,
                                               const BlockLevels& env, bool regular, float* out,
                                               float& last_x, Scratch& sc) {
    if (!regular) {
        for (int s = 0; s < frames; ++s) {
            const float x = table_read_scaled(t, phase[s]);
            out[s] = store(double(x) * double(env.level[s]));
            last_x = x;
        }
        return;
    }
    const PairTable& pairs = pairs_of(t, sc);
    const f32x8 to_index = splat8(phase_to_index);
    const f64x8 one = splat8(1.0);
    f32x8 x = {};
    for (int s = 0; s < frames; s += 8) {
        const f32x8 a = load8(phase + s) * to_index;
        const i32x8 i = __builtin_convertvector(a, i32x8);
        const f64x8 f = widen(a - __builtin_convertvector(i, f32x8));
        // Entries i and i + 1 of eight samples, from eight loads of one pair each.
        alignas(32) std::int32_t at[8];
        std::memcpy(at, &i, sizeof at);
        f64x2 q[8];
        for (int l = 0; l < 8; ++l) std::memcpy(&q[l], pairs.pair[at[l]], sizeof q[l]);
        const f64x4 lo0 = __builtin_shufflevector(__builtin_shufflevector(q[0], q[1], 0, 2),
                                                  __builtin_shufflevector(q[2], q[3], 0, 2), 0, 1, 2, 3);
        const f64x4 lo1 = __builtin_shufflevector(__builtin_shufflevector(q[4], q[5], 0, 2),
                                                  __builtin_shufflevector(q[6], q[7], 0, 2), 0, 1, 2, 3);
        const f64x4 hi0 = __builtin_shufflevector(__builtin_shufflevector(q[0], q[1], 1, 3),
                                                  __builtin_shufflevector(q[2], q[3], 1, 3), 0, 1, 2, 3);
        const f64x4 hi1 = __builtin_shufflevector(__builtin_shufflevector(q[4], q[5], 1, 3),
                                                  __builtin_shufflevector(q[6], q[7], 1, 3), 0, 1, 2, 3);
        const f64x8 t0 = __builtin_shufflevector(lo0, lo1, 0, 1, 2, 3, 4, 5, 6, 7);
        const f64x8 t1 = __builtin_shufflevector(hi0, hi1, 0, 1, 2, 3, 4, 5, 6, 7);
        x = narrow((one - f) * t0 + f * t1);
        store8(out + s, x * load8(env.level + s));
    }
    last_x = x[7];
}

// y = out * gain * 4, its left and right shares, and both added into the mix in voice order; or,
// with `shares`, both kept for the mix (which then adds them with the same operations).
template <bool wide_gain, bool deferred>
[[gnu::always_inline]] inline void voice_mix(const Voice& v, double left_gain, double right_gain,
                                             Scratch& sc, Shares* shares) {
    const f32x8 gain4 = splat8(store(double(v.gain) * 4.0));
    const f64x8 gain_d = splat8(double(v.gain));
    const f32x8 pan = splat8(v.pan);
    const f64x8 right_share = splat8(1.0 - double(v.pan));
    const f64x8 gl = splat8(left_gain), gr = splat8(right_gain), four = splat8(4.0);
    Shares::Terms* keep = nullptr;
    if constexpr (deferred) {
        keep = &shares->terms[std::size_t(shares->count++)];
        keep->left_gain = left_gain;
        keep->right_gain = right_gain;
    }
    for (int s = 0; s < frames; s += 8) {
        const f32x8 out = load8(sc.out + s);
        f32x8 y;
        if constexpr (wide_gain)
            y = narrow(widen(out) * gain_d * four);
        else
            y = out * gain4;
        const f32x8 left = y * pan;
        const f32x8 right = narrow(right_share * widen(y));
        if constexpr (deferred) {
            store8(keep->left + s, left);
            store8(keep->right + s, right);
        } else {
            store8(sc.mix_left + s, narrow(widen(load8(sc.mix_left + s)) + widen(left) * gl));
            store8(sc.mix_right + s, narrow(widen(load8(sc.mix_right + s)) + widen(right) * gr));
        }
    }
}

// The samples of a block that the threaded mix adds at a time (see RenderThreads).
constexpr int mix_piece = 32;

// One thread's kept terms added, in voice order, into the mix of the samples [begin, begin +
// mix_piece), as voice_mix adds them (the sum widened, the term added, the result rounded to
// float); voice by voice, so that the samples' sums, each of which waits on itself, run side by
// side. The terms were formed while the threads rendered apart, so that the part of the mix that
// passes from thread to thread is as short as it can be.
[[gnu::always_inline]] inline void mix_shares(const Shares& sh, int begin, float* mix_left, float* mix_right) {
    constexpr int chunks = mix_piece / 8;
    f32x8 l[chunks], r[chunks];
    for (int c = 0; c < chunks; ++c) {
        l[c] = load8(mix_left + begin + 8 * c);
        r[c] = load8(mix_right + begin + 8 * c);
    }
    for (int a = 0; a < sh.count; ++a) {
        const Shares::Terms& t = sh.terms[std::size_t(a)];
        const f64x8 gl = splat8(t.left_gain), gr = splat8(t.right_gain);
#pragma GCC unroll 16
        for (int c = 0; c < chunks; ++c) {
            l[c] = narrow(widen(l[c]) + widen(load8(t.left + begin + 8 * c)) * gl);
            r[c] = narrow(widen(r[c]) + widen(load8(t.right + begin + 8 * c)) * gr);
        }
    }
    for (int c = 0; c < chunks; ++c) {
        store8(mix_left + begin + 8 * c, l[c]);
        store8(mix_right + begin + 8 * c, r[c]);
    }
}

bool finite(double v) { return std::isfinite(v); }

// A group of up to 32 voices: phases, then each voice's envelope, samples and mix, in voice order.
// The voices' gains are read from `voice_gain` (the engine's, or those of a block rendered ahead).
template <class F, class I, bool deferred>
[[gnu::always_inline]] inline void render_group_body(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice,
                                                     int count, int first, const float* voice_gain, Shares* shares) {
    phase_pass<F, I>(osc, count, sc);
    for (int j = 0; j < count; ++j) {
        if constexpr (deferred)
            if (j % 8 == 0 && j > 0 && shares->poll) shares->poll(shares->poll_with);
        Voice& v = *voice[j];
        const int k = first + j;
        const double gl = double(e.left_gain[k]) * double(voice_gain[k]);
        const double gr = double(e.right_gain[k]) * double(voice_gain[k]);
        const bool regular = !std::isnan(osc[j]->phase);
        const Wavetable& t = *osc[j]->table;
        // A voice whose every y is +-0 adds nothing to the mix (x + 0 is x, and a zero sum truncates
        // to 0 whatever its sign); only the oscillator's last sample is still needed, for its slot.
        const bool can_be_quiet = regular && finite(v.gain) && finite(v.pan) && finite(gl) && finite(gr);
        if (can_be_quiet && settled(v.env)) {
            settled_block(v.env);
            sc.last_sample[j] = table_read_scaled(t, sc.phase[j][frames - 1]);
            continue;
        }
        BlockLevels& env = sc.env;
        envelope_block(v.env, env);
        if (can_be_quiet && (env.all_zero || (v.gain == 0.0f && env.all_finite))) {
            sc.last_sample[j] = table_read_scaled(t, sc.phase[j][frames - 1]);
            continue;
        }
        voice_input(sc.phase[j], t, env, regular, sc.out, sc.last_sample[j], sc);
        for (int m = 0; m < env.silent_count; ++m) sc.out[env.silent[m]] = 0.0f;
        if (std::fabs(v.gain) <= std::numeric_limits<float>::max() / 4.0f)
            voice_mix<false, deferred>(v, gl, gr, sc, shares);
        else
            voice_mix<true, deferred>(v, gl, gr, sc, shares);
    }
}

using RenderGroup = void (*)(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice, int count, int first);
using RenderKept = void (*)(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice, int count, int first,
                            const float* voice_gain, Shares* shares);
using MixShares = void (*)(const Shares& sh, int begin, float* mix_left, float* mix_right);

// The render in its variants, each the same source for one instruction set: direct (the mix added
// as the voices come) and kept (the shares kept for the mix of all threads).
struct Variant {
    RenderGroup group;
    RenderKept kept;
    MixShares mix;
};

// The same source three times: for the x86-64 baseline (SSE2) and, chosen at run time, for AVX2
// and AVX-512. All do the same IEEE operations in the same order (no fused multiply-add in any),
// so they give the same bytes; the wider ones only do more at a time.
void render_group_baseline(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice, int count, int first) {
    render_group_body<f32x4, i32x4, false>(e, sc, osc, voice, count, first, e.voice_gain.data(), nullptr);
}
void render_kept_baseline(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice, int count, int first,
                          const float* voice_gain, Shares* shares) {
    render_group_body<f32x4, i32x4, true>(e, sc, osc, voice, count, first, voice_gain, shares);
}
void mix_shares_baseline(const Shares& sh, int begin, float* ml, float* mr) { mix_shares(sh, begin, ml, mr); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void render_group_avx2(Engine& e, Scratch& sc, Osc* const* osc,
                                                        Voice* const* voice, int count, int first) {
    render_group_body<f32x8, i32x8, false>(e, sc, osc, voice, count, first, e.voice_gain.data(), nullptr);
}
__attribute__((target("avx2"))) void render_kept_avx2(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice,
                                                       int count, int first, const float* voice_gain,
                                                       Shares* shares) {
    render_group_body<f32x8, i32x8, true>(e, sc, osc, voice, count, first, voice_gain, shares);
}
__attribute__((target("avx2"))) void mix_shares_avx2(const Shares& sh, int begin, float* ml, float* mr) {
    mix_shares(sh, begin, ml, mr);
}

// AVX-512 (F, VL, DQ, BW, without the fused multiply-add, which the build never contracts to):
// vectors of 16 floats for the phase recurrences, and every vector of 8 doubles one register.
#define VELMOR_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))
VELMOR_AVX512 void render_group_avx512(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                                       int first) {
    render_group_body<f32x16, i32x16, false>(e, sc, osc, voice, count, first, e.voice_gain.data(), nullptr);
}
VELMOR_AVX512 void render_kept_avx512(Engine& e, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                                      int first, const float* voice_gain, Shares* shares) {
    render_group_body<f32x16, i32x16, true>(e, sc, osc, voice, count, first, voice_gain, shares);
}
VELMOR_AVX512 void mix_shares_avx512(const Shares& sh, int begin, float* ml, float* mr) {
    mix_shares(sh, begin, ml, mr);
}
#undef VELMOR_AVX512
#endif

}  // namespace

// Asked at every block rather than kept in a variable of the piece's: the runtime fills in the
// answer once (the init returns at once after its first call), and reading it is one load.
bool block_code_runs(BlockCode code) {
    switch (code) {
    case BlockCode::baseline:
        return true;
#if defined(__x86_64__)
    case BlockCode::avx2:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2");
    case BlockCode::avx512:
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("avx512f") &&
               __builtin_cpu_supports("avx512vl") && __builtin_cpu_supports("avx512dq") &&
               __builtin_cpu_supports("avx512bw");
#else
    default:
        return false;
#endif
    }
    return false;
}

namespace {

Variant variant(BlockCode widest) {
#if defined(__x86_64__)
    if (widest >= BlockCode::avx512 && block_code_runs(BlockCode::avx512))
        return {render_group_avx512, render_kept_avx512, mix_shares_avx512};
    if (widest >= BlockCode::avx2 && block_code_runs(BlockCode::avx2))
        return {render_group_avx2, render_kept_avx2, mix_shares_avx2};
#endif
    (void)widest;
    return {render_group_baseline, render_kept_baseline, mix_shares_baseline};
}

// The piece's network: one oscillator per voice, and run list entry k holding voice k of the chain
// through the enveloped voice's step, so that voice k reads what oscillator k wrote.
bool network_is_piece(const Engine& e, int n) {
    if (n < 1 || n > max_voices || kind<Osc>(e).count != n || e.row_count != n) return false;
    const Osc* o = kind<Osc>(e).head;
    const Voice* v = kind<Voice>(e).head;
    for (int k = 0; k < n; ++k) {
        if (!o || !v || !o->table || e.run_list[k].step != voice_run || e.run_list[k].unit != v)
            return false;
        // Outside [0, 44100] only by an outside write: the step's own reads would leave the table.
        if (!(o->phase >= 0.0f && o->phase <= 44100.0f) && !std::isnan(o->phase)) return false;
        o = o->next;
        v = v->next;
    }
    return true;
}

// The same for a network whose units were found before: its oscillators and voices still these,
// each one's successor the next, and every phase still where the render can take it. Each unit is
// looked at through the list, not the chain, so the loads run side by side.
bool network_still(const Engine& e, int n, const std::vector<Osc*>& osc, const std::vector<Voice*>& voice) {
    if (n < 1 || int(osc.size()) != n || int(voice.size()) != n || kind<Osc>(e).count != n || e.row_count != n ||
        kind<Osc>(e).head != osc[0] || kind<Voice>(e).head != voice[0])
        return false;
    for (int k = 0; k < n; ++k) {
        const Osc* o = osc[std::size_t(k)];
        const Voice* v = voice[std::size_t(k)];
        if (!o->table || e.run_list[k].step != voice_run || e.run_list[k].unit != v) return false;
        if (k + 1 < n && (o->next != osc[std::size_t(k + 1)] || v->next != voice[std::size_t(k + 1)])) return false;
        if (!(o->phase >= 0.0f && o->phase <= 44100.0f) && !std::isnan(o->phase)) return false;
    }
    return true;
}

constexpr int spin_rounds = 2000;

void relax() {
#if defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

// Whether a count that runs on and wraps at 2^32 has reached `target` (within 2^31 of it).
bool reached(std::uint32_t count, std::uint32_t target) { return std::int32_t(count - target) >= 0; }

// A count that threads wait on: a waiting thread looks again for a short while, then sleeps until
// the count moves. The sleepers are counted, so that moving the count calls on the system only when
// one sleeps. The sleep is the system's own wait on the 32 bits (on the web the module's futex:
// there the library's wait is a poll that backs off to naps of 8 ms).
class WaitCount {
public:
    std::uint32_t load() const { return value_.load(std::memory_order_acquire); }

    void store(std::uint32_t v) {
        value_.store(v, std::memory_order_seq_cst);
        wake();
    }

    std::uint32_t add(std::uint32_t n) {
        const std::uint32_t v = value_.fetch_add(n, std::memory_order_seq_cst) + n;
        wake();
        return v;
    }

    // Until done(count) holds.
    template <class Done>
    void wait(Done done) const {
        for (int i = 0; i < spin_rounds; ++i) {
            if (done(load())) return;
            relax();
        }
        for (;;) {
            sleepers_.fetch_add(1, std::memory_order_seq_cst);
            // Looked at after the sleeper is counted: a move after this look wakes it.
            const std::uint32_t now = value_.load(std::memory_order_seq_cst);
            if (!done(now)) sleep(now);
            sleepers_.fetch_sub(1, std::memory_order_seq_cst);
            if (done(load())) return;
        }
    }

private:
    void sleep(std::uint32_t now) const {
#if defined(__EMSCRIPTEN_PTHREADS__)
        emscripten_futex_wait(const_cast<std::atomic<std::uint32_t>*>(&value_), now, INFINITY);
#else
        value_.wait(now, std::memory_order_seq_cst);
#endif
    }

    void wake() {
        if (sleepers_.load(std::memory_order_seq_cst) == 0) return;
#if defined(__EMSCRIPTEN_PTHREADS__)
        emscripten_futex_wake(&value_, INT_MAX);
#else
        value_.notify_all();
#endif
    }

    std::atomic<std::uint32_t> value_{0};
    mutable std::atomic<int> sleepers_{0};
};

// Where the threads of a batch meet: every one arrives, and none goes on before the last has come.
// Arrivals come in quick succession while a render is running, so a waiting thread first looks
// again for a short while and only then sleeps until it is woken.
class Barrier {
public:
    explicit Barrier(int parties) : parties_(parties), remaining_(parties) {}

    void arrive_and_wait() {
        const std::uint32_t generation = generation_.load();
        if (arrive()) return;
        generation_.wait([generation](std::uint32_t now) { return now != generation; });
    }

    // Arrives without waiting; true for the last arrival, which lets the others go.
    bool arrive() {
        if (remaining_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
        remaining_.store(parties_, std::memory_order_relaxed);
        generation_.add(1);
        return true;
    }

private:
    const int parties_;
    std::atomic<int> remaining_;
    WaitCount generation_;
};

// One block of a batch, as the threads render it: the voices' gains for it, the rows that fired
// in its control step (nothing for a block whose control step has applied them), and where its
// mix goes.
struct BlockWork {
    const float* voice_gain;
    std::span<const RowFiring> fired;
    float* mix_left;
    float* mix_right;
};

// The threads that share a run's blocks, made once with the first batch that uses them. The last
// part is the thread that runs the piece, with the piece's own scratch; the others have threads
// and scratch of their own. Each part takes a contiguous range of voice groups, chosen for every
// batch so that the parts take about as long (the last one less, as it also runs the control steps
// of the next batch), and renders its voices through all the blocks of the batch, keeping what
// each voice sends to a block's mix; the mix then passes from part to part in voice order, piece
// of block by piece of block: part w adds its voices to a piece once part w - 1 has added its own,
// while part w - 1 goes on to the next piece, and to the next block. Each sum thus adds every
// voice in voice order, as one thread does; only the running sums pass from thread to thread, and
// the parts meet at the start and the end of the batch.
class RenderThreads {
public:
    RenderThreads(int parts, int voices)
        : parts_(parts), voices_(voices), first_(std::size_t(parts)), end_(std::size_t(parts)),
          voice_time_(std::size_t(voices)), progress_(new Progress[std::size_t(parts)]),
          start_(parts), done_(parts) {
        for (int w = 0; w < parts; ++w) {
            for (int buffer = 0; buffer < buffers; ++buffer) shares_.push_back(std::make_unique<Shares>(0));
            scratch_.push_back(w + 1 == parts ? nullptr : std::make_unique<Scratch>());
        }
    }

    // Starts the threads; false, with none left running, when the system cannot give them.
    bool start() {
        for (int w = 0; w + 1 < parts_; ++w) {
            try {
                threads_.emplace_back([this, w] { work(w); });
            } catch (const std::system_error&) {
                stop(parts_ - 1 - int(threads_.size()));
                return false;
            }
        }
        return true;
    }

    ~RenderThreads() { stop(0); }

    int parts() const { return parts_; }
    int voices() const { return voices_; }

    // Whether `e` holds the piece's network, its units found again only when they are not those
    // of the batch before.
    bool attach(const Engine& e) {
        if (network_still(e, voices_, osc_, voice_)) return true;
        if (!network_is_piece(e, voices_)) return false;
        osc_.clear();
        voice_.clear();
        const Osc* o = kind<Osc>(e).head;
        for (int k = 0; k < voices_; ++k, o = o->next) {
            osc_.push_back(const_cast<Osc*>(o));
            voice_.push_back(static_cast<Voice*>(e.run_list[k].unit));
        }
        return true;
    }

    // Starts the blocks of a batch on `e`, whose network attach has found; the threads render
    // them until finish, which the calling thread's own share is left to.
    void begin(Engine& e, Scratch& own, const Variant& v, std::span<const BlockWork> blocks) {
        if (!attach(e)) internal_error(e, "the sine-cluster network was changed while its blocks were rendered ahead");
        share_out();
        for (const BlockWork& b : blocks) {
            std::memset(b.mix_left, 0, sizeof(float) * frames);
            std::memset(b.mix_right, 0, sizeof(float) * frames);
        }
        engine_ = &e;
        own_ = &own;
        variant_ = v;
        blocks_ = blocks;
        start_.arrive_and_wait();
        begun_ = std::chrono::steady_clock::now();
    }

    // The calling thread's share of the batch begun, then the wait for the others.
    void finish() {
        own_time_ = (std::chrono::steady_clock::now() - begun_).count();
        part(parts_ - 1);
        done_.arrive_and_wait();
        pieces_done_ += std::uint32_t(blocks_.size()) * pieces;
    }

    Osc* last_osc() const { return osc_.back(); }

private:
    void work(int w) {
        for (;;) {
            start_.arrive_and_wait();
            if (quit_) return;
            part(w);
            // Only the thread that runs the piece waits for the end of the batch.
            done_.arrive();
        }
    }

    // Voice ranges of about equal work, in steps of eight voices (one vector of the mix). A
    // voice's work is its share of the time its group's render took in the batch before, and the
    // last part's share is less by the time it spent on other things before it started its own
    // (for the first batch, a sounding voice counts as eight quiet ones: a quiet voice only moves
    // its phase and counts on).
    void share_out() {
        constexpr int step = 8;
        const int steps = (voices_ + step - 1) / step;
        cost_.assign(std::size_t(steps), 0.0);
        bool timed = true;
        for (int k = 0; k < voices_; ++k) {
            timed = timed && voice_time_[std::size_t(k)] > 0.0;
            cost_[std::size_t(k / step)] += voice_time_[std::size_t(k)];
            voice_time_[std::size_t(k)] = 0.0;
        }
        const double other = timed ? double(own_time_) : 0.0;
        if (!timed) {
            cost_.assign(std::size_t(steps), 0.0);
            for (int k = 0; k < voices_; ++k) cost_[std::size_t(k / step)] += settled(voice_[std::size_t(k)]->env) ? 1 : 8;
        }
        double total = other;
        for (double c : cost_) total += c;
        int at = 0;
        double sum = 0.0;
        for (int w = 0; w < parts_; ++w) {
            first_[std::size_t(w)] = std::min(at * step, voices_);
            // Up to the step boundary nearest this part's share of the whole, taking at least one
            // step and leaving one for each part after it but the last.
            const double target = total * (w + 1) / parts_;
            const int last = w + 1 == parts_ ? steps : steps - (parts_ - 2 - w);
            int taken = 0;
            while (at < last) {
                const double next = sum + cost_[std::size_t(at)];
                if (w + 1 < parts_ && taken > 0 && next - target > target - sum) break;
                sum = next;
                ++at;
                ++taken;
                if (w + 1 < parts_ && sum >= target) break;
            }
            end_[std::size_t(w)] = std::min(at * step, voices_);
            const std::size_t need = std::size_t(end_[std::size_t(w)] - first_[std::size_t(w)]);
            for (int buffer = 0; buffer < buffers; ++buffer) {
                Shares& sh = *shares_[std::size_t(buffers * w + buffer)];
                if (sh.terms.size() < need) sh.terms.resize(need);
            }
        }
    }

    // Part w's share of the batch. Its voices' terms for a block wait in one of two buffers until
    // the mix has taken them: the part renders a block while the mix of the one before waits for
    // the part ahead of it, and adds the pieces it can between its groups, so that a part held up
    // for a moment holds up the parts after it as little as it can.
    void part(int w) {
        Scratch& sc = w + 1 == parts_ ? *own_ : *scratch_[std::size_t(w)];
        const int first = first_[std::size_t(w)], end = end_[std::size_t(w)];
        const int count = int(blocks_.size());
        int mixed = 0;                     // pieces of the batch this part has added
        // Adds the next pieces whose sums the part ahead has passed on (all, with `wait`), up to
        // those of block `upto`.
        auto mix_ready = [&](int upto, bool wait) {
            for (; mixed < upto * pieces; ++mixed) {
                const std::uint32_t piece = pieces_done_ + std::uint32_t(mixed) + 1;
                if (w > 0) {
                    if (wait)
                        progress_[w - 1].done.wait([piece](std::uint32_t now) { return reached(now, piece); });
                    else if (!reached(progress_[w - 1].done.load(), piece))
                        return;
                }
                const BlockWork& b = blocks_[std::size_t(mixed / pieces)];
                variant_.mix(*shares_[std::size_t(buffers * w + (mixed / pieces) % buffers)], mixed % pieces * mix_piece,
                             b.mix_left, b.mix_right);
                progress_[w].done.store(piece);
            }
        };
        for (int n = 0; n < count; ++n) {
            // The buffer of block n - buffers is taken again.
            mix_ready(n - buffers + 1, true);
            const BlockWork& b = blocks_[std::size_t(n)];
            for (const RowFiring& f : b.fired) {
                Voice* voice = f.kind == RowKind::voice && f.voice >= first && f.voice < end
                                   ? voice_[std::size_t(f.voice)] : nullptr;
                Osc* osc = f.row >= first && f.row < end ? osc_[std::size_t(f.row)] : nullptr;
                if (voice || osc) fire_row(f, voice, nullptr, osc);
            }
            Shares& sh = *shares_[std::size_t(buffers * w + n % buffers)];
            sc.table_count = 0;
            sh.count = 0;
            // The time the mix takes between voices is not the render's.
            struct Poll {
                decltype(mix_ready)& mix;
                int upto;
                std::chrono::steady_clock::duration spent{};
            } poll{mix_ready, n};
            sh.poll = [](void* p) {
                Poll& poll = *static_cast<Poll*>(p);
                const auto began = std::chrono::steady_clock::now();
                poll.mix(poll.upto, false);
                poll.spent += std::chrono::steady_clock::now() - began;
            };
            sh.poll_with = &poll;
            for (int g = first; g < end; g += lanes) {
                const int voices = std::min(lanes, end - g);
                const auto began = std::chrono::steady_clock::now() - poll.spent;
                variant_.kept(*engine_, sc, osc_.data() + g, voice_.data() + g, voices, g, b.voice_gain, &sh);
                for (int j = 0; j < voices; ++j) engine_->tape[std::size_t(g + j)] = sc.last_sample[j];
                const double each = double((std::chrono::steady_clock::now() - poll.spent - began).count()) / voices;
                for (int j = 0; j < voices; ++j) voice_time_[std::size_t(g + j)] += each;
                mix_ready(n, false);
            }
        }
        mix_ready(count, true);
    }

    // Ends the threads; `absent` of them were never made, and the caller arrives for them.
    void stop(int absent) {
        quit_ = true;
        for (int i = 0; i < absent; ++i) start_.arrive();
        if (!threads_.empty() || absent > 0) start_.arrive_and_wait();
        for (std::thread& t : threads_) t.join();
        threads_.clear();
    }

    // The pieces of a block that the mix passes from part to part, and the blocks whose terms a
    // part keeps at once.
    static constexpr int pieces = frames / mix_piece;
    static constexpr int buffers = 2;

    const int parts_;
    const int voices_;
    std::vector<int> first_, end_;             // each part's voices, for the batch
    std::vector<double> cost_;
    // Each voice's share of its groups' render times in the batch, and the time the last part
    // spent before its own share, in the clock's ticks: for the next batch's ranges.
    std::vector<double> voice_time_;
    std::int64_t own_time_ = 0;
    std::chrono::steady_clock::time_point begun_;
    std::vector<std::unique_ptr<Shares>> shares_;  // `buffers` for each part
    // How far each part has mixed: pieces counted since the threads were made, modulo 2^32.
    struct alignas(64) Progress {
        WaitCount done;
    };
    std::unique_ptr<Progress[]> progress_;
    std::uint32_t pieces_done_ = 0;
    std::vector<std::unique_ptr<Scratch>> scratch_;
    std::vector<Osc*> osc_;
    std::vector<Voice*> voice_;
    Barrier start_, done_;
    std::vector<std::thread> threads_;
    // The batch's work, set before the start barrier, which hands it to every thread.
    Engine* engine_ = nullptr;
    Scratch* own_ = nullptr;
    Variant variant_{};
    std::span<const BlockWork> blocks_;
    bool quit_ = false;
};

}  // namespace

// A batch of blocks rendered ahead: what their control steps left for them, and their mixes.
struct AheadBlocks {
    static constexpr int capacity = 16;
    std::array<std::vector<RowFiring>, capacity> fired;
    std::vector<float> gains = std::vector<float>(std::size_t(capacity) * max_voices);
    std::array<BlockWork, capacity> work;
    alignas(64) float mix[capacity][2][frames];
};

struct ClusterBlockScratch {
    Scratch sc;
    std::unique_ptr<RenderThreads> threads;
    bool threads_refused = false;          // the system gave no threads: one thread renders
    // Two batches: one being prepared while the other renders and is handed over.
    AheadBlocks ahead[2];
    int preparing = 0;
    alignas(64) float mix[2][frames];      // a single block's mix, when the threads render it
};

void ClusterBlockScratchDelete::operator()(ClusterBlockScratch* s) const { delete s; }

// Zeroed, so that nothing of a block ever depends on what the allocator left.
ClusterBlockScratchPtr make_cluster_block_scratch() { return ClusterBlockScratchPtr(new ClusterBlockScratch{}); }

namespace {

// The threads for `parts` parts of n voices, made at the first block that asks for them.
RenderThreads* render_threads(ClusterBlockScratch& s, int parts, int n) {
    if (s.threads && s.threads->parts() == parts && s.threads->voices() == n) return s.threads.get();
    s.threads.reset();
#if defined(__EMSCRIPTEN__) && !defined(__EMSCRIPTEN_PTHREADS__)
    // Built without threads: making one would end the program, not fail.
    s.threads_refused = true;
#endif
    if (s.threads_refused) return nullptr;
    auto made = std::make_unique<RenderThreads>(parts, n);
    if (!made->start()) {
        s.threads_refused = true;
        return nullptr;
    }
    s.threads = std::move(made);
    return s.threads.get();
}

// Leaves the tape, the buses and the cursors as the last sample of the per-sample path does.
void finish_block(Engine& e, int n, Osc* last_osc) {
    for (int k = 0; k < n; ++k) {
        e.left_bus[k] = 0.0f;
        e.right_bus[k] = 0.0f;
    }
    sample_reset(e);
    kind<Osc>(e).cursor = last_osc->next;
    e.tape_cursor = e.tape.data() + n;
    e.left_cursor = e.left_bus.data() + n;
    e.right_cursor = e.right_bus.data() + n;
}

int voice_count(const ClustersPiece& p) { return int(p.params.sinesperblock) * int(p.params.sineblocks); }

// The threads for the piece's blocks, or none where one thread renders.
RenderThreads* pool(ClustersPiece& p) {
    const int n = voice_count(p);
    const int groups = (n + lanes - 1) / lanes;
    const int parts = int(std::min<unsigned>(p.threads == 0 ? 1u : p.threads, unsigned(groups)));
    return parts > 1 ? render_threads(*p.scratch, parts, n) : nullptr;
}

}  // namespace

bool ClustersPiece::block_step(Engine& e) {
    const int n = voice_count(*this);
    // A record moved from has no scratch; the per-sample steps render its blocks.
    if (!scratch || !network_is_piece(e, n)) return false;
    Scratch& sc = scratch->sc;
    const Variant v = variant(widest_code);
    const float* mix_left = sc.mix_left;
    const float* mix_right = sc.mix_right;
    Osc* last_osc = nullptr;
    if (RenderThreads* threads = pool(*this)) {
        const BlockWork block{e.voice_gain.data(), {}, scratch->mix[0], scratch->mix[1]};
        threads->begin(e, sc, v, {&block, 1});
        threads->finish();
        mix_left = block.mix_left;
        mix_right = block.mix_right;
        last_osc = threads->last_osc();
    } else {
        std::memset(sc.mix_left, 0, sizeof sc.mix_left);
        std::memset(sc.mix_right, 0, sizeof sc.mix_right);
        sc.table_count = 0;
        Osc* o = kind<Osc>(e).head;
        for (int first = 0; first < n; first += lanes) {
            const int count = n - first < lanes ? n - first : lanes;
            Osc* osc[lanes];
            Voice* voice[lanes];
            for (int j = 0; j < count; ++j) {
                osc[j] = o;
                last_osc = o;
                o = o->next;
                voice[j] = static_cast<Voice*>(e.run_list[first + j].unit);
            }
            v.group(e, sc, osc, voice, count, first);
            for (int j = 0; j < count; ++j) e.tape[first + j] = sc.last_sample[j];
        }
    }
    put_frames(e, mix_left, mix_right, frames);
    finish_block(e, n, last_osc);
    return true;
}

// Blocks are rendered ahead where threads share them: the firings of the rows are the only way
// the control step acts on the units (there are no control-rate units, and every row restarts
// one of the piece's voices), and the voices' gains are taken for each block as it is prepared.
int ClustersPiece::ahead_limit(Engine& e) {
    if (!scratch) return 0;
    bool control_units = false;
    for_each_kind<Rate::control>(e, [&](const auto& k) { control_units = control_units || k.count > 0; });
    if (control_units) return 0;
    for (int k = 0; k < e.row_count; ++k)
        if (e.rows[k].kind != RowKind::voice) return 0;
    RenderThreads* threads = pool(*this);
    return threads && threads->attach(e) ? AheadBlocks::capacity : 0;
}

void ClustersPiece::ahead_control(Engine& e, int block, std::span<const RowFiring> fired) {
    AheadBlocks& a = scratch->ahead[scratch->preparing];
    a.fired[std::size_t(block)].assign(fired.begin(), fired.end());
    std::copy_n(e.voice_gain.data(), voice_count(*this), a.gains.data() + std::size_t(block) * max_voices);
}

void ClustersPiece::ahead_start(Engine& e, int blocks) {
    AheadBlocks& a = scratch->ahead[scratch->preparing];
    scratch->preparing ^= 1;
    for (int b = 0; b < blocks; ++b)
        a.work[std::size_t(b)] = {a.gains.data() + std::size_t(b) * max_voices, a.fired[std::size_t(b)], a.mix[b][0],
                                  a.mix[b][1]};
    pool(*this)->begin(e, scratch->sc, variant(widest_code), {a.work.data(), std::size_t(blocks)});
}

void ClustersPiece::ahead_finish(Engine& e) {
    RenderThreads* threads = pool(*this);
    threads->finish();
    finish_block(e, voice_count(*this), threads->last_osc());
}

void ClustersPiece::ahead_frames(Engine& e, int block) {
    // The batch begun last, the one not being prepared.
    const AheadBlocks& a = scratch->ahead[scratch->preparing ^ 1];
    put_frames(e, a.mix[block][0], a.mix[block][1], frames);
}

}  // namespace velmor
