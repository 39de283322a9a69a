// The strings piece rendered in this process through the scheduler: the same seed gives the same
// frames and different seeds differ; the strings sound at the pitches of the chosen scale; every
// kind the piece builds changes what is heard, where the guide says it does; and the shipped file
// plays without clipping, DC offset or a sample that is not a number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "piece/strings.hpp"
#include "piece/strings_state.hpp"
#include "support.hpp"

using namespace velmor;
using kestrunix::engine;

namespace {

bool master_finite = true;

// The piece's sample step, and a look at the two master slots it leaves for the mix.
void checked_sample_step() {
    strings_sample_step();
    for (std::uint16_t at : {slot::master_left, slot::master_right})
        if (!std::isfinite(engine.tape[at])) master_finite = false;
}

// Runs f with standard output going nowhere: the setup prints the network report.
template <class F>
void quietly(F f) {
    std::fflush(stdout);
    const int saved = dup(STDOUT_FILENO);
    const int null = open("/dev/null", O_WRONLY);
    dup2(null, STDOUT_FILENO);
    f();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(null);
    close(saved);
}

// Left and right frames interleaved, as the WAV file holds them.
std::vector<std::int16_t> render(std::uint32_t seed, const StringsParams& p,
                                 std::initializer_list<StringsKind> bypass = {}) {
    strings_params = p;
    strings_bypass_none();
    for (StringsKind k : bypass) strings_bypass(k, true);
    kestrunix::EntryPoints piece = strings_piece();
    piece.sample_step = checked_sample_step;
    std::vector<std::int16_t> out;
    quietly([&] {
        kestrunix::engine_init(seed);
        piece.setup();
    });
    const std::int64_t blocks = strings_block_count(p);
    out.reserve(std::size_t(blocks) * 2 * kestrunix::block_frames);
    for (std::int64_t b = 0; b < blocks; ++b) {
        kestrunix::run_block(piece);
        out.insert(out.end(), engine.out_block.begin(), engine.out_block.end());
    }
    kestrunix::free_all_units();
    strings_bypass_none();
    return out;
}

StringsParams lasting(double seconds) {
    StringsParams p;
    p.duration = float(seconds);
    return p;
}

double energy(const std::vector<std::int16_t>& x, std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double e = 0.0;
    for (std::size_t i = from; i < std::min(to, x.size()); ++i) e += double(x[i]) * double(x[i]);
    return e;
}

double difference(const std::vector<std::int16_t>& a, const std::vector<std::int16_t>& b,
                  std::size_t from = 0, std::size_t to = SIZE_MAX) {
    double e = 0.0;
    for (std::size_t i = from; i < std::min({to, a.size(), b.size()}); ++i) {
        const double d = double(a[i]) - double(b[i]);
        e += d * d;
    }
    return e;
}

int peak(const std::vector<std::int16_t>& x) {
    int m = 0;
    for (std::int16_t v : x) m = std::max(m, std::abs(int(v)));
    return m;
}

// Magnitude spectrum of the mean of the two channels over the first 2^bits frames (Hann window).
std::vector<double> spectrum(const std::vector<std::int16_t>& x, int bits) {
    const std::size_t n = std::size_t(1) << bits;
    std::vector<std::complex<double>> a(n);
    for (std::size_t i = 0; i < n && 2 * i + 1 < x.size(); ++i) {
        const double w = 0.5 - 0.5 * std::cos(2.0 * M_PI * double(i) / double(n));
        a[i] = w * 0.5 * (double(x[2 * i]) + double(x[2 * i + 1]));
    }
    for (std::size_t i = 1, j = 0; i < n; ++i) {
        std::size_t bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) std::swap(a[i], a[j]);
    }
    for (std::size_t len = 2; len <= n; len <<= 1) {
        const std::complex<double> step = std::polar(1.0, -2.0 * M_PI / double(len));
        for (std::size_t i = 0; i < n; i += len) {
            std::complex<double> w = 1.0;
            for (std::size_t k = 0; k < len / 2; ++k, w *= step) {
                const std::complex<double> u = a[i + k], v = a[i + k + len / 2] * w;
                a[i + k] = u + v;
                a[i + k + len / 2] = u - v;
            }
        }
    }
    std::vector<double> mag(n / 2);
    for (std::size_t k = 0; k < n / 2; ++k) mag[k] = std::abs(a[k]);
    return mag;
}

}  // namespace

