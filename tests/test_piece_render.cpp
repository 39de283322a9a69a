// End-to-end checks of the rendered piece: the real velmor binary writes a WAV file (16-bit stereo
// frames at 44100 Hz after a 44-byte header), compared against the first samples of a note worked
// out by hand, a model of the whole piece written here from the piece's rules, and its spectrum.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "piece/clusters.hpp"
#include "support.hpp"

using namespace velmor_test;

namespace {

struct Render {
    std::vector<std::int16_t> frames;   // left, right interleaved
    std::string console;
};

Render render(const Params& p, const std::string& seed = "1") {
    TempDir dir;
    write_file(dir / "vl_param.txt", p.text());
    const RunResult r = run_velmor(dir.path, {"-f=out.wav", "-s=" + seed});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::uint8_t> wav = read_bytes(dir / "out.wav");
    Render out;
    out.console = r.out;
    if (wav.size() < 44) return out;
    for (std::size_t at = 44; at + 1 < wav.size(); at += 2)
        out.frames.push_back(std::int16_t(std::uint16_t(wav[at] | (wav[at + 1] << 8))));
    return out;
}

// The sine table: 32768 sin(i w), w = 2 pi' / 128, pi' the float just below the one nearest pi.
std::array<float, 129> sine_table() {
    std::array<float, 129> t{};
    const double w = 2.0 * 3.1415925025939941 / 128.0;
    for (int i = 1; i < 128; ++i) t[i] = float(32768.0 * std::sin(double(i) * w));
    return t;
}

// A model of the whole piece for a drift of 0 Hz, where the noise decides nothing: every
// period end fires, since no percentage draw reaches the threshold of 100.
struct Model {
    float basefreq, offsetratio, duration, voltilt;
    int n, clusters, L, P;
};

std::vector<std::int16_t> model_frames(const Model& m, int blocks) {
    const std::array<float, 129> sine = sine_table();
    const int N = m.n * m.clusters;
    struct Sine {
        float freq, phase = 0.0f;
        std::uint16_t period, counter = 32767;
        float pan, level = 0.0f, gain = 0.0f;
        int stage = 0;
        std::uint16_t evals = 32767;
        float start, target;
        std::uint16_t step = 0, steps = 1;
        float voice_gain = 1.0f;
    };
    std::vector<float> vol(std::size_t(m.clusters));
    vol[0] = 1.0f;
    for (int c = 1; c < m.clusters; ++c) vol[c] = float(double(vol[c - 1]) * m.voltilt);
    float sum = 0.0f;
    for (float v : vol) sum = float(double(sum) + v);
    const float mean = float(double(sum) / m.clusters);
    for (float& v : vol) v = float(double(v) / mean);

    std::vector<Sine> s;
    float f = m.basefreq;
    const float q = m.n == 1 ? 0.0f : float((1.0 / (m.n - 1)) * 0.8);
    for (int c = 0; c < m.clusters; ++c) {
        float pan = m.n == 1 ? 0.5f : 0.1f;
        for (int i = 0; i < m.n; ++i) {
            Sine x{};
            x.freq = f;
            x.period = std::uint16_t(m.L + m.P * c);
            x.pan = pan;
            x.start = x.target = vol[c];
            s.push_back(x);
            if (m.n > 1) pan = float(double(pan) + q);
        }
        f = float(double(f) + double(m.basefreq) * m.offsetratio);
    }
    const float attack = float(1.0 / (m.L * 0.25 * 8)), decay = float(1.0 / (m.L * 0.75 * 8));
    const float note_gain = float(1.0 / N);

    // the sequencer's plan
    const auto D = std::uint16_t(m.L);
    std::uint16_t tick = D, steps_done = 0, next = std::uint16_t(m.clusters - 1);
    const auto S = std::uint16_t(std::int64_t(std::ceil(m.duration / (m.L * double(0.0029024943f)))));
    const int E = std::max(int(std::int16_t(S - m.clusters - 4)), 0);
    bool fades_done = false;

    std::vector<std::int16_t> out;
    for (int b = 0; b < blocks; ++b) {
        if (++tick > D) {
            tick = 0;
            if (steps_done >= E && !fades_done) {
                for (int i = 0; i < m.n; ++i) {
                    s[next * m.n + i].target = 0.0f;
                    s[next * m.n + i].steps = std::uint16_t(4 * m.L);
                }
                if (next != 0) --next;
                else fades_done = true;
            }
            ++steps_done;
        }
        for (Sine& x : s) {
            if (x.period > x.counter) {
                ++x.counter;
                continue;
            }
            x.counter = 0;
            x.level = 0.0f;
            x.evals = 32767;
            x.stage = 0;
            x.gain = note_gain;
            x.phase = 0.0f;
        }
        for (Sine& x : s) {
            if (x.step < x.steps) {
                const double a = x.start, z = x.target;
                x.voice_gain = float(a < z ? (z - a) * x.step / x.steps + a : a - (a - z) * x.step / x.steps);
                ++x.step;
            } else {
                x.voice_gain = x.target;
            }
        }
        for (int k = 0; k < 128; ++k) {
            float left = 0.0f, right = 0.0f;
            for (Sine& x : s) {
                const float a = float(double(x.phase) * double(0.00290245f));
                const int i = int(a);
                const float fr = float(double(a) - i);
                const float in = float((1.0 - fr) * sine[i] + double(fr) * sine[i + 1]);
                x.phase = float(double(x.phase) + x.freq);
                while (x.phase > 44100.0f) x.phase = float(double(x.phase) - 44100.0);

                float o;
                if (16 > ++x.evals) {
                    o = float(double(in) * x.level);
                } else {
                    x.evals = 0;
                    o = 0.0f;
                    if (x.stage == 0) {
                        x.stage = 1;              // a delay of 0: one silent evaluation
                    } else if (x.stage == 1) {
                        x.level = float(double(x.level) + attack);
                        if (x.level >= 1.0f) x.level = 1.0f, x.stage = 2;
                        o = float(double(in) * x.level);
                    } else if (x.stage == 2) {
                        x.level = float(double(x.level) - decay);
                        if (x.level <= 0.0f) x.level = 0.0f, x.stage = 3;
                        o = float(double(in) * x.level);
                    } else {
                        x.stage = 4;              // hold 0 and release 0: the level stays 0
                        o = float(double(in) * x.level);
                    }
                }
                const float y = float(double(o) * x.gain * 4.0);
                const float bl = float(double(y) * x.pan), br = float((1.0 - x.pan) * y);
                left = float(double(left) + double(bl) * 1.0 * x.voice_gain);
                right = float(double(right) + double(br) * 1.0 * x.voice_gain);
            }
            for (float v : {left, right}) out.push_back(std::int16_t(std::clamp(v, -32767.0f, 32767.0f)));
        }
    }
    return out;
}

// Power of `x` at `freq` Hz over samples [from, to).
double goertzel(const std::vector<double>& x, std::size_t from, std::size_t to, double freq) {
    const double k = 2.0 * std::cos(2.0 * M_PI * freq / 44100.0);
    double s1 = 0.0, s2 = 0.0;
    for (std::size_t i = from; i < to; ++i) {
        const double s0 = x[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - k * s1 * s2;
}

std::vector<double> mono(const std::vector<std::int16_t>& frames) {
    std::vector<double> m;
    for (std::size_t i = 0; i + 1 < frames.size(); i += 2) m.push_back(double(frames[i]) + frames[i + 1]);
    return m;
}

TEST(PieceRender, FirstNoteBeginsAsWorkedOutByHand) {
    // one sine at 441 Hz, a note of 34 blocks (0.1 s): voice gain 1/1, volume 1, pan 0.5
    Params p;
    p.basefreq = "441";
    p.duration = "0.1";
    p.sinesperblock = "1";
    p.sineblocks = "1";
    p.sinelen = "0.1";
    const Render r = render(p);
    ASSERT_EQ(r.frames.size(), 34u * 128 * 2);

    const std::array<float, 129> sine = sine_table();
    const float attack = float(1.0 / (34 * 0.25 * 8));     // 1/68
    for (int k = 0; k < 48; ++k) {
        // sample 0 is the wait evaluation (silent); samples 1-15 use level 0; the attack adds
        // 1/68 at samples 16 and 32
        const float level = k < 16 ? 0.0f : k < 32 ? attack : float(double(attack) + attack);
        const float a = float(441.0 * k * double(0.00290245f));   // phase 441 k is exact
        const int i = int(a);
        const float f = float(double(a) - i);
        const float x = float((1.0 - f) * sine[i] + double(f) * sine[i + 1]);
        const float y = float(double(float(double(x) * level)) * 1.0 * 4.0);
        const float half = float(double(y) * 0.5);
        EXPECT_EQ(r.frames[2 * k], std::int16_t(half)) << "frame " << k;
        EXPECT_EQ(r.frames[2 * k + 1], std::int16_t(half)) << "frame " << k;
    }
    EXPECT_EQ(r.frames[2 * 16], 813);   // 32768 sin(0.16 x 2 pi) x 4 / 68 / 2, truncated
}

TEST(PieceRender, WholePieceMatchesTheModelFrameForFrame) {
    struct Case { Params p; Model m; };
    auto params = [](std::string base, std::string ratio, std::string dur, std::string n,
                     std::string clusters, std::string len, std::string spread, std::string tilt) {
        Params p;
        p.basefreq = base, p.offsetratio = ratio, p.duration = dur, p.variability = "0";
        p.sinesperblock = n, p.sineblocks = clusters, p.sinelen = len, p.phasespread = spread;
        p.voltilt = tilt;
        return p;
    };
    const Case cases[] = {
        // three clusters of two: pans 0.1 / 0.9, periods 34, 37, 40, fades from block 1190
        {params("200", "0.25", "4", "2", "3", "0.1", "0.01", "0.7"), {200.0f, 0.25f, 4.0f, 0.7f, 2, 3, 34, 3}},
        // 120 voices; S = 9 <= B + 4, so the fades start in block 0
        {params("97.3", "0.61", "0.4", "24", "5", "0.05", "0.003", "1.3"), {97.3f, 0.61f, 0.4f, 1.3f, 24, 5, 17, 1}},
    };
    for (const Case& c : cases) {
        const Render r = render(c.p);
        const int blocks = int(std::stof(c.p.duration) * 344.53125);
        const std::vector<std::int16_t> want = model_frames(c.m, blocks);
        ASSERT_EQ(r.frames.size(), want.size());
        const auto diff = std::mismatch(r.frames.begin(), r.frames.end(), want.begin());
        EXPECT_TRUE(diff.first == r.frames.end())
            << "first difference at frame " << (diff.first - r.frames.begin()) / 2 << ": " << *diff.first
            << " where the model has " << *diff.second;
        EXPECT_GT(*std::max_element(want.begin(), want.end()), 1000);
        // where many notes peak together the frame is clipped: both paths of the mix are covered
        EXPECT_GT(std::count(r.frames.begin(), r.frames.end(), std::int16_t(32767)), 0);
    }
}

TEST(PieceRender, SampleBySampleStepsMatchTheModel) {
    // the piece's own per-sample path (oscillator walk, voice run list, mix), run in this process
    const Model m{200.0f, 0.25f, 4.0f, 0.7f, 2, 3, 34, 3};
    velmor::ClustersPiece record;
    velmor::ClusterParams& s = record.params;
    s.basefreq = m.basefreq, s.offsetratio = m.offsetratio, s.duration = m.duration, s.voltilt = m.voltilt;
    s.sinesperblock = std::uint16_t(m.n), s.sineblocks = std::uint16_t(m.clusters);
    s.sinelen = std::uint16_t(m.L), s.phasespread = std::uint16_t(m.P);
    const auto owned = std::make_unique<kestrunix::Engine>(5);
    kestrunix::Engine& e = *owned;
    const kestrunix::Piece piece = kestrunix::piece_of(record);
    kestrunix::piece_setup(e, piece);
    const int blocks = 1378;
    std::vector<std::int16_t> got;
    for (int b = 0; b < blocks; ++b) {
        kestrunix::control_step(e, piece);
        for (int k = 0; k < 128; ++k) {
            kestrunix::sample_reset(e);
            record.sample_step(e);
            record.mix(e);
        }
        got.insert(got.end(), e.out_block.begin(), e.out_block.end());
        kestrunix::noise_refresh(e);
        e.sample_index = 0;
    }
    const std::vector<std::int16_t> want = model_frames(m, blocks);
    ASSERT_EQ(got.size(), want.size());
    const auto diff = std::mismatch(got.begin(), got.end(), want.begin());
    EXPECT_TRUE(diff.first == got.end()) << "first difference at frame " << (diff.first - got.begin()) / 2;
}

TEST(PieceRender, EveryClusterSoundsAtItsFrequencyAndTheLastFadesOut) {
    // four single-sine clusters at 300, 450, 600 and 750 Hz, all notes 69 blocks apart, in step
    // with the sequencer: S = 16, E = 8, cluster 3 fades from block 552, cluster 0 from 759
    Params p;
    p.basefreq = "300";
    p.offsetratio = "0.5";
    p.duration = "3";
    p.sinesperblock = "1";
    p.sineblocks = "4";
    p.sinelen = "0.2";
    p.phasespread = "0";
    const Render r = render(p);
    ASSERT_EQ(r.frames.size(), 1033u * 128 * 2);
    const std::vector<double> x = mono(r.frames);
    EXPECT_GT(*std::max_element(r.frames.begin(), r.frames.end()), 2000);

    const std::size_t note = 69 * 128;            // one note, one sequencer step
    const double base[] = {300.0, 450.0, 600.0, 750.0};
    double quietest_base = 1e300, loudest_other = 0.0;
    for (double f : base) quietest_base = std::min(quietest_base, goertzel(x, 0, 8 * note, f));
    for (double f : {100.0, 375.0, 525.0, 675.0, 1000.0, 2000.0})
        loudest_other = std::max(loudest_other, goertzel(x, 0, 8 * note, f));
    EXPECT_GT(quietest_base, 100.0 * loudest_other);

    // note by note: cluster 3 falls through notes 8 to 11 and is gone in 12; cluster 0 holds
    // its level until its own fade begins in note 11
    auto at = [&](int k, double f) { return goertzel(x, std::size_t(k) * note, std::size_t(k + 1) * note, f); };
    EXPECT_NEAR(at(7, 750.0) / at(6, 750.0), 1.0, 0.01);
    for (int k = 8; k <= 11; ++k) EXPECT_LT(at(k, 750.0), 0.9 * at(k - 1, 750.0)) << "note " << k;
    EXPECT_LT(at(12, 750.0), 0.001 * at(7, 750.0));
    // (it even grows a little: with fewer voices sounding, less of the frame is clipped)
    for (int k = 8; k <= 10; ++k) EXPECT_GT(at(k, 300.0), 0.99 * at(7, 300.0)) << "note " << k;
    EXPECT_LT(at(12, 300.0), 0.9 * at(10, 300.0));
}

TEST(PieceRender, OnlyTheDriftDependsOnTheSeed) {
    Params p;
    p.duration = "0.5";
    const std::vector<std::int16_t> still_a = render(p, "1").frames;
    const std::vector<std::int16_t> still_b = render(p, "2").frames;
    p.variability = "3";
    const std::vector<std::int16_t> drift_a = render(p, "1").frames;
    const std::vector<std::int16_t> drift_a_again = render(p, "1").frames;
    const std::vector<std::int16_t> drift_b = render(p, "2").frames;
    ASSERT_EQ(still_a.size(), 172u * 128 * 2);
    EXPECT_EQ(still_a, still_b);
    EXPECT_EQ(drift_a, drift_a_again);
    EXPECT_NE(drift_a, drift_b);
    EXPECT_NE(drift_a, still_a);
}

}  // namespace
