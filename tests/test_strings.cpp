// The strings piece rendered in this process, each run on an engine of its own: the same seed gives
// the same frames and different seeds differ; two pieces on two engines run in turn play as each
// does alone; the strings sound at the pitches of the chosen scale; every kind the piece builds
// changes what is heard, where the guide says it does; the ends of every range build without a
// refusal; and the shipped file plays without clipping, DC offset or a sample that is not a number.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <complex>
#include <cstdio>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "engine/scheduler.hpp"
#include "kit/delays.hpp"
#include "kit/player.hpp"
#include "kit/units.hpp"
#include "piece/strings.hpp"
#include "piece/strings_state.hpp"
#include "support.hpp"

using namespace velmor;
using kestrunix::Engine;

namespace {

// The strings piece, with a look at the two master slots its sample step leaves for the mix.
struct CheckedStrings {
    StringsPiece strings;
    bool master_finite = true;

    std::string setup(Engine& e) { return strings.setup(e); }
    void control_step(Engine& e) { strings.control_step(e); }
    void sample_step(Engine& e) {
        strings.sample_step(e);
        for (std::uint16_t at : {slot::master_left, slot::master_right})
            if (!std::isfinite(e.tape[at])) master_finite = false;
    }
    void mix(Engine& e) { strings.mix(e); }
};

// Every finished block's frames, left and right interleaved, as the WAV file holds them.
struct Collect {
    std::vector<std::int16_t>& frames;
    bool block(Engine& e, std::int64_t) {
        const auto b = kestrunix::block_samples_of(e);
        frames.insert(frames.end(), b.begin(), b.end());
        return true;
    }
};

struct Rendered {
    std::vector<std::int16_t> frames;
    StringsPlan plan;
    std::vector<Section> sections;
    bool master_finite = true;
};

// The whole piece on an engine of its own, with the given kinds bypassed.
Rendered render(std::uint32_t seed, const StringsParams& p, std::initializer_list<StringsKind> bypass = {}) {
    auto piece = std::make_unique<CheckedStrings>();
    piece->strings.params = p;
    for (StringsKind k : bypass) strings_bypass(piece->strings, k, true);
    auto e = std::make_unique<Engine>(seed);
    Rendered r;
    const std::int64_t blocks = strings_block_count(p);
    r.frames.reserve(std::size_t(blocks) * kestrunix::block_samples);
    kestrunix::run_piece(*e, kestrunix::piece_of(*piece), {.blocks = blocks}, Collect{r.frames});;
    r.plan = piece->strings.state.plan;
    r.sections = piece->strings.state.sections;
    r.master_finite = piece->master_finite;
    return r;
}

// A reporter that keeps the message and returns, so that a refused call throws.
using velmor_test::keep_message;

StringsParams lasting(double seconds) {
    StringsParams p;
    p.duration = float(seconds);
    return p;
}

// A short piece that passes through every part of the form: short sections, each layer heard.
StringsParams formed() {
    StringsParams p = lasting(40);
    p.section = 10.0f;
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
    const auto a = render(11, lasting(20)).frames;
    const auto b = render(11, lasting(20)).frames;
    ASSERT_EQ(a.size(), std::size_t(strings_block_count(lasting(20))) * 256);
    EXPECT_TRUE(a == b);
}

TEST(StringsPiece, SeedsChooseDifferentPiecesAndFrames) {
    EXPECT_FALSE(render(11, lasting(10)).frames == render(12, lasting(10)).frames);
    // Over a handful of seeds the setup picks more than one scale and more than one root.
    std::set<int> scales;
    std::set<float> roots;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        StringsPiece piece;
        piece.params = lasting(10);
        auto e = std::make_unique<Engine>(seed);
        kestrunix::piece_setup(*e, kestrunix::piece_of(piece));;
        scales.insert(piece.state.plan.scale);
        roots.insert(piece.state.plan.root);
    }
    EXPECT_GE(scales.size(), 3u);
    EXPECT_GE(roots.size(), 3u);
}

