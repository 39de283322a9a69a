// The sine-cluster piece's block-at-a-time render of a group of voices: the oscillator walk, the
// voice run list and the master mix of 128 samples, reordered voice by voice so that independent
// samples run side by side, with every rounding of the per-sample path kept; in one source compiled
// for each instruction set. Samples on the scale +-32768; 44100 phase units per cycle.
#include "piece/clusters_block.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "engine/engine.hpp"
#include "engine/frame.hpp"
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
using i16x4 = std::int16_t __attribute__((vector_size(8)));
using i16x8 = std::int16_t __attribute__((vector_size(16)));
using i16x16 = std::int16_t __attribute__((vector_size(32)));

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

// v, as a value the optimiser knows nothing of (where it matters, GCC's x86-64 code; elsewhere v).
template <class V>
[[gnu::always_inline]] inline V opaque(const V& value) {
    V v = value;
#if defined(__x86_64__) && !defined(__clang__)
    __asm__("" : "+x"(v));
#endif
    return v;
}

#if defined(__x86_64__)
#define VELMOR_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw")))
#endif

[[gnu::always_inline]] inline f32x8 splat8(float v) { return f32x8{v, v, v, v, v, v, v, v}; }
// Lane by lane, as the double one below: one broadcast, from memory where the value is.
[[gnu::always_inline]] inline f32x8 broadcast8(float v) {
    f32x8 r;
    for (int k = 0; k < 8; ++k) r[k] = v;
    return r;
}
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

// The envelopes' fields as floats, a lane a voice: counts and stages included (all exact below
// 2^24), as GCC 12 forms a vector of integer comparison results one lane at a time in the AVX-512
// code, but selects by a float comparison in one instruction.
struct EnvelopeLanes {
    alignas(64) float level[lanes], attack[lanes], decay[lanes], sustain[lanes], release[lanes], stage[lanes],
        delay[lanes], delay_count[lanes], hold[lanes], hold_count[lanes], steps[lanes];
    int most[lanes / 4];                   // the most evaluations of a voice in each vector
};

// Voices [j0, j1) of `count` into the lanes; those from `count` on evaluate nothing.
template <class F>
[[gnu::always_inline]] inline void envelope_gather(Voice* const* voice, int count, int j0, int j1, EnvelopeLanes& el,
                                                   GroupEnvelopes& ge) {
    constexpr int width = sizeof(F) / sizeof(float);
    for (int j = j0; j < j1; ++j) {
        if (j % width == 0) el.most[j / width] = 0;
        if (j >= count) {
            el.level[j] = el.attack[j] = el.decay[j] = el.sustain[j] = el.release[j] = el.stage[j] = 0.0f;
            el.delay[j] = el.delay_count[j] = el.hold[j] = el.hold_count[j] = el.steps[j] = 0.0f;
            continue;
        }
        const Envelope& v = voice[j]->env;
        const Evaluations ev = evaluations(v);
        ge.first[j] = ev.first;
        ge.period[j] = ev.period;
        const int n = ev.first < frames ? 1 + (frames - 1 - ev.first) / ev.period : 0;
        ge.steps[j] = n;
        el.steps[j] = float(n);
        el.most[j / width] = n > el.most[j / width] ? n : el.most[j / width];
        ge.settled[j] = settled(v);
        el.level[j] = v.level;
        el.attack[j] = v.attack;
        el.decay[j] = v.decay;
        el.sustain[j] = v.sustain;
        el.release[j] = v.release;
        el.stage[j] = float(v.stage);
        el.delay[j] = v.delay;
        el.delay_count[j] = v.delay_count;
        el.hold[j] = v.hold;
        el.hold_count[j] = v.hold_count;
    }
}

