// The console display: the framed banner, the progress bar and the seconds line redrawn in place
// with a carriage return, the closing border, and how often a whole run draws them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "frontend/console.hpp"
#include "frontend/run.hpp"
#include "tests/support.hpp"

namespace {

const std::string border = std::string(12, ' ') + std::string(54, '.') + "\n";

// What `print` writes to standard output.
std::string captured(const std::function<void()>& print) {
    std::fflush(stdout);
    std::FILE* sink = std::tmpfile();
    const int saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
    print();
    std::fflush(stdout);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    std::string text;
    std::rewind(sink);
    for (int ch; (ch = std::fgetc(sink)) != EOF;) text += char(ch);
    std::fclose(sink);
    return text;
}

// 12 spaces, 15 dots, the text, dots up to 54 characters.
std::string credit(const std::string& text) {
    std::string inner = std::string(15, '.') + text;
    inner += std::string(54 - inner.size(), '.');
    return std::string(12, ' ') + inner + "\n";
}

TEST(Banner, HundredBlankLinesThenSixFramedLines) {
    struct Case { std::uint32_t seed; const char* seed_text; };
    constexpr Case cases[] = {{0, "seed.0"}, {42, "seed.42"}, {4294967295u, "seed.4294967295"}};
    for (const Case& c : cases) {
        const std::string out = captured([&] { velmor::print_banner(c.seed); });
        const std::string want = std::string(100, '\n') + border +
                                 "            ...............Velmor.built.on.Kestrunix..............\n" +
                                 credit("generative.sine.clusters") + credit(c.seed_text) +
                                 "            ...............version.1.00...........................\n" +
                                 border;
        EXPECT_EQ(out, want);
        std::size_t lines = 0;
        for (std::size_t at = 100; at < out.size(); at = out.find('\n', at) + 1, ++lines)
            EXPECT_EQ(out.find('\n', at) - at, 66u) << "banner line " << lines << " for seed " << c.seed;
        EXPECT_EQ(lines, 6u);
    }
}

TEST(ProgressBar, OneDotPer54thOfTheDuration) {
    struct Case { double elapsed; float duration; int dots; };
    constexpr Case cases[] = {
        {0.049342403f, 10.0f, 0},      // after block 17: 0.266 truncated
        {5.0f, 10.0f, 27},
        {9.99f, 10.0f, 53},            // 53.946
        {10.0f, 10.0f, 54},
        {1.0f, 3.0f, 18},
        {0.5f, 60.0f, 0},
    };
    for (const Case& c : cases) {
        const std::string out = captured([&] { velmor::print_progress_bar(c.elapsed, c.duration); });
        EXPECT_EQ(out, std::string(12, ' ') + std::string(c.dots, '.') + "\r") << c.elapsed << " of " << c.duration;
    }
}

// As lines (a console that is no terminal): a line whenever the bar grows, the dots padded to the
// frame's width, then the share of the piece done and the piece's time still to come, rounded
// up to whole seconds. A bar that has not grown prints nothing; the next piece's first does.
TEST(ProgressBar, AsLinesWithShareAndTimeLeft) {
    struct Case { double elapsed; float duration; int dots; const char* tail; };
    constexpr Case cases[] = {
        {0.049342403, 10.0f, 0, "   0%  0:10 left"},      // 9.95 s left: rounded up
        {5.0, 10.0f, 27, "  50%  0:05 left"},
        {9.99, 10.0f, 53, "  99%  0:01 left"},
        {10.0, 10.0f, 54, " 100%  0:00 left"},
        {1200.5, 3600.0f, 18, "  33%  40:00 left"},     // 2399.5 s rounded up
        {0.5, 7322.0f, 0, "   0%  2:02:02 left"},
        {30.0, 86400.0f, 0, "   0%  23:59:30 left"},
    };
    velmor::console_as_lines(true);
    for (const Case& c : cases) {
        velmor::console_new_bar();
        const std::string out = captured([&] { velmor::print_progress_bar(c.elapsed, c.duration); });
        EXPECT_EQ(out, std::string(12, ' ') + std::string(c.dots, '.') + std::string(54 - c.dots, ' ') + c.tail + "\n")
            << c.elapsed << " of " << c.duration;
    }
    velmor::console_new_bar();
    EXPECT_NE(captured([] { velmor::print_progress_bar(1.0, 10.0f); }), "");
    EXPECT_EQ(captured([] { velmor::print_progress_bar(1.01, 10.0f); }), "");      // still 5 dots
    EXPECT_NE(captured([] { velmor::print_progress_bar(1.2, 10.0f); }), "");
    velmor::console_new_bar();
    EXPECT_NE(captured([] { velmor::print_progress_bar(1.2, 10.0f); }), "");
    velmor::console_as_lines(false);
}

TEST(SecondsLine, FieldOfSixThatGrows) {
    struct Case { double elapsed; const char* want; };
    constexpr Case cases[] = {
        {0.0029024943, "seconds processed:     0.0029 \r"},
        {1.5f, "seconds processed:     1.5000 \r"},
        {10.0f, "seconds processed:     10.0000 \r"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(captured([&] { velmor::print_seconds_line(c.elapsed); }), c.want);
}

// Elapsed time is the block count times 128 / 44100, so it neither drifts nor stops growing on
// long runs. The seconds are exact fractions, rounded here by hand to four places.
TEST(Elapsed, SecondsLineAndStopMessageShowTheBlockCountsTime) {
    struct Case { std::int64_t blocks; const char* seconds; };
    constexpr Case cases[] = {
        {0, "0.0000"},
        {1, "0.0029"},               // 0.00290249...
        {344, "0.9985"},             // 0.99845804...
        {22050, "64.0000"},          // the shipped piece
        {974094, "2827.3023"},       // 2827.302312...: an hour-long piece stopped early
        {1240312, "3599.9985"},      // a duration of 3600 s
        {22582341, "65545.1167"},    // past 65536 s, where single precision stops adding a block
        {27562500, "80000.0000"},
    };
    for (const Case& c : cases) {
        const double t = velmor::elapsed_seconds(c.blocks);
        EXPECT_EQ(captured([&] { velmor::print_stop_message(t); }),
                  std::string("\nrender stopped after ") + c.seconds + " seconds\n") << c.blocks;
        const std::string line = captured([&] { velmor::print_seconds_line(t); });
        EXPECT_EQ(line.substr(23, line.size() - 25), c.seconds) << c.blocks;
    }
}

// The last bar of a fixed-length run comes after the last multiple of 17 blocks within the
// duration's block count (seconds x 344.53125, truncated); its dots are trunc(t / duration x 54).
TEST(Elapsed, LastBarOfLongRunsIsNearlyFull) {
    struct Case { float duration; std::int64_t last_bar_block; int dots; };
    constexpr Case cases[] = {
        {10.0f, 3434, 53},           // 9.96734 s
        {64.0f, 22049, 53},          // 63.99710 s of 64
        {3600.0f, 1240303, 53},      // 3599.97243 s
        {80000.0f, 27562491, 53},    // 79999.97388 s
        {0.0494f, 17, 53},           // 0.04934 s of 0.0494
    };
    for (const Case& c : cases) {
        const auto block_count = std::int64_t(double(c.duration) * 344.53125);
        EXPECT_EQ(block_count - block_count % velmor::bar_interval, c.last_bar_block) << c.duration;
        const std::string out =
            captured([&] { velmor::print_progress_bar(velmor::elapsed_seconds(c.last_bar_block), c.duration); });
        EXPECT_EQ(out, std::string(12, ' ') + std::string(c.dots, '.') + "\r") << c.duration;
    }
}

TEST(ClosingBorder, SameWidthAsTheBanner) {
    EXPECT_EQ(captured([] { velmor::print_closing_border(); }), border);
}

// Durations that give 16, 17 and 3445 control blocks (seconds x 344.53125, truncated). The one
// bar of 17 blocks comes at 0.04934 of 0.0494 s: 53.9 dots.
TEST(WholeRun, ProgressBarsEvery17Blocks) {
    struct Case { const char* duration; int bars; int last_dots; };
    constexpr Case cases[] = {{"0.0465", 0, -1}, {"0.0494", 1, 53}, {"10", 202, 53}, {"0", 0, -1}};
    for (const Case& c : cases) {
        velmor_test::TempDir dir;
        velmor_test::Params p;
        p.duration = c.duration;
        p.sinesperblock = "1";
        p.sineblocks = "1";
        velmor_test::write_file(dir / "vl_param.txt", p.text());
        const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-s=3"});
        ASSERT_EQ(r.status, 0) << r.out;

        // banner first, the closing border last
        EXPECT_EQ(r.out.substr(0, 100), std::string(100, '\n')) << c.duration;
        EXPECT_EQ(r.out.compare(100, border.size(), border), 0) << c.duration;
        ASSERT_GE(r.out.size(), border.size());
        EXPECT_EQ(r.out.substr(r.out.size() - border.size()), border) << c.duration;

        int bars = 0;
        for (char ch : r.out) bars += ch == '\r';
        EXPECT_EQ(bars, c.bars) << "duration " << c.duration;
        if (c.last_dots < 0) continue;
        const std::size_t end = r.out.rfind('\r');
        const std::size_t start = r.out.rfind(std::string(12, ' '), end) + 12;
        EXPECT_EQ(r.out.substr(start, end - start), std::string(c.last_dots, '.')) << c.duration;
    }
}

TEST(WholeRun, UntilEndShowsSecondsInstead) {
    velmor_test::TempDir dir;
    velmor_test::Params p;
    p.duration = "-0.004";
    velmor_test::write_file(dir / "vl_param.txt", p.text());
    const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-s=3"});
    ASSERT_EQ(r.status, 0) << r.out;
    const std::string tail = "seconds processed:     0.0029 \r" + border;
    ASSERT_GE(r.out.size(), tail.size());
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
}

}  // namespace
