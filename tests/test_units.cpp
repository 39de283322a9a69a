// The conversions of kit/units.hpp, each measured on the kind it is for: control blocks that last
// the seconds asked for, a filter that rings and peaks at its corner, strings that sound at their
// pitch and ring for their time, decays and envelopes that take their time, oscillators that turn
// at their Hz.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <memory>
#include <numbers>
#include <vector>

#include "engine/engine.hpp"
#include "engine/frame.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/generators.hpp"
#include "kit/units.hpp"
#include "kit/voice.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

double cents(double hz, double reference) { return 1200.0 * std::log2(hz / reference); }

// The magnitude of `x` at `hz`, under a Hann window.
double magnitude_at(const std::vector<float>& x, double hz) {
    const std::complex<double> turn = std::polar(1.0, -2.0 * std::numbers::pi * hz / sample_rate);
    const std::complex<double> window_turn = std::polar(1.0, 2.0 * std::numbers::pi / double(x.size()));
    std::complex<double> phasor = 1.0, window = 1.0, sum = 0.0;
    for (const float v : x) {
        sum += double(v) * (0.5 - 0.5 * window.real()) * phasor;
        phasor *= turn;
        window *= window_turn;
    }
    return std::abs(sum);
}

// The frequency within +-60 cents of `near` where `x` is loudest, to a twentieth of a cent: in
// steps of a cent, then of a twentieth around the loudest.
double loudest_near(const std::vector<float>& x, double near) {
    const auto scan = [&](double centre, double span, double step) {
        double best = centre, loudest = -1.0;
        for (double c = -span; c <= span + 1e-9; c += step) {
            const double hz = centre * std::exp2(c / 1200.0);
            const double m = magnitude_at(x, hz);
            if (m > loudest) {
                loudest = m;
                best = hz;
            }
        }
        return best;
    };
    return scan(scan(near, 60.0, 1.0), 1.0, 0.05);
}

// The frequency of a signal that crosses zero upwards regularly, from the first and the last
// crossing (each placed between its two samples).
double crossing_hz(const std::vector<float>& x) {
    double first = -1.0, last = -1.0;
    int crossings = 0;
    for (std::size_t n = 1; n < x.size(); ++n) {
        if (!(x[n - 1] < 0.0f && x[n] >= 0.0f)) continue;
        const double at = double(n - 1) + double(x[n - 1]) / (double(x[n - 1]) - double(x[n]));
        if (first < 0.0) first = at;
        last = at;
        ++crossings;
    }
    return crossings < 2 ? 0.0 : double(crossings - 1) * sample_rate / (last - first);
}

// A piece that only counts the samples it is asked for.
struct CountingPiece {
    std::int64_t samples = 0;
    void setup(Engine&) {}
    void control_step(Engine&) {}
    void sample_step(Engine&) { ++samples; }
    void mix(Engine& e) { put_frame(e, 0.0f, 0.0f); }
};

TEST(Units, SecondsToBlocksLastsTheSecondsToWithinOneBlock) {
    for (const double seconds : {1.0, 0.25, 6.0, 12.5}) {
        auto e = std::make_unique<Engine>(1);
        CountingPiece piece;
        run_piece(*e, piece_of(piece), RunLength{.blocks = seconds_to_blocks(seconds)});
        const double asked = seconds * sample_rate;
        EXPECT_LE(double(piece.samples), asked) << seconds;
        EXPECT_GT(double(piece.samples), asked - block_frames) << seconds;
    }
}

// The band output of a filter at `corner` after an impulse, for a second.
std::vector<float> band_ringing(Engine& e, float q, float corner) {
    Svf& u = svf_new(e, {.q = q, .f_band = corner, .f_low = corner, .mode = SvfMode::band_pass});
    std::vector<float> out;
    for (int n = 0; n < sample_rate; ++n) {
        e.tape[0] = n == 0 ? 1000.0f : 0.0f;
        e.tape_cursor = &e.tape[0];
        svf_step(&u);
        out.push_back(e.tape[0]);
    }
    return out;
}

