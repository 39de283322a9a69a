// The velmor binary at the edges of its files: parameter files, a sample and output names that are
// not plain files, parameter files over the limit, outputs that the user may not write or the
// folder not replace, names at the folder's limit, two runs on one name, and the temporaries that
// killed runs leave (reported by the next run, repaired by scripts/repair-take).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>

#include <cctype>
#include <chrono>

#include <gtest/gtest.h>

#include "support.hpp"

namespace {

using namespace velmor_test;

constexpr const char* usage_start = "\nvelmor -f=filename";

std::uint32_t le32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}

// Collects the child's output until it ends; a child still running after 30 s is killed and
// fails the test (it waits on something it should have refused).
RunResult finish(const Running& child) { return finish_within(child, std::chrono::seconds(30), "velmor hangs"); }

RunResult run_bounded(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    return finish(start_velmor(dir, args));
}

// Things that are not plain files, made at `p`.
enum class Kind { pipe, folder, device, loop, socket };
struct KindCase {
    Kind kind;
    const char* said;
};
constexpr KindCase kinds[] = {
    {Kind::pipe, "a named pipe"},
    {Kind::folder, "a folder"},
    {Kind::device, "a character device"},
    {Kind::loop, "a loop of symbolic links"},
    {Kind::socket, "a socket"},
};

// Keeps a socket's descriptor open while the case runs.
struct Made {
    int fd = -1;
    ~Made() { if (fd >= 0) close(fd); }
};