// The evaluations of the voices of vectors [g0, g1).
template <class F>
[[gnu::always_inline]] inline void envelope_run(int g0, int g1, EnvelopeLanes& el, GroupEnvelopes& ge) {
    constexpr int width = sizeof(F) / sizeof(float);
    // Constants the compiler cannot see into: GCC 12 turns a selection between a constant and 0
    // into a mask, or two selections into one by a combined condition, and forms that condition one
    // lane at a time in the AVX-512 code; between registers, each selection is one instruction.
    const F zero = opaque(F{}), one = opaque(F{} + 1.0f), two = opaque(F{} + 2.0f), three = opaque(F{} + 3.0f),
            four = opaque(F{} + 4.0f), wrap = opaque(F{} + 65536.0f);
    // A voice past its last evaluation of the block takes a stage that no evaluation matches,
    // which leaves its level, and so what the checks below see, as it is.
    const F no_stage = opaque(F{} + 7.0f);
    for (int g = g0; g < g1; ++g) {
        const int at = width * g;
        F lv, att, dec, sus, rel, st, dl, dc, hd, hc, n;
        std::memcpy(&lv, el.level + at, sizeof lv);
        std::memcpy(&att, el.attack + at, sizeof att);
        std::memcpy(&dec, el.decay + at, sizeof dec);
        std::memcpy(&sus, el.sustain + at, sizeof sus);
        std::memcpy(&rel, el.release + at, sizeof rel);
        std::memcpy(&st, el.stage + at, sizeof st);
        std::memcpy(&dl, el.delay + at, sizeof dl);
        std::memcpy(&dc, el.delay_count + at, sizeof dc);
        std::memcpy(&hd, el.hold + at, sizeof hd);
        std::memcpy(&hc, el.hold_count + at, sizeof hc);
        std::memcpy(&n, el.steps + at, sizeof n);
        std::memcpy(&ge.level[0][at], &lv, sizeof lv);
        // x - x is 0 for a finite x, NaN for an infinite or NaN one.
        F nonzero = lv == zero ? zero : one, infinite = (lv - lv) == zero ? zero : one;
        F any_silent = zero;
        F kf = zero;
        for (int k = 0; k < el.most[g]; ++k, kf += one) {
            const F s = kf < n ? st : no_stage;
            F dc1 = dc + one, hc1 = hc + one;
            dc1 = opaque(dc1 >= wrap ? dc1 - wrap : dc1);
            hc1 = opaque(hc1 >= wrap ? hc1 - wrap : hc1);
            const F up = lv + att, down = lv - dec, out = lv - rel;
            // Each stage's next stage and level, for the lanes in it (each through opaque, so that
            // no two selections merge into one).
            const F waited = opaque(dc1 > dl ? one : s), risen = opaque(up >= one ? two : s),
                    fallen = opaque(down <= sus ? three : s), held = opaque(hc1 >= hd ? four : s);
            const F up_level = opaque(up >= one ? one : up), down_level = opaque(down <= sus ? sus : down),
                    out_level = opaque(out <= zero ? zero : out);
            F next = s == zero ? waited : s;
            next = s == one ? risen : next;
            next = s == two ? fallen : next;
            next = s == three ? held : next;
            dc = s == zero ? dc1 : dc;
            hc = s == three ? hc1 : hc;
            lv = s == one ? up_level : lv;
            lv = s == two ? down_level : lv;
            lv = s == four ? out_level : lv;
            st = s == no_stage ? st : next;
            std::memcpy(&ge.level[k + 1][at], &lv, sizeof lv);
            std::memcpy(&ge.stage[k][at], &s, sizeof s);
            any_silent = s == zero ? one : any_silent;
            nonzero = lv == zero ? nonzero : one;
            infinite = (lv - lv) == zero ? infinite : one;
        }
        std::memcpy(el.level + at, &lv, sizeof lv);
        std::memcpy(el.stage + at, &st, sizeof st);
        std::memcpy(el.delay_count + at, &dc, sizeof dc);
        std::memcpy(el.hold_count + at, &hc, sizeof hc);
        std::memcpy(ge.nonzero + at, &nonzero, sizeof nonzero);
        std::memcpy(ge.infinite + at, &infinite, sizeof infinite);
        std::memcpy(ge.any_silent + at, &any_silent, sizeof any_silent);
    }
}

// The envelopes' new state back into voices [j0, j1).
[[gnu::always_inline]] inline void envelope_scatter(Voice* const* voice, int j0, int j1, const EnvelopeLanes& el,
                                                    const GroupEnvelopes& ge) {
    for (int j = j0; j < j1; ++j) {
        Envelope& v = voice[j]->env;
        v.level = el.level[j];
        v.stage = Stage(int(el.stage[j]));
        v.delay_count = std::uint16_t(int(el.delay_count[j]));
        v.hold_count = std::uint16_t(int(el.hold_count[j]));
        const int n = ge.steps[j];
        v.count = count_after(v, n > 0 ? ge.first[j] + (n - 1) * ge.period[j] : -1);
    }
}

// The envelopes of a group's voices over one block, side by side in vectors as wide as the code's
// registers: each step is every voice's next evaluation (or none, for a voice with fewer), the
// same operations as envelope_evaluate lane by lane: a float addition or subtraction of two floats
// rounds the exact result once, as its evaluation in double and store does. The levels, the
// evaluations' stages and what the block's quiet checks need go into sc.envelopes, the envelopes'
// new state back into the voices.
template <class F>
[[gnu::always_inline]] inline void envelope_pass(Voice* const* voice, int count, Scratch& sc) {
    constexpr int width = sizeof(F) / sizeof(float);
    EnvelopeLanes el;
    const int vectors = (count + width - 1) / width;
    envelope_gather<F>(voice, count, 0, vectors * width, el, sc.envelopes);
    envelope_run<F>(0, vectors, el, sc.envelopes);
    envelope_scatter(voice, 0, count, el, sc.envelopes);
}

