// The benchmark's reference for the machine's limit: the piece's network (wavetable sines, 16-sample
// envelopes, pan, mix, clip, 16-bit stereo WAV) as a structure-of-arrays kernel that renders one
// control block at a time. Same command line (-f=, -s=) and parameter file as velmor, same
// double-evaluated arithmetic in the same order, so it writes the same bytes. 44100 Hz, 128-sample blocks.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/frame.hpp"
#include "engine/numeric.hpp"
#include "kit/table.hpp"

namespace kestrunix::bench {

namespace {

// The block, the voice limit, the noise ring, the phase cycle and the table index factor are the
// library's (engine/engine.hpp, kit/table.hpp); what follows is the piece's own.
constexpr int group_frames = 16;                           // the envelope is evaluated once per group
constexpr int groups = block_frames / group_frames;
constexpr double pi_below = 3.1415925025939941;            // the float just below the one nearest pi

struct Params {
    float basefreq = 0, offsetratio = 0, duration = 0, variability = 0, voltilt = 0;
    std::uint16_t sinesperblock = 0, sineblocks = 0, sinelen = 0, phasespread = 0;
    std::int32_t block_count = 0;
};

// The parameter file: nine tokens in a fixed order, the value after each key's length.
bool read_params(Params& p) {
    std::ifstream in("vl_param.txt");
    if (!in) return false;
    static constexpr std::array<std::size_t, 9> key_length = {9, 12, 9, 12, 14, 11, 8, 12, 8};
    std::array<std::string, 9> v;
    for (std::size_t k = 0; k < v.size(); ++k) {
        std::string token;
        if (!(in >> token) || token.size() < key_length[k]) return false;
        v[k] = token.substr(key_length[k]);
    }
    auto num = [&](int k) { return std::strtod(v[k].c_str(), nullptr); };
    auto integer = [&](int k) { return low_u16(std::strtoll(v[k].c_str(), nullptr, 10)); };
    auto blocks = [&](int k) { return trunc_i64(num(k) * blocks_per_second); };
    p.basefreq = store(num(0));
    p.offsetratio = store(num(1));
    p.duration = store(num(2));
    p.variability = store(num(3));
    p.sinesperblock = integer(4);
    p.sineblocks = integer(5);
    p.block_count = std::int32_t(std::uint32_t(blocks(2)));
    p.sinelen = low_u16(blocks(6));
    p.phasespread = low_u16(blocks(7));
    p.voltilt = store(num(8));
    return true;
}

// The random source: a ring of 511 integers, read at one moving position, partly rewritten after
// every block by XOR rounds.
struct Noise {
    std::array<float, noise_size> ring{};
    int pos = 0;

    explicit Noise(std::uint32_t seed) {
        std::mt19937 gen(seed);
        for (float& e : ring) {
            const std::int32_t r1 = std::int32_t(gen() >> 17);
            const std::int32_t r2 = std::int32_t(gen() >> 17);
            e = float(r1 + r2 - 32767);
        }
    }
    float next() {
        const float v = ring[pos];
        pos = pos == noise_size - 1 ? 0 : pos + 1;
        return v;
    }
    float unit() { return store(std::fabs(double(next())) / 32767.0); }
    float percent() { return store(std::fabs(double(next())) * 0.00152587890625); }
    void refresh() {
        for (int round = 0; round < 171; ++round) {
            const std::int16_t a = trunc16(next());
            next();
            next();
            const std::int16_t b = trunc16(next());
            ring[pos] = float(std::int16_t(a ^ b));
        }
    }
};

enum Stage : std::uint8_t { wait, attack, decay, hold, release };

// One field per array, one entry per voice.
struct Voices {
    int count = 0;
    std::vector<float> freq, phase, level, gain, attack_rate, decay_rate, pan, voice_gain;
    std::vector<double> right_share;                       // 1 - pan, exact in double
    std::vector<Stage> stage;
    std::vector<std::uint16_t> period, block_counter;
    // the gain ramp of each voice: it holds the cluster's relative volume until its cluster fades
    // out, then falls to 0 over 4 note lengths; start, target, length in blocks, steps done
    std::vector<float> ramp_start, ramp_target;
    std::vector<std::uint16_t> ramp_steps, ramp_step;

