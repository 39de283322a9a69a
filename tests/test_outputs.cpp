// The program's outputs in every format and at another rate, as careful as the WAV file: a pipe or
// a character device at the name written in place, standard streams closed by the caller, the
// lock and the report of unfinished takes, links as the system follows them, names at the
// folder's limit, set-id bits of a file that changes owner, and the same bytes for the same seed.
#include <fcntl.h>
#include <sched.h>
#include <sndfile.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>
#include <variant>

#include <gtest/gtest.h>

#include "engine/scheduler.hpp"
#include "output/wav.hpp"
#include "piece/pieces.hpp"
#include "support.hpp"

namespace {

using namespace velmor_test;
namespace fs = std::filesystem;

// Every way to the libsndfile path, and the WAV writer's own at each depth.
struct Format {
    const char* name;                      // the output's name
    const char* option;                    // "-r=" or "-b=" option, or nullptr
    bool resampled = false;                // the option is a rate: a WAV file goes through libsndfile
};
constexpr Format formats[] = {
    {"out.wav", nullptr}, {"out.flac", nullptr}, {"out.ogg", nullptr}, {"out.opus", nullptr}, {"out.wav", "-r=48000", true},
    {"out.wav", "-b=32"}, {"out.flac", "-b=24"},
};

std::vector<std::string> args_for(const Format& f, const std::string& name, std::vector<std::string> more = {}) {
    std::vector<std::string> a{"-f=" + name};
    if (f.option) a.push_back(f.option);
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string label(const Format& f) { return std::string(f.name) + (f.option ? std::string(" ") + f.option : ""); }

// Written by the program's own WAV writer (which keeps what it wrote after a failure), not by
// libsndfile.
bool own_writer(const Format& f) { return std::string(f.name) == "out.wav" && !f.resampled; }

// The extension, with its dot, that the format's temporaries end in.
std::string extension_of(const std::string& name) { return name.substr(name.rfind('.')); }

const std::string short_piece = Params{}.text();

RunResult finish(const Running& child) { return finish_within(child, std::chrono::seconds(60), "velmor hangs"); }

// Frames and samples of a sound file as libsndfile decodes it; no frames if it does not open.
struct Decoded {
    bool opened = false;
    int error = 0;                         // libsndfile's error after the last read
    std::vector<std::int16_t> samples;
};

Decoded decode(const fs::path& p) {
    Decoded d;
    SF_INFO info{};
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &info);
    if (!f) return d;
    d.opened = true;
    std::array<std::int16_t, 8192> buf;
    for (sf_count_t n; (n = sf_read_short(f, buf.data(), buf.size())) > 0;) d.samples.insert(d.samples.end(), buf.data(), buf.data() + n);
    d.error = sf_error(f);
    sf_close(f);
    return d;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> temporaries_of(const fs::path& folder, const std::string& name) {
    std::vector<std::string> found;
    for (const std::string& n : names_in(folder))
        if (n.starts_with(name + ".partial-")) found.push_back(n);
    return found;
}

// Renders `f` to a plain file in a folder of its own: what every other way of writing it is held to.
std::vector<std::uint8_t> reference_take(const Format& f, const std::string& seed) {
    TempDir dir;
    write_file(dir / "vl_param.txt", short_piece);
    const RunResult r = run_velmor(dir.path, args_for(f, f.name, {"-q", "-s=" + seed}));
    EXPECT_EQ(r.status, 0) << r.out;
    return read_bytes(dir / f.name);
}

// A named pipe at the name: written in place, read by another thread as it is written, and left a
// pipe. The bytes are the plain file's; a FLAC or resampled WAV stream, which cannot go back to its
// start, differs only in the totals of its first bytes.
TEST(Outputs, PipeAtTheNameIsWrittenInPlace) {
    for (const Format& f : formats) {
        SCOPED_TRACE(label(f));
        TempDir dir;
        write_file(dir / "vl_param.txt", short_piece);
        ASSERT_EQ(mkfifo((dir / f.name).c_str(), 0600), 0);
        // The reader's end, and a writer's end held by the test until the run is over: the reader
        // sees the end of the stream then, whatever the run did with the pipe.
        const int read_fd = open((dir / f.name).c_str(), O_RDONLY | O_NONBLOCK);
        ASSERT_GE(read_fd, 0);
        const int held_fd = open((dir / f.name).c_str(), O_WRONLY);
        ASSERT_GE(held_fd, 0);
        fcntl(read_fd, F_SETFL, 0);
        std::vector<std::uint8_t> got;
        std::thread reader([&] {
            std::array<std::uint8_t, 65536> buf;
            for (ssize_t n; (n = read(read_fd, buf.data(), buf.size())) > 0;) got.insert(got.end(), buf.data(), buf.data() + n);
        });
        const RunResult r = run_velmor(dir.path, args_for(f, f.name, {"-q", "-s=5"}));
        close(held_fd);
        reader.join();
        close(read_fd);
        EXPECT_EQ(r.status, 0) << r.out;
        struct stat st {};
        ASSERT_EQ(lstat((dir / f.name).c_str(), &st), 0);
        EXPECT_TRUE(S_ISFIFO(st.st_mode)) << "the pipe was replaced";
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{f.name, "vl_param.txt"}));
        const std::vector<std::uint8_t> plain = reference_take(f, "5");
        ASSERT_EQ(got.size(), plain.size());
        const bool rewinds = extension_of(f.name) == ".flac" || f.resampled;
        const std::size_t from = rewinds ? 64 : 0;
        EXPECT_TRUE(std::equal(got.begin() + std::ptrdiff_t(from), got.end(), plain.begin() + std::ptrdiff_t(from)));
        if (f.resampled) {
            // The sizes that cannot be filled in at the end say "to the end".
            EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 4, got.begin() + 8), std::vector<std::uint8_t>(4, 0xFF));
            EXPECT_EQ(std::vector<std::uint8_t>(got.begin() + 40, got.begin() + 44), std::vector<std::uint8_t>(4, 0xFF));
        }
    }
}

