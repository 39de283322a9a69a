// Reading the command line and the sine-cluster piece's parameter file: the options, the
// conversions of the nine values (seconds to control blocks, 16-bit integers), the layout of the
// tokens, every refusal, and the piece that the reader hands to the program.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/scheduler.hpp"
#include "frontend/set_values.hpp"
#include "frontend/settings.hpp"
#include "piece/clusters.hpp"
#include "piece/pieces.hpp"
#include "tests/support.hpp"

namespace {

using velmor::OptionsResult;
using velmor::Settings;
using velmor_test::Params;

struct OptionCase {
    std::vector<std::string> args;
    OptionsResult result;
    std::uint16_t file_output = 0;
    std::string output_name = "";
    std::uint16_t live_output = 0;
    std::optional<std::uint32_t> seed = std::nullopt;
};

const std::string long_name = std::string(300, 'n') + ".wav";

const OptionCase option_cases[] = {
    {{}, OptionsResult::usage},
    {{"-h"}, OptionsResult::usage},
    {{"-x"}, OptionsResult::unknown_option},
    {{"-l", "-h"}, OptionsResult::usage},
    {{"-h", "song.wav"}, OptionsResult::usage},                 // -h ends at once
    {{"song.wav"}, OptionsResult::usage_error},
    {{"-l", "song.wav"}, OptionsResult::usage_error},
    {{""}, OptionsResult::usage_error},
    {{"-f="}, OptionsResult::run, 1, ""},
    {{"-f=long.wav", "-f=a.wav"}, OptionsResult::run, 1, "a.wav"},
    {{"-f=" + long_name}, OptionsResult::run, 1, long_name},
    {{"-f=a b.wav"}, OptionsResult::run, 1, "a b.wav"},
    {{"-x", "-l"}, OptionsResult::unknown_option},
    {{"-l", "-x"}, OptionsResult::unknown_option, 0, "", 1},
    {{"-l", "-l", "-f=x.wav"}, OptionsResult::run, 1, "x.wav", 1},
    {{"-f", "-lx", "-L", "-H"}, OptionsResult::unknown_option},  // near misses are refused
    {{"-lx"}, OptionsResult::unknown_option},
    {{"-s"}, OptionsResult::unknown_option},
    {{"-s=007"}, OptionsResult::run, 0, "", 0, 7},
    {{"-s=0"}, OptionsResult::run, 0, "", 0, 0},
    {{"-s=4294967295"}, OptionsResult::run, 0, "", 0, 4294967295u},
    {{"-s=1", "-l", "-s=2"}, OptionsResult::run, 0, "", 1, 2},
    {{"-s=00000000000000000000042"}, OptionsResult::run, 0, "", 0, 42},
    {{"-s="}, OptionsResult::bad_seed},
    {{"-s=4294967296"}, OptionsResult::bad_seed},
    {{"-s=99999999999999999999999"}, OptionsResult::bad_seed},
    {{"-s=-1"}, OptionsResult::bad_seed},
    {{"-s=+1"}, OptionsResult::bad_seed},
    {{"-s= 1"}, OptionsResult::bad_seed},
    {{"-s=1a"}, OptionsResult::bad_seed},
    {{"-s=0x10"}, OptionsResult::bad_seed},
    {{"-s=5", "-s=x"}, OptionsResult::bad_seed},
    {{"-s=x", "-h"}, OptionsResult::bad_seed},                  // reported where it stands
};

std::string describe(const std::vector<std::string>& args) {
    std::string s = "args:";
    for (const std::string& a : args) s += " [" + a + "]";
    return s;
}

TEST(ReadOptions, Cases) {
    for (const OptionCase& c : option_cases) {
        Settings s;
        const OptionsResult r = velmor::read_options({c.args.begin(), c.args.end()}, s);
        EXPECT_EQ(r, c.result) << describe(c.args);
        if (r != OptionsResult::run || c.result != OptionsResult::run) continue;
        EXPECT_EQ(s.file_output, c.file_output) << describe(c.args);
        EXPECT_EQ(s.output_name, c.output_name) << describe(c.args);
        EXPECT_EQ(s.live_output, c.live_output) << describe(c.args);
        EXPECT_EQ(s.seed, c.seed) << describe(c.args);
    }
}

// What the reader gives: the nine values and the run's length in control blocks.
struct Read {
    velmor::ClusterParams params;
    std::int32_t block_count = 0;
};

// Reads `text` into fresh values; fails the test if it is refused.
Read accepted(const std::string& text) {
    Read s;
    const std::optional<std::string> problem = velmor::read_cluster_params(text, s.params, s.block_count);
    EXPECT_FALSE(problem) << *problem << "\nfor:\n" << text;
    return s;
}

std::string refusal(const std::string& text) {
    Read s;
    return velmor::read_cluster_params(text, s.params, s.block_count).value_or("(accepted)");
}

TEST(ReadParameters, AllNineValues) {
    Params p;
    p.basefreq = "220.5";
    p.offsetratio = "0.25";
    p.duration = "10";
    p.variability = "2";
    p.sinesperblock = "8";
    p.sineblocks = "4";
    p.sinelen = "2";
    p.phasespread = "0.05";
    p.voltilt = "0.8";
    const Read s = accepted(p.text());
    EXPECT_EQ(s.params.basefreq, 220.5f);
    EXPECT_EQ(s.params.offsetratio, 0.25f);
    EXPECT_EQ(s.params.duration, 10.0f);
    EXPECT_EQ(s.block_count, 3445);          // 3445.3125 truncated
    EXPECT_EQ(s.params.variability, 2.0f);
    EXPECT_EQ(s.params.sinesperblock, 8);
    EXPECT_EQ(s.params.sineblocks, 4);
    EXPECT_EQ(s.params.sinelen, 689);               // 689.0625
    EXPECT_EQ(s.params.phasespread, 17);            // 17.2265625
    EXPECT_EQ(s.params.voltilt, 0.8f);
}

TEST(ReadParameters, DurationToBlocks) {
    struct Case { const char* duration; std::int32_t blocks; };
    constexpr Case cases[] = {
        {"10", 3445},         {"1", 344},             {"0", 0},
        {"0.0029", 0},        {"0.00291", 1},         {"-0.004", -1},   // until-end mode
        {"-0.0058", -1},      {"-0.006", -2},         {"-1", -344},
        {"24348", 8388646},   {"6233059", 2147483608}, {"6233059.1", 2147483643},
        {"-6233059", -2147483608},
    };
    for (const Case& c : cases) {
        Params p;
        p.duration = c.duration;
        EXPECT_EQ(accepted(p.text()).block_count, c.blocks) << "duration " << c.duration;
    }
}

// A note length must fit its 16-bit count of blocks; the phase spread keeps its low 16 bits.
TEST(ReadParameters, NoteLengthsInBlocks) {
    struct Case { const char* sinelen; const char* phasespread; std::uint16_t sinelen_blocks; std::uint16_t phasespread_blocks; };
    constexpr Case cases[] = {
        {"2", "0.05", 689, 17},
        {"0.0029025", "0", 1, 0},         // the shortest note (1.0000019 blocks); no spread is allowed
        {"190.2150", "-1", 65535, 65192}, // the longest note (65535.0117 blocks); -344 kept to 16 bits
        {"190.2178", "190.5", 65535, 97}, // 65535.96 blocks; 65633 wrap to 97
    };
    for (const Case& c : cases) {
        Params p;
        p.sinelen = c.sinelen;
        p.phasespread = c.phasespread;
        const Read s = accepted(p.text());
        EXPECT_EQ(s.params.sinelen, c.sinelen_blocks) << "sinelen " << c.sinelen;
        EXPECT_EQ(s.params.phasespread, c.phasespread_blocks) << "phasespread " << c.phasespread;
    }
}

TEST(ReadParameters, NoteLengthsThatDoNotFitAreRefused) {
    const std::string too_short = "vl_param.txt: sinelen= must be at least one control block (0.0029025 s)\n";
    const std::string too_long = "vl_param.txt: sinelen= is too long (at most 65535 control blocks, 190.2150 s)\n";
    struct Case { const char* sinelen; const std::string& message; };
    const Case cases[] = {
        {"0", too_short},
        {"0.0029", too_short},            // 0.99914 blocks
        {"1e-300", too_short},
        {"-0.001", too_short},            // truncates to 0 blocks
        {"-0.0029025", too_short},        // -1 block
        {"-1", too_short},                // -344 blocks, 65192 once kept to 16 bits
        {"-1e10", too_short},
        {"190.2179", too_long},           // 65536.0 blocks, 0 once kept to 16 bits
        {"190.5", too_long},              // 65633 blocks, 97 once kept to 16 bits
        {"1e18", too_long},
    };
    for (const Case& c : cases) {
        Params p;
        p.sinelen = c.sinelen;
        EXPECT_EQ(refusal(p.text()), c.message) << "sinelen " << c.sinelen;
    }
}

// A byte-order mark at the very start of the file is skipped; anywhere else it is part of a token,
// as before.
TEST(ReadParameters, ByteOrderMarkAtTheStartIsSkipped) {
    const std::string bom = "\xEF\xBB\xBF";
    Params p;
    p.basefreq = "220";
    const Read plain = accepted(p.text());
    const std::string crlf = "basefreq=220\r\noffsetratio=0.5\r\nduration=1\r\nvariability=0\r\n"
                             "sinesperblock=2\r\nsineblocks=2\r\nsinelen=0.2\r\nphasespread=0.01\r\nvoltilt=1\r\n";
    struct Case { std::string text; float basefreq; };
    const Case cases[] = {
        {bom + p.text(), 220.0f},
        {bom + crlf, 220.0f},
        {bom + " \n" + p.text(), 220.0f},             // white space after the mark
        {" " + bom + p.text(), 0.0f},                // not at the start: "\xEF\xBB\xBFbasefr" is the key
        {bom + bom + p.text(), 0.0f},                // only one mark is skipped
    };
    for (const Case& c : cases) {
        const Read s = accepted(c.text);
        EXPECT_EQ(s.params.basefreq, c.basefreq);
        EXPECT_EQ(s.params.offsetratio, plain.params.offsetratio);
        EXPECT_EQ(s.block_count, plain.block_count);
        EXPECT_EQ(s.params.sinesperblock, plain.params.sinesperblock);
        EXPECT_EQ(s.params.sineblocks, plain.params.sineblocks);
        EXPECT_EQ(s.params.sinelen, plain.params.sinelen);
        EXPECT_EQ(s.params.phasespread, plain.params.phasespread);
        EXPECT_EQ(s.params.voltilt, plain.params.voltilt);
    }
    // A refusal reads the file after the mark: the message is the same as without it.
    Params bad;
    bad.sineblocks = "0";
    EXPECT_EQ(refusal(bom + bad.text()), refusal(bad.text()));
}

// The same piece with and without a byte-order mark: the same bytes.
TEST(ReadParameters, ByteOrderMarkFileRendersTheSameBytes) {
    const std::string shipped = [] {
        const std::vector<std::uint8_t> b = velmor_test::read_bytes(std::string(VELMOR_SOURCE_DIR) + "/vl_param.txt");
        return std::string(b.begin(), b.end());
    }();
    std::string text = shipped;
    text.replace(text.find("duration=64"), 11, "duration=3");
    ASSERT_NE(text, shipped);
    std::vector<std::uint8_t> wav[2];
    for (int with_mark = 0; with_mark < 2; ++with_mark) {
        velmor_test::TempDir dir;
        velmor_test::write_file(dir / "vl_param.txt", (with_mark ? "\xEF\xBB\xBF" : "") + text);
        const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-f=out.wav", "-s=1"});
        ASSERT_EQ(r.status, 0) << r.out;
        wav[with_mark] = velmor_test::read_bytes(dir / "out.wav");
    }
    EXPECT_EQ(wav[0].size(), 44u + 1033u * 512u);   // 3 s: 1033.59 blocks
    EXPECT_TRUE(wav[0] == wav[1]);
}

// A blank beside "=" or text before the first entry shifts the entries; the refusal that follows
// gets a second line saying what to write.
TEST(ReadParameters, LayoutMistakesGetAHint) {
    const std::string blank_hint =
        "vl_param.txt: no blank may stand beside = (write basefreq=220, not basefreq = 220); "
        "the nine entries follow in order, nothing before them\n";
    const std::string before_hint =
        "vl_param.txt: nothing may stand before the first entry, not even a comment; the file "
        "begins with basefreq=220 and holds the nine entries in order\n";
    const std::string rest = "offsetratio=0.25\nduration=64\nvariability=2\nsinesperblock=12\n"
                             "sineblocks=5\nsinelen=2.5\nphasespread=0.1\nvoltilt=0.85\n";
    const std::string shorter = "vl_param.txt: the entry for %s is shorter than its key\n";
    const auto first = [&](const char* key) {
        char line[120];
        std::snprintf(line, sizeof line, shorter.c_str(), key);
        return std::string(line);
    };
    struct Case { std::string text; std::string message; };
    const Case cases[] = {
        {"basefreq = 220\n" + rest, first("basefreq=") + blank_hint},
        {"basefreq =220\n" + rest, first("basefreq=") + blank_hint},
        {"basefreq= 220\n" + rest, first("offsetratio=") + blank_hint},
        {"basefreq=220\noffsetratio=0.25\nduration=64\nvariability= 2\nsinesperblock=12\n"
         "sineblocks=5\nsinelen=2.5\nphasespread=0.1\nvoltilt=0.85\n", first("sinesperblock=") + blank_hint},
        {"\xEF\xBB\xBF" "basefreq = 220\n" + rest, first("basefreq=") + blank_hint},
        {"# my piece\nbasefreq=220\n" + rest, first("basefreq=") + before_hint},
        {"#\nbasefreq=220\n" + rest, first("basefreq=") + before_hint},
        // a long comment word is taken for basefreq=, and every later key is read one entry late
        {"#########################\nbasefreq=220\n" + rest, first("variability=") + before_hint},
    };
    for (const Case& c : cases) EXPECT_EQ(refusal(c.text), c.message) << c.text;
}

// Layouts that are accepted are read as they always were, hint or not: a value split off the last
// key is simply not read, and an empty value is 0.
TEST(ReadParameters, AcceptedLayoutsAreReadAsBefore) {
    const std::string text = "basefreq=220 offsetratio=0.25 duration=64 variability= sinesperblock=12 "
                             "sineblocks=5 sinelen=2.5 phasespread=0.1 voltilt= 0.85";
    const Read s = accepted(text);
    EXPECT_EQ(s.params.basefreq, 220.0f);
    EXPECT_EQ(s.params.variability, 0.0f);
    EXPECT_EQ(s.params.sinesperblock, 12);
    EXPECT_EQ(s.params.voltilt, 0.0f);
}

TEST(ReadParameters, NumbersConvertAsAtofAndAtoi) {
    struct Case { const char* basefreq; float want_freq; const char* sinesperblock; std::uint16_t want_sines; };
    constexpr Case cases[] = {
        {"1e2", 100.0f, "65537", 1},        // integers kept modulo 65536
        {"220.5abc", 220.5f, "3.9", 3},     // conversion stops at the first misfit
        {".5", 0.5f, "4x", 4},
        {"abc", 0.0f, "+2", 2},             // no digits give 0
        {"-3", -3.0f, "0010", 10},
        {"0x10", 16.0f, "1e3", 1},          // atof reads hexadecimal, atoi stops at "e"
        {"0.1", 0.1f, "-65535", 1},
    };
    for (const Case& c : cases) {
        Params p;
        p.basefreq = c.basefreq;
        p.sinesperblock = c.sinesperblock;
        p.sineblocks = "1";
        const Read s = accepted(p.text());
        EXPECT_EQ(s.params.basefreq, c.want_freq) << c.basefreq;
        EXPECT_EQ(s.params.sinesperblock, c.want_sines) << c.sinesperblock;
    }
    Params tiny;
    tiny.voltilt = "1e-50";   // below the smallest float: stored as 0, still a finite number
    EXPECT_EQ(accepted(tiny.text()).params.voltilt, 0.0f);
}

TEST(ReadParameters, TokensAreFoundByPositionAcrossWhiteSpace) {
    const std::string plain = Params{}.text();
    const Read want = accepted(plain);
    const std::string layouts[] = {
        "basefreq=110 offsetratio=0.5 duration=1 variability=0 sinesperblock=2 sineblocks=2 "
        "sinelen=0.2 phasespread=0.01 voltilt=1",
        "basefreq=110\r\noffsetratio=0.5\r\nduration=1\r\nvariability=0\r\nsinesperblock=2\r\n"
        "sineblocks=2\r\nsinelen=0.2\r\nphasespread=0.01\r\nvoltilt=1\r\n",
        "\t basefreq=110\toffsetratio=0.5\n\n\nduration=1\v variability=0\fsinesperblock=2\t\t"
        "sineblocks=2\rsinelen=0.2 phasespread=0.01\tvoltilt=1",
        // misspelt keys of the right length are not compared
        "xxxxxxxx=110 offsetRATIO=0.5 DURATION=1 variability:0 sinesperbl0ck=2 sineblocks_2 "
        "sinelen=0.2 phasespread=0.01 voltilt=1",
        plain + "anything after the ninth token is not read \x01\x02 basefreq=9",
    };
    for (const std::string& text : layouts) {
        const Read s = accepted(text);
        EXPECT_EQ(s.params.basefreq, want.params.basefreq) << text;
        EXPECT_EQ(s.params.offsetratio, want.params.offsetratio) << text;
        EXPECT_EQ(s.block_count, want.block_count) << text;
        EXPECT_EQ(s.params.variability, want.params.variability) << text;
        EXPECT_EQ(s.params.sinesperblock, want.params.sinesperblock) << text;
        EXPECT_EQ(s.params.sineblocks, want.params.sineblocks) << text;
        EXPECT_EQ(s.params.sinelen, want.params.sinelen) << text;
        EXPECT_EQ(s.params.phasespread, want.params.phasespread) << text;
        EXPECT_EQ(s.params.voltilt, want.params.voltilt) << text;
    }
}

TEST(ReadParameters, TokenLengths) {
    Params at_key;
    at_key.variability = "";                         // the token is exactly "variability="
    at_key.offsetratio = "";
    const Read s = accepted(at_key.text());
    EXPECT_EQ(s.params.variability, 0.0f);
    EXPECT_EQ(s.params.offsetratio, 0.0f);

    Params longest;
    longest.basefreq = "110." + std::string(99 - 9 - 4, '0');   // 99 characters in all
    ASSERT_EQ(("basefreq=" + longest.basefreq).size(), 99u);
    EXPECT_EQ(accepted(longest.text()).params.basefreq, 110.0f);

    Params too_long = longest;
    too_long.basefreq += "0";                          // 100 characters
    const std::string m = refusal(too_long.text());
    EXPECT_NE(m.find("basefreq="), std::string::npos) << m;
    EXPECT_NE(m.find("longer"), std::string::npos) << m;
}

TEST(ReadParameters, VoiceLimit) {
    struct Case { const char* sines; const char* clusters; const char* message; };
    constexpr Case cases[] = {
        {"32", "32", nullptr},
        {"1024", "1", nullptr},
        {"1", "1024", nullptr},
        {"33", "32", "\ntoo many sinewaves!  cannot generate 1056, must be at most 1024\n"},
        {"1025", "1", "\ntoo many sinewaves!  cannot generate 1025, must be at most 1024\n"},
        {"65535", "65535", "\ntoo many sinewaves!  cannot generate 4294836225, must be at most 1024\n"},
        {"-1", "2", "\ntoo many sinewaves!  cannot generate 131070, must be at most 1024\n"},
    };
    for (const Case& c : cases) {
        Params p;
        p.sinesperblock = c.sines;
        p.sineblocks = c.clusters;
        Read s;
        const std::optional<std::string> problem = velmor::read_cluster_params(p.text(), s.params, s.block_count);
        if (c.message)
            EXPECT_EQ(problem.value_or("(accepted)"), c.message) << c.sines << " x " << c.clusters;
        else
            EXPECT_FALSE(problem) << c.sines << " x " << c.clusters << ": " << *problem;
    }
}

// Every value the piece cannot play is refused with one line that names the parameter.
TEST(ReadParameters, Refusals) {
    struct Case { std::string text; const char* key; const char* says; };
    const auto with = [](auto edit) { Params p; edit(p); return p.text(); };
    const std::string nine = Params{}.text();
    const Case cases[] = {
        {nine.substr(0, nine.find("voltilt=")), "voltilt=", "missing"},
        {"basefreq=110 offsetratio=0.5", "duration=", "missing"},
        {"", "basefreq=", "missing"},
        {"basefreq=110 ratio=0.5 duration=1 variability=0 sinesperblock=2 sineblocks=2 sinelen=0.2 "
         "phasespread=0.01 voltilt=1", "offsetratio=", "shorter"},
        {"basefreq=110 offsetratio=0.5 duration=1 variability=0 sinesperblock=2 sineblocks=2 "
         "sinelen=0.2 phasespread=0.01 v=1", "voltilt=", "shorter"},
        {with([](Params& p) { p.sinesperblock = "0"; }), "sinesperblock=", "at least"},
        {with([](Params& p) { p.sineblocks = "0"; }), "sineblocks=", "at least"},
        {with([](Params& p) { p.sineblocks = "65536"; }), "sineblocks=", "at least"},
        {with([](Params& p) { p.sinelen = "0.001"; }), "sinelen=", "at least"},
        {with([](Params& p) { p.sinelen = "0"; }), "sinelen=", "at least"},
        {with([](Params& p) { p.sinelen = "190.22"; }), "sinelen=", "too long"},   // 65536 blocks
        {with([](Params& p) { p.sinelen = "-1"; }), "sinelen=", "at least"},
        {with([](Params& p) { p.basefreq = "nan"; }), "basefreq=", "finite"},
        {with([](Params& p) { p.offsetratio = "inf"; }), "offsetratio=", "finite"},
        {with([](Params& p) { p.duration = "-infinity"; }), "duration=", "finite"},
        {with([](Params& p) { p.variability = "1e39"; }), "variability=", "finite"},
        {with([](Params& p) { p.sinelen = "NAN"; }), "sinelen=", "finite"},
        {with([](Params& p) { p.phasespread = "-1e39"; }), "phasespread=", "finite"},
        {with([](Params& p) { p.voltilt = "3.5e38"; }), "voltilt=", "finite"},
        {with([](Params& p) { p.duration = "6233060"; }), "duration=", "range"},
        {with([](Params& p) { p.duration = "-6233060"; }), "duration=", "range"},
        {with([](Params& p) { p.duration = "1e30"; }), "duration=", "range"},
        // two clusters at 1 and -1: their volumes average 0
        {with([](Params& p) { p.voltilt = "-1"; }), "voltilt=", "usable volumes"},
        // 1, 1e30, 1e60 overflows the float sum
        {with([](Params& p) { p.sineblocks = "3"; p.voltilt = "1e30"; }), "voltilt=", "usable volumes"},
    };
    for (const Case& c : cases) {
        const std::string m = refusal(c.text);
        EXPECT_NE(m.find(c.key), std::string::npos) << m << " for:\n" << c.text;
        EXPECT_NE(m.find(c.says), std::string::npos) << m << " for:\n" << c.text;
        EXPECT_EQ(m.find('\n'), m.size() - 1) << "one line: " << m;
    }
}

TEST(ReadParameters, VoiceLimitComesBeforeTheOtherChecks) {
    Params p;
    p.sinesperblock = "2000";
    p.sineblocks = "1";
    p.sinelen = "0";
    p.basefreq = "nan";
    EXPECT_EQ(refusal(p.text()), "\ntoo many sinewaves!  cannot generate 2000, must be at most 1024\n");
}

// The piece the program gets: the reader's values in a record of its own, the run's length (a
// duration of -1 blocks, and only that, runs until the piece ends), and the same refusals.
TEST(LoadClusters, ThePieceItsLengthAndItsRefusals) {
    EXPECT_EQ(std::get<std::string>(velmor::load_clusters(std::nullopt)),
              "could not open vl_param.txt, make sure it is in this directory...\n");
    Params bad;
    bad.sineblocks = "0";
    Params many;
    many.sinesperblock = "33";
    many.sineblocks = "32";
    for (const std::string& text : {bad.text(), many.text(), std::string("# note\n") + bad.text(), std::string()}) {
        const velmor::LoadResult r = velmor::load_clusters(text);
        ASSERT_TRUE(std::holds_alternative<std::string>(r)) << text;
        EXPECT_EQ(std::get<std::string>(r), refusal(text));
    }

    struct Case { const char* duration; std::int64_t blocks; bool until_ended; std::int32_t header_blocks; };
    constexpr Case cases[] = {
        {"10", 3445, false, 3445},
        {"0", 0, false, 0},
        {"-0.004", -1, true, -1},
        {"-1", -344, false, -344},         // no block to run, but not open-ended
    };
    for (const Case& c : cases) {
        Params p;
        p.duration = c.duration;
        p.sinesperblock = "3";
        p.variability = "2";
        const velmor::LoadResult r = velmor::load_clusters(p.text());
        ASSERT_TRUE(std::holds_alternative<velmor::LoadedPiece>(r)) << std::get<std::string>(r);
        const velmor::LoadedPiece& l = std::get<velmor::LoadedPiece>(r);
        EXPECT_EQ(l.length.blocks, c.blocks) << c.duration;
        EXPECT_EQ(l.length.until_ended, c.until_ended) << c.duration;
        EXPECT_EQ(l.header_blocks(), c.header_blocks) << c.duration;
        const Read want = accepted(p.text());
        EXPECT_EQ(l.duration, want.params.duration);
        ASSERT_EQ(l.piece.self, l.record.get());
        const velmor::ClusterParams& got = static_cast<const velmor::ClustersPiece*>(l.piece.self)->params;
        EXPECT_EQ(got.basefreq, want.params.basefreq);
        EXPECT_EQ(got.variability, want.params.variability);
        EXPECT_EQ(got.sinesperblock, want.params.sinesperblock);
        EXPECT_EQ(got.sineblocks, want.params.sineblocks);
        EXPECT_EQ(got.sinelen, want.params.sinelen);
        EXPECT_EQ(got.phasespread, want.params.phasespread);
        EXPECT_EQ(got.voltilt, want.params.voltilt);
    }
}

// The loaded piece runs on an engine through its own record: a fixed length runs that many blocks;
// the open-ended run of -0.004 s has no note to play, so its sequencer ends it in block 0.
TEST(LoadClusters, TheLoadedPieceRunsForItsLength) {
    struct Case { const char* duration; std::int64_t blocks; };
    constexpr Case cases[] = {{"0.01", 3}, {"-0.004", 1}, {"-1", 0}};
    for (const Case& c : cases) {
        Params p;
        p.duration = c.duration;
        const velmor::LoadResult r = velmor::load_clusters(p.text());
        ASSERT_TRUE(std::holds_alternative<velmor::LoadedPiece>(r));
        const velmor::LoadedPiece& l = std::get<velmor::LoadedPiece>(r);
        const auto e = std::make_unique<kestrunix::Engine>(1);
        struct Report {
            std::string text;
            bool started(kestrunix::Engine&, std::string_view r) {
                text = r;
                return true;
            }
        } report;
        const std::int64_t run = kestrunix::run_piece(*e, l.piece, l.length, report);
        EXPECT_EQ(run, c.blocks) << c.duration;
        EXPECT_EQ(e->blocks_done, c.blocks) << c.duration;
        EXPECT_EQ(kestrunix::kind<kestrunix::Osc>(*e).count, 4);   // 2 x 2 sines, built on this engine
        EXPECT_NE(report.text.find("....cluster....sine frequencies"), std::string::npos);
    }
}

// --set= and --forever are read in order with the others; each --set= is kept as given, for the
// piece to check once it is known.
TEST(ReadOptions, SetValuesAndForever) {
    Settings s;
    const std::vector<std::string> args = {"--set=duration=30", "-s=2", "--set=tempo = x", "--forever", "--set="};
    ASSERT_EQ(velmor::read_options({args.begin(), args.end()}, s), OptionsResult::run);
    EXPECT_EQ(s.set_values, (std::vector<std::string>{"duration=30", "tempo = x", ""}));
    EXPECT_TRUE(s.forever);
    Settings plain;
    const std::vector<std::string> none = {"-s=2"};
    ASSERT_EQ(velmor::read_options({none.begin(), none.end()}, plain), OptionsResult::run);
    EXPECT_TRUE(plain.set_values.empty());
    EXPECT_FALSE(plain.forever);
    // Near misses are refused with the option meant.
    for (const char* near : {"--set", "--forever=1", "--loop", "-forever"}) {
        Settings t;
        const std::vector<std::string> one = {near, "tempo=3"};
        EXPECT_EQ(velmor::read_options({one.begin(), one.end()}, t), OptionsResult::unknown_option) << near;
    }
}

const velmor::PieceDescriptor& piece_named(const char* name) {
    const velmor::PieceDescriptor* p = velmor::find_piece(name);
    if (!p) std::abort();
    return *p;
}

// A value set over a file's text lands where that piece's reader looks for it: the entry at the
// key's place of a positional file, the value of the key's line of a file of lines (comment and
// spacing kept), or a line of its own at the end.
TEST(SetValues, WrittenWhereTheReaderReadsThem) {
    struct Case { const char* piece; std::string text, set, want; };
    const std::string bom = "\xEF\xBB\xBF";
    const Case cases[] = {
        {"clusters", "basefreq=1 offsetratio=2\nduration=3", "duration=9", "basefreq=1 offsetratio=2\nduration=9"},
        // keys are found by place, so a misspelt key of the right place is the one replaced
        {"clusters", "basefrex=1\toffsetratio=2", "basefreq=5", "basefreq=5\toffsetratio=2"},
        {"clusters", bom + "basefreq=1 offsetratio=2", "basefreq=7", bom + "basefreq=7 offsetratio=2"},
        // a file short of entries (which its reader refuses) gets it at the end
        {"clusters", "basefreq=1", "voltilt=0.5", "basefreq=1\nvoltilt=0.5\n"},
        {"clusters", "basefreq=1 offsetratio=2", "basefreq=", "basefreq= offsetratio=2"},
        {"strings", "tempo = 72    # beats\necho = 0.3\n", "tempo=90", "tempo = 90    # beats\necho = 0.3\n"},
        {"strings", "  echo=0.3  \n", "echo=1", "  echo=1  \n"},
        {"strings", "# tempo = 72\necho = 0.3", "tempo=90", "# tempo = 72\necho = 0.3\ntempo = 90\n"},
        {"strings", "tempo =   # none yet\n", "tempo=90", "tempo = 90   # none yet\n"},
        {"strings", "", "sample=my bowl.wav", "sample = my bowl.wav\n"},
        {"strings", bom + "tempo = 72\n", "tempo=60", bom + "tempo = 60\n"},
        {"strings", "density = 1 # tempo = 3\n", "tempo=60", "density = 1 # tempo = 3\ntempo = 60\n"},
    };
    for (const Case& c : cases) {
        const velmor::PieceDescriptor& p = piece_named(c.piece);
        const velmor::SetRead read = velmor::read_set_value(p, c.set);
        ASSERT_TRUE(read.value) << c.set << ": " << read.refusal;
        EXPECT_EQ(velmor::with_set_value(p, c.text, *read.value), c.want) << c.piece << " " << c.set;
    }
}

TEST(SetValues, RefusedBeforeAnyFileIsRead) {
    struct Case { const char* piece; const char* set; std::string said; };
    const Case cases[] = {
        {"clusters", "duration", "--set=duration: write --set=KEY=VALUE, a key of vl_param.txt and its value "
                                 "(--set=duration=30)\n"},
        {"clusters", "=3", "--set==3: write --set=KEY=VALUE, a key of vl_param.txt and its value (--set=duration=30)\n"},
        {"clusters", "tempo=90", "--set=tempo=90: the sine-cluster piece has no key \"tempo\" (its keys: basefreq, "
                                 "offsetratio, duration, variability, sinesperblock, sineblocks, sinelen, phasespread, "
                                 "voltilt)\n"},
        {"clusters", "basefreq==3", ""},   // the value "=3", which the reader reads as 0
        {"clusters", "basefreq=2 0", "--set=basefreq=2 0: a value of vl_param.txt may not hold a blank (its entries "
                                     "are separated by blanks)\n"},
        {"strings", "Tempo=90", "--set=Tempo=90: the strings piece has no key \"Tempo\" (its keys: duration, tempo, "
                                "density, strings, root, scale, ring, sweep, section, echo, bells, clicks, drone, "
                                "pads, samplelevel, sample)\n"},
        {"strings", "sample=a#b.wav", "--set=sample=a#b.wav: a value of vl_strings.txt may not hold # (it begins a "
                                      "comment)\n"},
        {"strings", "sample=a\nb", "--set=sample=a\nb: a value may not hold a line break\n"},
        {"strings", "sample=my bowl.wav", ""},
    };
    for (const Case& c : cases) {
        const velmor::SetRead read = velmor::read_set_value(piece_named(c.piece), c.set);
        EXPECT_EQ(read.refusal, c.said) << c.set;
        EXPECT_EQ(bool(read.value), c.said.empty()) << c.set;
    }
}

// A refusal of the reader, made the option's: the file's name and the line number go, as they
// point into a file nobody wrote; every line of it keeps its text.
TEST(SetValues, RefusalNamesTheOption) {
    const velmor::SetValue v{"--set=tempo=500", "tempo", "500"};
    struct Case { std::string message, want; };
    const Case cases[] = {
        {"vl_strings.txt: line 17: tempo must be from 30 to 180\n", "--set=tempo=500: tempo must be from 30 to 180\n"},
        {"\ntoo many sinewaves!  cannot generate 1500\n", "--set=tempo=500: too many sinewaves!  cannot generate 1500\n"},
        {"vl_strings.txt: a\nvl_strings.txt: line 2x: b\n", "--set=tempo=500: a\n--set=tempo=500: line 2x: b\n"},
        {"other.txt: line 3: c", "--set=tempo=500: other.txt: line 3: c\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(velmor::refusal_of_set(c.message, "vl_strings.txt", v), c.want) << c.message;
}

// The report's row naming the parameter file is rewritten whole, framed as the piece frames it;
// a report without that row (the sine-cluster piece's) stays as it is.
TEST(SetValues, ReportNamesTheParametersRead) {
    const std::string row = "            ....parameters.vl_strings.txt.........................\n";
    const std::string report = "            ....a.............................................\n" + row;
    EXPECT_EQ(velmor::report_naming(report, "vl_strings.txt", "standard input"),
              "            ....a.............................................\n"
              "            ....parameters.standard.input.........................\n");
    const std::string long_name = "/a/folder/with/a/long/name/for/the/parameters.txt and --set";
    EXPECT_EQ(velmor::report_naming(row, "vl_strings.txt", long_name),
              "            ....parameters./a/folder/with/a/long/name/for/the/parameters.txt.and.--set\n");
    EXPECT_EQ(velmor::report_naming(report, "vl_param.txt", "x"), report);
    // only a whole row is taken for it
    const std::string inside = "            ....xparameters.vl_strings.txt........................\n";
    EXPECT_EQ(velmor::report_naming(inside, "vl_strings.txt", "x"), inside);
}

}  // namespace
