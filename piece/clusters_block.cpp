// The sine-cluster piece's block-at-a-time render of a group of voices: the oscillator walk, the
// voice run list and the master mix of 128 samples, reordered voice by voice so that independent
// samples run side by side, with every rounding of the per-sample path kept; in one source compiled
// for each instruction set. Samples on the scale +-32768; 44100 phase units per cycle.
#include "piece/clusters_block.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "kit/osc.hpp"
#include "kit/table.hpp"
#include "kit/voice.hpp"
#include "piece/clusters.hpp"

namespace velmor {

using namespace kestrunix;

namespace block_render {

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
using f64x16 = double __attribute__((vector_size(128)));

[[gnu::always_inline]] inline f32x8 load8(const float* p) {
    f32x8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

[[gnu::always_inline]] inline void store8(float* p, const f32x8& v) { std::memcpy(p, &v, sizeof v); }

// Through a vector of 16 whose upper half is left open: GCC 12 converts 8 floats to 8 doubles in
// two halves that it then joins, where one AVX-512 instruction converts them all, but converts 16
// floats as two such eights (and the baseline and AVX2 code come out as before).
[[gnu::always_inline]] inline f64x8 widen(const f32x8& v) {
    const f64x16 w = __builtin_convertvector(
        __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7, -1, -1, -1, -1, -1, -1, -1, -1), f64x16);
    return __builtin_shufflevector(w, w, 0, 1, 2, 3, 4, 5, 6, 7);
}
[[gnu::always_inline]] inline f32x8 narrow(const f64x8& v) { return __builtin_convertvector(v, f32x8); }

[[gnu::always_inline]] inline f32x16 load16(const float* p) {
    f32x16 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store16(float* p, const f32x16& v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline f32x16 splat16(float v) {
    f32x16 r;
    for (int k = 0; k < 16; ++k) r[k] = v;
    return r;
}

#if defined(__x86_64__)
#define VELMOR_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))
#endif

[[gnu::always_inline]] inline f32x8 splat8(float v) { return f32x8{v, v, v, v, v, v, v, v}; }
// Lane by lane: GCC 12 makes one broadcast of this in the AVX-512 code, where it makes eight
// masked ones of the list of eight.
[[gnu::always_inline]] inline f64x8 splat8(double v) {
    f64x8 r;
    for (int k = 0; k < 8; ++k) r[k] = v;
    return r;
}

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

// Phases of `count` oscillators over one block, several voices per vector and several vectors
// interleaved, so that the serial recurrence of each voice does not wait on itself. The vectors
// are as wide as the code's registers.
template <class F>
[[gnu::always_inline]] inline void phase_pass(Osc* const* osc, int count, Scratch& sc) {
    constexpr int width = sizeof(F) / sizeof(float);
    constexpr int vectors = lanes / width;
    alignas(32) float start[lanes] = {}, freq[lanes] = {};
    for (int j = 0; j < count; ++j) {
        start[j] = osc[j]->phase;
        freq[j] = osc[j]->freq;
    }
    F p[vectors], f[vectors];
    for (int g = 0; g < vectors; ++g) {
        std::memcpy(&p[g], start + width * g, sizeof(F));
        std::memcpy(&f[g], freq + width * g, sizeof(F));
    }
    const F cycle = F{} + 44100.0f, zero = F{};
    for (int s = 0; s < frames; ++s) {
        // Through a copy, so that the phases stay in registers rather than in memory whose
        // address the stores take.
#pragma GCC unroll 8
        for (int g = 0; g < vectors; ++g) {
            const F now = p[g];
            std::memcpy(&sc.lane_phase[s][width * g], &now, sizeof(F));
            const F q = now + f[g];
            p[g] = q > cycle ? q - cycle : (q < zero ? q + cycle : q);
        }
    }
    alignas(64) float end[lanes];
    for (int g = 0; g < vectors; ++g) std::memcpy(end + width * g, &p[g], sizeof(F));
    for (int j = 0; j < count; ++j) {
        // From a phase in [0, 44100], a step of at most 44100 either way lands in [-44100, 88200]
        // (the rounded sum stays within the bounds, which are floats), where one subtraction or
        // one addition brings it back into [0, 44100] as the step's loops do; so the vectors' phases
        // are the step's for every sample. Any other voice (a NaN phase among them) is redone one
        // sample at a time. The check is made here, voice by voice: GCC 12 does the comparisons of
        // a vector of 16 that give a mask one lane at a time in code that is not AVX-512 code.
        if (!(start[j] >= 0.0f && start[j] <= 44100.0f && std::fabs(freq[j]) <= 44100.0f)) {
            float ph = start[j];
            for (int s = 0; s < frames; ++s) {
                sc.lane_phase[s][j] = ph;
                ph = phase_step_wrapped(ph, freq[j]);
            }
            osc[j]->phase = ph;
        } else {
            osc[j]->phase = end[j];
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

void fill_registers(RegisterTable& r, const Wavetable& t) {
    r.source = &t;
    for (int i = 0; i < table_size - 1; ++i) {
        r.entry[i] = t[i];
        r.next[i] = t[i + 1];
    }
}

const RegisterTable& registers_of(const Wavetable& t, Scratch& sc) {
    for (int n = 0; n < sc.register_table_count; ++n)
        if (sc.register_tables[n].source == &t) return sc.register_tables[n];
    RegisterTable& r = sc.register_tables[sc.register_table_count < 4 ? sc.register_table_count++ : 3];
    fill_registers(r, t);
    return r;
}

// Entries i of 16 indices 0 .. 127 from a table of 128 held in eight vectors: each two-source
// shuffle picks by the index's low five bits from one pair of vectors, and the index's bits 32 and
// 64 choose among the four. A shuffle moves the entries' bits as they are.
[[gnu::always_inline]] inline f32x16 lookup16(const f32x16* t, const i32x16& i) {
#if defined(__clang__)
    // Clang's vector extensions have no shuffle by indices known only at run time: entry by entry.
    f32x16 e;
    for (int k = 0; k < 16; ++k) e[k] = t[i[k] >> 4][i[k] & 15];
    return e;
#else
    const f32x16 p0 = __builtin_shuffle(t[0], t[1], i), p1 = __builtin_shuffle(t[2], t[3], i);
    const f32x16 p2 = __builtin_shuffle(t[4], t[5], i), p3 = __builtin_shuffle(t[6], t[7], i);
    const i32x16 b32 = (i & 32) != 0, b64 = (i & 64) != 0;
    const f32x16 q0 = b32 ? p1 : p0, q1 = b32 ? p3 : p2;
    return b64 ? q1 : q0;
#endif
}

// voice_input for 16 samples at a time, both entries of each read looked up from registers: the
// same operations on the same values as the per-sample read.
[[gnu::always_inline]] inline void register_input(const float* phase, const RegisterTable& r, const float* level,
                                                  float* out, float& last_x) {
    f32x16 entry[8], next[8];
    for (int k = 0; k < 8; ++k) {
        entry[k] = load16(r.entry + 16 * k);
        next[k] = load16(r.next + 16 * k);
    }
    const f32x16 to_index = splat16(phase_to_index);
    const f64x16 one = f64x16{} + 1.0;
    f32x16 x = {};
    for (int s = 0; s < frames; s += 16) {
        const f32x16 a = load16(phase + s) * to_index;
        const i32x16 i = __builtin_convertvector(a, i32x16);
        const f32x16 f = a - __builtin_convertvector(i, f32x16);
        const f32x16 e0 = lookup16(entry, i), e1 = lookup16(next, i);
        const f64x16 fd = __builtin_convertvector(f, f64x16);
        x = __builtin_convertvector((one - fd) * __builtin_convertvector(e0, f64x16) +
                                        fd * __builtin_convertvector(e1, f64x16),
                                    f32x16);
        store16(out + s, x * load16(level + s));
    }
    last_x = x[15];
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
// With `registers`, the wavetables are looked up from registers (where the code has 32 of them).
template <class F, class I, bool registers, bool deferred>
[[gnu::always_inline]] inline void render_group_body(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice,
                                                     int count, int first, const float* voice_gain, Shares* shares) {
    phase_pass<F>(osc, count, sc);
    for (int j = 0; j < count; ++j) {
        if constexpr (deferred)
            if (j % 8 == 0 && j > 0 && shares->poll) shares->poll(shares->poll_with);
        Voice& v = *voice[j];
        const int k = first + j;
        const double gl = double(g.left[k]) * double(voice_gain[k]);
        const double gr = double(g.right[k]) * double(voice_gain[k]);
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
        if (registers && regular)
            register_input(sc.phase[j], registers_of(t, sc), env.level, sc.out, sc.last_sample[j]);
        else
            voice_input(sc.phase[j], t, env, regular, sc.out, sc.last_sample[j], sc);
        for (int m = 0; m < env.silent_count; ++m) sc.out[env.silent[m]] = 0.0f;
        if (std::fabs(v.gain) <= std::numeric_limits<float>::max() / 4.0f)
            voice_mix<false, deferred>(v, gl, gr, sc, shares);
        else
            voice_mix<true, deferred>(v, gl, gr, sc, shares);
    }
}

// The same source three times: for the x86-64 baseline (SSE2) and, chosen at run time, for AVX2
// and AVX-512. All do the same IEEE operations in the same order (no fused multiply-add in any),
// so they give the same bytes; the wider ones only do more at a time.
void render_group_baseline(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count, int first,
                         const float* voice_gain) {
    render_group_body<f32x4, i32x4, false, false>(g, sc, osc, voice, count, first, voice_gain, nullptr);
}
void render_kept_baseline(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count, int first,
                          const float* voice_gain, Shares* shares) {
    render_group_body<f32x4, i32x4, false, true>(g, sc, osc, voice, count, first, voice_gain, shares);
}
void mix_shares_baseline(const Shares& sh, int begin, float* ml, float* mr) { mix_shares(sh, begin, ml, mr); }

#if defined(__x86_64__)
__attribute__((target("avx2"))) void render_group_avx2(const ChannelGains& g, Scratch& sc, Osc* const* osc,
                                                        Voice* const* voice, int count, int first,
                                                        const float* voice_gain) {
    render_group_body<f32x8, i32x8, false, false>(g, sc, osc, voice, count, first, voice_gain, nullptr);
}
__attribute__((target("avx2"))) void render_kept_avx2(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice,
                                                       int count, int first, const float* voice_gain,
                                                       Shares* shares) {
    render_group_body<f32x8, i32x8, false, true>(g, sc, osc, voice, count, first, voice_gain, shares);
}
__attribute__((target("avx2"))) void mix_shares_avx2(const Shares& sh, int begin, float* ml, float* mr) {
    mix_shares(sh, begin, ml, mr);
}

// AVX-512 (F, VL, DQ, BW, without the fused multiply-add, which the build never contracts to):
// vectors of 16 floats for the phase recurrences and the table lookups, every vector of 8 doubles
// one register.
VELMOR_AVX512 void render_group_avx512(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                                       int first, const float* voice_gain) {
    render_group_body<f32x16, i32x16, true, false>(g, sc, osc, voice, count, first, voice_gain, nullptr);
}
VELMOR_AVX512 void render_kept_avx512(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                                      int first, const float* voice_gain, Shares* shares) {
    render_group_body<f32x16, i32x16, true, true>(g, sc, osc, voice, count, first, voice_gain, shares);
}
VELMOR_AVX512 void mix_shares_avx512(const Shares& sh, int begin, float* ml, float* mr) {
    mix_shares(sh, begin, ml, mr);
}
#endif

// The lookups from registers alone, in every variant.
[[gnu::always_inline]] inline void register_samples_body(const Wavetable& t, const float* phase, const float* level,
                                                         float* out) {
    RegisterTable r;
    fill_registers(r, t);
    float last = 0.0f;
    register_input(phase, r, level, out, last);
}
void register_samples_baseline(const Wavetable& t, const float* phase, const float* level, float* out) {
    register_samples_body(t, phase, level, out);
}
#if defined(__x86_64__)
__attribute__((target("avx2"))) void register_samples_avx2(const Wavetable& t, const float* phase, const float* level,
                                                            float* out) {
    register_samples_body(t, phase, level, out);
}
VELMOR_AVX512 void register_samples_avx512(const Wavetable& t, const float* phase, const float* level, float* out) {
    register_samples_body(t, phase, level, out);
}
#undef VELMOR_AVX512
#endif

}  // namespace

void register_samples(BlockCode code, const Wavetable& t, const float* phase, const float* level, float* out) {
#if defined(__x86_64__)
    if (code >= BlockCode::avx512 && block_code_runs(BlockCode::avx512)) return register_samples_avx512(t, phase, level, out);
    if (code >= BlockCode::avx2 && block_code_runs(BlockCode::avx2)) return register_samples_avx2(t, phase, level, out);
#endif
    (void)code;
    register_samples_baseline(t, phase, level, out);
}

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

bool phases_renderable(const std::vector<Osc*>& osc) {
    for (const Osc* o : osc)
        if (!(o->phase >= 0.0f && o->phase <= 44100.0f) && !std::isnan(o->phase)) return false;
    return true;
}

}  // namespace block_render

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

}  // namespace velmor