// Nothing of one piece or engine reaches the other: block by block in turn, each gives the frames
// it gives on its own.
TEST(StringsPiece, TwoPiecesOnTwoEnginesInTurnPlayAsAlone) {
    StringsParams pa = lasting(6), pb = lasting(6);
    pb.tempo = 120.0f;
    pb.scale = 3;
    const auto alone_a = render(21, pa).frames;
    const auto alone_b = render(22, pb).frames;

    StringsPiece a, b;
    a.params = pa;
    b.params = pb;
    auto ea = std::make_unique<Engine>(21);
    auto eb = std::make_unique<Engine>(22);
    kestrunix::piece_setup(*ea, kestrunix::piece_of(a));
        kestrunix::piece_setup(*eb, kestrunix::piece_of(b));;
    std::vector<std::int16_t> got_a, got_b;
    for (std::int64_t n = 0; n < strings_block_count(pa); ++n) {
        kestrunix::run_block(*ea, kestrunix::piece_of(a));
        Collect{got_a}.block(*ea, n);
        kestrunix::run_block(*eb, kestrunix::piece_of(b));
        Collect{got_b}.block(*eb, n);
    }
    EXPECT_FALSE(alone_a == alone_b);
    EXPECT_TRUE(got_a == alone_a);
    EXPECT_TRUE(got_b == alone_b);
}

// A piece set up again on a second engine has its units there; a block on the first engine, whose
// units it no longer holds, is refused rather than run on the wrong network.
TEST(StringsPiece, ABlockOnAnEngineThePieceLeftIsRefused) {
    std::string reported;
    auto first = std::make_unique<Engine>(1, kestrunix::ErrorHandler{keep_message, &reported});
    auto second = std::make_unique<Engine>(1);
    StringsPiece piece;
    piece.params = lasting(2);
    kestrunix::piece_setup(*first, kestrunix::piece_of(piece));
        kestrunix::piece_setup(*second, kestrunix::piece_of(piece));;
    EXPECT_THROW(kestrunix::run_block(*first, kestrunix::piece_of(piece)), kestrunix::Error);
    EXPECT_EQ(reported, "this bit rotator belongs to another engine");
    kestrunix::run_block(*second, kestrunix::piece_of(piece));
    EXPECT_EQ(second->blocks_done, 1);
}

// Each key at the end of its range asks the kit for nothing it refuses (the slowest tempo puts the
// echoes' late taps at the end of the longest line, the longest piece needs the longest fade
// segments, the longest section the longest drone hold), and its first blocks play.
TEST(StringsPiece, RangeEndsBuildWithoutARefusal) {
    const char* texts[] = {
        "tempo = 30",
        "tempo = 180",
        "root = 55\nscale = major-pentatonic",
        "root = 440\nscale = dorian-hexatonic",
        "strings = 3\nring = 0.2",
        "ring = 30\ndensity = 1\nbells = 1",
        "duration = 1",
        "duration = 86400\nsection = 600",
        "section = 10\nsweep = 5",
        "sweep = 3600\necho = 1\nclicks = 1\ndrone = 1\npads = 1\nsamplelevel = 1",
    };
    for (const char* text : texts) {
        StringsParams p;
        ASSERT_FALSE(read_strings_params(text, p)) << text;
        std::string reported;
        StringsPiece piece;
        piece.params = p;
        auto e = std::make_unique<Engine>(4, kestrunix::ErrorHandler{keep_message, &reported});
        const std::int64_t blocks = std::min<std::int64_t>(strings_block_count(p), 400);
        EXPECT_NO_THROW(kestrunix::run_piece(*e, kestrunix::piece_of(piece), {.blocks = blocks});)
            << text << ": " << reported;
        EXPECT_EQ(e->blocks_done, blocks) << text;
    }
}