// The name of standard output (a link to /dev/stdout, here a pipe): the sound alone goes there,
// as on a named pipe, the console to standard error, and the link stays.
TEST(Outputs, StandardOutputByItsName) {
    for (const Format& f : formats) {
        SCOPED_TRACE(label(f));
        TempDir dir;
        write_file(dir / "vl_param.txt", short_piece);
        fs::create_symlink("/dev/stdout", dir / f.name);
        const FullResult r = run_velmor_full(dir.path, args_for(f, f.name, {"-s=5"}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(fs::is_symlink(dir / f.name));
        EXPECT_NE(r.err.find("seed.5"), std::string::npos) << "the console is not on standard error";
        const std::vector<std::uint8_t> plain = reference_take(f, "5"), got(r.out.begin(), r.out.end());
        ASSERT_EQ(got.size(), plain.size());
        const std::size_t from = extension_of(f.name) == ".flac" || f.resampled ? 64 : 0;
        EXPECT_TRUE(std::equal(got.begin() + std::ptrdiff_t(from), got.end(), plain.begin() + std::ptrdiff_t(from)));
    }
}

// Mounts of this test program's own from here on: a character device made on a tmpfs there cannot
// touch the machine's /dev, whatever the program under test does with it.
struct PrivateMounts {
    TempDir dir;
    fs::path mount_point = dir / "devices";
    std::string why_not;                   // empty once mounted
    PrivateMounts() {
        fs::create_directory(mount_point);
        if (unshare(CLONE_NEWNS) != 0) why_not = std::string("no private mount namespace: ") + std::strerror(errno);
        else if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            why_not = std::string("mounts cannot be made private: ") + std::strerror(errno);
        else if (mount("velmor-devices", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0)
            why_not = std::string("no tmpfs: ") + std::strerror(errno);
    }
    ~PrivateMounts() {
        if (why_not.empty()) umount2(mount_point.c_str(), MNT_DETACH);
    }
};

// A character device at the name (the null device, made as a node of its own), and a link to it:
// written into, both kept as they are.
TEST(Outputs, DeviceAtTheNameIsWrittenInPlace) {
    PrivateMounts mounts;
    if (!mounts.why_not.empty()) GTEST_SKIP() << mounts.why_not;
    for (const Format& f : formats) {
        for (const bool through_link : {false, true}) {
            SCOPED_TRACE(label(f) + (through_link ? ", through a link" : ""));
            for (const std::string& n : names_in(mounts.mount_point)) fs::remove(mounts.mount_point / n);
            const fs::path node = mounts.mount_point / (std::string("null") + extension_of(f.name));
            ASSERT_EQ(mknod(node.c_str(), S_IFCHR | 0666, makedev(1, 3)), 0) << std::strerror(errno);
            const std::string name = through_link ? "link" + extension_of(f.name) : node.string();
            if (through_link) {
                fs::remove(mounts.dir / name);
                fs::create_symlink(node, mounts.dir / name);
            }
            write_file(mounts.dir / "vl_param.txt", short_piece);
            const RunResult r = run_velmor(mounts.dir.path, args_for(f, name, {"-q", "-s=1"}));
            EXPECT_EQ(r.status, 0) << r.out;
            struct stat st {};
            ASSERT_EQ(lstat(node.c_str(), &st), 0);
            EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device was replaced by a file";
            if (through_link) {
                EXPECT_TRUE(fs::is_symlink(mounts.dir / name)) << "the link was replaced";
            }
            EXPECT_EQ(names_in(mounts.mount_point).size(), 1u) << "a temporary was left";
        }
    }
}

// Runs velmor in `dir` with the descriptors `closed` (of 0, 1, 2) closed, as a shell's >&- does.
int run_with_closed(const fs::path& dir, const std::vector<std::string>& args, std::initializer_list<int> closed) {
    const pid_t pid = fork();
    if (pid == 0) {
        const int null_fd = open("/dev/null", O_RDWR);
        for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) dup2(null_fd, fd);
        close(null_fd);
        if (chdir(dir.c_str()) != 0) _exit(127);
        for (int fd : closed) close(fd);
        exec_velmor(args);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
}

// Closed standard streams are never taken by the output: the file holds the same bytes as with
// them open, and writing to them is no crash. The earlier takes' line is a message, printed in
// a quiet run as well (on standard error), so a temporary is there to be reported.
TEST(Outputs, ClosedStandardStreamsAreNotTheOutput) {
    struct Case {
        const char* what;
        std::vector<std::string> options;
        std::initializer_list<int> closed;
    };
    const Case cases[] = {
        {"standard output closed", {"-s=1"}, {STDOUT_FILENO}},
        {"standard error closed, quiet", {"-s=1", "-q"}, {STDERR_FILENO}},
        {"all three closed", {"-s=1"}, {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}},
    };
    for (const Format& f : formats) {
        const std::vector<std::uint8_t> plain = reference_take(f, "1");
        for (const Case& c : cases) {
            SCOPED_TRACE(label(f) + ", " + c.what);
            TempDir dir;
            write_file(dir / "vl_param.txt", short_piece);
            const std::string earlier = std::string(f.name) + ".partial-AAAAAA" + extension_of(f.name);
            write_file(dir / earlier, "left by a killed run");
            EXPECT_EQ(run_with_closed(dir.path, args_for(f, f.name, c.options), c.closed), 0);
            EXPECT_TRUE(read_bytes(dir / f.name) == plain) << "the file is not the one written with the streams open";
        }
    }
    // The sound itself on a closed standard output: it goes nowhere, and the run ends well.
    TempDir dir;
    write_file(dir / "vl_param.txt", short_piece);
    EXPECT_EQ(run_with_closed(dir.path, {"-q", "-s=1", "-f=-"}, {STDOUT_FILENO}), 0);
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"vl_param.txt"});
}

// While one run writes a name, a second one on that name gives way before it renders, for every
// format; the first one's take, stopped by a signal, is whole at the name.
TEST(Outputs, SecondRunOnTheSameNameGivesWay) {
    for (const Format& f : formats) {
        SCOPED_TRACE(label(f));
        TempDir dir;
        write_file(dir / "vl_param.txt", long_piece().text());
        const Running first = start_velmor(dir.path, args_for(f, f.name, {"-s=1"}));
        await_bars(first, 2);
        const std::vector<std::string> temps = temporaries_of(dir.path, f.name);
        ASSERT_EQ(temps.size(), 1u);
        EXPECT_EQ(extension_of(temps[0]), extension_of(f.name));
        const RunResult second = finish(start_velmor(dir.path, args_for(f, f.name, {"-s=2"})));
        EXPECT_EQ(second.status, 1);
        EXPECT_EQ(second.out, std::string("another run is writing ") + f.name + " (into " + temps[0] + "); this one stops\n");
        kill(first.pid, SIGINT);
        EXPECT_EQ(finish(first).status, 130);
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{f.name, "vl_param.txt"}));
        const Decoded d = decode(dir / f.name);
        EXPECT_TRUE(d.opened);
        EXPECT_GT(d.samples.size(), 0u);
    }
}

