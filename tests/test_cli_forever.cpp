// --forever: the piece again and again, each variant with the next seed and starting as the last
// one ends, on a WAV stream whose header declares the largest size, until a stop signal; its
// memory stays flat over hours of audio. And what it refuses: a file, nowhere to play, a piece
// that lasts no block.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::FullResult;
using velmor_test::Params;
using velmor_test::TempDir;

// Hours of audio the endless run is read for, unpaced: as many as take some fifteen seconds here
// (a day of audio would take a minute). The sanitizer build renders several times slower.
#if defined(__SANITIZE_ADDRESS__)
constexpr double hours_read = 0.3;
#else
constexpr double hours_read = 6.0;
#endif

// One voice, ten seconds: 3445 blocks, 1763840 bytes of frames a variant.
Params one_voice() {
    Params p;
    p.duration = "10";
    p.sinesperblock = "1";
    p.sineblocks = "1";
    return p;
}

// The resident memory of a process, in KiB, from /proc; -1 if it cannot be read.
long resident_kib(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

std::vector<std::uint8_t> frames_of(const TempDir& dir, std::uint32_t seed) {
    fs::remove(dir / "one.wav");
    const FullResult r = velmor_test::run_velmor_full(dir.path, {"-q", "-c=one.txt", "-s=" + std::to_string(seed), "-f=one.wav"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::vector<std::uint8_t> wav = velmor_test::read_bytes(dir / "one.wav");
    return wav.size() > 44 ? std::vector<std::uint8_t>(wav.begin() + 44, wav.end()) : std::vector<std::uint8_t>{};
}

// Read unpaced through -f=- from a seed near the top of the range, so that the seeds wrap: the
// stream's first variants are the runs of the seeds one by one, byte for byte; every variant's
// seed is told on its own line (on standard error in a quiet run); resident memory after hours of
// audio is what it was after the first minutes; SIGTERM ends it on a whole block with status 143.
TEST(Forever, NextSeedsBackToBackWithFlatMemoryUntilStopped) {
    TempDir dir;
    velmor_test::write_file(dir / "one.txt", one_voice().text());
    constexpr std::uint32_t first_seed = 4294967294u;
    std::vector<std::uint8_t> expected;
    for (std::uint32_t k = 0; k < 3; ++k) {
        const std::vector<std::uint8_t> f = frames_of(dir, first_seed + k);
        expected.insert(expected.end(), f.begin(), f.end());
    }
    const std::size_t variant_bytes = expected.size() / 3;
    ASSERT_EQ(variant_bytes, std::size_t(3445) * 512);

    int out[2], err[2];
    ASSERT_EQ(pipe(out), 0);
    ASSERT_EQ(pipe(err), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        for (int fd : {out[0], out[1], err[0], err[1]}) close(fd);
        if (chdir(dir.path.c_str()) != 0) _exit(127);
        velmor_test::exec_velmor({"-q", "--forever", "-c=one.txt", "-s=" + std::to_string(first_seed), "-f=-"});
    }
    close(out[1]);
    close(err[1]);

    const std::uint64_t bytes_per_second = 44100 * 4;
    const std::uint64_t early_mark = 44 + 600 * bytes_per_second;             // ten minutes in
    const std::uint64_t end_mark = 44 + std::uint64_t(hours_read * 3600) * bytes_per_second;
    std::vector<std::uint8_t> head;                                           // header and three variants
    std::string messages;
    std::uint64_t total = 0;
    [[maybe_unused]] long early_kib = -1, late_kib = -1;   // (not read under the sanitizer)
    bool stop_sent = false;
    std::vector<char> buf(1 << 20);
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    for (int open_count = 2; open_count > 0;) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[k].fd, buf.data(), buf.size());
            if (n <= 0) {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
                continue;
            }
            if (k == 1) {
                messages.append(buf.data(), std::size_t(n));
                continue;
            }
            const std::size_t keep = std::min<std::size_t>(std::size_t(n), 44 + expected.size() - head.size());
            head.insert(head.end(), buf.begin(), buf.begin() + std::ptrdiff_t(keep));
            total += std::uint64_t(n);
            if (early_kib < 0 && total >= early_mark) early_kib = resident_kib(pid);
            if (!stop_sent && total >= end_mark) {
                late_kib = resident_kib(pid);
                kill(pid, SIGTERM);
                stop_sent = true;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    ASSERT_TRUE(stop_sent) << "the stream ended by itself after " << total << " bytes: " << messages;
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 143) << st << "\n" << messages.substr(messages.size() > 400 ? messages.size() - 400 : 0);

    // The header of a stream: the largest sizes, 16-bit stereo at 44100 Hz.
    ASSERT_GE(head.size(), 44u);
    const std::vector<std::uint8_t> header(head.begin(), head.begin() + 44);
    const std::vector<std::uint8_t> want_header = {'R', 'I', 'F', 'F', 0xFF, 0xFF, 0xFF, 0xFF, 'W', 'A', 'V', 'E',
                                                   'f', 'm', 't', ' ', 16, 0, 0, 0, 1, 0, 2, 0, 0x44, 0xAC, 0, 0,
                                                   0x10, 0xB1, 0x02, 0, 4, 0, 16, 0, 'd', 'a', 't', 'a', 0xFF, 0xFF,
                                                   0xFF, 0xFF};
    EXPECT_EQ(header, want_header);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), head.begin() + 44)) << "the first variants are not the seeds' runs";
    EXPECT_EQ((total - 44) % 512, 0u) << "the stream does not end on a whole block";

    // One line per variant begun, in order, the seeds wrapping past 4294967295.
    const std::uint64_t whole = (total - 44) / variant_bytes;
    std::istringstream lines(messages);
    std::uint64_t variant = 0;
    for (std::string line; std::getline(lines, line);) {
        ++variant;
        const std::uint32_t seed = std::uint32_t(first_seed + (variant - 1));
        ASSERT_EQ(line, "variant " + std::to_string(variant) + ": seed " + std::to_string(seed));
    }
    EXPECT_GE(variant, whole);
    EXPECT_LE(variant, whole + 2);