// With every other layer silent, the strongest peaks of the spectrum up to 700 Hz lie on the
// strings' pitches (or their first five overtones), and each string's line is tuned within 15 cents of its scale note.
TEST(StringsPiece, StringsSoundAtThePitchesOfTheScale) {
    StringsParams p = lasting(26);
    p.scale = 1;                           // minor pentatonic
    p.root = 110.0f;
    p.density = 1.0f;
    p.echo = p.bells = p.clicks = p.drone = p.pads = p.sample_level = 0.0f;
    const Rendered r = render(5, p);
    const std::vector<std::int16_t>& x = r.frames;
    const StringsPlan& plan = r.plan;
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
            for (int h = 1; h <= 6; ++h)
                if (std::fabs(peaks[n].hz - h * strings_length_pitch(plan.length[i])) < 0.5) string = i;
        EXPECT_GE(string, 0) << "peak at " << peaks[n].hz << " Hz is no string's";
        heard.insert(string);
    }
    EXPECT_GE(heard.size(), 4u);
}

// Bypassing one kind changes what is heard. The units that draw no noise change nothing else, so
// for them the difference is their own sound; the others also move every later noise draw.
TEST(StringsPiece, EveryKindChangesTheOutput) {
    const StringsParams p = formed();
    const auto ref = render(3, p).frames;
    const double e = energy(ref);
    for (int k = 0; k < strings_kind_count; ++k) {
        const Rendered x = render(3, p, {StringsKind(k)});
        ASSERT_EQ(x.frames.size(), ref.size());
        EXPECT_GT(difference(ref, x.frames), e * 1e-5) << "kind " << k << " is not heard";
        EXPECT_TRUE(x.master_finite) << "kind " << k;
    }
}

// The guide's account of some of them, checked where it can be measured.
TEST(StringsPiece, KindsDoWhatTheGuideSays) {
    const StringsParams p = formed();
    const Rendered full = render(3, p);
    const auto& ref = full.frames;
    // The sample's colour (sample and hold, bit mask) is heard only while a window is open, and
    // in the echoes of it, which end within three taps (at most 1.5 s). A window opens as the
    // fade-in (6 s) ends, and at the start of each later section that plays the bowl.
    std::vector<std::size_t> opens = {std::size_t(6 * 44100 / 128) * kestrunix::block_samples};
    for (std::size_t k = 1; k < full.sections.size(); ++k)
        if (full.sections[k].layers & (1u << layer::sample))
            opens.push_back(std::size_t(full.sections[k].start_block) * kestrunix::block_samples);
    ASSERT_GE(opens.size(), 3u);
    const std::size_t heard = std::size_t(window_blocks) * kestrunix::block_samples + 2 * 44100 * 3 / 2;
    for (StringsKind k : {StringsKind::sample_hold, StringsKind::bitmask, StringsKind::player}) {
        const auto x = render(3, p, {k}).frames;
        const double all = difference(ref, x);
        EXPECT_GT(all, 0.0);
        double in_windows = 0.0;
        for (std::size_t at : opens) in_windows += difference(ref, x, at, at + heard);
        EXPECT_GT(in_windows, 0.999 * all) << int(k);
        EXPECT_EQ(difference(ref, x, 0, opens[0]), 0.0) << int(k);
    }
    // Without the limiter the loudest peaks stand higher.
    EXPECT_GT(peak(render(3, p, {StringsKind::twoslope}).frames), peak(ref));
    // Without the fade the first second is as loud as the rest.
    const auto unfaded = render(3, p, {StringsKind::linenv}).frames;
    EXPECT_GT(energy(unfaded, 0, 44100 * 2), 2.0 * energy(ref, 0, 44100 * 2));
    // Without the bell's amplitude (the two-input operator) its tone never dies away.
    const auto undamped = render(3, p, {StringsKind::binop}).frames;
    EXPECT_GT(energy(undamped, ref.size() - 44100 * 2), 10.0 * energy(ref, ref.size() - 44100 * 2));
    // Without the rhythm nothing plucks after the opening. Heard with the strings alone (the
    // rider would lift the other layers into the gap), the piece falls silent once the opening
    // pluck has rung out (5 s to fall by 60 dB).
    StringsParams alone = p;
    alone.echo = alone.bells = alone.clicks = alone.drone = alone.pads = alone.sample_level = 0.0f;
    const std::size_t rung_out = 2 * 44100 * 12;
    const double plucked = energy(render(3, alone).frames, rung_out);
    EXPECT_GT(plucked, 0.0);
    EXPECT_LT(energy(render(3, alone, {StringsKind::rotate}).frames, rung_out), 1e-4 * plucked);
}