// Two runs on one name started at the same instant: exactly one renders, the other gives way.
TEST(Outputs, TwoRunsStartedTogetherOneRenders) {
    for (int pair = 0; pair < 20; ++pair) {
        const Format& f = formats[pair % 2];
        SCOPED_TRACE("pair " + std::to_string(pair) + ", " + label(f));
        TempDir dir;
        write_file(dir / "vl_param.txt", long_piece().text());
        // Both children wait on one pipe and start when it is closed.
        int gate[2];
        ASSERT_EQ(pipe(gate), 0);
        std::array<Running, 2> runs;
        for (Running& r : runs) {
            int out[2];
            ASSERT_EQ(pipe(out), 0);
            r.pid = fork();
            if (r.pid == 0) {
                dup2(out[1], STDOUT_FILENO);
                close(out[0]);
                close(out[1]);
                close(gate[1]);
                char c;
                [[maybe_unused]] const ssize_t n = read(gate[0], &c, 1);
                if (chdir(dir.path.c_str()) != 0) _exit(127);
                exec_velmor(args_for(f, f.name, {"-s=1"}));
            }
            close(out[1]);
            r.out = out[0];
        }
        close(gate[0]);
        close(gate[1]);
        // The one that gives way ends at once; the other renders on until it is stopped.
        std::array<std::string, 2> text;
        std::array<bool, 2> ended{false, false};
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        const auto bars = [&](int k) { return std::count(text[k].begin(), text[k].end(), '\r'); };
        const auto settled = [&] {
            return (ended[0] && ended[1]) || (ended[0] && bars(1) >= 2) || (ended[1] && bars(0) >= 2);
        };
        while (!settled()) {
            ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "neither run gave way";
            pollfd p[2] = {{runs[0].out, POLLIN, 0}, {runs[1].out, POLLIN, 0}};
            for (int k = 0; k < 2; ++k)
                if (ended[k]) p[k].fd = -1;
            if (poll(p, 2, 100) <= 0) continue;
            for (int k = 0; k < 2; ++k) {
                if (ended[k] || !(p[k].revents & (POLLIN | POLLHUP))) continue;
                std::array<char, 4096> buf;
                const ssize_t n = read(runs[k].out, buf.data(), buf.size());
                if (n <= 0) ended[k] = true;
                else text[k].append(buf.data(), std::size_t(n));
            }
        }
        std::array<int, 2> status{};
        for (int k = 0; k < 2; ++k) {
            if (!ended[k]) kill(runs[k].pid, SIGINT);
            const RunResult r = finish(runs[k]);
            text[k] += r.out;
            status[k] = r.status;
        }
        const int gave_way = status[0] == 1 ? 0 : 1;
        EXPECT_EQ(status[gave_way], 1) << text[0] << text[1];
        EXPECT_EQ(status[1 - gave_way], 130) << text[0] << text[1];
        EXPECT_TRUE(text[gave_way].starts_with(std::string("another run is writing ") + f.name)) << text[gave_way];
        EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{f.name, "vl_param.txt"}));
    }
}

// A killed run leaves its temporary, in every format; the next run on the name names it in one
// line, in a quiet run on standard error.
TEST(Outputs, EarlierTakesOfEveryFormatAreReported) {
    for (const Format& f : formats) {
        SCOPED_TRACE(label(f));
        TempDir dir;
        write_file(dir / "vl_param.txt", long_piece().text());
        const Running killed = start_velmor(dir.path, args_for(f, f.name, {"-s=1"}));
        // 60 bars are 1020 control blocks: the temporary has its first seconds on disk.
        await_bars(killed, 60);
        kill(killed.pid, SIGKILL);
        finish(killed);
        const std::vector<std::string> temps = temporaries_of(dir.path, f.name);
        ASSERT_EQ(temps.size(), 1u);
        write_file(dir / "vl_param.txt", short_piece);
        const FullResult r = run_velmor_full(dir.path, args_for(f, f.name, {"-s=1", "-q"}));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("unfinished takes of ") + f.name + " from earlier runs: " + temps[0] + "\n");

        // Repaired in place: what is kept ends on a whole frame (WAV: block; FLAC: frame; Ogg:
        // page) and decodes to its end without an error.
        const std::uint64_t before = fs::file_size(dir / temps[0]);
        const std::string repair = std::string(VELMOR_SOURCE_DIR) + "/scripts/repair-take '" + (dir / temps[0]).string() + "' >/dev/null";
        ASSERT_EQ(std::system(repair.c_str()), 0);
        const std::uint64_t after = fs::file_size(dir / temps[0]);
        EXPECT_LE(after, before);
        const Decoded d = decode(dir / temps[0]);
        EXPECT_TRUE(d.opened && d.error == 0) << "error " << d.error;
        EXPECT_GT(d.samples.size(), 0u);
        if (extension_of(f.name) == ".flac" && std::system("command -v flac >/dev/null") == 0) {
            const std::string test = "flac -s -t '" + (dir / temps[0]).string() + "' 2>/dev/null";
            EXPECT_EQ(std::system(test.c_str()), 0) << "not cut at a whole frame";
        }
        if (extension_of(f.name) == ".wav") {
            // 16 bits: a 44-byte header and blocks of 512 bytes; floats: 58 and 1024.
            const bool floats = f.option && std::string(f.option) == "-b=32";
            EXPECT_EQ((after - (floats ? 58 : 44)) % (floats ? 1024 : 512), 0u);
        }
    }
}

// A run that fails takes its temporary with it and leaves the earlier file, with the real reason:
// the file-size limit reached in the middle of the render, and a folder at the name, refused
// before it.
TEST(Outputs, FailedRunLeavesNoTemporary) {
    for (const Format& f : formats) {
        if (own_writer(f)) continue;  // keeps what it wrote (test_wav_readers)
        SCOPED_TRACE(label(f));
        {
            TempDir dir;
            Params p;
            p.duration = "30";
            write_file(dir / "vl_param.txt", p.text());
            write_file(dir / f.name, "an earlier take");
            const pid_t pid = fork();
            if (pid == 0) {
                const rlimit limit{16 * 1024, RLIM_INFINITY};
                setrlimit(RLIMIT_FSIZE, &limit);
                const int null_fd = open("/dev/null", O_WRONLY);
                dup2(null_fd, STDOUT_FILENO);
                dup2(null_fd, STDERR_FILENO);
                if (chdir(dir.path.c_str()) != 0) _exit(127);
                exec_velmor(args_for(f, f.name, {"-s=1", "-q"}));
            }
            int st = 0;
            waitpid(pid, &st, 0);
            EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 1);
            const auto kept = read_bytes(dir / f.name);
            EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier take");
            EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{f.name, "vl_param.txt"}));
        }
        TempDir dir;
        write_file(dir / "vl_param.txt", short_piece);
        fs::create_directory(dir / f.name);
        const RunResult r = finish(start_velmor(dir.path, args_for(f, f.name, {"-s=1"})));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.starts_with(std::string("file ") + f.name + " could not be opened.\n" + f.name + " is a folder\n")) << r.out;
    }
}

// The failure's reason as the program prints it: "could not write NAME: REASON".
TEST(Outputs, FullDiskIsToldAsSuch) {
    PrivateMounts mounts;
    if (!mounts.why_not.empty()) GTEST_SKIP() << mounts.why_not;
    for (const Format& f : formats) {
        SCOPED_TRACE(label(f));
        Params p;
        p.duration = "30";
        write_file(mounts.dir / "vl_param.txt", p.text());
        const std::string name = "devices/" + std::string(f.name);
        const FullResult r = run_velmor_full(mounts.dir.path, args_for(f, name, {"-s=1", "-q"}));
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("\ncould not write " + name + ": No space left on device\n")) << r.err;
        if (own_writer(f)) {
            for (const std::string& t : temporaries_of(mounts.mount_point, f.name)) fs::remove(mounts.mount_point / t);
        }
        EXPECT_EQ(names_in(mounts.mount_point), std::vector<std::string>{});
    }
}

