// The strings piece's parameter file: keys by name in any order, comments, defaults for what is
// left out, and one-line refusals that name the key and leave the values untouched; and the reader
// the list of pieces calls, from the file's text (or its absence) to a piece ready to run.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "piece/strings.hpp"
#include "support.hpp"

using velmor::StringsParams;
using velmor::read_strings_params;

namespace {

// Every field, so that a comparison says which one differs.
void expect_same(const StringsParams& a, const StringsParams& b) {
    EXPECT_EQ(a.duration, b.duration);
    EXPECT_EQ(a.tempo, b.tempo);
    EXPECT_EQ(a.density, b.density);
    EXPECT_EQ(a.strings, b.strings);
    EXPECT_EQ(a.root, b.root);
    EXPECT_EQ(a.scale, b.scale);
    EXPECT_EQ(a.ring, b.ring);
    EXPECT_EQ(a.sweep, b.sweep);
    EXPECT_EQ(a.section, b.section);
    EXPECT_EQ(a.echo, b.echo);
    EXPECT_EQ(a.bells, b.bells);
    EXPECT_EQ(a.clicks, b.clicks);
    EXPECT_EQ(a.drone, b.drone);
    EXPECT_EQ(a.pads, b.pads);
    EXPECT_EQ(a.sample_level, b.sample_level);
    EXPECT_EQ(a.sample, b.sample);
}

}  // namespace

TEST(StringsParams, EmptyTextKeepsEveryDefault) {
    StringsParams p;
    EXPECT_FALSE(read_strings_params("", p));
    expect_same(p, StringsParams{});
}

// The shipped file writes out every key at the default the guide documents.
TEST(StringsParams, ShippedFileHoldsTheDefaults) {
    const std::vector<std::uint8_t> bytes = velmor_test::read_bytes(std::string(VELMOR_SOURCE_DIR) + "/vl_strings.txt");
    ASSERT_FALSE(bytes.empty());
    StringsParams p;
    p.tempo = 99.0f;                       // every key must be there to bring it back
    p.sample = "elsewhere.wav";
    EXPECT_FALSE(read_strings_params(std::string(bytes.begin(), bytes.end()), p));
    expect_same(p, StringsParams{});
}

TEST(StringsParams, KeysInAnyOrderWithCommentsBlanksAndLineEnds) {
    const std::string text =
        "\xEF\xBB\xBF# a piece\r\n"
        "scale = hirajoshi\r\n"
        "\n"
        "   tempo=90   # faster\n"
        "root = 220.5\n"
        "strings = 5\n"
        "sample = my sounds/rain.wav\n"
        "density = 1e-1";                  // no line feed at the end
    StringsParams p;
    ASSERT_FALSE(read_strings_params(text, p));
    EXPECT_EQ(p.scale, 3);
    EXPECT_EQ(p.tempo, 90.0f);
    EXPECT_EQ(p.root, 220.5f);
    EXPECT_EQ(p.strings, 5);
    EXPECT_EQ(p.sample, "my sounds/rain.wav");
    EXPECT_EQ(p.density, 0.1f);
    EXPECT_EQ(p.duration, StringsParams{}.duration);
}

TEST(StringsParams, RandomChoicesAndEveryScaleByName) {
    for (std::size_t i = 0; i < velmor::strings_scales.size(); ++i) {
        StringsParams p;
        ASSERT_FALSE(read_strings_params(std::string("scale = ") + velmor::strings_scales[i].name, p));
        EXPECT_EQ(p.scale, int(i));
    }
    StringsParams p;
    p.scale = 2;
    p.root = 300.0f;
    ASSERT_FALSE(read_strings_params("scale = random\nroot = random\n", p));
    EXPECT_EQ(p.scale, -1);
    EXPECT_EQ(p.root, 0.0f);
}