void make(const std::filesystem::path& p, Kind k, Made& made) {
    switch (k) {
    case Kind::pipe:
        ASSERT_EQ(mkfifo(p.c_str(), 0600), 0);
        break;
    case Kind::folder:
        std::filesystem::create_directory(p);
        break;
    case Kind::device:
        std::filesystem::create_symlink("/dev/zero", p);
        break;
    case Kind::loop:
        std::filesystem::create_symlink(p.filename().string() + ".b", p);
        std::filesystem::create_symlink(p.filename(), p.string() + ".b");
        break;
    case Kind::socket: {
        made.fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        ASSERT_LT(p.string().size(), sizeof a.sun_path);
        std::strcpy(a.sun_path, p.c_str());
        ASSERT_EQ(bind(made.fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
        break;
    }
    }
}

const std::string nine = Params{}.text();

// Either parameter file, whatever it is instead of a file, refused at once with what it is; for
// the strings piece, which plays its defaults without a file, too.
TEST(Edges, ParameterFileThatIsNoFile) {
    struct PieceCase {
        const char* file;
        std::vector<std::string> args;
    };
    const PieceCase pieces[] = {{"vl_param.txt", {"-f=new.wav", "-s=1"}},
                                {"vl_strings.txt", {"-p=strings", "-f=new.wav", "-s=1"}}};
    for (const PieceCase& p : pieces) {
        for (const KindCase& k : kinds) {
            SCOPED_TRACE(std::string(p.file) + " is " + k.said);
            TempDir dir;
            Made made;
            make(dir / p.file, k.kind, made);
            const RunResult r = run_bounded(dir.path, p.args);
            EXPECT_EQ(r.out, std::string(p.file) + " is " + k.said + ", not a parameter file\n");
            EXPECT_EQ(r.status, 1);
            EXPECT_FALSE(std::filesystem::exists(dir / "new.wav"));
        }
    }
}

// The strings piece's sample: refused before anything is set up, instead of waiting on a pipe.
TEST(Edges, SampleThatIsNoFile) {
    for (const KindCase& k : kinds) {
        SCOPED_TRACE(k.said);
        TempDir dir;
        Made made;
        make(dir / "s.wav", k.kind, made);
        write_file(dir / "vl_strings.txt", "sample = s.wav\nduration = 2\n");
        const RunResult r = run_bounded(dir.path, {"-p=strings", "-f=new.wav", "-s=1"});
        EXPECT_EQ(r.out, std::string("vl_strings.txt: sample: \"s.wav\" is ") + k.said + ", not a sound file\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir / "new.wav"));
    }
}

// -f= on a folder, a loop of links or a socket: the line says what it is. A pipe with a reader
// and a character device are written into (test_wav_readers.cpp); /dev/null is the case here.
TEST(Edges, OutputThatIsNoFile) {
    for (const KindCase& k : kinds) {
        if (k.kind == Kind::pipe || k.kind == Kind::device) continue;
        SCOPED_TRACE(k.said);
        TempDir dir;
        Made made;
        make(dir / "out.wav", k.kind, made);
        write_file(dir / "vl_param.txt", nine);
        const RunResult r = run_bounded(dir.path, {"-f=out.wav", "-s=1"});
        EXPECT_EQ(r.out.substr(0, r.out.find(usage_start)),
                  std::string("file out.wav could not be opened.\nout.wav is ") + k.said + "\n");
        EXPECT_NE(r.out.find(usage_start), std::string::npos) << r.out;
        EXPECT_EQ(r.status, 1);
    }
    TempDir dir;
    if (mknod((dir / "disk.wav").c_str(), S_IFBLK | 0600, makedev(7, 200)) == 0) {
        write_file(dir / "vl_param.txt", nine);
        const RunResult r = run_bounded(dir.path, {"-f=disk.wav", "-s=1"});
        EXPECT_EQ(r.out.substr(0, r.out.find(usage_start)), "file disk.wav could not be opened.\ndisk.wav is a block device\n");
        EXPECT_EQ(r.status, 1);
    }
    write_file(dir / "vl_param.txt", nine);
    const RunResult r = run_bounded(dir.path, {"-f=/dev/null", "-s=1"});
    EXPECT_EQ(r.status, 0) << r.out;
}

// A NUL byte anywhere in a parameter file, before its first entry (where it would be read as part
// of the first key, and basefreq as 0) or inside one, is refused with where it is.
TEST(Edges, ParameterFileWithANulByte) {
    struct Case {
        std::string text;
        const char* said;
    };
    const Case cases[] = {
        {std::string(1, '\0') + nine, "vl_param.txt holds a NUL byte (at byte 1): it is not a text file\n"},
        {nine.substr(0, 12) + std::string(1, '\0') + nine.substr(12), "vl_param.txt holds a NUL byte (at byte 13): it is not a text file\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        write_file(dir / "vl_param.txt", c.text);
        const RunResult r = run_bounded(dir.path, {"-f=out.wav", "-s=1"});
        EXPECT_EQ(r.out, c.said);
        EXPECT_EQ(r.status, 1);
        EXPECT_FALSE(std::filesystem::exists(dir / "out.wav"));
    }
}

// A mebibyte is read whole; one byte more is refused with the limit, whatever follows it (here a
// duration that a cut file would have lost).
TEST(Edges, ParameterFileOverTheLimit) {
    constexpr std::size_t limit = 1048576;
    struct Case {
        const char* file;
        std::vector<std::string> args;
        std::string body;                  // at the end of the file, after the filler
        std::size_t size;
        bool refused;
    };
    const std::string strings_end = "\nduration = 1\n";
    const Case cases[] = {
        {"vl_strings.txt", {"-p=strings", "-s=1"}, strings_end, limit, false},
        {"vl_strings.txt", {"-p=strings", "-s=1"}, strings_end, limit + 1, true},
        {"vl_strings.txt", {"-p=strings", "-s=1"}, strings_end, 3 * limit, true},
        {"vl_param.txt", {"-s=1"}, nine, limit + 1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.file) + " of " + std::to_string(c.size) + " bytes");
        TempDir dir;
        // A comment line for the strings piece; spaces before the nine entries for the other.
        const char fill = c.file[3] == 's' ? '#' : ' ';
        write_file(dir / c.file, std::string(c.size - c.body.size(), fill) + c.body);
        ASSERT_EQ(std::filesystem::file_size(dir / c.file), c.size);
        const RunResult r = run_bounded(dir.path, c.args);
        const std::string refusal =
            std::string(c.file) + " is larger than 1048576 bytes (1 MiB), the most a parameter file may hold\n";
        if (c.refused) {
            EXPECT_EQ(r.out, refusal);
            EXPECT_EQ(r.status, 1);
        } else {
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(r.out.find("1 MiB"), std::string::npos);
        }
    }
}

// Runs velmor in `dir` as an ordinary user (nobody), for what the superuser may always do.
RunResult run_as_nobody(const std::filesystem::path& dir, const std::vector<std::string>& args) {
    return finish(start_velmor(dir, args, {}, RunAs::nobody));
}

// An existing file that the user may not write, or that its folder does not let the user replace:
// refused before the render, as cp refuses it, and left as it was. The superuser may, as with cp.
TEST(Edges, OutputTheUserMayNotReplace) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to set up files of another owner";
    {
        TempDir probe;
        chmod(probe.path.c_str(), 0755);
        if (const std::string why = why_nobody_cannot_run_in(probe.path); !why.empty()) GTEST_SKIP() << why;
    }
    struct Case {
        const char* what;
        mode_t folder_mode;                // of the folder "in", owned by the superuser
        mode_t file_mode;                  // of in/take.wav, owned by the superuser
        const char* reason;
    };
    constexpr Case cases[] = {
        {"write-protected file", 0777, 0444, "Permission denied"},
        {"file of another owner in a sticky folder", 01777, 0666, "Operation not permitted"},
        {"folder that the user may not write", 0755, 0666, "Permission denied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        chmod(dir.path.c_str(), 0755);
        write_file(dir / "vl_param.txt", nine);
        chmod((dir / "vl_param.txt").c_str(), 0644);
        std::filesystem::create_directory(dir / "in");
        write_file(dir / "in" / "take.wav", "an earlier take");
        chmod((dir / "in" / "take.wav").c_str(), c.file_mode);
        chmod((dir / "in").c_str(), c.folder_mode);
        const RunResult r = run_as_nobody(dir.path, {"-f=in/take.wav", "-s=1"});
        EXPECT_EQ(r.out, std::string("could not write in/take.wav: ") + c.reason + "\n");
        EXPECT_EQ(r.status, 1);
        const auto kept = read_bytes(dir / "in" / "take.wav");
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier take");
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / "in"), {}), 1);
    }
    // The same file as the user's own in a folder of the user's: replaced.
    TempDir dir;
    chmod(dir.path.c_str(), 0777);
    write_file(dir / "vl_param.txt", nine);
    chmod((dir / "vl_param.txt").c_str(), 0644);
    const RunResult r = run_as_nobody(dir.path, {"-f=mine.wav", "-s=1"});
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_TRUE(std::filesystem::exists(dir / "mine.wav"));
}

