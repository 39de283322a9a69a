// Shared helpers of the tests: a temporary folder, running the real velmor binary in it, reading
// the bytes it wrote.
#pragma once
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <grp.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "frontend/settings.hpp"
#include "piece/clusters.hpp"

namespace velmor_test {

// A fresh folder below the system's temporary folder, removed with everything in it.
struct TempDir {
    std::filesystem::path path;
    TempDir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmor-test-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        path = pattern;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::filesystem::path operator/(const std::string& name) const { return path / name; }
};

inline void write_file(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
}

inline std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The nine parameters in file order.
struct Params {
    std::string basefreq = "110", offsetratio = "0.5", duration = "1", variability = "0";
    std::string sinesperblock = "2", sineblocks = "2", sinelen = "0.2", phasespread = "0.01";
    std::string voltilt = "1";
    std::string text() const {
        return "basefreq=" + basefreq + "\noffsetratio=" + offsetratio + "\nduration=" + duration +
               "\nvariability=" + variability + "\nsinesperblock=" + sinesperblock +
               "\nsineblocks=" + sineblocks + "\nsinelen=" + sinelen + "\nphasespread=" +
               phasespread + "\nvoltilt=" + voltilt + "\n";
    }
};

struct RunResult {
    int status = -1;                       // exit status, or 128 + signal number
    std::string out;                       // standard output
    bool signalled = false;                // ended by a signal
};

// The velmor binary started in folder `dir`, its standard output on a pipe.
struct Running {
    pid_t pid = -1;
    int out = -1;                          // read end of the child's standard output
};

// In a forked child: becomes the velmor binary (`binary`) with `args`; exit status 127 if it cannot.
[[noreturn]] inline void exec_velmor(const std::vector<std::string>& args, const char* binary = VELMOR_BINARY) {
    std::vector<char*> argv{const_cast<char*>(binary)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(binary, argv.data());
    _exit(127);
}

// Whose the child started by start_velmor is: the test's user's, or an ordinary user's (nobody),
// for what the superuser may always do.
enum class RunAs { tester, nobody };
inline constexpr uid_t nobody_id = 65534;

// A copy of the velmor binary in a folder of its own that every user may enter: the build folder
// may lie in a folder that only its owner can reach (a clone in root's home folder, or in one made
// by mktemp -d), where an ordinary user cannot start the binary itself. Made once per test program.
struct BinaryForEveryone {
    std::filesystem::path folder, binary;
    std::string why_not;                   // empty when the copy is there
    BinaryForEveryone() {
        std::string pattern = "/tmp/velmor-binary-XXXXXX";
        if (!mkdtemp(pattern.data())) {
            why_not = std::string("no folder for a copy of the binary: ") + std::strerror(errno);
            return;
        }
        folder = pattern;
        binary = folder / "velmor";
        std::error_code ec;
        std::filesystem::copy_file(VELMOR_BINARY, binary, ec);
        if (ec || chmod(folder.c_str(), 0755) != 0 || chmod(binary.c_str(), 0755) != 0)
            why_not = "could not copy the binary to " + folder.string() + ": " + ec.message();
    }
    ~BinaryForEveryone() {
        std::error_code ec;
        if (!folder.empty()) std::filesystem::remove_all(folder, ec);
    }
};

inline const BinaryForEveryone& binary_for_everyone() {
    static const BinaryForEveryone copy;
    return copy;
}

// Why an ordinary user (nobody) cannot run velmor in `dir`, empty when it can: the copy of the
// binary is missing, or `dir` lies in a folder that user may not enter. A test that needs it
// skips with this reason.
inline std::string why_nobody_cannot_run_in(const std::filesystem::path& dir) {
    if (!binary_for_everyone().why_not.empty()) return binary_for_everyone().why_not;
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0) _exit(2);
        _exit(access(dir.c_str(), X_OK) == 0 && access(binary_for_everyone().binary.c_str(), X_OK) == 0 ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return {};
    if (WIFEXITED(st) && WEXITSTATUS(st) == 2) return "cannot become the user nobody here";
    return "the user nobody cannot enter " + dir.string() + " (a private temporary folder?)";
}

// Starts the velmor binary with `args` in folder `dir`; `env` holds extra NAME=VALUE settings for
// the child only.
inline Running start_velmor(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}, RunAs as = RunAs::tester) {
    // Made before the fork, so that the copy is the test program's, made once.
    const char* binary = as == RunAs::nobody ? binary_for_everyone().binary.c_str() : VELMOR_BINARY;
    int pipe_fd[2];
    if (pipe(pipe_fd) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipe_fd[1], STDOUT_FILENO);
        close(pipe_fd[0]);
        close(pipe_fd[1]);
        if (chdir(dir.c_str()) != 0) _exit(127);
        if (as == RunAs::nobody && (setgroups(0, nullptr) != 0 || setgid(nobody_id) != 0 || setuid(nobody_id) != 0))
            _exit(127);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        exec_velmor(args, binary);
    }
    close(pipe_fd[1]);
    return {pid, pipe_fd[0]};
}