// A link is followed only where the system would follow it: in a sticky folder that others may
// write, a link of another user (to a file of the superuser's) is refused and the file stays; the
// user's own link there is followed, its target replaced and the link kept, in every format.
TEST(Outputs, LinksAreFollowedAsTheSystemFollowsThem) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to plant a link of another user";
    for (const Format& f : formats) {
        SCOPED_TRACE(label(f));
        TempDir dir;
        chmod(dir.path.c_str(), 0755);
        write_file(dir / "vl_param.txt", short_piece);
        fs::create_directory(dir / "shared");
        chmod((dir / "shared").c_str(), 01777);
        fs::create_directory(dir / "victim");
        write_file(dir / "victim" / "conf.txt", "secret");
        chmod((dir / "victim" / "conf.txt").c_str(), 0600);
        const fs::path planted = dir / "shared" / f.name;
        fs::create_symlink("../victim/conf.txt", planted);
        ASSERT_EQ(lchown(planted.c_str(), nobody_id, nobody_id), 0);
        const RunResult refused = finish(start_velmor(dir.path, args_for(f, "shared/" + std::string(f.name), {"-s=1"})));
        EXPECT_EQ(refused.status, 1);
        EXPECT_EQ(refused.out, "could not write shared/" + std::string(f.name) + ": Permission denied\n");
        const auto kept = read_bytes(dir / "victim" / "conf.txt");
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "secret");

        ASSERT_EQ(lchown(planted.c_str(), 0, 0), 0);
        const RunResult followed = finish(start_velmor(dir.path, args_for(f, "shared/" + std::string(f.name), {"-s=1", "-q"})));
        EXPECT_EQ(followed.status, 0) << followed.out;
        EXPECT_TRUE(fs::is_symlink(planted)) << "the link was replaced";
        EXPECT_TRUE(read_bytes(dir / "victim" / "conf.txt") == reference_take(f, "1"));
        EXPECT_EQ(names_in(dir / "shared"), std::vector<std::string>{f.name});
        EXPECT_EQ(names_in(dir / "victim"), std::vector<std::string>{"conf.txt"});
    }
}

// Every name the folder takes works in every format, and the temporaries and their lock belong to
// the whole name: names that share all but their last bytes, or a name and the same with ".wav",
// are written side by side.
TEST(Outputs, NamesAtTheFoldersLimitAndTheirLocks) {
    for (const Format& f : formats) {
        const std::string ext = extension_of(f.name);
        for (std::size_t length : {std::size_t(241), std::size_t(250), std::size_t(255)}) {
            SCOPED_TRACE(label(f) + ", " + std::to_string(length) + " bytes");
            const std::string name = std::string(length - ext.size(), 'a') + ext;
            TempDir dir;
            write_file(dir / "vl_param.txt", short_piece);
            write_file(dir / name, "an earlier take");
            const RunResult r = finish(start_velmor(dir.path, args_for(f, name, {"-s=1", "-q"})));
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_TRUE(read_bytes(dir / name) == reference_take(f, "1"));
            EXPECT_EQ(names_in(dir.path).size(), 2u) << "a temporary was left";
        }
    }
    struct Pair {
        std::string held, other;
    };
    const Pair pairs[] = {
        {std::string(236, 'b') + "1" + std::string(14, 'c') + ".wav", std::string(236, 'b') + "2" + std::string(14, 'c') + ".wav"},
        {std::string(236, 'b') + "1" + std::string(13, 'c') + ".flac", std::string(236, 'b') + "2" + std::string(13, 'c') + ".flac"},
        {"out.wav", "out"},
        {"out", "out.wav"},
    };
    for (const Pair& p : pairs) {
        SCOPED_TRACE(p.held.substr(p.held.size() > 20 ? p.held.size() - 20 : 0) + " held, " +
                     p.other.substr(p.other.size() > 20 ? p.other.size() - 20 : 0) + " written");
        TempDir dir;
        write_file(dir / "vl_param.txt", long_piece().text());
        const Running holder = start_velmor(dir.path, {"-f=" + p.held, "-s=1"});
        await_bars(holder, 2);
        write_file(dir / "vl_param.txt", short_piece);
        const RunResult r = finish(start_velmor(dir.path, {"-f=" + p.other, "-s=1", "-q"}));
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_TRUE(fs::exists(dir / p.other));
        kill(holder.pid, SIGINT);
        EXPECT_EQ(finish(holder).status, 130);
    }
}

// A replaced file keeps its permission bits, less set-user-id and set-group-id where its owner
// changes, as cp does.
TEST(Outputs, SetIdBitsGoWithAChangeOfOwner) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to set up a file of another owner";
    struct Case {
        mode_t mode;
        uid_t owner;
        mode_t after;
    };
    constexpr Case cases[] = {
        {04755, nobody_id, 0755}, {06755, nobody_id, 0755}, {02750, nobody_id, 0750},
        {04755, 0, 04755},        {0640, nobody_id, 0640},
    };
    for (const Format& f : {formats[0], formats[1]}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(label(f) + ", mode " + std::to_string(c.mode) + " of user " + std::to_string(c.owner));
            TempDir dir;
            write_file(dir / "vl_param.txt", short_piece);
            write_file(dir / f.name, "an earlier take");
            ASSERT_EQ(chown((dir / f.name).c_str(), c.owner, c.owner), 0);
            ASSERT_EQ(chmod((dir / f.name).c_str(), c.mode), 0);
            const RunResult r = finish(start_velmor(dir.path, args_for(f, f.name, {"-s=1", "-q"})));
            EXPECT_EQ(r.status, 0) << r.out;
            struct stat st {};
            ASSERT_EQ(stat((dir / f.name).c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, c.after);
            EXPECT_EQ(st.st_uid, 0u);
        }
    }
}

// Ogg and Opus files are the same bytes for the same seed; the stream's serial number is the seed.
TEST(Outputs, OggStreamsAreTheSameForTheSameSeed) {
    for (const Format& f : {formats[2], formats[3]}) {
        SCOPED_TRACE(label(f));
        const std::vector<std::uint8_t> a = reference_take(f, "77"), b = reference_take(f, "77");
        EXPECT_TRUE(a == b);
        ASSERT_GT(a.size(), 27u);
        EXPECT_EQ(std::vector<std::uint8_t>(a.begin() + 14, a.begin() + 18), (std::vector<std::uint8_t>{77, 0, 0, 0}));
        EXPECT_FALSE(reference_take(f, "78") == a);
    }
}

// ---- depths, quality and tags ------------------------------------------------------------------