// The bowl as the piece plays it, held at every sixth sample, is band-limited in the piece: heard
// alone in its first window (as the fade-in ends, at 6 s), nothing above 8 kHz comes within 40 dB
// of its note. Without the piece's low-passes (the filters bypassed) its hold's images stand far
// higher: the measure sees the grit.
TEST(StringsSample, TheBowlsImagesAbove8kHzStay40dBUnderItsNote) {
    StringsParams p = lasting(40);
    p.echo = p.bells = p.clicks = p.drone = p.pads = 0.0f;
    p.density = 0.0f;
    p.ring = 0.2f;                         // the opening pluck gone long before the bowl
    p.sample_level = 1.0f;
    auto margin = [&](std::initializer_list<StringsKind> bypass) {
        const Rendered r = render(4, p, bypass);
        const std::size_t from = std::size_t(6 * 44100 / 128) * kestrunix::block_samples;
        const std::vector<std::int16_t> window(r.frames.begin() + std::ptrdiff_t(from),
                                               r.frames.begin() + std::ptrdiff_t(from + 2 * 32768));
        constexpr int bits = 15;
        const std::vector<double> mag = spectrum(window, bits);
        const double hz_per_bin = 44100.0 / double(1 << bits);
        const double note = scale_note(r.plan, r.sections[0].degree);
        double fundamental = 0.0, high = 0.0;
        for (std::size_t k = 0; k < mag.size(); ++k) {
            const double hz = double(k) * hz_per_bin;
            if (std::fabs(hz - note) < 4.0) fundamental = std::max(fundamental, mag[k]);
            if (hz >= 8000.0) high = std::max(high, mag[k]);
        }
        EXPECT_GT(fundamental, 0.0);
        return 20.0 * std::log10(fundamental / std::max(high, 1e-9));
    };
    const double filtered = margin({}), raw = margin({StringsKind::svf});
    EXPECT_GE(filtered, 40.0);
    EXPECT_GT(filtered, raw + 15.0) << filtered << " against " << raw;
}

// The piece set up on an engine of its own, without a block played, and its report.
struct Prepared {
    std::unique_ptr<Engine> engine;
    std::unique_ptr<StringsPiece> piece = std::make_unique<StringsPiece>();
    std::string report;
};

Prepared prepare(std::uint32_t seed, const StringsParams& p) {
    Prepared u;
    u.engine = std::make_unique<Engine>(seed);
    u.piece->params = p;
    u.report = kestrunix::piece_setup(*u.engine, kestrunix::piece_of(*u.piece));
    return u;
}