// Every name the folder takes, up to its 255 bytes and with characters of several bytes, works:
// the temporary's name is cut to fit, at a character's start.
TEST(Edges, OutputNamesAtTheFoldersLimit) {
    const std::string e_acute = "\xc3\xa9";
    std::string wide;
    for (int k = 0; k < 125; ++k) wide += e_acute;
    const std::string names[] = {std::string(237, 'a') + ".wav", std::string(241, 'a') + ".wav",
                                 std::string(251, 'a') + ".wav", std::string(255, 'a'), "x" + wide + ".wav"};
    for (const std::string& name : names) {
        SCOPED_TRACE(std::to_string(name.size()) + " bytes");
        ASSERT_LE(name.size(), 255u);
        TempDir dir;
        write_file(dir / "vl_param.txt", nine);
        write_file(dir / name, "an earlier take");
        const RunResult r = run_bounded(dir.path, {"-f=" + name, "-s=1"});
        EXPECT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(std::filesystem::file_size(dir / name), 44u + 344u * 512u);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2) << "a temporary was left";
    }
}

// "another run is writing NAME (into [./]same.wav.partial-XXXXXX.wav); this one stops", the six
// characters being the temporary's own.
bool names_the_first_take(const std::string& out, const std::string& name) {
    std::string rest = out;
    const std::string head = "another run is writing " + name + " (into ";
    if (rest.compare(0, head.size(), head) != 0) return false;
    rest.erase(0, head.size());
    if (rest.compare(0, 2, "./") == 0) rest.erase(0, 2);
    const std::string stem = "same.wav.partial-", tail = ".wav); this one stops\n";
    if (rest.size() != stem.size() + 6 + tail.size() || rest.compare(0, stem.size(), stem) != 0) return false;
    for (std::size_t k = stem.size(); k < stem.size() + 6; ++k)
        if (!std::isalnum(static_cast<unsigned char>(rest[k])) && rest[k] != '_') return false;
    return rest.compare(stem.size() + 6, tail.size(), tail) == 0;
}

