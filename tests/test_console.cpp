// The console display: the framed banner, the progress bar and the seconds line redrawn in place
// with a carriage return, the closing border, and how often a whole run draws them.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "frontend/console.hpp"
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
    struct Case { float elapsed; float duration; int dots; };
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

TEST(SecondsLine, FieldOfSixThatGrows) {
    struct Case { float elapsed; const char* want; };
    constexpr Case cases[] = {
        {0.0029024943f, "seconds processed:     0.0029 \r"},
        {1.5f, "seconds processed:     1.5000 \r"},
        {10.0f, "seconds processed:     10.0000 \r"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(captured([&] { velmor::print_seconds_line(c.elapsed); }), c.want);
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
        const velmor_test::RunResult r = velmor_test::run_velmor(dir.path, {"-x", "-s=3"});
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