// The mix's float frames of the sine-cluster piece for `text` and `seed`, rendered here through the
// library on an engine of the test's own: what a 24-bit or float file is computed from, apart from
// the output code.
std::vector<float> mix_floats(const std::string& text, std::uint32_t seed) {
    velmor::LoadResult loaded = velmor::find_piece("clusters")->load(text);
    const auto* piece = std::get_if<velmor::LoadedPiece>(&loaded);
    EXPECT_TRUE(piece) << "the fixture's parameters are refused";
    if (!piece) return {};
    struct Collect {
        std::vector<float> floats;
        bool block(kestrunix::Engine& e, std::int64_t) {
            floats.insert(floats.end(), kestrunix::block_floats_of(e).begin(), kestrunix::block_floats_of(e).end());
            return true;
        }
    } collect;
    auto engine = std::make_unique<kestrunix::Engine>(seed);
    kestrunix::run_piece(*engine, piece->piece, piece->length, collect);
    return collect.floats;
}

void put_le(std::vector<std::uint8_t>& b, std::uint64_t v, int bytes) {
    for (int k = 0; k < bytes; ++k) b.push_back(std::uint8_t(v >> (8 * k)));
}
void put_tag(std::vector<std::uint8_t>& b, const char* four) { b.insert(b.end(), four, four + 4); }

// A RIFF header for stereo at 44100 Hz: integer PCM of 16 or 24 bits, or IEEE floats (format 3,
// an 18-byte format chunk ending in an empty extension, and a fact chunk with the frames).
std::vector<std::uint8_t> expected_header(int bits, bool floats, std::uint64_t frames) {
    const std::uint64_t frame = 2 * std::uint64_t(bits) / 8, data = frames * frame;
    std::vector<std::uint8_t> b;
    put_tag(b, "RIFF");
    put_le(b, (floats ? 50 : 36) + data, 4);
    put_tag(b, "WAVE");
    put_tag(b, "fmt ");
    put_le(b, floats ? 18 : 16, 4);
    put_le(b, floats ? 3 : 1, 2);
    put_le(b, 2, 2);
    put_le(b, 44100, 4);
    put_le(b, 44100 * frame, 4);
    put_le(b, frame, 2);
    put_le(b, std::uint64_t(bits), 2);
    if (floats) {
        put_le(b, 0, 2);
        put_tag(b, "fact");
        put_le(b, 4, 4);
        put_le(b, frames, 4);
    }
    put_tag(b, "data");
    put_le(b, data, 4);
    return b;
}

// The headers at each depth, against the layout written out here: RIFF up to the last block count
// whose sizes fit 32 bits, RF64 (a ds64 chunk with the 64-bit sizes, 0xFFFFFFFF in the 32-bit
// fields and in a float file's fact chunk) from the next one, and placeholders for an open end.
TEST(Outputs, HeadersAtEveryDepth) {
    using velmor::WavDepth;
    struct Case {
        WavDepth depth;
        int bits;
        std::int32_t blocks;
        bool rf64;
    };
    constexpr Case cases[] = {
        {WavDepth::pcm24, 24, 0, false},       {WavDepth::pcm24, 24, 1, false},
        {WavDepth::pcm24, 24, 5592405, false}, {WavDepth::pcm24, 24, 5592406, true},   // 4294967076 fits, 4294967844 not
        {WavDepth::float32, 32, 0, false},     {WavDepth::float32, 32, 3445, false},
        {WavDepth::float32, 32, 4194303, false}, {WavDepth::float32, 32, 4194304, true},  // 4294966322 fits, 4294967346 not
        {WavDepth::pcm16, 16, 8388607, false}, {WavDepth::pcm16, 16, 8388608, true},
        {WavDepth::float32, 32, -7, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.bits) + " bits, " + std::to_string(c.blocks) + " blocks");
        const bool floats = c.depth == WavDepth::float32;
        const std::uint64_t frames = c.blocks < 0 ? 0 : std::uint64_t(c.blocks) * 128, data = frames * std::uint64_t(c.bits) / 4;
        std::vector<std::uint8_t> want = expected_header(c.bits, floats, frames);
        if (c.rf64) {
            // The RIFF layout with "RF64", the ds64 chunk after "WAVE" and the sizes in it.
            std::vector<std::uint8_t> rf64;
            put_tag(rf64, "RF64");
            put_le(rf64, 0xFFFFFFFF, 4);
            put_tag(rf64, "WAVE");
            put_tag(rf64, "ds64");
            put_le(rf64, 28, 4);
            put_le(rf64, want.size() + 36 - 8 + data, 8);
            put_le(rf64, data, 8);
            put_le(rf64, frames, 8);
            put_le(rf64, 0, 4);
            rf64.insert(rf64.end(), want.begin() + 12, want.end() - 4);
            put_le(rf64, 0xFFFFFFFF, 4);
            if (floats) std::fill(rf64.end() - 12, rf64.end() - 8, 0xFF);  // the fact chunk's frames
            want = rf64;
        }
        EXPECT_EQ(velmor::wav_header_bytes(c.blocks, c.depth), want);
        EXPECT_EQ(want.size(), std::size_t(velmor::wav_header_length(c.depth, c.rf64)));
    }
    for (const auto& [depth, bits] : {std::pair{WavDepth::pcm24, 24}, std::pair{WavDepth::float32, 32}}) {
        std::vector<std::uint8_t> open_end = expected_header(bits, depth == WavDepth::float32, 0);
        std::fill(open_end.begin() + 4, open_end.begin() + 8, 0xFF);
        std::fill(open_end.end() - 4, open_end.end(), 0xFF);
        if (depth == WavDepth::float32) std::fill(open_end.end() - 12, open_end.end() - 8, 0xFF);
        EXPECT_EQ(velmor::wav_header_bytes(-1, depth), open_end) << bits << " bits";
    }
}

// 24 bits as the 16-bit step makes 16: clipped to +-32767, then times 256, truncated toward zero.
std::int32_t expected24(float v) { return std::int32_t(std::trunc(std::clamp(double(v), -32767.0, 32767.0) * 256.0)); }
std::int16_t expected16(float v) { return std::int16_t(std::trunc(std::clamp(double(v), -32767.0, 32767.0))); }

// One voice alone sends up to four times full scale: the mix goes past the clip, where the 24-bit
// file must clip as the 16-bit one does and the float file must not.
std::string loud_piece() {
    Params p;
    p.sinesperblock = "1";
    p.sineblocks = "1";
    p.sinelen = "0.5";
    return p.text();
}

// What the program writes for `args` in a folder with `text` as vl_param.txt: the file `name`
// (empty: standard output).
std::vector<std::uint8_t> take_of(const std::string& text, const std::vector<std::string>& args, const std::string& name) {
    TempDir dir;
    write_file(dir / "vl_param.txt", text);
    const FullResult r = run_velmor_full(dir.path, args);
    EXPECT_EQ(r.status, 0) << r.err << r.out;
    if (name.empty()) return {r.out.begin(), r.out.end()};
    return read_bytes(dir / name);
}