// Reads the child's output to its end and reaps it. A child still running `limit` after this is
// called is killed, and the test fails with `hang`; `watch`, where given, is shown the output so
// far before every look at the pipe (to signal the child at the right moment, say).
// A piece long enough that a test can stop, kill or race a run while it renders: 300 s of 256 voices.
inline Params long_piece() {
    Params p;
    p.duration = "300";
    p.sinesperblock = "64";
    p.sineblocks = "4";
    return p;
}

// Reads the child's output until `bars` progress bars (carriage returns) have come, or it ends.
inline std::string await_bars(const Running& child, std::size_t bars) {
    std::string out;
    std::array<char, 4096> buf;
    while (std::count(out.begin(), out.end(), '\r') < std::ptrdiff_t(bars)) {
        const ssize_t n = read(child.out, buf.data(), buf.size());
        if (n <= 0) break;
        out.append(buf.data(), std::size_t(n));
    }
    return out;
}

inline RunResult finish_within(const Running& child, std::chrono::seconds limit, const std::string& hang,
                               const std::function<void(const std::string&)>& watch = {}) {
    RunResult r;
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::array<char, 65536> buf;
    for (;;) {
        if (watch) watch(r.out);
        pollfd p{child.out, POLLIN, 0};
        if (poll(&p, 1, 100) > 0) {
            const ssize_t n = read(child.out, buf.data(), buf.size());
            if (n <= 0) break;
            r.out.append(buf.data(), std::size_t(n));
        }
        if (std::chrono::steady_clock::now() > give_up) {
            kill(child.pid, SIGKILL);
            ADD_FAILURE() << hang;
            break;
        }
    }
    close(child.out);
    int st = 0;
    waitpid(child.pid, &st, 0);
    r.signalled = WIFSIGNALED(st);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Runs the velmor binary with `args` in folder `dir` and returns its exit status and output.
inline RunResult run_velmor(const std::filesystem::path& dir, const std::vector<std::string>& args,
                            const std::vector<std::string>& env = {}) {
    const Running child = start_velmor(dir, args, env);
    RunResult r;
    std::array<char, 65536> buf;
    for (ssize_t n; (n = read(child.out, buf.data(), buf.size())) > 0;) r.out.append(buf.data(), std::size_t(n));
    close(child.out);
    int st = 0;
    waitpid(child.pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

struct FullResult {
    int status = -1;                       // exit status, or 128 + signal number
    std::string out;                       // standard output
    std::string err;                       // standard error
};

// Runs the velmor binary with `args` in folder `dir`, standard output and standard error each on
// a pipe of its own, both read as they fill so that neither can block the child.
inline FullResult run_velmor_full(const std::filesystem::path& dir, const std::vector<std::string>& args,
                                  const std::vector<std::string>& env = {}) {
    int out_fd[2], err_fd[2];
    if (pipe(out_fd) != 0 || pipe(err_fd) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out_fd[1], STDOUT_FILENO);
        dup2(err_fd[1], STDERR_FILENO);
        for (int fd : {out_fd[0], out_fd[1], err_fd[0], err_fd[1]}) close(fd);
        if (chdir(dir.c_str()) != 0) _exit(127);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        exec_velmor(args);
    }
    close(out_fd[1]);
    close(err_fd[1]);
    FullResult r;
    std::array<char, 65536> buf;
    pollfd fds[2] = {{out_fd[0], POLLIN, 0}, {err_fd[0], POLLIN, 0}};
    std::string* into[2] = {&r.out, &r.err};
    for (int open_count = 2; open_count > 0;) {
        if (poll(fds, 2, -1) < 0) continue;
        for (int k = 0; k < 2; ++k) {
            if (fds[k].fd < 0 || !(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const ssize_t n = read(fds[k].fd, buf.data(), buf.size());
            if (n > 0) {
                into[k]->append(buf.data(), std::size_t(n));
            } else {
                close(fds[k].fd);
                fds[k].fd = -1;
                --open_count;
            }
        }
    }
    int st = 0;
    waitpid(pid, &st, 0);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return r;
}

// Runs f with standard output pointed at standard error: internal errors are reported on standard
// output, and a death test reads standard error of the dying child.
template <class F>
void reporting_on_stderr(F f) {
    std::fflush(stdout);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    f();
}

// Fixture of the kit's unit tests: a fresh engine for every test (its units freed with it), and
// one step of an in-place unit on a sample placed in tape slot `slot`.
template <int slot>
struct InPlaceUnitTest : ::testing::Test {
    std::unique_ptr<kestrunix::Engine> owned = std::make_unique<kestrunix::Engine>(1);
    kestrunix::Engine& engine = *owned;

    // The value the step left in the slot; these units leave the tape cursor in place.
    template <class Unit>
    float apply(Unit* (*step)(Unit*), Unit* u, float x) {
        engine.tape[slot] = x;
        engine.tape_cursor = &engine.tape[slot];
        step(u);
        EXPECT_EQ(engine.tape_cursor, &engine.tape[slot]);
        return engine.tape[slot];
    }
};

// A reporter for engines in tests: keeps the message in the std::string that `context` points to
// and returns, so that the refused call throws kestrunix::Error and the test can read the text.
inline void keep_message(const char* what, void* context) { *static_cast<std::string*>(context) = what; }

// An engine whose refusals throw, with the last message kept.
struct RecordingEngine {
    std::string message;
    std::unique_ptr<kestrunix::Engine> owned =
        std::make_unique<kestrunix::Engine>(1, kestrunix::ErrorHandler{keep_message, &message});
    kestrunix::Engine& engine = *owned;
};

// One refusal of a table: what the reporter must be handed when `build` runs on the engine.
struct Refusal {
    const char* message;
    void (*build)(kestrunix::Engine&);
};

// Each build throws kestrunix::Error, and hands the reporter exactly its message.
inline void expect_refusals(RecordingEngine& r, std::span<const Refusal> cases) {
    for (const Refusal& c : cases) {
        r.message.clear();
        EXPECT_THROW(c.build(r.engine), kestrunix::Error) << c.message;
        EXPECT_EQ(r.message, c.message);
    }
}

inline std::int16_t sample_at(const std::vector<std::uint8_t>& wav, std::size_t frame, int channel) {
    const std::size_t at = 44 + frame * 4 + std::size_t(channel) * 2;
    return std::int16_t(std::uint16_t(wav[at] | (wav[at + 1] << 8)));
}

// What the velmor program writes for this piece, file and seed: its WAV file's frames.
inline std::vector<std::int16_t> program_samples(const char* piece, const std::string& text, std::uint32_t seed) {
    TempDir dir;
    write_file(dir / "params.txt", text);
    const RunResult r = run_velmor(dir.path, {std::string("-p=") + piece, "-c=params.txt", "-f=out.wav",
                                              "-s=" + std::to_string(seed), "-q"});
    EXPECT_EQ(r.status, 0) << r.out;
    const std::vector<std::uint8_t> wav = read_bytes(dir / "out.wav");
    std::vector<std::int16_t> samples;
    for (std::size_t frame = 0; 44 + 4 * (frame + 1) <= wav.size(); ++frame)
        for (int channel = 0; channel < 2; ++channel) samples.push_back(sample_at(wav, frame, channel));
    return samples;
}

}  // namespace velmor_test
