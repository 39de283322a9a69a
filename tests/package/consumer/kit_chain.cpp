// A program outside the tree on the installed package: a plucked string through the state-variable
// filter into the multi-tap delay, run as a piece for two control blocks, its frames (as floats and
// as 16-bit samples) checked against the three steps worked out here: by hand for a short input,
// by formula for the run. Samples on the kit's +-32768 scale.
#include <kestrunix/kestrunix.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace kestrunix;

namespace {

constexpr int samples = 2 * block_frames;
constexpr int string_length = 4;
using StringLine = std::array<float, string_length>;

// The chain's output for a string that starts as `line`, as its three steps define it:
// y = g (a + b) recirculated into the string; high = x - q band + low, band += fb high,
// low -= fl band, heard: band; out = x + 0.5 x[n-1] + 0.25 x[n-3]. Each stored value is a float.
std::vector<float> expected_chain(StringLine line, int count) {
    float high = 0, band = 0, low = 0;
    std::vector<float> in, out;
    for (int n = 0; n < count; ++n) {
        const int k = n % string_length;
        const float y = float(0.5 * (double(line[k]) + double(line[(k + 1) % string_length])));
        line[k] = y;
        high = float(double(y) - double(band) * 1.0 + double(low));
        band = float(double(band) + 0.5 * double(high));
        low = float(double(low) - 0.25 * double(band));
        in.push_back(band);
        const double d1 = n >= 1 ? double(in[n - 1]) : 0.0, d3 = n >= 3 ? double(in[n - 3]) : 0.0;
        const float taps = float(double(float(0.0 + 0.5 * d1)) + 0.25 * d3);
        out.push_back(float(1.0 * double(band) + double(taps)));
    }
    return out;
}

// The piece: the three units on tape slot 0, heard left as they are and right at -0.5.
struct Chain {
    StringLine start{};                    // the string as its trigger filled it

    void setup(Engine& e) {
        // Limits above every draw (at most 1.0000305): each sample averages two neighbours, never
        // inverted, whatever the noise ring holds.
        Pluck& string = pluck_new(e, {.update_limit = 2.0f, .sum_limit = 2.0f, .sign_limit = 2.0f,
                                      .gain = 0.5f, .length = string_length});
        pluck_trigger(e, 0);
        for (int k = 0; k < string_length; ++k) start[k] = string.line()[k];
        svf_new(e, {.q = 1.0f, .f_band = 0.5f, .f_low = 0.25f, .mode = SvfMode::band_pass, .wet = 1.0f});
        const Tap taps[] = {{.delay = 1, .gain = 0.5}, {.delay = 3, .gain = 0.25}};
        multitap_new(e, {.length = 3, .taps = taps, .direct = 1.0f});
    }
    void control_step(Engine&) {}
    void sample_step(Engine& e) {
        kind<Pluck>(e).cursor = pluck_step(kind<Pluck>(e).cursor);
        kind<Svf>(e).cursor = svf_step(kind<Svf>(e).cursor);
        kind<Multitap>(e).cursor = multitap_step(kind<Multitap>(e).cursor);
    }
    void mix(Engine& e) { put_frame(e, e.tape[0], -0.5f * e.tape[0]); }
};

// Every finished block's frames, in both forms.
struct Frames {
    std::vector<float> floats;
    std::vector<std::int16_t> ints;
    bool block(Engine& e, std::int64_t) {
        floats.insert(floats.end(), block_floats_of(e).begin(), block_floats_of(e).end());
        ints.insert(ints.end(), block_samples_of(e).begin(), block_samples_of(e).end());
        return true;
    }
};

std::int16_t to16(double v) { return std::int16_t(std::trunc(std::fmax(-32767.0, std::fmin(32767.0, v)))); }

int failures = 0;
void check(bool ok, const char* what, int n, double got, double want) {
    if (ok) return;
    if (++failures <= 10) std::printf("%s, sample %d: %g, expected %g\n", what, n, got, want);
}

}  // namespace

int main() {
    // The first four samples by hand, for a string of 8192, -4096, 2048, 0: string 2048, -1024,
    // 1024, 1024; filter band 1024, -128, 336, 526; delay 1024, -128 + 512, 336 - 64,
    // 526 + 168 + 256.
    const std::vector<float> worked = expected_chain({8192.0f, -4096.0f, 2048.0f, 0.0f}, 4);
    const float by_hand[] = {1024.0f, 384.0f, 272.0f, 950.0f};
    for (int n = 0; n < 4; ++n) check(worked[n] == by_hand[n], "worked example", n, worked[n], by_hand[n]);

    auto engine = std::make_unique<Engine>(7);
    Chain chain;
    Frames frames;
    const std::int64_t blocks = run_piece(*engine, piece_of(chain), RunLength{.blocks = samples / block_frames}, frames);
    check(blocks == samples / block_frames, "blocks run", 0, double(blocks), samples / block_frames);
    check(frames.ints.size() == std::size_t(2 * samples), "frames", 0, double(frames.ints.size()), 2 * samples);
    if (failures) return 1;

    const std::vector<float> want = expected_chain(chain.start, samples);
    int sounding = 0;
    for (int n = 0; n < samples; ++n) {
        check(frames.floats[2 * n] == want[n], "left float", n, frames.floats[2 * n], want[n]);
        check(frames.floats[2 * n + 1] == -0.5f * want[n], "right float", n, frames.floats[2 * n + 1], -0.5 * want[n]);
        check(frames.ints[2 * n] == to16(want[n]), "left", n, frames.ints[2 * n], to16(want[n]));
        check(frames.ints[2 * n + 1] == to16(-0.5 * want[n]), "right", n, frames.ints[2 * n + 1], to16(-0.5 * want[n]));
        if (frames.ints[2 * n] != 0) ++sounding;
    }
    // The string rings down into the filter, which takes out what stays; a chain that fell
    // silent at once would agree with the formulas without showing much.
    check(sounding >= 32, "sounding frames", samples, sounding, 32);
    if (failures) {
        std::printf("%d mismatches\n", failures);
        return 1;
    }
    std::printf("%d frames as expected, %d of them sounding\n", samples, sounding);
    return 0;
}