#if !defined(__SANITIZE_ADDRESS__)
    // (The sanitizer holds freed memory back for a while, which is no growth of the program's.)
    ASSERT_GT(early_kib, 0);
    ASSERT_GT(late_kib, 0);
    EXPECT_LE(late_kib - early_kib, 256) << "resident memory grew from " << early_kib << " KiB to " << late_kib
                                         << " KiB over " << variant << " variants";
#endif
}

// Live, on an ALSA device that captures every frame raw and plays without pacing: the variants
// back to back, the same frames as the seeds' runs, until SIGINT ends it (status 130).
TEST(Forever, LiveOutputPlaysTheVariantsBackToBack) {
    TempDir dir, elsewhere;
    Params p;
    p.duration = "0.5";
    velmor_test::write_file(dir / "vl_param.txt", p.text());
    std::vector<std::uint8_t> expected;
    for (std::uint32_t seed : {21u, 22u, 23u}) {
        fs::remove(dir / "one.wav");
        ASSERT_EQ(velmor_test::run_velmor_full(dir.path, {"-q", "-s=" + std::to_string(seed), "-f=one.wav"}).status, 0);
        const std::vector<std::uint8_t> wav = velmor_test::read_bytes(dir / "one.wav");
        expected.insert(expected.end(), wav.begin() + 44, wav.end());
    }
    fs::remove(dir / "one.wav");
    const fs::path capture = elsewhere / "capture.raw";
    const velmor_test::Running child = velmor_test::start_velmor(
        dir.path, {"-l", "--forever", "-s=21"},
        {"ALSA_CONFIG_PATH=" + std::string(VELMOR_SOURCE_DIR) + "/tests/alsa/capture.conf",
         "VELMOR_TEST_CAPTURE=" + capture.string()});
    bool stop_sent = false;
    const velmor_test::RunResult r = velmor_test::finish_within(
        child, std::chrono::minutes(2), "the endless live run did not stop on SIGINT", [&](const std::string&) {
            std::error_code ec;
            if (!stop_sent && fs::exists(capture, ec) && fs::file_size(capture, ec) >= expected.size()) {
                kill(child.pid, SIGINT);
                stop_sent = true;
            }
        });
    ASSERT_TRUE(stop_sent) << r.out;
    EXPECT_EQ(r.status, 130) << r.out.substr(r.out.size() > 300 ? r.out.size() - 300 : 0);
    const std::vector<std::uint8_t> heard = velmor_test::read_bytes(capture);
    ASSERT_GE(heard.size(), expected.size());
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), heard.begin())) << "the first variants played are not the seeds' runs";
    for (const char* line : {"variant 1: seed 21\n", "variant 2: seed 22\n", "variant 3: seed 23\n"})
        EXPECT_NE(r.out.find(line), std::string::npos) << line;
    EXPECT_NE(r.out.find("\nrender stopped after "), std::string::npos);
    // Live alone writes nothing beside the parameter file.
    for (const auto& e : fs::directory_iterator(dir.path)) EXPECT_EQ(e.path().filename(), "vl_param.txt");
}