TEST(StringsPiece, SameSeedGivesTheSameFrames) {
    const auto a = render(11, lasting(20));
    const auto b = render(11, lasting(20));
    ASSERT_EQ(a.size(), std::size_t(strings_block_count(lasting(20))) * 256);
    EXPECT_TRUE(a == b);
}

TEST(StringsPiece, SeedsChooseDifferentPiecesAndFrames) {
    EXPECT_FALSE(render(11, lasting(10)) == render(12, lasting(10)));
    // Over a handful of seeds the setup picks more than one scale and more than one root.
    std::set<int> scales;
    std::set<float> roots;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        strings_params = lasting(10);
        quietly([&] {
            kestrunix::engine_init(seed);
            strings_setup();
        });
        scales.insert(strings_plan().scale);
        roots.insert(strings_plan().root);
        kestrunix::free_all_units();
    }
    EXPECT_GE(scales.size(), 3u);
    EXPECT_GE(roots.size(), 3u);
}

// With every other layer silent, the strongest peaks of the spectrum up to 700 Hz lie on the
// strings' pitches (or their first harmonics), and each string's line is tuned within 15 cents of its scale note.
TEST(StringsPiece, StringsSoundAtThePitchesOfTheScale) {
    StringsParams p = lasting(26);
    p.scale = 1;                           // minor pentatonic
    p.root = 110.0f;
    p.density = 1.0f;
    p.echo = p.bells = p.clicks = p.drone = p.pads = p.sample_level = 0.0f;
    const auto x = render(5, p);
    const StringsPlan& plan = strings_plan();
    const velmor::Scale& sc = strings_scales[1];
    for (std::uint16_t i = 0; i < p.strings; ++i) {
        const double want = 110.0 * sc.ratios[i % sc.size] * double(1 << (i / sc.size));
        const double cents = 1200.0 * std::log2(strings_length_pitch(plan.length[i]) / want);
        EXPECT_LT(std::fabs(cents), 15.0) << "string " << i;
    }

    constexpr int bits = 20;
    const std::vector<double> mag = spectrum(x, bits);
    const double hz_per_bin = double(kestrunix::sample_rate) / double(1 << bits);
    struct Peak {
        double mag, hz;
    };
    std::vector<Peak> peaks;
    for (std::size_t k = 3; k + 3 < mag.size(); ++k) {
        const double hz = double(k) * hz_per_bin;
        if (hz < 90.0 || hz > 700.0) continue;
        if (mag[k] > mag[k - 1] && mag[k] >= mag[k + 1] && mag[k] > mag[k - 3] && mag[k] >= mag[k + 3])
            peaks.push_back({mag[k], hz});
    }
    std::sort(peaks.begin(), peaks.end(), [](const Peak& a, const Peak& b) { return a.mag > b.mag; });
    std::set<int> heard;
    for (std::size_t n = 0; n < 10 && n < peaks.size(); ++n) {
        int string = -1;
        for (std::uint16_t i = 0; i < p.strings; ++i)
            for (int h = 1; h <= 4; ++h)
                if (std::fabs(peaks[n].hz - h * strings_length_pitch(plan.length[i])) < 0.5) string = i;
        EXPECT_GE(string, 0) << "peak at " << peaks[n].hz << " Hz is no string's";
        heard.insert(string);
    }
    EXPECT_GE(heard.size(), 4u);
}