// -b=24 and -b=32 take the mix's floats, not the 16-bit samples widened: the WAV files are byte for
// byte the header and samples computed here from the floats, on a piece loud enough to clip; the
// 24-bit samples divided by 256 are the 16-bit file's; FLAC at 24 bits decodes to the same 24-bit
// samples; -f=- streams the very bytes of the file; -b=16 is the file without -b=.
TEST(Outputs, DepthsAreMadeFromTheMixBeforeIts16BitStep) {
    const std::string text = loud_piece();
    const std::vector<float> floats = mix_floats(text, 4);
    ASSERT_FALSE(floats.empty());
    const std::uint64_t frames = floats.size() / 2;
    float peak = 0;
    for (float v : floats) peak = std::max(peak, std::abs(v));
    ASSERT_GT(peak, 40000.0f) << "the fixture does not reach the clip";

    std::vector<std::uint8_t> wav24 = expected_header(24, false, frames), wavf = expected_header(32, true, frames);
    for (float v : floats) {
        put_le(wav24, std::uint32_t(expected24(v)), 3);
        const float f = float(double(v) / 32768.0);
        std::uint32_t bits;
        std::memcpy(&bits, &f, 4);
        put_le(wavf, bits, 4);
    }
    const std::vector<std::uint8_t> plain = take_of(text, {"-q", "-s=4", "-f=out.wav"}, "out.wav");
    ASSERT_EQ(plain.size(), 44 + frames * 4);
    for (std::size_t k = 0; k < floats.size(); ++k) {
        const std::int16_t v16 = sample_at(plain, k / 2, int(k % 2));
        ASSERT_EQ(v16, expected16(floats[k])) << "the test's frames are not the program's, at sample " << k;
        ASSERT_EQ(expected24(floats[k]) / 256, v16) << "24 bits is not the 16-bit signal with 8 bits more";
    }

    struct Case {
        std::vector<std::string> args;
        std::string file;                  // empty: standard output
        const std::vector<std::uint8_t>* want;
    };
    const Case cases[] = {
        {{"-b=24", "-f=out.wav"}, "out.wav", &wav24},
        {{"-b=32", "-f=out.wav"}, "out.wav", &wavf},
        {{"-b=24", "-f=-"}, "", &wav24},
        {{"-b=32", "-f=-"}, "", &wavf},
        {{"-b=16", "-f=out.wav"}, "out.wav", &plain},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", "-s=4"});
        const std::vector<std::uint8_t> got = take_of(text, args, c.file);
        ASSERT_EQ(got.size(), c.want->size());
        const auto differ = std::mismatch(got.begin(), got.end(), c.want->begin());
        EXPECT_TRUE(differ.first == got.end()) << "first difference at byte " << (differ.first - got.begin());
    }

    // FLAC: 24 bits decode to the samples above; 16 bits with and without -b=16 are one file.
    TempDir dir;
    write_file(dir / "vl_param.txt", text);
    ASSERT_EQ(run_velmor(dir.path, {"-q", "-s=4", "-b=24", "-f=deep.flac"}).status, 0);
    SF_INFO info{};
    SNDFILE* f = sf_open((dir / "deep.flac").c_str(), SFM_READ, &info);
    ASSERT_TRUE(f) << sf_strerror(nullptr);
    EXPECT_EQ(info.format, SF_FORMAT_FLAC | SF_FORMAT_PCM_24);
    std::vector<std::int32_t> words(std::size_t(info.frames) * 2);
    EXPECT_EQ(sf_readf_int(f, words.data(), info.frames), info.frames);
    sf_close(f);
    ASSERT_EQ(words.size(), floats.size());
    std::size_t wrong = 0;
    for (std::size_t k = 0; k < floats.size(); ++k) wrong += (words[k] >> 8) != expected24(floats[k]);
    EXPECT_EQ(wrong, 0u) << "samples of the 24-bit FLAC file differ from the mix's";
    EXPECT_TRUE(take_of(text, {"-q", "-s=4", "-f=out.flac"}, "out.flac") ==
                take_of(text, {"-q", "-s=4", "-b=16", "-f=out.flac"}, "out.flac"));
}

// A file as libsndfile decodes it, in floats with full scale 1.0.
struct DecodedFloats {
    SF_INFO info{};
    std::vector<float> samples;
};

DecodedFloats decode_floats(const fs::path& p) {
    DecodedFloats d;
    SNDFILE* f = sf_open(p.c_str(), SFM_READ, &d.info);
    if (!f) return d;
    d.samples.resize(std::size_t(d.info.frames) * std::size_t(d.info.channels));
    sf_readf_float(f, d.samples.data(), d.info.frames);
    sf_close(f);
    return d;
}

// At another rate the deeper files are the mix's floats resampled, at the depth asked for: the
// 24-bit files are the float file's samples made 24-bit as the mix's are (clipped after the
// resampling), and away from the clip (which the 16-bit file cuts before it and the float file
// keeps) all three are the 16-bit file's sound on its scale, to within what 16 bits round away.
TEST(Outputs, ResampledDepthsKeepTheScale) {
    TempDir dir;
    write_file(dir / "vl_param.txt", short_piece);
    ASSERT_EQ(run_velmor(dir.path, {"-q", "-s=2", "-r=48000", "-f=plain.wav"}).status, 0);
    ASSERT_EQ(run_velmor(dir.path, {"-q", "-s=2", "-r=48000", "-b=32", "-f=float.wav"}).status, 0);
    const DecodedFloats plain = decode_floats(dir / "plain.wav"), floats = decode_floats(dir / "float.wav");
    EXPECT_EQ(floats.info.format & SF_FORMAT_SUBMASK, SF_FORMAT_FLOAT);
    ASSERT_GT(plain.samples.size(), 0u);
    ASSERT_EQ(floats.samples.size(), plain.samples.size());
    float peak = 0;
    for (float v : floats.samples) peak = std::max(peak, std::abs(v));
    ASSERT_GT(peak, 1.0f) << "the float file is clipped";
    const auto close_away_from_the_clip = [&](const std::vector<float>& got) {
        float most = 0;
        for (std::size_t k = 0; k < got.size(); ++k)
            if (std::abs(plain.samples[k]) < 0.9f && std::abs(floats.samples[k]) < 0.9f)
                most = std::max(most, std::abs(got[k] - plain.samples[k]));
        return most;
    };
    EXPECT_LT(close_away_from_the_clip(floats.samples), 64.0f / 32768.0f);
    for (const char* name : {"deep.wav", "deep.flac"}) {
        SCOPED_TRACE(name);
        const RunResult r = run_velmor(dir.path, {"-q", "-s=2", "-r=48000", "-b=24", std::string("-f=") + name});
        ASSERT_EQ(r.status, 0) << r.out;
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / name).c_str(), SFM_READ, &info);
        ASSERT_TRUE(f);
        EXPECT_EQ(info.samplerate, 48000);
        EXPECT_EQ(info.format & SF_FORMAT_SUBMASK, SF_FORMAT_PCM_24);
        std::vector<std::int32_t> words(std::size_t(info.frames) * 2);
        sf_readf_int(f, words.data(), info.frames);
        sf_close(f);
        ASSERT_EQ(words.size(), floats.samples.size());
        std::size_t wrong = 0;
        std::vector<float> deep(words.size());
        for (std::size_t k = 0; k < words.size(); ++k) {
            wrong += (words[k] >> 8) != expected24(floats.samples[k] * 32768.0f);
            deep[k] = float(words[k] >> 8) / 8388608.0f;
        }
        EXPECT_EQ(wrong, 0u);
        EXPECT_LT(close_away_from_the_clip(deep), 64.0f / 32768.0f);
    }
}

