// The velmor binary run in a temporary folder: the usage text, every refusal (its message, exit
// status 1, no output file created and an existing one left alone), the length and header of the
// files it writes, the seed option, and a write error on a full device.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support.hpp"

namespace {

using velmor_test::Params;
using velmor_test::RunResult;
using velmor_test::TempDir;

const std::string usage =
    "\nvelmor -f=filename -l -h\n\n  -f=filename    output wav file\n  -l             live output\n"
    "  -h             get help\n\nfor more information, see readme.txt\n";
const std::string border = std::string(12, ' ') + std::string(54, '.') + "\n";

bool ends_with(const std::string& s, const std::string& tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::uint32_t le32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

std::vector<std::filesystem::path> folder_contents(const TempDir& dir) {
    std::vector<std::filesystem::path> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path)) names.push_back(e.path().filename());
    return names;
}

// The usage text alone, byte for byte; the parameter file is not looked at (there is none).
TEST(Cli, UsageText) {
    struct Case { std::vector<std::string> args; int status; };
    const Case cases[] = {
        {{}, 0}, {{"-h"}, 0}, {{"-l", "-h"}, 0}, {{"-h", "-f=x.wav"}, 0},
        {{"song.wav"}, 1}, {{"-f=x.wav", "-l", "oops"}, 1},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const RunResult r = velmor_test::run_velmor(dir.path, c.args);
        EXPECT_EQ(r.out, usage) << c.args.size() << " args";
        EXPECT_EQ(r.status, c.status) << c.args.size() << " args";
        EXPECT_TRUE(folder_contents(dir).empty());
    }
}

struct Refusal {
    const char* what;
    std::string params;                     // empty: no vl_param.txt at all
    std::vector<std::string> args;          // before the -f= option that the test adds
    std::string output;                     // exact output, or ...
    std::vector<std::string> mentions = {}; // ... texts that the one-line message holds
    bool params_folder = false;             // vl_param.txt is a folder
};

std::string params_with(void (*edit)(Params&)) {
    Params p;
    edit(p);
    return p.text();
}

const std::string nine = Params{}.text();

const Refusal refusals[] = {
    {"no parameter file", "", {}, "could not open vl_param.txt, make sure it is in this directory...\n"},
    {"parameter file is a folder", "", {}, "vl_param.txt is a folder, not a parameter file\n", {}, true},
    {"33 x 32 voices", params_with([](Params& p) { p.sinesperblock = "33"; p.sineblocks = "32"; }), {},
     "\ntoo many sinewaves!  cannot generate 1056, must be at most 1024\n"},
    {"65535 x 65535 voices", params_with([](Params& p) { p.sinesperblock = "65535"; p.sineblocks = "65535"; }),
     {}, "\ntoo many sinewaves!  cannot generate 4294836225, must be at most 1024\n"},
    {"bad seed", nine, {"-s=12x"}, "", {"-s=", "4294967295", usage}},
    {"seed too big", nine, {"-s=4294967296"}, "", {"-s=", usage}},
    {"bare argument", nine, {"-l", "take2.wav"}, usage},
    {"eight tokens", nine.substr(0, nine.find("voltilt=")), {}, "", {"voltilt="}},
    {"token of 100 characters", params_with([](Params& p) { p.basefreq = std::string(91, '1'); }), {}, "",
     {"basefreq="}},
    {"token shorter than its key", std::string(nine).replace(nine.find("sinelen="), 8, "len="), {}, "",
     {"sinelen="}},
    {"no sines per cluster", params_with([](Params& p) { p.sinesperblock = "0"; }), {}, "", {"sinesperblock="}},
    {"no clusters", params_with([](Params& p) { p.sineblocks = "65536"; }), {}, "", {"sineblocks="}},
    {"note below one block", params_with([](Params& p) { p.sinelen = "0.001"; }), {}, "", {"sinelen="}},
    {"nan frequency", params_with([](Params& p) { p.basefreq = "nan"; }), {}, "", {"basefreq="}},
    {"infinite drift", params_with([](Params& p) { p.variability = "inf"; }), {}, "", {"variability="}},
    {"tilt beyond float", params_with([](Params& p) { p.voltilt = "1e39"; }), {}, "", {"voltilt="}},
    {"duration beyond 32 bits", params_with([](Params& p) { p.duration = "1e10"; }), {}, "", {"duration="}},
};

void expect_refused(const Refusal& c, const RunResult& r) {
    EXPECT_EQ(r.status, 1) << c.what;
    if (!c.output.empty()) {
        EXPECT_EQ(r.out, c.output) << c.what;
        return;
    }
    for (const std::string& m : c.mentions) EXPECT_NE(r.out.find(m), std::string::npos) << c.what << ": " << r.out;
    if (c.mentions.size() == 1) {
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << c.what << ": " << r.out;
    }
}