TEST(StringsParams, RangeEndsAreAccepted) {
    struct Case {
        const char* text;
        float StringsParams::*field;
        float want;
    };
    const Case cases[] = {
        {"duration = 1", &StringsParams::duration, 1.0f},     {"duration = 86400", &StringsParams::duration, 86400.0f},
        {"tempo = 30", &StringsParams::tempo, 30.0f},          {"tempo = 180", &StringsParams::tempo, 180.0f},
        {"density = 0", &StringsParams::density, 0.0f},        {"echo = 1", &StringsParams::echo, 1.0f},
        {"ring = 0.2", &StringsParams::ring, 0.2f},            {"root = 55", &StringsParams::root, 55.0f},
        {"samplelevel = 0", &StringsParams::sample_level, 0.0f},
    };
    for (const Case& c : cases) {
        StringsParams p;
        EXPECT_FALSE(read_strings_params(c.text, p)) << c.text;
        EXPECT_EQ(p.*c.field, c.want) << c.text;
    }
}

// Each refusal is one line that names the line and the key (or the text that is not a key), and
// the values stay as they were before the reading.
TEST(StringsParams, RefusalsNameTheKeyAndChangeNothing) {
    struct Case {
        const char* text;
        const char* message;
    };
    const Case cases[] = {
        {"tempi = 80", "vl_strings.txt: line 1: unknown key \"tempi\"\n"},
        {"tempo = 80\n\ntempo = 90", "vl_strings.txt: line 3: tempo is given twice (first on line 1)\n"},
        {"tempo = fast", "vl_strings.txt: line 1: tempo must be a number from 30 to 180, not \"fast\"\n"},
        {"tempo = 29.9", "vl_strings.txt: line 1: tempo must be a number from 30 to 180, not \"29.9\"\n"},
        {"tempo = 80 bpm", "vl_strings.txt: line 1: tempo must be a number from 30 to 180, not \"80 bpm\"\n"},
        {"density = nan", "vl_strings.txt: line 1: density must be a number from 0 to 1, not \"nan\"\n"},
        {"duration = inf", "vl_strings.txt: line 1: duration must be a number from 1 to 86400, not \"inf\"\n"},
        {"echo = 1.01", "vl_strings.txt: line 1: echo must be a number from 0 to 1, not \"1.01\"\n"},
        {"strings = 9", "vl_strings.txt: line 1: strings must be a whole number from 3 to 8, not \"9\"\n"},
        {"strings = 4.5", "vl_strings.txt: line 1: strings must be a whole number from 3 to 8, not \"4.5\"\n"},
        {"root = 30", "vl_strings.txt: line 1: root must be random or a number from 55 to 440, not \"30\"\n"},
        {"scale = blues", "vl_strings.txt: line 1: scale must be random or one of major-pentatonic, "
                          "minor-pentatonic, suspended, hirajoshi, dorian-hexatonic, not \"blues\"\n"},
        {"# fine\ntempo 80", "vl_strings.txt: line 2: \"tempo 80\" is not of the form key = value\n"},
        {"tempo =", "vl_strings.txt: line 1: tempo has no value\n"},
        {"= 80", "vl_strings.txt: line 1: a value without a key\n"},
        {"tempo = 80\nTempo = 80", "vl_strings.txt: line 2: unknown key \"Tempo\"\n"},
    };
    StringsParams before;
    before.density = 0.25f;
    for (const Case& c : cases) {
        StringsParams p = before;
        const auto problem = read_strings_params(c.text, p);
        ASSERT_TRUE(problem) << c.text;
        EXPECT_EQ(*problem, c.message);
        expect_same(p, before);
    }
    // A good line before the bad one is not applied either.
    StringsParams p = before;
    EXPECT_TRUE(read_strings_params("density = 0.9\ntempo = fast\n", p));
    expect_same(p, before);
}

TEST(StringsParams, LongAndUnprintableValuesAreShownShortOnOneLine) {
    StringsParams p;
    const auto problem = read_strings_params("tempo = " + std::string(100, '7') + "\x01", p);
    ASSERT_TRUE(problem);
    EXPECT_EQ(*problem, "vl_strings.txt: line 1: tempo must be a number from 30 to 180, not \"" +
                            std::string(40, '7') + "...\"\n");
    const auto control = read_strings_params("tempo = \x1b[2J", p);
    ASSERT_TRUE(control);
    EXPECT_EQ(control->find('\x1b'), std::string::npos);
}