// The console of an endless run on a WAV stream: the banner and the report once, then for each
// variant its line and its bar from the start, each followed by a border as it ends.
TEST(Forever, ConsoleShowsEachVariantsLineAndBar) {
    TempDir dir;
    Params p;
    p.duration = "0.2";                    // 68 blocks: bars after blocks 17, 34, 51 and 68
    velmor_test::write_file(dir / "vl_param.txt", p.text());
    const std::string cmd = "cd '" + dir.path.string() + "' && '" VELMOR_BINARY
                            "' --forever -s=7 -f=- 2>console.txt | head -c 200000 > /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const std::vector<std::uint8_t> bytes = velmor_test::read_bytes(dir / "console.txt");
    const std::string console(bytes.begin(), bytes.end());
    const std::string border = std::string(12, ' ') + std::string(54, '.') + "\n";
    // The bar of 0.2 s, at 0.0493, 0.0987, 0.1480 and 0.1973 s of it: 13.3, 26.6, 40.0 and 53.3
    // dots, 24.7, 49.3, 74.0 and 98.7 per cent, less than a second left.
    const auto bar = [](int dots, const char* percent) {
        return std::string(12, ' ') + std::string(std::size_t(dots), '.') + std::string(std::size_t(54 - dots), ' ') +
               " " + percent + "  0:01 left\n";
    };
    const std::string bars = bar(13, " 24%") + bar(26, " 49%") + bar(39, " 74%") + bar(53, " 98%");
    // 200000 bytes hold five variants of 34816 bytes and part of the sixth.
    std::string want_tail;
    for (int v = 2; v <= 5; ++v) want_tail += "variant " + std::to_string(v) + ": seed " + std::to_string(6 + v) + "\n" + bars + border;
    const std::size_t first = console.find("variant 1: seed 7\n");
    ASSERT_NE(first, std::string::npos) << console;
    EXPECT_EQ(console.find("....cluster....sine frequencies"), console.rfind("....cluster....sine frequencies"));
    EXPECT_LT(console.find("....cluster....sine frequencies"), first);
    EXPECT_EQ(console.compare(first, 18 + bars.size() + border.size(), "variant 1: seed 7\n" + bars + border), 0) << console;
    EXPECT_NE(console.find(want_tail), std::string::npos) << console;
    // The reader went away: a write error, as any other.
    EXPECT_NE(console.find("could not write standard output: Broken pipe\n"), std::string::npos);
}

// Nowhere endless to play, or nothing to play: refused before anything renders, status 1.
TEST(Forever, RefusesAFileNowhereToPlayAndAPieceOfNoBlock) {
    struct Case { std::vector<std::string> args; std::string duration, said; };
    const Case cases[] = {
        {{"--forever", "-f=take.wav"}, "1",
         "--forever plays without end, which a file cannot hold: use -l or -f=- (a WAV stream on standard output), "
         "not -f=take.wav\n"},
        {{"--forever", "-l", "-f=take.flac"}, "1",
         "--forever plays without end, which a file cannot hold: use -l or -f=- (a WAV stream on standard output), "
         "not -f=take.flac\n"},
        {{"--forever"}, "1", "--forever needs somewhere to play: -l (live) or -f=- (a WAV stream on standard output)\n"},
        {{"--forever", "-f=-"}, "0",
         "--forever needs a piece that lasts at least one control block: this one lasts none (its duration is 0 s)\n"},
        {{"--forever", "-f=-"}, "0.002",
         "--forever needs a piece that lasts at least one control block: this one lasts none (its duration is 0.002 s)\n"},
    };
    for (const Case& c : cases) {
        for (const bool quiet : {false, true}) {
            SCOPED_TRACE(c.args.back() + " " + c.duration + (quiet ? " -q" : ""));
            TempDir dir;
            Params p;
            p.duration = c.duration;
            velmor_test::write_file(dir / "vl_param.txt", p.text());
            std::vector<std::string> args = c.args;
            if (quiet) args.insert(args.begin(), "-q");
            const FullResult r = velmor_test::run_velmor_full(dir.path, args);
            EXPECT_EQ(r.status, 1);
            const bool on_err = quiet || c.args.back() == "-f=-";
            EXPECT_EQ(on_err ? r.err : r.out, c.said);
            EXPECT_EQ(on_err ? r.out : r.err, "");
            std::size_t files = 0;
            for (const auto& e : fs::directory_iterator(dir.path)) files += e.path().filename() != "vl_param.txt";
            EXPECT_EQ(files, 0u);
        }
    }
    // Live output that cannot be opened, and no file: the run ends, as without --forever.
    TempDir dir;
    velmor_test::write_file(dir / "vl_param.txt", Params{}.text());
    const FullResult live = velmor_test::run_velmor_full(dir.path, {"-q", "--forever", "-l", "-s=1"},
                                                         {"ALSA_CONFIG_PATH=" + (dir / "no-such.conf").string()});
    EXPECT_EQ(live.status, 1);
    EXPECT_EQ(live.err, "live output could not be opened: the sound library aborted while opening the device\n");
}

}  // namespace