TEST(Cli, RefusalsLeaveNoFileBehind) {
    for (const Refusal& c : refusals) {
        TempDir dir;
        if (!c.params.empty()) velmor_test::write_file(dir / "vl_param.txt", c.params);
        if (c.params_folder) std::filesystem::create_directory(dir / "vl_param.txt");
        velmor_test::write_file(dir / "kept.wav", "an earlier render");

        std::vector<std::string> args = c.args;
        args.push_back("-f=new.wav");
        expect_refused(c, velmor_test::run_velmor(dir.path, args));
        EXPECT_FALSE(std::filesystem::exists(dir / "new.wav")) << c.what;

        args.back() = "-f=kept.wav";
        expect_refused(c, velmor_test::run_velmor(dir.path, args));
        const std::vector<std::uint8_t> kept = velmor_test::read_bytes(dir / "kept.wav");
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier render") << c.what;
        EXPECT_EQ(folder_contents(dir).size(), c.params.empty() && !c.params_folder ? 1u : 2u)
            << c.what << ": a temporary was left behind";
    }
}

// A device of that name never ends: it is refused for what it is instead of hanging or filling
// memory.
TEST(Cli, EndlessParameterFileIsRefused) {
    TempDir dir;
    std::filesystem::create_symlink("/dev/zero", dir / "vl_param.txt");
    const RunResult r = velmor_test::run_velmor(dir.path, {"-f=new.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "vl_param.txt is a character device, not a parameter file\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "new.wav"));
}

