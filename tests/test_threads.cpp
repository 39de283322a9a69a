// -j=N on the real binary: every thread count writes the file and the console text of one thread,
// for both pieces, both run modes, voice counts from 1 to 1024 and several seeds; a count outside
// 1 to the number of cores is refused before anything is written.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "frontend/settings.hpp"
#include "support.hpp"

using namespace velmor_test;
namespace fs = std::filesystem;

namespace {

// `sysconf` returns -1 when it cannot tell, so anything below 1 becomes 1 and the tests still have
// one usable count. The refusal message and the first count past the limit are both built from
// this number, so it has to agree with the limit the binary applies.
unsigned cores() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : unsigned(n);
}

// `text` is written under `file_name` in the run's directory and `piece` goes to `-p=`, so these
// two have to belong together.
struct Case {
    const char* name;
    const char* piece;                     // -p=
    const char* file_name;
    std::string text;
    std::uint32_t seed;
};

// The number of voices is `per_cluster` times `clusters_n`: "11" and "3" give the 33 voices of the
// third case. Parameters not set here keep the values of `Params`.
std::string clusters(const char* duration, const char* per_cluster, const char* clusters_n, const char* sinelen) {
    Params p;
    p.duration = duration;
    p.sinesperblock = per_cluster;
    p.sineblocks = clusters_n;
    p.sinelen = sinelen;
    p.variability = "3";
    p.voltilt = "0.8";
    return p.text();
}

// 33 voices are one more than 32, so groups of 2, 4, 8, 16 or 32 leave one voice over. The seeds
// differ from case to case, but every render within a case uses the same one.
const Case cases[] = {
    {"1 voice", "clusters", "vl_param.txt", clusters("1", "1", "1", "0.2"), 1},
    {"7 voices", "clusters", "vl_param.txt", clusters("1", "7", "1", "0.1"), 2},
    {"33 voices, a partial group", "clusters", "vl_param.txt", clusters("1.5", "11", "3", "0.1"), 3},
    {"96 voices", "clusters", "vl_param.txt", clusters("1", "8", "12", "0.05"), 4},
    {"256 voices", "clusters", "vl_param.txt", clusters("1", "16", "16", "0.3"), 5},
    {"1024 voices", "clusters", "vl_param.txt", clusters("1", "32", "32", "0.2"), 6},
    {"1024 voices, another seed", "clusters", "vl_param.txt", clusters("0.5", "32", "32", "0.02"), 7},
    {"until the end, 1024 voices", "clusters", "vl_param.txt", clusters("-0.004", "32", "32", "0.2"), 8},
    {"until the end, 40 voices", "clusters", "vl_param.txt", clusters("-0.004", "20", "2", "0.01"), 9},
    {"strings", "strings", "vl_strings.txt", "duration = 4\n", 10},
};

struct Output {
    RunResult run;
    std::vector<std::uint8_t> wav;
};

// Each render gets a directory of its own, so no run can pick up the `out.wav` of another. An
// empty `threads` leaves the option out altogether, which is not the same as passing a bare `-j=`.
Output render(const Case& c, const std::string& threads) {
    TempDir dir;
    write_file(dir / c.file_name, c.text);
    std::vector<std::string> args = {"-f=out.wav", "-s=" + std::to_string(c.seed), std::string("-p=") + c.piece};
    if (!threads.empty()) args.push_back("-j=" + threads);
    // Braced initializers are evaluated left to right, so the program has finished before its file
    // is read, and both happen before `dir` goes out of scope.
    Output o{run_velmor(dir.path, args), read_bytes(dir / "out.wav")};
    return o;
}

TEST(Threads, EveryCountWritesTheOneThreadFile) {
    const unsigned n = cores();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Output want = render(c, "1");
        // The reference run must succeed by itself, or two runs failing alike would count as a
        // match.
        ASSERT_EQ(want.run.status, 0) << want.run.out;
        ASSERT_GE(want.wav.size(), 44u + 512u);    // a block at least
        // Counts beyond the machine's cores are refused (tested below), so a small machine tries fewer.
        std::vector<std::string> counts = {std::to_string(n), std::string()};
        // `n` is already in the list, hence the strict comparison: 4 cores try 4, no option, 2 and
        // 3, while 2 cores try just 2 and no option.
        for (const unsigned t : {2u, 3u})
            if (t < n) counts.push_back(std::to_string(t));
        for (const std::string& threads : counts) {
            SCOPED_TRACE(threads.empty() ? "without -j=" : "-j=" + threads);
            const Output got = render(c, threads);
            EXPECT_EQ(got.run.status, 0);
            EXPECT_EQ(got.run.out, want.run.out);
            // Comparing inside `EXPECT_TRUE` keeps the bytes of the sound out of the failure
            // message.
            EXPECT_TRUE(got.wav == want.wav);
        }
    }
}

TEST(Threads, CountsOutsideTheCoresAreRefused) {
    const std::string message =
        "the thread count of -j= must be a whole number from 1 to " + std::to_string(cores()) + "\n";
    TempDir dir;
    write_file(dir / "vl_param.txt", Params{}.text());
    // These cover zero, no digits, signs, a fraction, the first count past the limit (5 on 4
    // cores) and a number too large for 32 bits.
    for (const std::string& bad : {std::string("0"), std::string(""), std::string("x"), std::string("-1"),
                                  std::string("1.5"), std::string("+2"), std::to_string(cores() + 1),
                                  std::string("99999999999")}) {
        SCOPED_TRACE("-j=" + bad);
        const RunResult r = run_velmor(dir.path, {"-f=out.wav", "-j=" + bad});
        EXPECT_EQ(r.status, 1);
        // Only the start is compared, because the usage text checked next is part of the same
        // output.
        EXPECT_EQ(r.out.substr(0, message.size()), message);
        EXPECT_NE(r.out.find("velmor -f=filename -l -h"), std::string::npos);
        // The directory is shared by all the bad values, so a file written for one would fail the
        // later ones too.
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
}

// This calls the option reader directly, without starting the binary, and checks both ends of the
// accepted range.
TEST(Threads, OptionReaderTakesOneToTheCores) {
    for (const unsigned n : {1u, cores()}) {
        velmor::Settings s;
        EXPECT_EQ(velmor::read_options({"-j=" + std::to_string(n)}, s), velmor::OptionsResult::run);
        EXPECT_EQ(s.threads, n);
    }
    velmor::Settings s;
    EXPECT_EQ(velmor::read_options({"-j=2", "-j=1"}, s), velmor::OptionsResult::run);
    EXPECT_EQ(s.threads, 1u);              // the last one wins, as with -s=
    velmor::Settings none;
    EXPECT_EQ(velmor::read_options({"-l"}, none), velmor::OptionsResult::run);
    // Without `-j=` the field stays unset, so a missing option can be told from a count of 1.
    EXPECT_FALSE(none.threads);
}

}  // namespace