    explicit Voices(int n)
        : count(n), freq(n), phase(n), level(n), gain(n), attack_rate(n), decay_rate(n), pan(n),
          voice_gain(n), right_share(n), stage(n, wait), period(n), block_counter(n, 32767),
          ramp_start(n), ramp_target(n), ramp_steps(n, 1), ramp_step(n, 0) {}
};

struct Sequencer {
    std::uint16_t divider = 0, ticks = 0, steps_done = 0, next_cluster = 0, fades_done = 0;
    std::int16_t first_fade = 0;
};

struct Kernel {
    Params p;
    Wavetable sine{};
    Voices v;
    Sequencer seq;
    Noise noise;

    Kernel(const Params& params, std::uint32_t seed)
        : p(params), v(int(params.sinesperblock) * int(params.sineblocks)), noise(seed) {}
};

void build_sine(Wavetable& t) {
    const double w = 2.0 * pi_below / 128.0;
    t[0] = 0.0f;
    for (int i = 1; i < table_size - 1; ++i) t[i] = store(32768.0 * std::sin(double(i) * w));
    t[table_size - 1] = t[0];
}

void setup(Kernel& k) {
    const Params& p = k.p;
    Voices& v = k.v;
    const int n = p.sinesperblock, clusters = p.sineblocks;
    const std::uint16_t L = p.sinelen;
    build_sine(k.sine);

    const float attack = store(1.0 / (double(L) * 0.25 * 8));
    const float decay = store(1.0 / (double(L) * 0.75 * 8));
    const float q = n == 1 ? 0.0f : store((1.0 / double(n - 1)) * 0.8);
    std::vector<float> vol(clusters);
    vol[0] = 1.0f;
    for (int c = 1; c < clusters; ++c) vol[c] = store(double(vol[c - 1]) * double(p.voltilt));
    float sum = 0.0f;
    for (float x : vol) sum = store(double(sum) + double(x));
    const float mean = store(double(sum) / double(clusters));
    for (float& x : vol) x = store(double(x) / double(mean));

    float f = p.basefreq;
    for (int c = 0; c < clusters; ++c) {
        float pan = n == 1 ? 0.5f : 0.1f;
        for (int i = 0; i < n; ++i) {
            const int j = c * n + i;
            v.freq[j] = f;
            v.attack_rate[j] = attack;
            v.decay_rate[j] = decay;
            v.pan[j] = pan;
            v.right_share[j] = 1.0 - double(pan);
            v.period[j] = low_u16(int(L) + int(p.phasespread) * c);
            v.ramp_start[j] = v.ramp_target[j] = vol[c];
            if (n > 1) pan = store(double(pan) + double(q));
        }
        f = store(double(f) + double(p.basefreq) * double(p.offsetratio));
    }

    k.seq.divider = L;
    k.seq.ticks = L;                                       // the first block runs a step
    const std::int16_t total = trunc16(std::ceil(double(p.duration) / (double(L) * double(block_seconds))));
    std::int16_t first = low_i16(int(total) - clusters - 4);
    k.seq.first_fade = first <= 0 ? std::int16_t(0) : first;
    k.seq.next_cluster = std::uint16_t(clusters - 1);
}

// Sequencer, trigger rows and gain ramps: everything that happens once per block.
void control(Kernel& k) {
    Voices& v = k.v;
    Sequencer& s = k.seq;
    const int n = k.p.sinesperblock;
    if (++s.ticks > s.divider) {
        s.ticks = 0;
        if (int(s.steps_done) >= int(s.first_fade) && s.fades_done == 0) {
            for (int j = 0; j < n; ++j) {
                const int slot = (int(s.next_cluster) * n + j) % max_voices;
                if (slot >= v.count) continue;
                v.ramp_target[slot] = 0.0f;
                v.ramp_steps[slot] = low_u16(4 * int(k.p.sinelen));
            }
            if (s.next_cluster != 0) --s.next_cluster;
            else s.fades_done = 1;
        }
        ++s.steps_done;
    }

    const float note_gain = store(1.0 / double(v.count));
    const double var = k.p.variability;
    for (int j = 0; j < v.count; ++j) {
        if (v.period[j] > v.block_counter[j]) {
            ++v.block_counter[j];
            continue;
        }
        v.block_counter[j] = 0;
        if (!(k.noise.percent() < 100.0f)) continue;       // a threshold of 100 always fires
        v.level[j] = 0.0f;
        v.stage[j] = wait;
        v.gain[j] = note_gain;
        v.phase[j] = 0.0f;
        const double r = k.noise.unit();
        v.freq[j] = store(double(v.freq[j]) + 2.0 * var * r - var);
    }

    for (int j = 0; j < v.count; ++j) {
        const double start = v.ramp_start[j], target = v.ramp_target[j];
        const std::uint16_t step = v.ramp_step[j], steps = v.ramp_steps[j];
        if (step < steps) {
            v.voice_gain[j] = v.ramp_start[j] < v.ramp_target[j]
                                  ? store(((target - start) * step / steps) + start)
                                  : store(start - (start - target) * step / steps);
            ++v.ramp_step[j];
        } else {
            v.voice_gain[j] = v.ramp_target[j];
        }
    }
}

// The block's eight envelope evaluations of voice j: the level that holds for each 16 samples. A
// voice waiting gives silence; its level is 0 then, so x * level is the same silence. True when
// every level is 0.
[[gnu::always_inline]] inline bool evaluate_block(Voices& v, int j, float* level) {
    float lev = v.level[j];
    Stage stage = v.stage[j];
    const float rise = v.attack_rate[j], fall = v.decay_rate[j];
    bool silent = true;
    for (int g = 0; g < groups; ++g) {
        switch (stage) {
        case wait:
            stage = attack;                                // a wait of one evaluation
            break;
        case attack:
            lev = store(double(lev) + double(rise));
            if (lev >= 1.0f) { lev = 1.0f; stage = decay; }
            break;
        case decay:
            lev = store(double(lev) - double(fall));
            if (lev <= 0.0f) { lev = 0.0f; stage = hold; }
            break;
        case hold:
            stage = release;                               // a hold of one evaluation
            break;
        case release:
            break;                                         // the level stays at 0
        }
        level[g] = lev;
        silent = silent && lev == 0.0f;
    }
    v.level[j] = lev;
    v.stage[j] = stage;
    return silent;
}

// Vectors of the compiler's own extension: the code is written once and runs as AVX2 where the
// processor has it, as SSE2 elsewhere. The helpers are always inlined, so no vector crosses a call.
#pragma GCC diagnostic ignored "-Wpsabi"
typedef float f32x8 __attribute__((vector_size(32)));
typedef float f32x4 __attribute__((vector_size(16)));
typedef double f64x8 __attribute__((vector_size(64)));
typedef double f64x4 __attribute__((vector_size(32)));
typedef double f64x2 __attribute__((vector_size(16)));
typedef std::int32_t i32x8 __attribute__((vector_size(32)));

constexpr int group_voices = 32;                           // four vectors of phases side by side

[[gnu::always_inline]] inline f32x8 load8(const float* p) {
    f32x8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
[[gnu::always_inline]] inline void store8(float* p, f32x8 v) { std::memcpy(p, &v, sizeof v); }
[[gnu::always_inline]] inline f64x8 widen(f32x8 v) { return __builtin_convertvector(v, f64x8); }
[[gnu::always_inline]] inline f32x8 narrow(f64x8 v) { return __builtin_convertvector(v, f32x8); }
[[gnu::always_inline]] inline f32x8 splat(float v) { return f32x8{} + v; }
[[gnu::always_inline]] inline f64x8 splat(double v) { return f64x8{} + v; }

// Each table entry with the one after it, in double: one load fetches both ends of a step.
struct Pairs {
    alignas(16) double entry[table_size - 1][2];
};

struct Scratch {
    alignas(32) float by_sample[block_frames][group_voices];  // phase at each sample, by sample
    alignas(32) float phase[group_voices][block_frames];      // the same, by voice
    alignas(32) float out[block_frames];                      // one voice's x * level
    alignas(32) float sum_l[block_frames];                    // the mix, voice after voice
    alignas(32) float sum_r[block_frames];
};

// Phases of `count` voices from `first` over one block. The serial add-and-wrap of one voice
// would wait on itself; 32 voices side by side keep the processor busy. A float sum is the double
// sum rounded, and with |freq| <= 44100 one wrap in each direction is enough; other voices are
// redone one at a time with the oscillator's own wrap.
[[gnu::always_inline]] inline void phases(Voices& v, int first, int count, Scratch& sc) {
    alignas(32) float start[group_voices] = {}, freq[group_voices] = {};
    for (int j = 0; j < count; ++j) {
        start[j] = v.phase[first + j];
        freq[j] = v.freq[first + j];
    }
    f32x8 p[4], f[4];
    for (int g = 0; g < 4; ++g) {
        p[g] = load8(start + 8 * g);
        f[g] = load8(freq + 8 * g);
    }
    const f32x8 c = splat(phase_cycle), zero = splat(0.0f);
    for (int s = 0; s < block_frames; ++s) {
        for (int g = 0; g < 4; ++g) {
            store8(&sc.by_sample[s][8 * g], p[g]);
            const f32x8 x = p[g] + f[g];
            p[g] = x > c ? x - c : (x < zero ? x + c : x);
        }
    }
    for (int j = 0; j < count; ++j) {
        if (std::fabs(freq[j]) <= phase_cycle) {
            v.phase[first + j] = p[j / 8][j % 8];
            continue;
        }
        float x = start[j];
        for (int s = 0; s < block_frames; ++s) {
            sc.by_sample[s][j] = x;
            x = phase_step_wrapped(x, freq[j]);
        }
        v.phase[first + j] = x;
    }
    for (int s0 = 0; s0 < block_frames; s0 += 4) {          // by sample to by voice, 4 x 4
        for (int j0 = 0; j0 < group_voices; j0 += 4) {
            f32x4 r[4];
            for (int q = 0; q < 4; ++q) std::memcpy(&r[q], &sc.by_sample[s0 + q][j0], sizeof r[q]);
            const f32x4 t0 = __builtin_shufflevector(r[0], r[1], 0, 4, 1, 5);
            const f32x4 t1 = __builtin_shufflevector(r[2], r[3], 0, 4, 1, 5);
            const f32x4 t2 = __builtin_shufflevector(r[0], r[1], 2, 6, 3, 7);
            const f32x4 t3 = __builtin_shufflevector(r[2], r[3], 2, 6, 3, 7);
            const f32x4 out[4] = {__builtin_shufflevector(t0, t1, 0, 1, 4, 5),
                                  __builtin_shufflevector(t0, t1, 2, 3, 6, 7),
                                  __builtin_shufflevector(t2, t3, 0, 1, 4, 5),
                                  __builtin_shufflevector(t2, t3, 2, 3, 6, 7)};
            for (int q = 0; q < 4; ++q) std::memcpy(&sc.phase[j0 + q][s0], &out[q], sizeof out[q]);
        }
    }
}

// Eight samples of one oscillator times the envelope: out = x * level. a = phase * 0.00290245,
// f = a - i and x * level are single float operations, so float gives the rounded double result;
// the interpolation is evaluated in double.
[[gnu::always_inline]] inline f32x8 eight(const float* phase, const Pairs& pairs, f32x8 level) {
    const f32x8 a = load8(phase) * splat(phase_to_index);
    const i32x8 i = __builtin_convertvector(a, i32x8);     // a is within 0 .. 127.998
    const f64x8 f = widen(a - __builtin_convertvector(i, f32x8));
    alignas(32) std::int32_t at[8];
    std::memcpy(at, &i, sizeof at);
    f64x2 q[8];
    for (int l = 0; l < 8; ++l) std::memcpy(&q[l], pairs.entry[at[l]], sizeof q[l]);
    const f64x4 lo0 = __builtin_shufflevector(__builtin_shufflevector(q[0], q[1], 0, 2),
                                              __builtin_shufflevector(q[2], q[3], 0, 2), 0, 1, 2, 3);
    const f64x4 lo1 = __builtin_shufflevector(__builtin_shufflevector(q[4], q[5], 0, 2),
                                              __builtin_shufflevector(q[6], q[7], 0, 2), 0, 1, 2, 3);
    const f64x4 hi0 = __builtin_shufflevector(__builtin_shufflevector(q[0], q[1], 1, 3),
                                              __builtin_shufflevector(q[2], q[3], 1, 3), 0, 1, 2, 3);
    const f64x4 hi1 = __builtin_shufflevector(__builtin_shufflevector(q[4], q[5], 1, 3),
                                              __builtin_shufflevector(q[6], q[7], 1, 3), 0, 1, 2, 3);
    const f64x8 lo = __builtin_shufflevector(lo0, lo1, 0, 1, 2, 3, 4, 5, 6, 7);
    const f64x8 hi = __builtin_shufflevector(hi0, hi1, 0, 1, 2, 3, 4, 5, 6, 7);
    return narrow((splat(1.0) - f) * lo + f * hi) * level;
}

// Eight samples of one voice added into the mix: y = out * gain * 4 is exactly out * (4 gain),
// and y * pan is one float operation; the right share and the sums are evaluated in double.
[[gnu::always_inline]] inline void mix8(f32x8 out, f32x8 gain4, f32x8 pan, f64x8 right_share,
                                        f64x8 voice_gain, float* sum_l, float* sum_r) {
    const f32x8 y = out * gain4;
    const f32x8 l = y * pan;
    const f32x8 r = narrow(right_share * widen(y));
    store8(sum_l, narrow(widen(load8(sum_l)) + widen(l) * voice_gain));   // channel gains are 1.0
    store8(sum_r, narrow(widen(load8(sum_r)) + widen(r) * voice_gain));
}

// A group of up to 32 voices over one block: phases, then each voice's envelope and samples, added
// into the mix in voice order. With `skip_silent`, a voice whose level is 0 for the whole block
// adds only zeros (x + 0 is x) and is left out.
[[gnu::always_inline]] inline void group_body(Voices& v, int first, int count, const Pairs& pairs,
                                              bool skip_silent, Scratch& sc) {
    phases(v, first, count, sc);
    for (int j = 0; j < count; ++j) {
        const int k = first + j;
        float level[groups];
        if (evaluate_block(v, k, level) && skip_silent) continue;
        const f32x8 gain4 = splat(v.gain[k] * 4.0f), pan = splat(v.pan[k]);
        const f64x8 right_share = splat(v.right_share[k]), voice_gain = splat(double(v.voice_gain[k]));
        // Two passes: fewer values live at once than in one.
        for (int s = 0; s < block_frames; s += 8)
            store8(sc.out + s, eight(sc.phase[j] + s, pairs, splat(level[s / group_frames])));
        for (int s = 0; s < block_frames; s += 8)
            mix8(load8(sc.out + s), gain4, pan, right_share, voice_gain, sc.sum_l + s, sc.sum_r + s);
    }
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("avx2"))) void group_avx2(Voices& v, int first, int count, const Pairs& pairs,
                                                bool skip_silent, Scratch& sc) {
    group_body(v, first, count, pairs, skip_silent, sc);
}
bool has_avx2() { return __builtin_cpu_supports("avx2"); }
#else
void group_avx2(Voices&, int, int, const Pairs&, bool, Scratch&) {}
bool has_avx2() { return false; }
#endif

void group_baseline(Voices& v, int first, int count, const Pairs& pairs, bool skip_silent,
                    Scratch& sc) {
    group_body(v, first, count, pairs, skip_silent, sc);
}

void put32(unsigned char* b, std::uint32_t x) {
    for (int i = 0; i < 4; ++i) b[i] = static_cast<unsigned char>(x >> (8 * i));
}

void write_header(std::FILE* out, std::int32_t block_count) {
    const std::uint32_t data = std::uint32_t(std::max<std::int32_t>(block_count, 0)) * 512u;
    unsigned char h[44];
    std::memcpy(h, "RIFF", 4);
    put32(h + 4, 36 + data);
    std::memcpy(h + 8, "WAVEfmt ", 8);
    put32(h + 16, 16);
    const unsigned char format[] = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    std::memcpy(h + 20, format, sizeof format);
    std::memcpy(h + 36, "data", 4);
    put32(h + 40, data);
    std::fwrite(h, 1, sizeof h, out);
}

void render(Kernel& k, std::FILE* out, bool skip_silent, bool baseline) {
    Voices& v = k.v;
    static Scratch sc;
    static Pairs pairs;
    for (int i = 0; i < table_size - 1; ++i) {
        pairs.entry[i][0] = k.sine[i];
        pairs.entry[i][1] = k.sine[i + 1];
    }
    const auto group = has_avx2() && !baseline ? group_avx2 : group_baseline;
    std::array<unsigned char, 4 * block_frames> frames;
    for (std::int32_t b = 0; b < k.p.block_count; ++b) {
        control(k);
        std::memset(sc.sum_l, 0, sizeof sc.sum_l);
        std::memset(sc.sum_r, 0, sizeof sc.sum_r);
        for (int first = 0; first < v.count; first += group_voices)
            group(v, first, std::min(group_voices, v.count - first), pairs, skip_silent, sc);
        for (int s = 0; s < block_frames; ++s) {
            const auto l = std::uint16_t(trunc16(clip_sample(sc.sum_l[s])));
            const auto r = std::uint16_t(trunc16(clip_sample(sc.sum_r[s])));
            frames[4 * s] = static_cast<unsigned char>(l);
            frames[4 * s + 1] = static_cast<unsigned char>(l >> 8);
            frames[4 * s + 2] = static_cast<unsigned char>(r);
            frames[4 * s + 3] = static_cast<unsigned char>(r >> 8);
        }
        if (out) std::fwrite(frames.data(), 1, frames.size(), out);
        k.noise.refresh();
    }
}

}  // namespace

int run(int argc, char** argv) {
    std::string name;
    std::uint32_t seed = 0;
    bool skip_silent = false, baseline = false;
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg.rfind("-f=", 0) == 0) name = arg.substr(3);
        else if (arg.rfind("-s=", 0) == 0) seed = std::uint32_t(std::strtoul(arg.c_str() + 3, nullptr, 10));
        else if (arg == "-q") skip_silent = true;
        else if (arg == "-b") baseline = true;
        else {
            std::printf("usage: velmor_kernel [-f=file.wav] [-s=seed] [-q] [-b], reads vl_param.txt\n"
                        "  -q  leave out voices that are silent for a whole block\n"
                        "  -b  baseline instructions only, even where AVX2 is there\n");
            return 2;
        }
    }
    Params p;
    if (!read_params(p)) {
        std::printf("could not read vl_param.txt\n");
        return 1;
    }
    const int voices = int(p.sinesperblock) * int(p.sineblocks);
    if (voices < 1 || voices > max_voices || p.sinelen == 0 || p.block_count < 0) {
        std::printf("the kernel renders 1 to 1024 voices, a note of at least one block, a fixed length\n");
        return 1;
    }
    std::FILE* out = nullptr;
    if (!name.empty()) {
        out = std::fopen(name.c_str(), "wb");
        if (!out) {
            std::printf("file %s could not be opened\n", name.c_str());
            return 1;
        }
        write_header(out, p.block_count);
    }
    Kernel k(p, seed);
    setup(k);
    render(k, out, skip_silent, baseline);
    if (out && std::fclose(out) != 0) return 1;
    return 0;
}

}  // namespace kestrunix::bench

int main(int argc, char** argv) { return kestrunix::bench::run(argc, argv); }
