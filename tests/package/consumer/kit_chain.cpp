// A program outside the tree on the installed package: a plucked string through the state-variable
// filter into the multi-tap delay, run by the scheduler for two control blocks, its frames checked
// against the three steps worked out here (by hand for the first samples, by formula after).
// Samples on the kit's +-32768 scale.
#include <kestrunix/kestrunix.hpp>

#include <array>
#include <cmath>
#include <cstdio>
#include <vector>

using namespace kestrunix;

namespace {

constexpr int samples = 2 * block_frames;
constexpr std::array<float, 4> string_start = {8192.0f, -4096.0f, 2048.0f, 0.0f};

void setup() {
    // Limits above every draw (at most 1.0000305): each sample averages two neighbours, never
    // inverted, whatever the noise ring holds.
    Pluck* p = pluck_new(2.0f, 2.0f, 2.0f, 0.5f, std::uint16_t(string_start.size()), nullptr);
    p->line.assign(string_start.begin(), string_start.end());
    svf_new(1.0f, 0.5f, 0.25f, 1, 1.0f, nullptr);  // band output, fully wet
    const Tap taps[] = {{.delay = 1, .gain = 0.5}, {.delay = 3, .gain = 0.25}};
    multitap_new(3, 2, 1.0f, 0, nullptr, taps);
}

void sample_step() {
    kind<Pluck>().cursor = pluck_step(kind<Pluck>().cursor);
    kind<Svf>().cursor = svf_step(kind<Svf>().cursor);
    kind<Multitap>().cursor = multitap_step(kind<Multitap>().cursor);
}

void mix() { put_frame(engine.tape[0], -0.5f * engine.tape[0]); }

// The chain's output as its three steps define it: y = g (a + b) recirculated into the string;
// high = x - q band + low, band += fb high, low -= fl band, heard: band; out = x + 0.5 x[n-1] +
// 0.25 x[n-3]. Each stored value is a float.
std::vector<float> expected_chain() {
    std::array<float, 4> line = string_start;
    float high = 0, band = 0, low = 0;
    std::vector<float> in, out;
    for (int n = 0; n < samples; ++n) {
        const int k = n % 4;
        const float y = float(0.5 * (double(line[k]) + double(line[(k + 1) % 4])));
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

std::int16_t to16(double v) { return std::int16_t(std::trunc(std::fmax(-32767.0, std::fmin(32767.0, v)))); }

int failures = 0;
void check(bool ok, const char* what, int n, double got, double want) {
    if (ok) return;
    if (++failures <= 10) std::printf("%s, sample %d: %g, expected %g\n", what, n, got, want);
}

}  // namespace

int main() {
    EntryPoints chain = no_entry_points();
    chain.setup = setup;
    chain.sample_step = sample_step;
    chain.mix = mix;
    engine_init(7);
    chain.setup();

    const std::vector<float> want = expected_chain();
    // The first four samples by hand: string 2048, -1024, 1024, 1024; filter band 1024, -128,
    // 336, 526; delay 1024, -128 + 512, 336 - 64, 526 + 168 + 256.
    const float by_hand[] = {1024.0f, 384.0f, 272.0f, 950.0f};
    for (int n = 0; n < 4; ++n) check(want[n] == by_hand[n], "worked example", n, want[n], by_hand[n]);

    std::vector<std::int16_t> frames;
    for (int b = 0; b < samples / block_frames; ++b) {
        run_block(chain);
        frames.insert(frames.end(), engine.out_block.begin(), engine.out_block.end());
    }
    int sounding = 0;
    for (int n = 0; n < samples; ++n) {
        check(frames[2 * n] == to16(want[n]), "left", n, frames[2 * n], to16(want[n]));
        check(frames[2 * n + 1] == to16(-0.5 * want[n]), "right", n, frames[2 * n + 1], to16(-0.5 * want[n]));
        if (frames[2 * n] != 0) ++sounding;
    }
    // The string rings down into the filter, which takes out what stays; a chain that fell
    // silent at once would agree with the formulas without showing much.
    check(sounding >= 32, "sounding frames", samples, sounding, 32);
    free_all_units();
    if (failures) {
        std::printf("%d mismatches\n", failures);
        return 1;
    }
    std::printf("%d frames as expected, %d of them sounding\n", samples, sounding);
    return 0;
}