// Undamped, the filter rings exactly at the corner's Hz: here the sine of the conversion matters
// (at 8 kHz its factor is 5% below 2 pi f / 44100).
TEST(Units, AFilterAtACornerRingsAtItsHz) {
    for (const double hz : {100.0, 1000.0, 8000.0, 15000.0}) {
        auto e = std::make_unique<Engine>(1);
        EXPECT_NEAR(cents(crossing_hz(band_ringing(*e, 0.0f, hz_to_corner(hz))), hz), 0.0, 0.5) << hz;
    }
}

// Driven by sines, a lightly damped filter at hz_to_corner(1000) is loudest in its band output at
// 1000 Hz (damping moves the peak up by about 2 Hz here).
TEST(Units, AFilterAtACornerPeaksThereInItsBandOutput) {
    auto e = std::make_unique<Engine>(1);
    double peak_hz = 0.0, peak = 0.0;
    for (double hz = 950.0; hz <= 1050.0; hz += 1.0) {
        Svf& u = svf_new(*e, {.q = 0.05f, .f_band = hz_to_corner(1000.0), .f_low = hz_to_corner(1000.0),
                              .mode = SvfMode::band_pass});
        float loudest = 0.0f;
        for (int n = 0; n < 30000; ++n) {
            e->tape[0] = store(10000.0 * std::sin(2.0 * std::numbers::pi * hz * n / sample_rate));
            e->tape_cursor = &e->tape[0];
            svf_step(&u);
            if (n >= 20000) loudest = std::max(loudest, std::fabs(e->tape[0]));
        }
        if (loudest > peak) {
            peak = loudest;
            peak_hz = hz;
        }
    }
    EXPECT_NEAR(peak_hz, 1000.0, 4.0);
}

// `seconds` of a string of `length` entries after one trigger, limits above every draw.
std::vector<float> string_sound(Engine& e, std::int64_t length, float gain, double seconds) {
    Pluck& p = pluck_new(e, {.gain = gain, .length = length});
    pluck_trigger(e, std::uint16_t(kind<Pluck>(e).count - 1));
    std::vector<float> out;
    e.tape_cursor = &e.tape[0];
    for (int n = 0; n < int(seconds * sample_rate); ++n) {
        pluck_step(&p);
        out.push_back(e.tape[0]);
    }
    return out;
}

// Measured on its output, a string of pluck_length(hz) sounds at pluck_pitch of that length, which
// is within half a sample's period of hz: a few cents.
TEST(Units, AStringOfAPitchsLengthSoundsAtThatPitch) {
    for (const double hz : {110.0, 146.83, 220.0, 330.0, 440.0}) {
        auto e = std::make_unique<Engine>(3);
        const std::int64_t length = pluck_length(hz);
        const std::vector<float> all = string_sound(*e, length, 0.5f, 1.2);
        const std::vector<float> sound(all.begin() + sample_rate / 5, all.end());
        const double heard = loudest_near(sound, hz);
        EXPECT_NEAR(cents(heard, pluck_pitch(length)), 0.0, 0.3) << hz;
        const double half_a_sample = cents(sample_rate / hz + 0.5, sample_rate / hz);
        EXPECT_LE(std::fabs(cents(heard, hz)), half_a_sample + 0.3) << hz;
    }
    EXPECT_LE(std::fabs(cents(pluck_pitch(pluck_length(110.0)), 110.0)), 3.0);
}

// A string with pluck_gain(1 s) has lost 60 dB of its tone after a second.
TEST(Units, AStringRingsForItsTime) {
    for (const double hz : {110.0, 220.0}) {
        auto e = std::make_unique<Engine>(5);
        const std::int64_t length = pluck_length(hz);
        const double pitch = pluck_pitch(length);
        const std::vector<float> all = string_sound(*e, length, pluck_gain(1.0, pitch), 1.5);
        const auto window = [&](double from) {
            const std::size_t at = std::size_t(from * sample_rate);
            return std::vector<float>(all.begin() + std::ptrdiff_t(at), all.begin() + std::ptrdiff_t(at + 8820));
        };
        const double fall = 20.0 * std::log10(magnitude_at(window(1.2), pitch) / magnitude_at(window(0.2), pitch));
        EXPECT_NEAR(fall, -60.0, 1.0) << hz;
    }
}