// What does not fit is refused in one line before anything renders, and nothing is written.
TEST(Outputs, DepthAndQualityRefusals) {
    struct Case {
        std::vector<std::string> args;
        const char* line;
    };
    const Case cases[] = {
        {{"-b=32", "-f=out.flac"}, "FLAC holds 16 or 24 bits: -b=32 (32-bit float) is for WAV"},
        {{"-b=24", "-f=out.ogg"}, "-b= is for WAV and FLAC: Ogg Vorbis keeps no bit depth (--quality= chooses its size)"},
        {{"-b=16", "-f=out.opus"}, "-b= is for WAV and FLAC: Opus keeps no bit depth (--quality= chooses its size)"},
        {{"-b=24"}, "-b= is the depth of the file of -f=; live output plays 16 bits"},
        {{"-b=8", "-f=out.wav"}, "the depth of -b= must be 16, 24 or 32 (32-bit float)"},
        {{"-b=", "-f=out.wav"}, "the depth of -b= must be 16, 24 or 32 (32-bit float)"},
        {{"--quality=0.5", "-f=out.wav"}, "--quality= is for .ogg and .opus files: WAV is written without loss"},
        {{"--quality=0.5", "-f=out.flac"}, "--quality= is for .ogg and .opus files: FLAC is written without loss"},
        {{"--quality=0.5", "-f=-"}, "--quality= is for .ogg and .opus files: WAV is written without loss"},
        {{"--quality=0.5", "-l"}, "--quality= is for .ogg and .opus files: WAV is written without loss"},
        {{"--quality=1.5", "-f=out.ogg"}, "the quality of --quality= must be a number from 0 to 1, such as 0.3"},
        {{"--quality=-0", "-f=out.ogg"}, "the quality of --quality= must be a number from 0 to 1, such as 0.3"},
        {{"--quality=nan", "-f=out.opus"}, "the quality of --quality= must be a number from 0 to 1, such as 0.3"},
        {{"--quality=.", "-f=out.opus"}, "the quality of --quality= must be a number from 0 to 1, such as 0.3"},
        {{"--tags=missing.flac"}, "could not read the tags of missing.flac: System error : No such file or directory."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0]);
        TempDir dir;
        write_file(dir / "vl_param.txt", short_piece);
        std::vector<std::string> args = c.args;
        args.push_back("-s=1");
        // With -f=- the console, and the refusal with it, is on standard error.
        const FullResult r = run_velmor_full(dir.path, args);
        EXPECT_EQ(r.status, 1);
        const std::string said = r.out + r.err;
        EXPECT_EQ(said.substr(0, said.find('\n')), c.line);
        EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"vl_param.txt"});
    }
    // A file of velmor's without its tags (a WAV file), and one of another program's.
    TempDir dir;
    write_file(dir / "vl_param.txt", short_piece);
    ASSERT_EQ(run_velmor(dir.path, {"-q", "-s=1", "-f=out.wav"}).status, 0);
    for (const char* name : {"out.wav", "vl_param.txt"}) {
        const RunResult r = run_velmor(dir.path, {std::string("--tags=") + name});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.out.starts_with(std::string("could not read the tags of ") + name + ": ")) << r.out;
    }
}

// Opus comes at about 135 kbit/s without --quality= (not the 350 of the encoder's high setting),
// and --quality= moves both lossy formats' sizes the way it says.
TEST(Outputs, QualityChoosesTheBitRate) {
    TempDir dir;
    Params p;
    p.duration = "10";
    p.sinesperblock = "6";
    p.variability = "3";
    write_file(dir / "vl_param.txt", p.text());
    const auto size_of = [&](const std::string& name, std::vector<std::string> more) {
        more.insert(more.end(), {"-q", "-s=3", "-f=" + name});
        const RunResult r = run_velmor(dir.path, more);
        EXPECT_EQ(r.status, 0) << r.out;
        return double(fs::file_size(dir / name));
    };
    const double kbits = size_of("default.opus", {}) * 8 / 10 / 1000;
    EXPECT_GT(kbits, 100);
    EXPECT_LT(kbits, 170);
    for (const char* ext : {".opus", ".ogg"}) {
        SCOPED_TRACE(ext);
        const double low = size_of(std::string("low") + ext, {"--quality=0"});
        const double mid = size_of(std::string("mid") + ext, {"--quality=0.5"});
        const double high = size_of(std::string("high") + ext, {"--quality=1"});
        EXPECT_LT(low, mid);
        EXPECT_LT(mid, high);
    }
}

// A rate that Opus cannot take is written at the next one up, and one line says so; a rate it
// takes, and another format at that rate, are written without a word.
TEST(Outputs, RateAFormatCannotTakeIsSaid) {
    struct Case {
        const char* name;
        const char* rate;
        int written;
        bool said;
    };
    constexpr Case cases[] = {
        {"out.opus", "-r=22050", 24000, true},
        {"out.opus", "-r=44100", 48000, true},
        {"out.opus", "-r=176400", 48000, true},
        {"out.opus", "-r=16000", 16000, false},
        {"out.flac", "-r=22050", 22050, false},
        {"out.ogg", "-r=22050", 22050, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + c.rate);
        TempDir dir;
        write_file(dir / "vl_param.txt", short_piece);
        const FullResult r = run_velmor_full(dir.path, {"-q", "-s=1", c.rate, std::string("-f=") + c.name});
        EXPECT_EQ(r.status, 0);
        const std::string line = std::string("velmor: Opus takes 8000, 12000, 16000, 24000 or 48000 Hz: ") + c.name +
                                 " is written at " + std::to_string(c.written) + " Hz\n";
        EXPECT_EQ(r.err, c.said ? line : "");
        EXPECT_EQ(decode_floats(dir / c.name).info.samplerate, c.written);
    }
}