// The output named as the parameter file, by any way of naming it: refused before anything is
// written, and the parameter file is as it was.
TEST(Cli, OutputThatIsTheParameterFileIsRefused) {
    struct Case { const char* what; std::string option; };
    const Case cases[] = {
        {"its name", "-f=vl_param.txt"},
        {"another path", "-f=./vl_param.txt"},
        {"a symbolic link", "-f=link.wav"},
        {"a second hard link", "-f=hard.wav"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        velmor_test::write_file(dir / "vl_param.txt", nine);
        std::filesystem::create_symlink("vl_param.txt", dir / "link.wav");
        std::filesystem::create_hard_link(dir / "vl_param.txt", dir / "hard.wav");
        const RunResult r = velmor_test::run_velmor(dir.path, {c.option, "-s=1"});
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_EQ(r.out, "file " + c.option.substr(3) + " is the parameter file vl_param.txt and cannot be the output.\n")
            << c.what;
        const std::vector<std::uint8_t> kept = velmor_test::read_bytes(dir / "vl_param.txt");
        EXPECT_EQ(std::string(kept.begin(), kept.end()), nine) << c.what;
        EXPECT_EQ(folder_contents(dir).size(), 3u) << c.what;
    }
    // The file that -c= names is the one refused, by its name.
    TempDir dir;
    velmor_test::write_file(dir / "mine.txt", nine);
    const RunResult r = velmor_test::run_velmor(dir.path, {"-c=mine.txt", "-f=mine.txt", "-s=1"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "file mine.txt is the parameter file mine.txt and cannot be the output.\n");
}

// A named pipe that nobody writes into is not waited for: refused at once for what it is. A run that has not ended after a minute is killed and fails the test.
TEST(Cli, ParameterPipeWithoutWriterDoesNotHang) {
    TempDir dir;
    ASSERT_EQ(mkfifo((dir / "vl_param.txt").c_str(), 0600), 0) << std::strerror(errno);
    const velmor_test::Running child = velmor_test::start_velmor(dir.path, {"-f=new.wav"});
    const velmor_test::RunResult r =
        velmor_test::finish_within(child, std::chrono::minutes(1), "velmor waits for a writer of the parameter pipe");
    EXPECT_TRUE(!r.signalled && r.status == 1);
    EXPECT_EQ(r.out, "vl_param.txt is a named pipe, not a parameter file\n");
    EXPECT_FALSE(std::filesystem::exists(dir / "new.wav"));
}

// The message is followed by the system's reason, then the usage text.
TEST(Cli, OutputFileThatCannotBeOpened) {
    struct Case { std::string option; std::string name; const char* reason; };
    const Case cases[] = {
        {"-f=", "", "No such file or directory"},
        {"-f=no/such/folder.wav", "no/such/folder.wav", "No such file or directory"},
        {"-f=.", ".", ". is a folder"},
        {"-f=vl_param.txt/out.wav", "vl_param.txt/out.wav", "Not a directory"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        velmor_test::write_file(dir / "vl_param.txt", nine);
        const RunResult r = velmor_test::run_velmor(dir.path, {c.option});
        EXPECT_EQ(r.out, "file " + c.name + " could not be opened.\n" + c.reason + "\n" + usage) << c.option;
        EXPECT_EQ(r.status, 1) << c.option;
    }
}

// Fixed-length runs hold 44 + b x 512 bytes; the until-end run of -0.004 s ends after one block
// and has its sizes filled in.
TEST(Cli, FileLengthFollowsTheBlockCount) {
    struct Case { const char* duration; std::uint32_t blocks; };
    constexpr Case cases[] = {{"0", 0}, {"-5", 0}, {"0.003", 1}, {"0.05", 17}, {"1", 344}, {"-0.004", 1}};
    for (const Case& c : cases) {
        TempDir dir;
        Params p;
        p.duration = c.duration;
        velmor_test::write_file(dir / "vl_param.txt", p.text());
        velmor_test::write_file(dir / "out.wav", std::string(300000, 'x'));   // replaced
        const RunResult r = velmor_test::run_velmor(dir.path, {"-f=out.wav", "-s=9"});
        EXPECT_EQ(r.status, 0) << c.duration << r.out;
        EXPECT_TRUE(ends_with(r.out, border)) << c.duration;
        const std::vector<std::uint8_t> wav = velmor_test::read_bytes(dir / "out.wav");
        ASSERT_EQ(wav.size(), 44u + c.blocks * 512u) << "duration " << c.duration;
        EXPECT_EQ(le32_at(wav, 4), 36u + c.blocks * 512u) << c.duration;
        EXPECT_EQ(le32_at(wav, 40), c.blocks * 512u) << c.duration;
    }
}

TEST(Cli, UnknownOptionRendersNothing) {
    TempDir dir;
    velmor_test::write_file(dir / "vl_param.txt", nine);
    const RunResult r = velmor_test::run_velmor(dir.path, {"-x", "-s=1", "-f=out.wav"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "velmor: unknown option '-x' (see velmor --help)\n" + usage);
    EXPECT_EQ(folder_contents(dir), std::vector<std::filesystem::path>{"vl_param.txt"});
}

TEST(Cli, OutputNameOfAnyLength) {
    TempDir dir;
    Params p;
    p.duration = "0.003";
    velmor_test::write_file(dir / "vl_param.txt", p.text());
    const std::string name = std::string(200, 'w') + ".wav";
    const RunResult r = velmor_test::run_velmor(dir.path, {"-f=" + name});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(velmor_test::read_bytes(dir / name).size(), 44u + 512u);
}

std::vector<std::uint8_t> render(const std::vector<std::string>& args, std::string* out = nullptr) {
    TempDir dir;
    Params p;
    p.duration = "1";
    p.variability = "5";
    velmor_test::write_file(dir / "vl_param.txt", p.text());
    std::vector<std::string> all = args;
    all.push_back("-f=seeded.wav");
    const RunResult r = velmor_test::run_velmor(dir.path, all);
    EXPECT_EQ(r.status, 0) << r.out;
    if (out) *out = r.out;
    return velmor_test::read_bytes(dir / "seeded.wav");
}

TEST(Cli, SeedRendersTheSameVariantAgain) {
    std::string out;
    const std::vector<std::uint8_t> first = render({"-s=42"}, &out);
    EXPECT_NE(out.find("...............seed.42....."), std::string::npos);
    EXPECT_EQ(render({"-s=042"}), first);
    EXPECT_EQ(render({"-s=7", "-s=42"}), first);        // the last one wins
    EXPECT_NE(render({"-s=43"}), first);

    const std::uint32_t before = std::uint32_t(std::time(nullptr));
    render({}, &out);
    const std::uint32_t after = std::uint32_t(std::time(nullptr));
    const std::size_t at = out.find("seed.");
    ASSERT_NE(at, std::string::npos);
    const std::uint32_t clock_seed = std::uint32_t(std::stoul(out.substr(at + 5)));
    EXPECT_GE(clock_seed, before);                       // without -s= the clock seeds the ring
    EXPECT_LE(clock_seed, after);
}

// /dev/full takes the open and the header, then fails the writes: the run must not claim success.
TEST(Cli, WriteErrorStopsTheRun) {
    const std::string reason = std::strerror(ENOSPC);
    for (const char* duration : {"10", "0.003", "0", "-0.004"}) {
        TempDir dir;
        Params p;
        p.duration = duration;
        velmor_test::write_file(dir / "vl_param.txt", p.text());
        const RunResult r = velmor_test::run_velmor(dir.path, {"-f=/dev/full", "-s=1"});
        EXPECT_EQ(r.status, 1) << duration;
        // the message is the last line: no closing border after it
        EXPECT_TRUE(ends_with(r.out, "could not write /dev/full: " + reason + "\n"))
            << duration << ": " << r.out.substr(r.out.size() > 200 ? r.out.size() - 200 : 0);
    }
}

}  // namespace