// Bypassing one kind changes what is heard. The units that draw no noise change nothing else, so
// for them the difference is their own sound; the others also move every later noise draw.
TEST(StringsPiece, EveryKindChangesTheOutput) {
    const StringsParams p = lasting(12);
    const auto ref = render(3, p);
    const double e = energy(ref);
    for (int k = 0; k < strings_kind_count; ++k) {
        const auto x = render(3, p, {StringsKind(k)});
        ASSERT_EQ(x.size(), ref.size());
        EXPECT_GT(difference(ref, x), e * 1e-5) << "kind " << k << " is not heard";
        EXPECT_TRUE(master_finite);
    }
}

// The guide's account of some of them, checked where it can be measured.
TEST(StringsPiece, KindsDoWhatTheGuideSays) {
    const StringsParams p = lasting(12);
    const auto ref = render(3, p);
    // The sample's colour (sample and hold, bit mask) is heard only while its window is open, and
    // in the echoes of it, which end within five steps (2.1 s at the shipped tempo).
    const std::size_t window_end = std::size_t(window_blocks) * 256 + 2 * 44100 * 3;
    for (StringsKind k : {StringsKind::sample_hold, StringsKind::bitmask, StringsKind::player}) {
        const auto x = render(3, p, {k});
        const double all = difference(ref, x);
        EXPECT_GT(all, 0.0);
        EXPECT_GT(difference(ref, x, 0, window_end), 0.999 * all) << int(k);
    }
    // Without the limiter the loudest peaks stand higher.
    EXPECT_GT(peak(render(3, p, {StringsKind::twoslope})), peak(ref));
    // Without the fade the first second is as loud as the rest.
    const auto unfaded = render(3, p, {StringsKind::linenv});
    EXPECT_GT(energy(unfaded, 0, 44100 * 2), 2.0 * energy(ref, 0, 44100 * 2));
    // Without the bell's amplitude (the two-input operator) its tone never dies away.
    const auto undamped = render(3, p, {StringsKind::binop});
    EXPECT_GT(energy(undamped, ref.size() - 44100 * 2), 10.0 * energy(ref, ref.size() - 44100 * 2));
    // Without the rhythm nothing plucks after the opening: far less sound.
    EXPECT_LT(energy(render(3, p, {StringsKind::rotate})), 0.7 * energy(ref));
}

// The shipped file and each example, at full length: hardly any clipping, no DC offset, every
// sample a number.
class ShippedStrings : public testing::TestWithParam<std::string> {};

TEST_P(ShippedStrings, PlaysCleanly) {
    const std::vector<std::uint8_t> bytes = velmor_test::read_bytes(std::string(VELMOR_SOURCE_DIR) + "/" + GetParam());
    ASSERT_FALSE(bytes.empty());
    StringsParams p;
    ASSERT_FALSE(read_strings_params(std::string(bytes.begin(), bytes.end()), p));
    master_finite = true;
    const auto x = render(1, p);
    EXPECT_TRUE(master_finite);
    std::size_t clipped = 0;
    double sum[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::abs(int(x[i])) >= 32767) ++clipped;
        sum[i % 2] += x[i];
    }
    EXPECT_LE(double(clipped), 1e-4 * double(x.size()));
    for (double s : sum) EXPECT_LT(std::fabs(s / double(x.size() / 2)), 2.0);
    EXPECT_GT(energy(x) / double(x.size()), 500.0 * 500.0);
}

std::vector<std::string> shipped_strings_files() {
    std::vector<std::string> names = {"vl_strings.txt"};
    for (const auto& e : std::filesystem::directory_iterator(std::string(VELMOR_SOURCE_DIR) + "/examples/strings"))
        if (e.path().extension() == ".txt") names.push_back("examples/strings/" + e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

INSTANTIATE_TEST_SUITE_P(Files, ShippedStrings, testing::ValuesIn(shipped_strings_files()),
                         [](const testing::TestParamInfo<std::string>& i) {
                             std::string n = std::filesystem::path(i.param).stem().string();
                             return n == "vl_strings" ? std::string("shipped") : n;
                         });