// FLAC, Ogg and Opus files name the piece, the seed and the version and keep the parameter text
// as it was read; --tags= prints that text back, and the command it names renders the same file
// from it.
TEST(Outputs, TagsRenderTheTakeAgain) {
    // Comments, blanks and an order of its own: the text is kept as written, not as the piece read it.
    const std::string strings_text = "# mine\nduration = 2   # short\n\ntempo=100\nscale = dorian-hexatonic\n";
    struct Case {
        const char* piece;
        const char* title;
        std::string text;
    };
    const Case pieces[] = {{"clusters", "generative sine clusters", short_piece},
                           {"strings", "generative plucked strings", strings_text}};
    for (const Case& c : pieces) {
        for (const char* name : {"take.flac", "take.ogg", "take.opus"}) {
            SCOPED_TRACE(std::string(c.piece) + " " + name);
            TempDir dir;
            write_file(dir / "mine.txt", c.text);
            const RunResult made =
                run_velmor(dir.path, {"-q", "-s=9", std::string("-p=") + c.piece, "-c=mine.txt", std::string("-f=") + name});
            ASSERT_EQ(made.status, 0) << made.out;
            SF_INFO info{};
            SNDFILE* f = sf_open((dir / name).c_str(), SFM_READ, &info);
            ASSERT_TRUE(f);
            const auto tag = [&](int which) {
                const char* v = sf_get_string(f, which);
                return std::string(v ? v : "(none)");
            };
            EXPECT_EQ(tag(SF_STR_TITLE), std::string(c.title) + ", seed 9");
            EXPECT_TRUE(tag(SF_STR_SOFTWARE).starts_with("velmor 1.00")) << tag(SF_STR_SOFTWARE);
            EXPECT_EQ(tag(SF_STR_COMMENT), std::string("velmor -p=") + c.piece + " -s=9\n" + c.text);
            sf_close(f);

            const FullResult read = run_velmor_full(dir.path, {std::string("--tags=") + name});
            EXPECT_EQ(read.status, 0);
            EXPECT_EQ(read.out, c.text);
            const std::string command = std::string("velmor -p=") + c.piece + " -s=9 -c=FILE";
            EXPECT_NE(read.err.find(command), std::string::npos) << read.err;
            write_file(dir / "again.txt", read.out);
            std::string again = std::string("again") + extension_of(name);
            ASSERT_EQ(run_velmor(dir.path, {"-q", "-s=9", std::string("-p=") + c.piece, "-c=again.txt", "-f=" + again}).status, 0);
            EXPECT_TRUE(read_bytes(dir / again) == read_bytes(dir / name)) << "the take rendered from its tags differs";
        }
    }
}

// A piece played without a parameter file plays its shipped values, and its tags keep the shipped
// file, as --template prints it (the tests' tone, whose defaults last a second).
TEST(Outputs, TagsOfARunWithoutAParameterFileKeepTheShippedOne) {
    TempDir dir;
    const std::string tone = std::string("cd '") + dir.path.string() + "' && '" + VELMOR_TONE_BINARY + "' -p=tone ";
    ASSERT_EQ(std::system((tone + "-q -s=2 -f=take.flac").c_str()), 0);
    ASSERT_EQ(std::system((tone + "--template > shipped.txt").c_str()), 0);
    const std::vector<std::uint8_t> shipped = read_bytes(dir / "shipped.txt");
    ASSERT_FALSE(shipped.empty());
    const FullResult read = run_velmor_full(dir.path, {"--tags=take.flac"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.out, std::string(shipped.begin(), shipped.end()));
    EXPECT_NE(read.err.find("velmor -p=tone -s=2 -c=FILE"), std::string::npos) << read.err;
}

// A parameter text beyond what Opus tags hold (about 50 KiB, where the library loses them whole)
// is left out of them with one line, the piece and the seed kept, and --tags= says so; FLAC and
// Ogg Vorbis keep it all.
TEST(Outputs, LongParameterTextsAndOpusTags) {
    const std::string text = "duration = 1\n# " + std::string(60000, 'x') + "\n";
    for (const char* name : {"take.opus", "take.flac", "take.ogg"}) {
        SCOPED_TRACE(name);
        const bool opus = extension_of(name) == ".opus";
        TempDir dir;
        write_file(dir / "mine.txt", text);
        const FullResult made = run_velmor_full(dir.path, {"-q", "-s=5", "-p=strings", "-c=mine.txt", std::string("-f=") + name});
        ASSERT_EQ(made.status, 0) << made.err;
        EXPECT_EQ(made.err, opus ? "velmor: the parameter text is longer than Opus tags hold (48 KiB): take.opus names the "
                                   "piece and the seed only\n"
                                 : "");
        SF_INFO info{};
        SNDFILE* f = sf_open((dir / name).c_str(), SFM_READ, &info);
        ASSERT_TRUE(f);
        const char* comment = sf_get_string(f, SF_STR_COMMENT);
        EXPECT_EQ(std::string(comment ? comment : "(none)"), opus ? "velmor -p=strings -s=5" : "velmor -p=strings -s=5\n" + text);
        sf_close(f);
        const FullResult read = run_velmor_full(dir.path, {std::string("--tags=") + name});
        EXPECT_EQ(read.status, opus ? 1 : 0);
        EXPECT_EQ(read.out, opus ? "take.opus keeps no parameter text (it did not fit its tags), only velmor "
                                   "-p=strings -s=5\n"
                                 : text);
    }
}

// Tags are UTF-8 text: a parameter file with other bytes (a comment in Latin-1) is left out of
// them with one line, in every format, and the piece and the seed are kept; UTF-8 text is kept.
TEST(Outputs, ParameterTextThatIsNotUtf8StaysOutOfTheTags) {
    struct Case {
        std::string comment;
        bool kept;
    };
    const Case cases[] = {
        {"caf\xc3\xa9 \xe2\x99\xaa \xf0\x9f\x8e\xb8", true},  // é, a note, a guitar
        {"caf\xe9", false},                                    // Latin-1
        {"\xc0\xaf", false},                                  // an overlong "/"
        {"\xed\xa0\x80", false},                             // a surrogate
        {"\xe2\x99", false},                                  // cut inside a character
    };
    for (const Case& c : cases) {
        const std::string text = "duration = 1 # " + c.comment + "\n";
        for (const char* name : {"take.flac", "take.ogg", "take.opus"}) {
            SCOPED_TRACE(std::string(name) + " " + (c.kept ? "UTF-8" : "not UTF-8"));
            TempDir dir;
            write_file(dir / "mine.txt", text);
            const FullResult made =
                run_velmor_full(dir.path, {"-q", "-s=5", "-p=strings", "-c=mine.txt", std::string("-f=") + name});
            ASSERT_EQ(made.status, 0) << made.err;
            EXPECT_EQ(made.err, c.kept ? "" : std::string("velmor: the parameter text is not UTF-8 text, which tags must be: ") +
                                                  name + " names the piece and the seed only\n");
            SF_INFO info{};
            SNDFILE* f = sf_open((dir / name).c_str(), SFM_READ, &info);
            ASSERT_TRUE(f);
            const char* comment = sf_get_string(f, SF_STR_COMMENT);
            const char* title = sf_get_string(f, SF_STR_TITLE);
            EXPECT_EQ(std::string(comment ? comment : "(none)"), "velmor -p=strings -s=5" + (c.kept ? "\n" + text : ""));
            EXPECT_EQ(std::string(title ? title : "(none)"), "generative plucked strings, seed 5");
            sf_close(f);
        }
    }
}

}  // namespace