// A decay generator at decay_factor(0.5) is 60 dB down half a second after its trigger.
TEST(Units, ADecayTakesItsSixtyDecibelTime) {
    auto e = std::make_unique<Engine>(1);
    DecayGen& d = decaygen_new(*e, {.factor = decay_factor(0.5)});
    decaygen_trigger(*e, 0);
    e->tape_cursor = &e->tape[0];
    int steps = 0;
    while (d.level > 0.001f && steps < 100000) {
        decaygen_step(&d);
        ++steps;
    }
    EXPECT_NEAR(steps, 22050, 10);
}

// An enveloped voice evaluated every 16 samples rises from 0 to 1 in envelope_rate's seconds (after
// the one evaluation of its wait), and falls back in the decay's.
TEST(Units, AnEnvelopeRateTakesItsSeconds) {
    auto e = std::make_unique<Engine>(1);
    Voice& v = voice_new(*e, {.envelope = {.divider = 16, .attack = envelope_rate(0.1, 16),
                                           .decay = envelope_rate(0.25, 16)},
                              .pan = 0.5f, .fixed_gain = true});
    int top = -1, bottom = -1;
    for (int n = 0; n < sample_rate && bottom < 0; ++n) {
        e->tape[0] = 1.0f;
        e->tape_cursor = &e->tape[0];
        e->left_cursor = &e->left_bus[0];
        e->right_cursor = &e->right_bus[0];
        voice_step(&v);
        if (top < 0 && v.env.level == 1.0f) top = n;
        if (top >= 0 && v.env.stage == Stage::hold) bottom = n;
    }
    EXPECT_NEAR(top, 16 + 4410, 16);
    EXPECT_NEAR(bottom - top, 11025, 16);
}

// An FM pair's carrier at hz_to_increment(441, 4), advancing every 4 samples, turns 441 times a
// second; so does its modulator, heard in the carrier it swings.
TEST(Units, AnIncrementPerAdvanceTurnsAtItsHz) {
    for (const std::int64_t divider : {1, 4, 7}) {
        auto e = std::make_unique<Engine>(1);
        FmPair& p = fmpair_new(*e, {.mod_divider = 1, .mod_table = &e->sine, .depth = 0.0f, .car_divider = divider,
                                    .car_freq = hz_to_increment(441.0, divider), .car_table = &e->sine});
        std::vector<float> out;
        for (int n = 0; n < sample_rate; ++n) {
            e->tape_cursor = &e->tape[0];
            fmpair_step(&p);
            out.push_back(e->tape[0] - 0.5f);      // off 0, so that a held sample of 0 is no crossing
        }
        EXPECT_NEAR(crossing_hz(out), 441.0, 441.0 * 0.002) << "divider " << divider;
    }
}

// A control oscillator at control_hz_to_increment(2) on the sine table writes a sine of 2 Hz: one
// value a block, 344.53125 blocks a second.
TEST(Units, AControlIncrementTurnsAtItsHz) {
    for (const std::int64_t divider : {1, 3}) {
        auto e = std::make_unique<Engine>(1);
        float dest = 0.0f;
        CtlOsc& o = ctlosc_new(*e, {.divider = divider, .freq = control_hz_to_increment(2.0, divider),
                                    .table = &e->sine, .depth = 1000.0f, .dest = &dest});
        for (std::int64_t b = 0; b < seconds_to_blocks(3.0); ++b) {
            ctlosc_step(&o);
            // the phase moves after the value of every `divider`-th block, from the first on
            const double t = double((b + divider - 1) / divider * divider) / blocks_per_second;
            ASSERT_NEAR(dest, 1000.0 * std::sin(2.0 * std::numbers::pi * 2.0 * t), 2.0) << b;
        }
    }
}

}  // namespace