// The loaded piece plays the values read (every default without a file) for as many blocks as its
// duration lasts (344.53125 a second, truncated), and its report says where the values came from.
TEST(LoadStrings, ReadsTheTextOrPlaysTheDefaults) {
    struct Case {
        std::optional<std::string_view> text;
        float duration;
        std::int64_t blocks;
        const char* source;
        const char* report_line;
    };
    const Case cases[] = {
        {std::nullopt, 600.0f, 206718, "defaults (no vl_strings.txt here)",
         "            ....parameters.defaults.(no.vl_strings.txt.here)......\n"},
        {"# short\nduration = 2\ntempo = 90\n", 2.0f, 689, "vl_strings.txt",
         "            ....parameters.vl_strings.txt.........................\n"},
    };
    for (const Case& c : cases) {
        velmor::LoadResult result = velmor::load_strings(c.text);
        ASSERT_TRUE(std::holds_alternative<velmor::LoadedPiece>(result)) << std::get<std::string>(result);
        velmor::LoadedPiece& l = std::get<velmor::LoadedPiece>(result);
        auto* piece = static_cast<velmor::StringsPiece*>(l.record.get());
        ASSERT_EQ(l.piece.self, piece);
        EXPECT_EQ(l.length.blocks, c.blocks);
        EXPECT_FALSE(l.length.until_ended);
        EXPECT_EQ(l.header_blocks(), c.blocks);
        EXPECT_EQ(l.duration, c.duration);
        StringsParams want;
        if (c.text) {
            ASSERT_FALSE(read_strings_params(*c.text, want));
        }
        expect_same(piece->params, want);
        EXPECT_EQ(piece->params.source, c.source);

        auto e = std::make_unique<kestrunix::Engine>(1);
        const std::string report = kestrunix::piece_setup(*e, l.piece);
        EXPECT_NE(report.find(c.report_line), std::string::npos) << report;
    }
}

// A WAV file of a few 16-bit frames, its header made here.
std::string wav_bytes(std::uint16_t channels, std::uint32_t rate) {
    std::string b;
    const auto u16 = [&](std::uint32_t v) { b += char(v & 0xff); b += char((v >> 8) & 0xff); };
    const auto u32 = [&](std::uint32_t v) { u16(v & 0xffff); u16(v >> 16); };
    const std::uint32_t data = 4u * 2u * channels;
    b += "RIFF";
    u32(36 + data);
    b += "WAVEfmt ";
    u32(16); u16(1); u16(channels); u32(rate); u32(rate * 2u * channels); u16(2u * channels); u16(16);
    b += "data";
    u32(data);
    b.append(data, '\x01');
    return b;
}

// A refusal is the message the program prints, whole lines, and no piece. A sample the player
// would play wrongly (at another rate, with more channels) or could not hold is refused.
TEST(LoadStrings, RefusalsAreTheMessageAsPrinted) {
    velmor_test::TempDir dir;
    const std::string missing = (dir / "rain.wav").string();
    const std::string slow = (dir / "slow.wav").string(), four = (dir / "four.wav").string();
    const std::string large = (dir / "large.wav").string();
    velmor_test::write_file(slow, wav_bytes(1, 22050));
    velmor_test::write_file(four, wav_bytes(4, 44100));
    velmor_test::write_file(large, "");
    std::filesystem::resize_file(large, (std::uint64_t(256) << 20) + 1);   // sparse, never read
    struct Case {
        std::string text, message;
    };
    const Case cases[] = {
        {"tempo = 72\ntempo = 80\n", "vl_strings.txt: line 2: tempo is given twice (first on line 1)\n"},
        {"sample = " + missing + "\n", "vl_strings.txt: sample: \"" + missing + "\" could not be opened as a sound file\n"},
        {"sample = " + slow + "\n",
         "vl_strings.txt: sample: \"" + slow + "\" is at 22050 Hz; the sample player plays 44100 Hz files\n"},
        {"sample = " + four + "\n",
         "vl_strings.txt: sample: \"" + four + "\" has 4 channels; the sample player plays mono or stereo files\n"},
        {"sample = " + large + "\n", "vl_strings.txt: sample: \"" + large +
                                         "\" is 268435457 bytes; the sample player reads files of at most 256 MiB\n"},
    };
    for (const Case& c : cases) {
        const velmor::LoadResult result = velmor::load_strings(c.text);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << c.text;
        EXPECT_EQ(std::get<std::string>(result), c.message);
    }
}