// Voice j's levels for the block from its evaluations in sc.envelopes, as envelope_block left
// them, a vector at a time and each vector stored once, so that the loads of the render that
// follows get them from the stores at once (a load across two stores waits for both to reach the
// cache).
template <class F, class I>
[[gnu::always_inline]] inline void voice_levels(const GroupEnvelopes& ge, int j, float* level, BlockLevels& env) {
    constexpr int width = sizeof(F) / sizeof(float);
    const int period = ge.period[j], steps = ge.steps[j];
    I lane;
    for (int l = 0; l < width; ++l) lane[l] = l;
    auto splat = [](float v) __attribute__((always_inline)) {
        F r;
        for (int l = 0; l < width; ++l) r[l] = v;
        return r;
    };
    // m: the evaluations up to the vector's first sample; at: where evaluation m comes.
    int m = 0, at = ge.first[j];
    for (int c = 0; c < frames; c += width) {
        while (m < steps && at <= c) {
            ++m;
            at += period;
        }
        const int last = c + width - 1;
        F v;
        if (m == steps || at > last) {
            v = splat(ge.level[m][j]);
        } else if (m + 1 == steps || at + period > last) {
            v = lane >= I{} + (at - c) ? splat(ge.level[m + 1][j]) : splat(ge.level[m][j]);
        } else {
            // Several evaluations in one vector (a divider below its width): sample by sample.
            int mm = m, aa = at;
            for (int l = 0; l < width; ++l) {
                while (mm < steps && aa <= c + l) {
                    ++mm;
                    aa += period;
                }
                v[l] = ge.level[mm][j];
            }
        }
        std::memcpy(level + c, &v, sizeof v);
    }
    env.silent_count = 0;
    if (ge.any_silent[j] != 0)
        for (int k = 0; k < steps; ++k)
            if (ge.stage[k][j] == 0.0f) env.silent[env.silent_count++] = std::uint8_t(ge.first[j] + k * period);
    env.all_zero = ge.nonzero[j] == 0.0f;
    env.all_finite = ge.infinite[j] == 0.0f;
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

// x for 8 samples at `phase` from a table of pairs: eight loads of one pair each, the
// interpolation in double, as the oscillator's step does it. The callers make the constant
// vectors once, out of their loops: clang (the web build) makes them lane by lane at every call.
struct PairConstants {
    f32x8 to_index = splat8(phase_to_index);
    f64x8 one = splat8(1.0);
};
[[gnu::always_inline]] inline f32x8 pair_read(const PairTable& pairs, const float* phase, const PairConstants& c) {
    const f64x8 one = c.one;
    const f32x8 a = load8(phase) * c.to_index;
    const i32x8 i = __builtin_convertvector(a, i32x8);
    const f64x8 f = widen(a - __builtin_convertvector(i, f32x8));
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
    return narrow((one - f) * t0 + f * t1);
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
    const PairConstants constants;
    f32x8 x = {};
    for (int s = 0; s < frames; s += 8) {
        x = pair_read(pairs, phase + s, constants);
        store8(out + s, x * load8(env.level + s));
    }
    last_x = x[7];
}

void fill_registers(RegisterTable& r, const Wavetable& t) { r.source = &t; }

// Entries 0 .. 127 and 1 .. 128 of the table, as the lookups from registers take them.
[[gnu::always_inline]] inline void load_registers(const RegisterTable& r, f32x16* entry, f32x16* next) {
    const float* t = r.source->data();
    for (int k = 0; k < 8; ++k) {
        entry[k] = load16(t + 16 * k);
        next[k] = load16(t + 1 + 16 * k);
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
    load_registers(r, entry, next);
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

// y = out * gain * 4, its left and right shares, and both added into the mix in voice order.
template <bool wide_gain>
[[gnu::always_inline]] inline void voice_mix(const Voice& v, double left_gain, double right_gain, Scratch& sc) {
    const f32x8 gain4 = splat8(store(double(v.gain) * 4.0));
    const f64x8 gain_d = splat8(double(v.gain));
    const f32x8 pan = splat8(v.pan);
    const f64x8 right_share = splat8(1.0 - double(v.pan));
    const f64x8 gl = splat8(left_gain), gr = splat8(right_gain), four = splat8(4.0);
    for (int s = 0; s < frames; s += 8) {
        const f32x8 out = load8(sc.out + s);
        f32x8 y;
        if constexpr (wide_gain)
            y = narrow(widen(out) * gain_d * four);
        else
            y = out * gain4;
        const f32x8 left = y * pan;
        const f32x8 right = narrow(right_share * widen(y));
        store8(sc.mix_left + s, narrow(widen(load8(sc.mix_left + s)) + widen(left) * gl));
        store8(sc.mix_right + s, narrow(widen(load8(sc.mix_right + s)) + widen(right) * gr));
    }
}

bool finite(double v) { return std::isfinite(v); }

// Two rows of a square of floats interleaved, the first halves or the second halves: applied to
// rows i and i + n/2 for every i, log2(n) times over, it turns the square's rows into its columns.
template <class V, int... K>
[[gnu::always_inline]] inline V zip_low(const V& a, const V& b, std::integer_sequence<int, K...>) {
    constexpr int n = sizeof...(K);
    return __builtin_shufflevector(a, b, (K % 2 != 0 ? n + K / 2 : K / 2)...);
}
template <class V, int... K>
[[gnu::always_inline]] inline V zip_high(const V& a, const V& b, std::integer_sequence<int, K...>) {
    constexpr int n = sizeof...(K);
    return __builtin_shufflevector(a, b, (K % 2 != 0 ? n + n / 2 + K / 2 : n / 2 + K / 2)...);
}

// One piece of phases, by sample, to by voice, in squares as wide as T.
// by_voice[j * stride + s] = by_sample[s][j].
template <class T>
[[gnu::always_inline]] inline void transpose_piece(const float (*by_sample)[lanes], float* by_voice, int stride) {
    constexpr int n = sizeof(T) / sizeof(float);
    using order = std::make_integer_sequence<int, n>;
    for (int j0 = 0; j0 < lanes; j0 += n) {
        for (int s0 = 0; s0 < chunk; s0 += n) {
            // Unrolled throughout, so that the rows stay in registers.
            T r[n];
#pragma GCC unroll 16
            for (int i = 0; i < n; ++i) std::memcpy(&r[i], &by_sample[s0 + i][j0], sizeof(T));
#pragma GCC unroll 4
            for (int round = 1; round < n; round *= 2) {
                T t[n];
#pragma GCC unroll 16
                for (int i = 0; i < n / 2; ++i) {
                    t[2 * i] = zip_low(r[i], r[i + n / 2], order{});
                    t[2 * i + 1] = zip_high(r[i], r[i + n / 2], order{});
                }
#pragma GCC unroll 16
                for (int i = 0; i < n; ++i) r[i] = t[i];
            }
#pragma GCC unroll 16
            for (int i = 0; i < n; ++i) std::memcpy(by_voice + (j0 + i) * stride + s0, &r[i], sizeof(T));
        }
    }
}

// The same for squares of 16, with the shuffles the AVX-512 code has for them: interleaving within
// each 128-bit quarter, floats and then pairs, which leaves 4 x 4 squares turned in place, and then
// moving the quarters, twice.
template <>
[[gnu::always_inline]] inline void transpose_piece<f32x16>(const float (*by_sample)[lanes], float* by_voice, int stride) {
    for (int j0 = 0; j0 < lanes; j0 += 16) {
        for (int s0 = 0; s0 < chunk; s0 += 16) {
            f32x16 r[16], t[16], u[16];
#pragma GCC unroll 16
            for (int i = 0; i < 16; ++i) std::memcpy(&r[i], &by_sample[s0 + i][j0], sizeof(f32x16));
#pragma GCC unroll 8
            for (int k = 0; k < 8; ++k) {
                t[2 * k] = __builtin_shufflevector(r[2 * k], r[2 * k + 1], 0, 16, 1, 17, 4, 20, 5, 21, 8, 24, 9, 25,
                                                   12, 28, 13, 29);
                t[2 * k + 1] = __builtin_shufflevector(r[2 * k], r[2 * k + 1], 2, 18, 3, 19, 6, 22, 7, 23, 10, 26,
                                                       11, 27, 14, 30, 15, 31);
            }
#pragma GCC unroll 4
            for (int k = 0; k < 4; ++k) {
                for (int odd = 0; odd < 2; ++odd) {
                    const f32x16 a = t[4 * k + odd], b = t[4 * k + odd + 2];
                    u[4 * k + 2 * odd] = __builtin_shufflevector(a, b, 0, 1, 16, 17, 4, 5, 20, 21, 8, 9, 24, 25, 12,
                                                                 13, 28, 29);
                    u[4 * k + 2 * odd + 1] = __builtin_shufflevector(a, b, 2, 3, 18, 19, 6, 7, 22, 23, 10, 11, 26,
                                                                     27, 14, 15, 30, 31);
                }
            }
            // u[4 k + m], quarter q: column 4 q + m of rows 4 k .. 4 k + 3.
#pragma GCC unroll 4
            for (int m = 0; m < 4; ++m) {
                const f32x16 ab_low = __builtin_shufflevector(u[m], u[4 + m], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17, 18,
                                                              19, 20, 21, 22, 23);
                const f32x16 ab_high = __builtin_shufflevector(u[m], u[4 + m], 8, 9, 10, 11, 12, 13, 14, 15, 24,
                                                               25, 26, 27, 28, 29, 30, 31);
                const f32x16 cd_low = __builtin_shufflevector(u[8 + m], u[12 + m], 0, 1, 2, 3, 4, 5, 6, 7, 16, 17,
                                                              18, 19, 20, 21, 22, 23);
                const f32x16 cd_high = __builtin_shufflevector(u[8 + m], u[12 + m], 8, 9, 10, 11, 12, 13, 14, 15,
                                                               24, 25, 26, 27, 28, 29, 30, 31);
                const f32x16 c0 = __builtin_shufflevector(ab_low, cd_low, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18, 19,
                                                          24, 25, 26, 27);
                const f32x16 c1 = __builtin_shufflevector(ab_low, cd_low, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22,
                                                          23, 28, 29, 30, 31);
                const f32x16 c2 = __builtin_shufflevector(ab_high, cd_high, 0, 1, 2, 3, 8, 9, 10, 11, 16, 17, 18,
                                                          19, 24, 25, 26, 27);
                const f32x16 c3 = __builtin_shufflevector(ab_high, cd_high, 4, 5, 6, 7, 12, 13, 14, 15, 20, 21, 22,
                                                          23, 28, 29, 30, 31);
                std::memcpy(by_voice + (j0 + m) * stride + s0, &c0, sizeof c0);
                std::memcpy(by_voice + (j0 + 4 + m) * stride + s0, &c1, sizeof c1);
                std::memcpy(by_voice + (j0 + 8 + m) * stride + s0, &c2, sizeof c2);
                std::memcpy(by_voice + (j0 + 12 + m) * stride + s0, &c3, sizeof c3);
            }
        }
    }
}

// x for 8 samples from their fractions and both entries of each read: the interpolation in double,
// rounded to float.
[[gnu::always_inline]] inline f32x8 interpolate(const f32x8& f, const f32x8& e0, const f32x8& e1) {
    const f64x8 one = splat8(1.0);
    const f64x8 fd = widen(f);
    return narrow((one - fd) * widen(e0) + fd * widen(e1));
}

[[gnu::always_inline]] inline f32x8 low_half(const f32x16& v) {
    return __builtin_shufflevector(v, v, 0, 1, 2, 3, 4, 5, 6, 7);
}
[[gnu::always_inline]] inline f32x8 high_half(const f32x16& v) {
    return __builtin_shufflevector(v, v, 8, 9, 10, 11, 12, 13, 14, 15);
}


// One sounding voice over the block in two passes. The first: x from the table, times the
// levels (0 at a silent sample), into `out`.
// With `even`, the levels come from the evaluations as even_levels lays them out.
template <bool registers, bool uniform, bool silent, bool even>
[[gnu::always_inline]] inline void voice_samples(const VoicePlan& pl, const Scratch& sc, const f32x16* entry,
                                                 const f32x16* next, float* out) {
    const float* phase = sc.phase[pl.j];
    const float* level = sc.voice_level[pl.j];
    const float* evaluated = &sc.envelopes.level[0][pl.j];
    const i32x8 low = {0, 1, 2, 3, 4, 5, 6, 7}, high = low + 8;
    i32x8 first;
    for (int l = 0; l < 8; ++l) first[l] = pl.first;
    const PairConstants pair_constants;
    const std::int32_t* quiet = sc.voice_silent[pl.j];
    f32x16 te[8], tn[8];
    if constexpr (registers && !uniform) {
        load_registers(*static_cast<const RegisterTable*>(pl.table), te, tn);
    }
    for (int s = 0; s < frames; s += 16) {
        f32x8 x[2];
        if constexpr (registers) {
            const f32x16 a = load16(phase + s) * splat16(phase_to_index);
            const i32x16 i = __builtin_convertvector(a, i32x16);
            const f32x16 f = a - __builtin_convertvector(i, f32x16);
            const f32x16 e0 = lookup16(uniform ? entry : te, i), e1 = lookup16(uniform ? next : tn, i);
            x[0] = interpolate(low_half(f), low_half(e0), low_half(e1));
            x[1] = interpolate(high_half(f), high_half(e0), high_half(e1));
        } else {
            const PairTable& pairs = *static_cast<const PairTable*>(pl.table);
            x[0] = pair_read(pairs, phase + s, pair_constants);
            x[1] = pair_read(pairs, phase + s + 8, pair_constants);
        }
        f32x8 lv[2];
        if constexpr (even) {
            const f32x8 before = broadcast8(evaluated[lanes * (s / 16)]),
                         after = broadcast8(evaluated[lanes * (s / 16 + 1)]);
            lv[0] = low >= first ? after : before;
            lv[1] = high >= first ? after : before;
        } else {
            lv[0] = load8(level + s);
            lv[1] = load8(level + s + 8);
        }
#pragma GCC unroll 2
        for (int h = 0; h < 2; ++h) {
            const int at = s + 8 * h;
            f32x8 o = x[h] * lv[h];
            if constexpr (silent) {
                i32x8 m;
                std::memcpy(&m, quiet + at, sizeof m);
                o = m != 0 ? f32x8{} : o;
            }
            store8(out + at, o);
        }
    }
}

// The second: y, its left and right shares, and both added into the mix: the operations of
// voice_mix on the same values. Each sample's sum waits on the
// voice before by the length of a block.
// With `float_share`, 1 - pan is a float: its product with y is exact in double, and rounded to
// float it is the float product, which needs no widening and narrowing.
template <bool wide_gain, bool float_share>
[[gnu::always_inline]] inline void voice_terms(const VoicePlan& pl, Scratch& sc, const float* out) {
    const f32x8 gain4 = broadcast8(pl.gain4), pan = broadcast8(pl.pan), share = broadcast8(float(pl.right_share));
    const f64x8 gain = splat8(pl.gain), four = splat8(4.0), right_share = splat8(pl.right_share);
    const f64x8 gl = splat8(pl.left_gain), gr = splat8(pl.right_gain);
    for (int at = 0; at < frames; at += 8) {
        const f32x8 o = load8(out + at);
        f32x8 y;
        if constexpr (wide_gain)
            y = narrow(widen(o) * gain * four);
        else
            y = o * gain4;
        const f32x8 left = y * pan;
        f32x8 right;
        if constexpr (float_share)
            right = y * share;
        else
            right = narrow(right_share * widen(y));
        store8(sc.mix_left + at, narrow(widen(load8(sc.mix_left + at)) + widen(left) * gl));
        store8(sc.mix_right + at, narrow(widen(load8(sc.mix_right + at)) + widen(right) * gr));
    }
}

// Voice j's levels where its envelope is evaluated every 16 samples from a first evaluation
// within the first 16: in the 16 samples from 16 q on, those from 16 q + first on have the level
// after evaluation q. A vector at a time, so that the render's loads get them from the stores.
template <class F, class I>
[[gnu::always_inline]] inline void even_levels(const GroupEnvelopes& ge, int j, float* level) {
    constexpr int width = sizeof(F) / sizeof(float);
    static_assert(16 % width == 0);
    I lane;
    for (int l = 0; l < width; ++l) lane[l] = l;
    const I first = I{} + ge.first[j];
    for (int b = 0; b < frames; b += width) {
        const int q = b / 16;
        F before, after;
        for (int l = 0; l < width; ++l) {
            before[l] = ge.level[q][j];
            after[l] = ge.level[q + 1][j];
        }
        const F v = lane + b % 16 >= first ? after : before;
        std::memcpy(level + b, &v, sizeof v);
    }
}

// A group whose every phase and frequency the vectors' recurrence takes (see phase_pass): the
// phases, the envelopes side by side, then every sounding voice over the whole block in voice
// order.
template <class F, class I, class T, bool registers>
[[gnu::always_inline]] inline void render_regular(const ChannelGains& g, Scratch& sc, Osc* const* osc,
                                                  Voice* const* voice, int count, int first, const float* voice_gain,
                                                  const float* start, const float* freq) {
    constexpr int width = sizeof(F) / sizeof(float);
    constexpr int vectors = lanes / width;
    constexpr int pieces = frames / chunk;
    F p[vectors], fr[vectors];
    for (int v = 0; v < vectors; ++v) {
        std::memcpy(&p[v], start + width * v, sizeof(F));
        std::memcpy(&fr[v], freq + width * v, sizeof(F));
    }
    const F cycle = F{} + 44100.0f, zero = F{};
    // The phases of piece c (its samples by sample): a recurrence that waits on itself at every
    // sample, so the work that does not need the phases (the envelopes, the plan of the voices)
    // and the turn of each piece to by voice are put between the pieces, to run while it waits.
    auto steps = [&](int c) __attribute__((always_inline)) {
        for (int s = 0; s < chunk; ++s) {
            // Through a copy, so that the phases stay in registers.
#pragma GCC unroll 8
            for (int v = 0; v < vectors; ++v) {
                const F now = p[v];
                std::memcpy(&sc.lane_ring[c % 2][s][width * v], &now, sizeof(F));
                const F q = now + fr[v];
                // Both corrections formed beside the comparisons and then selected (through
                // opaque, which keeps GCC from folding them into masked additions that wait on the
                // comparisons): each sample's step waits on the one before for an addition, a
                // comparison and two selections.
                const F down = opaque(q - cycle), up = opaque(q + cycle);
                p[v] = q > cycle ? down : (q < zero ? up : q);
            }
        }
    };
    auto turn = [&](int c) __attribute__((always_inline)) { transpose_piece<T>(sc.lane_ring[c % 2], &sc.phase[0][chunk * c], frames); };

    GroupEnvelopes& ge = sc.envelopes;
    EnvelopeLanes el;
    const int envelope_vectors = (count + width - 1) / width, half = (envelope_vectors + 1) / 2;
    const int gathered = envelope_vectors * width, gathered_half = gathered < lanes / 2 ? gathered : lanes / 2;
    int sounding = 0;
    bool uniform = true;
    const Wavetable* shared_table = osc[0]->table;
    auto plan = [&](int j0, int j1) __attribute__((always_inline)) {
        for (int j = j0; j < j1 && j < count; ++j) {
            const Voice& v = *voice[j];
            const int k = first + j;
            const double gl = double(g.left[k]) * double(voice_gain[k]);
            const double gr = double(g.right[k]) * double(voice_gain[k]);
            // As in render_group_body, where every phase is regular.
            const bool can_be_quiet = finite(v.gain) && finite(v.pan) && finite(gl) && finite(gr);
            if (can_be_quiet && (ge.settled[j] || ge.nonzero[j] == 0.0f || (v.gain == 0.0f && ge.infinite[j] == 0.0f))) continue;
            VoicePlan& pl = sc.plan[sounding++];
            pl.j = j;
            pl.silent = false;
            pl.first = ge.first[j];
            pl.even = ge.period[j] == 16 && ge.first[j] < 16 && ge.any_silent[j] == 0;
            if (!pl.even) {
                BlockLevels& env = sc.env;
                voice_levels<F, I>(ge, j, sc.voice_level[j], env);
                pl.silent = env.silent_count > 0;
                if (pl.silent) {
                    std::memset(sc.voice_silent[j], 0, sizeof sc.voice_silent[j]);
                    for (int m = 0; m < env.silent_count; ++m) sc.voice_silent[j][env.silent[m]] = -1;
                }
            }
            pl.wide_gain = !(std::fabs(v.gain) <= std::numeric_limits<float>::max() / 4.0f);
            pl.gain4 = store(double(v.gain) * 4.0);
            pl.gain = double(v.gain);
            pl.pan = v.pan;
            pl.right_share = 1.0 - double(v.pan);
        pl.float_share = double(float(pl.right_share)) == pl.right_share;
            pl.left_gain = gl;
            pl.right_gain = gr;
            const Wavetable& t = *osc[j]->table;
            uniform = uniform && &t == shared_table;
            if constexpr (registers)
                pl.table = &registers_of(t, sc);
            else
                pl.table = &pairs_of(t, sc);
        }
    };
    static_assert(pieces == 8);
    steps(0);
    envelope_gather<F>(voice, count, 0, gathered_half, el, ge);
    steps(1);
    turn(0);
    envelope_gather<F>(voice, count, gathered_half, gathered, el, ge);
    steps(2);
    turn(1);
    envelope_run<F>(0, half, el, ge);
    steps(3);
    turn(2);
    envelope_run<F>(half, envelope_vectors, el, ge);
    steps(4);
    turn(3);
    envelope_scatter(voice, 0, count, el, ge);
    plan(0, lanes / 4);
    steps(5);
    turn(4);
    plan(lanes / 4, lanes / 2);
    steps(6);
    turn(5);
    plan(lanes / 2, 3 * lanes / 4);
    steps(7);
    turn(6);
    plan(3 * lanes / 4, lanes);
    turn(7);
    alignas(64) float end[lanes];
    for (int v = 0; v < vectors; ++v) std::memcpy(end + width * v, &p[v], sizeof(F));

    auto run = [&](auto uniform_tables) __attribute__((always_inline)) {
        constexpr bool same = decltype(uniform_tables)::value;
        f32x16 entry[8], next[8];
        if constexpr (registers && same) {
            if (sounding > 0) {
                load_registers(*static_cast<const RegisterTable*>(sc.plan[0].table), entry, next);
            }
        }
        // Each voice's samples a voice ahead of its terms: the two passes of neighbouring voices
        // do not wait on each other, and run side by side.
        auto samples = [&](int n) __attribute__((always_inline)) {
            const VoicePlan& pl = sc.plan[n];
            float* out = sc.out_ring[n % 2];
            if (pl.even)
                voice_samples<registers, same, false, true>(pl, sc, entry, next, out);
            else if (pl.silent)
                voice_samples<registers, same, true, false>(pl, sc, entry, next, out);
            else
                voice_samples<registers, same, false, false>(pl, sc, entry, next, out);
        };
        if (sounding > 0) samples(0);
        for (int n = 0; n < sounding; ++n) {
            if (n + 1 < sounding) samples(n + 1);
            const VoicePlan& pl = sc.plan[n];
            const float* out = sc.out_ring[n % 2];
            if (pl.wide_gain)
                voice_terms<true, false>(pl, sc, out);
            else if (pl.float_share)
                voice_terms<false, true>(pl, sc, out);
            else
                voice_terms<false, false>(pl, sc, out);
        }
    };
    if (uniform)
        run(std::true_type{});
    else
        run(std::false_type{});

    for (int j = 0; j < count; ++j) {
        osc[j]->phase = end[j];
        osc[j]->divider_count = std::uint16_t(osc[j]->divider_count + frames);
        sc.last_sample[j] = table_read_scaled(*osc[j]->table, sc.phase[j][frames - 1]);
    }
}

// A group of up to 32 voices: phases, then each voice's envelope, samples and mix, in voice order.
// The voices' gains are read from `voice_gain` (the engine's, or those of a block rendered ahead).
// With `registers`, the wavetables are looked up from registers (where the code has 32 of them).
template <class F, class I, bool registers>
[[gnu::always_inline]] inline void render_group_body(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice,
                                                     int count, int first, const float* voice_gain) {
    {
        alignas(64) float start[lanes] = {}, freq[lanes] = {};
        bool regular = true;
        // The render by pieces keeps a table for each voice until the block's end, so its group
        // may read no more tables than the scratch holds.
        const Wavetable* tables[4];
        int table_count = 0;
        for (int j = 0; j < count; ++j) {
            start[j] = osc[j]->phase;
            freq[j] = osc[j]->freq;
            regular = regular && start[j] >= 0.0f && start[j] <= 44100.0f && std::fabs(freq[j]) <= 44100.0f;
            int n = 0;
            while (n < table_count && tables[n] != osc[j]->table) ++n;
            if (n == table_count) {
                if (table_count == 4) regular = false;
                else tables[table_count++] = osc[j]->table;
            }
        }
        if (regular && count > 0 && registers) {
            // Room for every table of the group, those already held kept.
            int held = 0;
            for (int n = 0; n < table_count; ++n) {
                bool found = false;
                if constexpr (registers) {
                    for (int m = 0; m < sc.register_table_count; ++m) found = found || sc.register_tables[m].source == tables[n];
                } else {
                    for (int m = 0; m < sc.table_count; ++m) found = found || sc.tables[m].source == tables[n];
                }
                held += found ? 0 : 1;
            }
            int& cached = registers ? sc.register_table_count : sc.table_count;
            if (cached + held > 4) cached = 0;
            using T = std::conditional_t<registers, f32x16, f32x4>;
            return render_regular<F, I, T, registers>(g, sc, osc, voice, count, first, voice_gain, start, freq);
        }
    }
    phase_pass<F>(osc, count, sc);
    // Side by side in the AVX-512 code (whose regular groups take render_regular, so this is for
    // the others); with four or eight floats, the voices' evaluations one after another take
    // about as long or less.
    constexpr bool side_by_side = sizeof(F) > 32;
    if constexpr (side_by_side) envelope_pass<F>(voice, count, sc);
    for (int j = 0; j < count; ++j) {
        Voice& v = *voice[j];
        const int k = first + j;
        const double gl = double(g.left[k]) * double(voice_gain[k]);
        const double gr = double(g.right[k]) * double(voice_gain[k]);
        const bool regular = !std::isnan(osc[j]->phase);
        const Wavetable& t = *osc[j]->table;
        // A voice whose every y is +-0 adds nothing to the mix (x + 0 is x, and a zero sum truncates
        // to 0 whatever its sign); only the oscillator's last sample is still needed, for its slot.
        const bool can_be_quiet = regular && finite(v.gain) && finite(v.pan) && finite(gl) && finite(gr);
        BlockLevels& env = sc.env;
        if constexpr (side_by_side) {
            const GroupEnvelopes& ge = sc.envelopes;
            if (can_be_quiet && (ge.settled[j] || ge.nonzero[j] == 0.0f || (v.gain == 0.0f && ge.infinite[j] == 0.0f))) {
                sc.last_sample[j] = table_read_scaled(t, sc.phase[j][frames - 1]);
                continue;
            }
            if (ge.period[j] == 16 && ge.first[j] < 16 && ge.any_silent[j] == 0) {
                even_levels<F, I>(ge, j, env.level);
                env.silent_count = 0;
                env.all_zero = ge.nonzero[j] == 0.0f;
                env.all_finite = ge.infinite[j] == 0.0f;
            } else {
                voice_levels<F, I>(ge, j, env.level, env);
            }
        } else {
            if (can_be_quiet && settled(v.env)) {
                settled_block(v.env);
                sc.last_sample[j] = table_read_scaled(t, sc.phase[j][frames - 1]);
                continue;
            }
            envelope_block(v.env, env);
            if (can_be_quiet && (env.all_zero || (v.gain == 0.0f && env.all_finite))) {
                sc.last_sample[j] = table_read_scaled(t, sc.phase[j][frames - 1]);
                continue;
            }
        }
        if (registers && regular)
            register_input(sc.phase[j], registers_of(t, sc), env.level, sc.out, sc.last_sample[j]);
        else
            voice_input(sc.phase[j], t, env, regular, sc.out, sc.last_sample[j], sc);
        for (int m = 0; m < env.silent_count; ++m) sc.out[env.silent[m]] = 0.0f;
        if (std::fabs(v.gain) <= std::numeric_limits<float>::max() / 4.0f)
            voice_mix<false>(v, gl, gr, sc);
        else
            voice_mix<true>(v, gl, gr, sc);
    }
}

// The block's mix into the output block, a vector of frames at a time: put_frames' clip, whose
// comparisons leave a NaN as it is, then its truncation to 16 bits, through 64 bits there, which
// for a clipped value is the 32-bit truncation's low 16 bits, and 0 for a NaN.
template <class F, class I, class H>
[[gnu::always_inline]] inline void frames_out(const float* mix_left, const float* mix_right, float* out_float,
                                              std::int16_t* out_block) {
    constexpr int n = sizeof(F) / sizeof(float);
    using order = std::make_integer_sequence<int, n>;
    const F high = F{} + clip_limit, low = F{} - clip_limit, zero = F{};
    auto put = [&](const F& v, int at) __attribute__((always_inline)) {
        std::memcpy(out_float + at, &v, sizeof v);
        F c = v > high ? high : v;
        c = c < low ? low : c;
        c = c == c ? c : zero;
        const H h = __builtin_convertvector(__builtin_convertvector(c, I), H);
        std::memcpy(out_block + at, &h, sizeof h);
    };
    for (int s = 0; s < frames; s += n) {
        F l, r;
        std::memcpy(&l, mix_left + s, sizeof l);
        std::memcpy(&r, mix_right + s, sizeof r);
        put(zip_low(l, r, order{}), 2 * s);
        put(zip_high(l, r, order{}), 2 * s + n);
    }
}

// The same source three times: for the x86-64 baseline (SSE2) and, chosen at run time, for AVX2
// and AVX-512. All do the same IEEE operations in the same order (no fused multiply-add in any),
// so they give the same bytes; the wider ones only do more at a time.
void render_group_baseline(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count, int first,
                         const float* voice_gain) {
    render_group_body<f32x4, i32x4, false>(g, sc, osc, voice, count, first, voice_gain);
}
void frames_out_baseline(const float* ml, const float* mr, float* of, std::int16_t* ob) {
    frames_out<f32x4, i32x4, i16x4>(ml, mr, of, ob);
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void render_group_avx2(const ChannelGains& g, Scratch& sc, Osc* const* osc,
                                                        Voice* const* voice, int count, int first,
                                                        const float* voice_gain) {
    render_group_body<f32x8, i32x8, false>(g, sc, osc, voice, count, first, voice_gain);
}
__attribute__((target("avx2"))) void frames_out_avx2(const float* ml, const float* mr, float* of, std::int16_t* ob) {
    frames_out<f32x8, i32x8, i16x8>(ml, mr, of, ob);
}

// AVX-512 (F, VL, DQ, BW, without the fused multiply-add, which the build never contracts to):
// vectors of 16 floats for the phase recurrences and the table lookups, every vector of 8 doubles
// one register.
VELMOR_AVX512 void render_group_avx512(const ChannelGains& g, Scratch& sc, Osc* const* osc, Voice* const* voice, int count,
                                       int first, const float* voice_gain) {
    render_group_body<f32x16, i32x16, true>(g, sc, osc, voice, count, first, voice_gain);
}
VELMOR_AVX512 void frames_out_avx512(const float* ml, const float* mr, float* of, std::int16_t* ob) {
    frames_out<f32x16, i32x16, i16x16>(ml, mr, of, ob);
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
        return {render_group_avx512, frames_out_avx512};
    if (widest >= BlockCode::avx2 && block_code_runs(BlockCode::avx2))
        return {render_group_avx2, frames_out_avx2};
#endif
    (void)widest;
    return {render_group_baseline, frames_out_baseline};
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
