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
#include <iterator>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/numeric.hpp"

namespace kestrunix::bench {

namespace {

constexpr int block_frames = 128;
constexpr int group_frames = 16;                           // the envelope is evaluated once per group
constexpr int groups = block_frames / group_frames;
constexpr int lanes = 8;                                   // voices whose phases advance side by side
constexpr int max_voices = 1024;
constexpr int noise_size = 511;
constexpr double blocks_per_second = 344.53125;            // 44100 / 128
constexpr float block_seconds = 0.0029024943f;
constexpr float phase_to_index = 0.00290245f;              // just below 128/44100: index stays <= 127.998
constexpr float cycle = 44100.0f;                          // phase units per cycle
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
    // the gain ramp of each voice: start, target and length in blocks, steps done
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
    std::array<float, 129> sine{};
    Voices v;
    Sequencer seq;
    Noise noise;

    Kernel(const Params& params, std::uint32_t seed)
        : p(params), v(int(params.sinesperblock) * int(params.sineblocks)), noise(seed) {}
};

void build_sine(std::array<float, 129>& t) {
    const double w = 2.0 * pi_below / 128.0;
    t[0] = 0.0f;
    for (int i = 1; i < 128; ++i) t[i] = store(32768.0 * std::sin(double(i) * w));
    t[128] = t[0];
}

void setup(Kernel& k) {
    const Params& p = k.p;
    Voices& v = k.v;
    const int n = p.sinesperblock, clusters = p.sineblocks, voices = v.count;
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
    (void)voices;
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

// One envelope evaluation: the level that holds for the next 16 samples. A voice waiting gives
// silence; its level is 0 then, so x * level is the same silence.
float evaluate(Voices& v, int j) {
    float& level = v.level[j];
    switch (v.stage[j]) {
    case wait:
        v.stage[j] = attack;                               // a wait of one evaluation
        break;
    case attack:
        level = store(double(level) + double(v.attack_rate[j]));
        if (level >= 1.0f) { level = 1.0f; v.stage[j] = decay; }
        break;
    case decay:
        level = store(double(level) - double(v.decay_rate[j]));
        if (level <= 0.0f) { level = 0.0f; v.stage[j] = hold; }
        break;
    case hold:
        v.stage[j] = release;                              // a hold of one evaluation
        break;
    case release:
        break;                                             // the level stays at 0
    }
    return level;
}

// Neighbouring table entries side by side, so that one load fetches both ends of a step.
using TablePairs = std::array<std::array<float, 2>, 128>;

// What the oscillators of up to `lanes` voices give the rest of a block: per voice and sample
// the table position's fraction and the two entries around it.
struct Lanes {
    alignas(32) float frac[lanes][block_frames];
    alignas(32) std::array<float, 2> ends[lanes][block_frames];   // entries i and i + 1
    alignas(32) float side_frac[block_frames][lanes];
    alignas(32) std::int32_t side_index[block_frames][lanes];
};

// The oscillators of `count` voices from `first` over one block. The lanes advance side by side,
// so that the add-and-wrap chains of different voices overlap; with |freq| <= 44100 one wrap in
// each direction is enough, else the general repeated wrap runs. a = phase * 0.00290245 and
// f = a - i are single float operations, so float gives the rounded double result.
void oscillate(Voices& v, int first, int count, const TablePairs& pairs, Lanes& out) {
    bool tame = true;
    for (int j = 0; j < count; ++j) tame = tame && std::fabs(v.freq[first + j]) <= cycle;
    alignas(32) float phase[lanes], freq[lanes];
    for (int j = 0; j < lanes; ++j) {
        phase[j] = j < count ? v.phase[first + j] : 0.0f;
        freq[j] = j < count ? v.freq[first + j] : 0.0f;
    }
    auto position = [&](int s, int j) {
        const float a = phase[j] * phase_to_index;
        const std::int32_t i = std::int32_t(a);            // a is within 0 .. 127.998
        out.side_index[s][j] = i;
        out.side_frac[s][j] = a - float(i);
    };
    if (tame) {
        for (int s = 0; s < block_frames; ++s) {
            for (int j = 0; j < lanes; ++j) {
                position(s, j);
                const float x = phase[j] + freq[j];
                const float down = x > cycle ? x - cycle : x;
                phase[j] = down < 0.0f ? down + cycle : down;
            }
        }
    } else {
        for (int s = 0; s < block_frames; ++s) {
            for (int j = 0; j < lanes; ++j) position(s, j);
            for (int j = 0; j < count; ++j) {
                float x = store(double(phase[j]) + double(freq[j]));
                if (!(std::fabs(x) < cycle * 65536.0f)) x = store(std::fmod(double(x), 44100.0));
                while (x > cycle) x = store(double(x) - 44100.0);
                while (x < 0.0f) x = store(double(x) + 44100.0);
                phase[j] = x;
            }
        }
    }
    for (int j = 0; j < count; ++j) {
        v.phase[first + j] = phase[j];
        for (int s = 0; s < block_frames; ++s) {
            out.ends[j][s] = pairs[out.side_index[s][j]];
            out.frac[j][s] = out.side_frac[s][j];
        }
    }
}

// One voice (lane `lane`) over one block, added into the block's two running sums in voice order.
// Where a step is one operation on two floats, or a product with the same exact value, float
// arithmetic gives exactly the rounded double result; everything else is evaluated in double.
void render_voice(Voices& v, int j, const Lanes& in, int lane, float* __restrict sum_l,
                  float* __restrict sum_r) {
    alignas(32) std::array<float, block_frames> lev;
    for (int g = 0; g < groups; ++g) {
        const float level = evaluate(v, j);
        for (int t = 0; t < group_frames; ++t) lev[g * group_frames + t] = level;
    }
    const float gain4 = v.gain[j] * 4.0f;                  // out * gain * 4 is out * (4 gain), exactly
    const float pan = v.pan[j];
    const double right_share = v.right_share[j], voice_gain = v.voice_gain[j];
    const float* __restrict frac = in.frac[lane];
    const std::array<float, 2>* __restrict ends = in.ends[lane];
    for (int s = 0; s < block_frames; ++s) {
        const double f = frac[s];
        const float x = store((1.0 - f) * double(ends[s][0]) + f * double(ends[s][1]));
        const float y = (x * lev[s]) * gain4;
        const float l = y * pan;
        const float r = store(right_share * double(y));
        sum_l[s] = store(double(sum_l[s]) + double(l) * voice_gain);   // channel gains are 1.0
        sum_r[s] = store(double(sum_r[s]) + double(r) * voice_gain);
    }
}

float clip(float x) {
    if (x > 32767.0f) x = 32767.0f;
    if (x < -32767.0f) x = -32767.0f;
    return x;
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

void render(Kernel& k, std::FILE* out) {
    Voices& v = k.v;
    static Lanes lanes_out;
    TablePairs pairs;
    for (int i = 0; i < 128; ++i) pairs[i] = {k.sine[i], k.sine[i + 1]};
    std::array<float, block_frames> sum_l, sum_r;
    std::array<unsigned char, 4 * block_frames> frames;
    for (std::int32_t b = 0; b < k.p.block_count; ++b) {
        control(k);
        sum_l.fill(0.0f);
        sum_r.fill(0.0f);
        for (int first = 0; first < v.count; first += lanes) {
            const int count = std::min(lanes, v.count - first);
            oscillate(v, first, count, pairs, lanes_out);
            for (int j = 0; j < count; ++j)
                render_voice(v, first + j, lanes_out, j, sum_l.data(), sum_r.data());
        }
        for (int s = 0; s < block_frames; ++s) {
            const auto l = std::uint16_t(trunc16(clip(sum_l[s])));
            const auto r = std::uint16_t(trunc16(clip(sum_r[s])));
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
    for (int a = 1; a < argc; ++a) {
        const std::string arg = argv[a];
        if (arg.rfind("-f=", 0) == 0) name = arg.substr(3);
        else if (arg.rfind("-s=", 0) == 0) seed = std::uint32_t(std::strtoul(arg.c_str() + 3, nullptr, 10));
        else {
            std::printf("usage: velmor_kernel [-f=file.wav] [-s=seed], reads vl_param.txt\n");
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
    render(k, out);
    if (out && std::fclose(out) != 0) return 1;
    return 0;
}

}  // namespace kestrunix::bench

int main(int argc, char** argv) { return kestrunix::bench::run(argc, argv); }