// A sample file that passed its check and changed before the set-up (four channels now, or gone)
// is not played as something else: the player has no sound, and the report says why it is silent.
TEST(StringsSample, AFileChangedSinceItsCheckIsSilentAndSaysWhy) {
    velmor_test::TempDir dir;
    std::string four = "RIFF";
    const auto u16 = [&](std::uint32_t v) { four += char(v & 0xff); four += char((v >> 8) & 0xff); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
    u32(36 + 64);
    four += "WAVEfmt ";
    u32(16); u16(1); u16(4); u32(44100); u32(44100 * 8); u16(8); u16(16);
    four += "data";
    u32(64);
    four.append(64, '\x11');
    velmor_test::write_file(dir / "four.wav", four);
    struct Case { std::string name, said; };
    const Case cases[] = {
        {"four.wav", "(silent:.has.4.channels;.the.sample.player.plays.mono.or.stereo.files)"},
        {"gone.wav", "(silent:.could.not.be.opened.as.a.sound.file)"},
    };
    for (const Case& c : cases) {
        StringsParams p = lasting(12.0);
        p.sample = (dir / c.name).string();
        const Prepared u = prepare(1, p);
        EXPECT_NE(u.report.find(c.said), std::string::npos) << u.report;
        EXPECT_TRUE(u.piece->state.player->sound.items.empty()) << c.name;
    }
}

// Every piece opens and ends, however short; a longer one passes through a build, a fuller
// middle, a rest and a return in between. The sections follow one another to the end, each
// starting on a bar, and the rest is the sparsest and quietest of them. The report lists each
// section's start and its part.
TEST(StringsForm, SectionsOpenBuildRestReturnAndEnd) {
    for (double seconds : {1.0, 12.0, 45.0, 600.0, 3600.0}) {
        for (std::uint32_t seed : {1u, 2u, 3u}) {
            const Prepared u = prepare(seed, lasting(seconds));
            const std::vector<Section>& secs = u.piece->state.sections;
            const std::int64_t total = strings_block_count(lasting(seconds));
            ASSERT_GE(secs.size(), 2u) << seconds;
            EXPECT_EQ(secs.front().role, Role::opening) << seconds;
            EXPECT_EQ(secs.back().role, Role::ending) << seconds;
            EXPECT_EQ(secs.back().start_block + secs.back().blocks, total) << seconds;
            std::set<Role> roles;
            const std::int64_t bar = 8 * std::int64_t(u.piece->state.plan.step_blocks);
            for (std::size_t k = 0; k < secs.size(); ++k) {
                roles.insert(secs[k].role);
                EXPECT_GT(secs[k].blocks, 0);
                if (k > 0) {
                    EXPECT_EQ(secs[k].start_block, secs[k - 1].start_block + secs[k - 1].blocks);
                    if (total >= 2 * bar) {
                        EXPECT_EQ(secs[k].start_block % bar, 0) << seconds;
                    }
                }
                if (secs[k].role == Role::rest) {
                    EXPECT_LT(secs[k].density, 0.2f);
                    EXPECT_LT(secs[k].level, 0.5f);
                    EXPECT_EQ(secs[k].layers & (1u << layer::bells), 0u);
                }
                if (secs[k].role == Role::reprise) {
                    EXPECT_EQ(secs[k].degree, secs[0].degree);
                }
                // The report: "m:ss part" for every section, in order.
                const std::int64_t at = std::int64_t(double(secs[k].start_block) / (44100.0 / 128.0));
                char entry[32];
                std::snprintf(entry, sizeof entry, "%lld:%02lld.%s", (long long)(at / 60), (long long)(at % 60),
                              role_name(secs[k].role));
                EXPECT_NE(u.report.find(entry), std::string::npos) << entry << " in\n" << u.report;
            }
            if (seconds >= 600.0) {
                for (Role r : {Role::build, Role::middle, Role::rest, Role::reprise}) {
                    EXPECT_TRUE(roles.count(r)) << int(r);
                }
            }
        }
    }
    // Seeds draw different forms.
    EXPECT_NE(prepare(1, lasting(600)).report, prepare(2, lasting(600)).report);
    // However the seed enters the first pass and the ending cuts the last one, a piece with two
    // sections between its opening and its ending has a middle among them, with three a rest too.
    for (const auto& [seconds, section] : {std::pair{120.0, 30.0}, {180.0, 30.0}, {300.0, 55.0}, {150.0, 60.0}}) {
        for (std::uint32_t seed = 1; seed <= 24; ++seed) {
            StringsParams p = lasting(seconds);
            p.section = float(section);
            const std::vector<Section> secs = prepare(seed, p).piece->state.sections;
            const auto has = [&](Role r) {
                return std::any_of(secs.begin(), secs.end(), [&](const Section& s) { return s.role == r; });
            };
            if (secs.size() >= 4) {
                EXPECT_TRUE(has(Role::middle)) << seconds << " s, seed " << seed;
            }
            if (secs.size() >= 5) {
                EXPECT_TRUE(has(Role::rest)) << seconds << " s, seed " << seed;
            }
        }
    }
}

// The seed shapes the form beyond its lengths. Each pass between builds holds a middle, a rest and
// a return, in an order the seed picks; after the opening the piece enters its first pass at a
// point the seed picks (its build, its fullness, its rest or its return), so that the seeds do not
// all rise and fall together. The rider's aim at each joint lies within its range and steps from
// one joint to the next by no more than its step (a shorter one for short sections), and the
// ending's last phrase runs on to 16 s before the end in a long ending.
TEST(StringsForm, SeedsOrderThePassesAndWalkTheAim) {
    struct Case {
        double seconds, section, step_db;
    };
    // The order of a run of sections, the middles counted as one.
    const auto order_of = [](const std::vector<Role>& pass) {
        std::vector<Role> order;
        for (Role r : pass)
            if (order.empty() || !(r == Role::middle && order.back() == Role::middle)) order.push_back(r);
        return order;
    };
    // Every pass opens with a build; the rest comes after the middles, before them or after the
    // return, as the seed has it.
    const std::set<std::vector<Role>> want = {
        {Role::build, Role::middle, Role::rest, Role::reprise},
        {Role::build, Role::rest, Role::middle, Role::reprise},
        {Role::build, Role::middle, Role::reprise, Role::rest},
    };
    const std::vector<Case> cases = {{3600.0, 60.0, 3.0}, {1800.0, 15.0, 1.5}};
    for (const Case& c : cases) {
        std::set<std::vector<Role>> orders;
        std::set<Role> entries;
        for (std::uint32_t seed = 1; seed <= 12; ++seed) {
            StringsParams p = lasting(c.seconds);
            p.section = float(c.section);
            const Prepared u = prepare(seed, p);
            const std::vector<Section>& secs = u.piece->state.sections;
            ASSERT_GE(secs.size(), 8u) << c.seconds;
            entries.insert(secs[1].role);
            // Before the first build: the tail of a pass the piece entered part way through.
            std::size_t k = 1;
            std::vector<Role> entered;
            for (; k + 1 < secs.size() && secs[k].role != Role::build; ++k) entered.push_back(secs[k].role);
            if (!entered.empty()) {
                const std::vector<Role> tail = order_of(entered);
                EXPECT_TRUE(std::any_of(want.begin(), want.end(), [&](const std::vector<Role>& w) {
                    return std::equal(tail.begin(), tail.end(), w.end() - std::ptrdiff_t(std::min(tail.size(), w.size())));
                })) << "seed " << seed << ": the first pass entered is no tail of a pass";
                EXPECT_LT(tail.size(), 4u) << "seed " << seed;
            }
            // The passes: from each build to the next, the ending cutting the last one short.
            std::vector<Role> pass;
            for (; k + 1 < secs.size(); ++k) {
                if (secs[k].role == Role::build && !pass.empty()) {
                    for (Role r : {Role::rest, Role::reprise})
                        EXPECT_EQ(std::count(pass.begin(), pass.end(), r), 1) << "seed " << seed << " section " << k;
                    EXPECT_GE(std::count(pass.begin(), pass.end(), Role::middle), 1) << "seed " << seed;
                    EXPECT_LE(std::count(pass.begin(), pass.end(), Role::middle), 2) << "seed " << seed;
                    orders.insert(order_of(pass));
                    pass.clear();
                }
                pass.push_back(secs[k].role);
            }
            for (std::size_t k = 0; k < secs.size(); ++k) {
                const double db = 20.0 * std::log10(double(secs[k].swell));
                EXPECT_LE(db, 0.0) << "seed " << seed << " section " << k;
                EXPECT_GE(db, -7.0) << "seed " << seed << " section " << k;
                if (k > 0) {
                    EXPECT_LE(std::fabs(db - 20.0 * std::log10(double(secs[k - 1].swell))), c.step_db + 1e-3)
                        << "seed " << seed << " section " << k;
                }
            }
            const Section& end = secs.back();
            if (end.blocks > 2 * 16 * 345) {
                EXPECT_GE(end.last_phrase_block, end.start_block + end.blocks - 16 * 345 - 345) << "seed " << seed;
            }
        }
        EXPECT_EQ(orders, want) << c.seconds;
        // Where the first full section falls is the seed's: right after the opening or later.
        EXPECT_EQ(entries, (std::set<Role>{Role::build, Role::middle, Role::rest, Role::reprise})) << c.seconds;
    }
}

// The setup's choices come from the noise ring as a reset leaves it, whose draws favour the low
// end: a choice of one of n is even all the same, and so is a value in 0 .. 1.
TEST(StringsForm, TheSetupsChoicesAreEven) {
    for (std::uint32_t seed : {1u, 2u, 3u, 4u, 5u}) {
        Engine e(seed);
        std::array<int, 4> picked{};
        int low = 0;
        for (int k = 0; k < 200; ++k) {
            ++picked[pick(e, 4)];
            if (uniform(e) < 0.25) ++low;
        }
        for (int n : picked) {
            EXPECT_GT(n, 30) << "seed " << seed;
            EXPECT_LT(n, 70) << "seed " << seed;
        }
        EXPECT_GT(low, 30) << "seed " << seed;
        EXPECT_LT(low, 70) << "seed " << seed;
    }
}

// The piece's cycles start where the seed has them: the pads' swells come round at moments of
// each seed's own (a period and a first wait drawn), the sweep and the drone's breath start at a
// point of their cycles the seed picks. On fixed cycles every seed's loudness would rise and fall
// at the same moments, whatever its form.
TEST(StringsForm, SeedsStartTheCyclesApart) {
    StringsParams p = lasting(90);
    p.sweep = 600.0f;
    std::array<std::vector<std::int64_t>, 2> ends;   // blocks where a row's period came round
    std::vector<float> corners, breaths;
    for (std::uint32_t seed = 1; seed <= 12; ++seed) {
        Prepared u = prepare(seed, p);
        StringsState& s = u.piece->state;
        ASSERT_EQ(s.rows.rows.size(), 2u);
        for (std::int64_t b = 0; b < strings_block_count(p); ++b) {
            // The control units (the sweep among them) and the piece's control step; the samples
            // are not needed.
            kestrunix::control_step(*u.engine, kestrunix::piece_of(*u.piece));
            kestrunix::noise_refresh(*u.engine);
            if (b == 0) {
                corners.push_back(s.strings_filter[0]->f_band);
                breaths.push_back(s.drone_breath);
            }
            for (std::size_t r = 0; r < 2; ++r)
                if (b > 0 && s.rows.rows[r].block_counter == 0) ends[r].push_back(b);
        }
    }
    for (std::size_t r = 0; r < 2; ++r) {
        ASSERT_GE(ends[r].size(), 12u * 3u) << "row " << r;
        const std::set<std::int64_t> distinct(ends[r].begin(), ends[r].end());
        EXPECT_GE(double(distinct.size()), 0.9 * double(ends[r].size())) << "row " << r;
    }
    // The sweep's corner runs between 700 Hz and 3.5 kHz; the breath between 45 % and full.
    const auto spread = [](const std::vector<float>& v) {
        return double(*std::max_element(v.begin(), v.end())) - double(*std::min_element(v.begin(), v.end()));
    };
    EXPECT_GT(spread(corners), 0.5 * (double(kestrunix::hz_to_corner(3500.0)) - double(kestrunix::hz_to_corner(700.0))));
    EXPECT_GT(spread(breaths), 0.5 * 0.55);
}

// The echoes fall on the strings' beat: every tap a whole number of beats, half beats or quarter
// beats, on the longest of these grids whose first two points fit the 65535-sample line, and
// within one sample of the beat as the metronome gives it, less the rounding of the step to
// whole control blocks.
TEST(StringsEchoes, TapsLieOnTheBeatGridAtEveryTempo) {
    for (double tempo : {30.0, 60.0, 72.0, 91.0, 120.0, 180.0}) {
        StringsParams p = lasting(5);
        p.tempo = float(tempo);
        const Prepared u = prepare(1, p);
        // The step as the rhythm plays it: half a beat, rounded to whole blocks of 128 samples.
        const double step = std::round(44100.0 * 60.0 / (2.0 * tempo) / 128.0) * 128.0;
        const double beat = 2.0 * step;
        double grid = beat;
        while (2.0 * grid > 65535.0) grid /= 2.0;
        ASSERT_GE(grid, beat / 4.0) << tempo;
        for (const kestrunix::Multitap* m : u.piece->state.echo) {
            ASSERT_GE(m->taps(), 2u) << tempo;
            for (std::size_t t = 0; t < m->taps(); ++t) {
                const double delay = double(m->length()) - double(m->tap_offset(t));
                EXPECT_LE(std::fabs(delay - double(t + 1) * grid), 1.0) << tempo << " bpm, tap " << t;
                EXPECT_LE(delay, 65535.0);
            }
            // The third tap is there wherever it fits.
            EXPECT_EQ(m->taps(), 3.0 * grid <= 65535.0 ? 3u : 2u) << tempo;
        }
        // The played step is within half a block of the metronome's.
        EXPECT_LE(std::fabs(step - 44100.0 * 60.0 / (2.0 * tempo)), 64.0) << tempo;
    }
}

// Energy above 16 kHz of the mean of both channels over the first 2^20 frames.
double top_energy(const std::vector<std::int16_t>& x) {
    const std::vector<double> mag = spectrum(x, 20);
    double top = 0.0;
    for (std::size_t k = 1; k < mag.size(); ++k)
        if (double(k) * 44100.0 / double(1 << 20) > 16000.0) top += mag[k] * mag[k];
    return top;
}

// The pads' swells through the reflector add nothing above 16 kHz that the swells without it do
// not have: the reflector's jump at zero would fold a fizz to the top of the band.
TEST(StringsPads, TheReflectorAddsNoFizz) {
    StringsParams p = lasting(30);
    p.pads = 1.0f;
    p.echo = p.bells = p.clicks = p.drone = p.sample_level = 0.0f;
    p.density = 0.0f;
    const auto with = render(7, p).frames;
    const auto without = render(7, p, {StringsKind::reflect}).frames;
    ASSERT_GT(energy(with), 0.1 * energy(without));
    EXPECT_LT(top_energy(with), 1.1 * top_energy(without)) << top_energy(with) << " against " << top_energy(without);
}

// The shipped file and each example, at full length: hardly any clipping, no DC offset, every
// sample a number.
class ShippedStrings : public testing::TestWithParam<std::string> {};

TEST_P(ShippedStrings, PlaysCleanly) {
    const std::vector<std::uint8_t> bytes = velmor_test::read_bytes(std::string(VELMOR_SOURCE_DIR) + "/" + GetParam());
    ASSERT_FALSE(bytes.empty());
    StringsParams p;
    ASSERT_FALSE(read_strings_params(std::string(bytes.begin(), bytes.end()), p));
    const Rendered r = render(1, p);
    const std::vector<std::int16_t>& x = r.frames;
    EXPECT_TRUE(r.master_finite);
    std::size_t clipped = 0;
    double sum[2] = {0.0, 0.0};
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::abs(int(x[i])) >= 32767) ++clipped;
        sum[i % 2] += x[i];
    }
    EXPECT_LE(double(clipped), 1e-4 * double(x.size()));
    for (double s : sum) EXPECT_LT(std::fabs(s / double(x.size() / 2)), 2.0);
    EXPECT_GT(energy(x) / double(x.size()), 500.0 * 500.0);
    // The form is heard, and stays calm: the quietest section (past its first three seconds, the
    // glide into it) at least 4 dB below the loudest where the form has a rest, 2 dB where it is
    // too short for one, and never more than 12 dB (the loudness range the piece keeps within).
    double quietest = HUGE_VAL, loudest = 0.0;
    for (const Section& sec : r.sections) {
        const std::size_t from = std::size_t(sec.start_block + 3 * 345) * kestrunix::block_samples;
        const std::size_t to = std::size_t(sec.start_block + sec.blocks) * kestrunix::block_samples;
        if (to <= from) continue;
        const double mean = energy(x, from, to) / double(to - from);
        quietest = std::min(quietest, mean);
        loudest = std::max(loudest, mean);
    }
    const bool rests = std::any_of(r.sections.begin(), r.sections.end(), [](const Section& sec) { return sec.role == Role::rest; });
    EXPECT_GT(10.0 * std::log10(loudest / quietest), rests ? 4.0 : 2.0);
    EXPECT_LT(10.0 * std::log10(loudest / quietest), 12.0);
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