// While one run writes a name, a second one on that name says so and stops before it renders; the
// first one's take is whole. Named differently (by a path), it is still the same file.
TEST(Edges, SecondRunOnTheSameNameGivesWay) {
    for (const char* second_name : {"same.wav", "./same.wav"}) {
        SCOPED_TRACE(second_name);
        TempDir dir;
        write_file(dir / "vl_param.txt", long_piece().text());
        const Running first = start_velmor(dir.path, {"-f=same.wav", "-s=1"});
        await_bars(first, 2);
        const RunResult second = run_bounded(dir.path, {std::string("-f=") + second_name, "-s=2"});
        EXPECT_EQ(second.status, 1);
        EXPECT_TRUE(names_the_first_take(second.out, second_name)) << second.out;
        kill(first.pid, SIGINT);
        const RunResult r = finish(first);
        EXPECT_EQ(r.status, 130);
        const auto wav = read_bytes(dir / "same.wav");
        ASSERT_GE(wav.size(), 44u);
        EXPECT_EQ(le32(wav, 40), wav.size() - 44);
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path), {}), 2) << "a temporary was left";
    }
}

// A killed run leaves its temporary; the next run on that name names it in one line, and
// scripts/repair-take makes it a file whose header counts every whole block on disk.
TEST(Edges, EarlierTakesAreReportedAndRepaired) {
    TempDir dir;
    write_file(dir / "vl_param.txt", long_piece().text());
    for (int k = 0; k < 2; ++k) {
        const Running killed = start_velmor(dir.path, {"-f=out.wav", "-s=1"});
        await_bars(killed, 30);
        kill(killed.pid, SIGKILL);
        finish(killed);
    }
    std::vector<std::string> temps;
    for (const auto& e : std::filesystem::directory_iterator(dir.path))
        if (e.path().filename().string().starts_with("out.wav.partial-")) temps.push_back(e.path().filename().string());
    ASSERT_EQ(temps.size(), 2u);

    write_file(dir / "vl_param.txt", nine);
    const RunResult r = run_bounded(dir.path, {"-f=out.wav", "-s=1"});
    EXPECT_EQ(r.status, 0);
    // Below the banner, which clears the screen with blank lines.
    const std::size_t at = r.out.find("unfinished takes");
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_LT(r.out.find(std::string(100, '\n')), at) << "not below the blank lines that clear the screen";
    EXPECT_EQ(r.out.find("unfinished takes", at + 1), std::string::npos) << "more than one line";
    const std::string line = r.out.substr(at, r.out.find('\n', at) + 1 - at);
    EXPECT_TRUE(line == "unfinished takes of out.wav from earlier runs: " + temps[0] + " " + temps[1] + "\n" ||
                line == "unfinished takes of out.wav from earlier runs: " + temps[1] + " " + temps[0] + "\n")
        << line;

    for (const std::string& t : temps) {
        SCOPED_TRACE(t);
        const std::uint64_t before = std::filesystem::file_size(dir / t);
        const std::uint64_t whole_blocks = (before - 44) / 512;
        const std::uint64_t counted = le32(read_bytes(dir / t), 40) / 512;
        // 30 progress bars are 510 blocks: the header was brought up to date at 345.
        EXPECT_GE(counted, 345u);
        EXPECT_GE(whole_blocks, counted);
        const std::string command = std::string(VELMOR_SOURCE_DIR) + "/scripts/repair-take '" + (dir / t).string() + "' >/dev/null";
        ASSERT_EQ(std::system(command.c_str()), 0);
        const auto wav = read_bytes(dir / t);
        EXPECT_EQ(wav.size(), 44 + whole_blocks * 512);
        EXPECT_EQ(le32(wav, 40), whole_blocks * 512);
        EXPECT_EQ(le32(wav, 4), 36 + whole_blocks * 512);
    }
}

}  // namespace
