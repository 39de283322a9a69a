// Values from the command line: --set=KEY=VALUE over the parameter file (or over the shipped
// values where there is none), for both pieces, with refusals that name the key and the option;
// and the parameter file read from standard input (-c=-), a pipe, a process substitution or a
// named pipe, to its end and within the same limit as a file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support.hpp"

namespace {

namespace fs = std::filesystem;
using velmor_test::FullResult;
using velmor_test::Params;
using velmor_test::TempDir;

std::string read_text(const fs::path& p) {
    const std::vector<std::uint8_t> b = velmor_test::read_bytes(p);
    return {b.begin(), b.end()};
}

// A short file of the strings piece, and its shipped file with that length.
const std::string strings_file = "duration = 2\ntempo = 72   # beats per minute\necho = 0.35\n";

// What a run writes: its status, both streams and the WAV file's bytes (empty when none).
struct Take {
    FullResult r;
    std::vector<std::uint8_t> wav;
};

Take render(const TempDir& dir, std::vector<std::string> args) {
    fs::remove(dir / "out.wav");
    args.push_back("-f=out.wav");
    Take t{velmor_test::run_velmor_full(dir.path, args), {}};
    if (fs::exists(dir / "out.wav")) t.wav = velmor_test::read_bytes(dir / "out.wav");
    return t;
}

// --set= gives the bytes of the file with that value written in by hand, for either piece, over
// the file in the folder, over the one named by -c=, and over the shipped values without a file.
TEST(SetValue, RendersAsTheFileWithTheValueWrittenIn) {
    Params small;
    small.duration = "2";
    Params edited = small;
    edited.duration = "1";
    edited.variability = "4";
    // The shipped file without its first line's values: its nine entries, a second long.
    std::string shipped = read_text(fs::path(VELMOR_SOURCE_DIR) / "vl_param.txt");
    shipped.replace(shipped.find("duration=64"), 11, "duration=1");
    std::string strings_edited = strings_file;
    strings_edited.replace(strings_edited.find("tempo = 72"), 10, "tempo = 100");
    struct Case {
        const char* what;
        std::string file;                  // in vl_param.txt or vl_strings.txt; empty: none
        std::vector<std::string> args;     // with the --set= options
        std::string by_hand;               // the file that renders the same, as mine.txt
        std::vector<std::string> by_hand_args;
    };
    const Case cases[] = {
        {"two keys", small.text(), {"--set=duration=1", "--set=variability=4"}, edited.text(), {}},
        {"the last of one key", small.text(), {"--set=duration=7", "--set=variability=4", "--set=duration=1"},
         edited.text(), {}},
        {"over -c=", "", {"-c=other.txt", "--set=duration=1", "--set=variability=4"}, edited.text(), {}},
        {"no file: the shipped values", "", {"--set=duration=1"}, shipped, {}},
        {"strings: a line's value", strings_file, {"-p=strings", "--set=tempo=100"}, strings_edited, {"-p=strings"}},
        {"strings: a key not in the file", strings_file, {"-p=strings", "--set=bells=0.9"},
         strings_file + "bells = 0.9\n", {"-p=strings"}},
        {"strings: no file, the defaults", "", {"-p=strings", "--set=duration=2", "--set=tempo=100"},
         "tempo = 100\nduration = 2\n", {"-p=strings"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const bool strings = c.args[0] == "-p=strings";
        if (!c.file.empty()) velmor_test::write_file(dir / (strings ? "vl_strings.txt" : "vl_param.txt"), c.file);
        velmor_test::write_file(dir / "other.txt", small.text());
        std::vector<std::string> args = c.args;
        args.push_back("-s=12");
        const Take set = render(dir, args);
        ASSERT_EQ(set.r.status, 0) << set.r.out;
        velmor_test::write_file(dir / "mine.txt", c.by_hand);
        std::vector<std::string> hand = c.by_hand_args;
        hand.insert(hand.end(), {"-c=mine.txt", "-s=12"});
        const Take by_hand = render(dir, hand);
        ASSERT_EQ(by_hand.r.status, 0) << by_hand.r.out;
        EXPECT_FALSE(set.wav.empty());
        EXPECT_EQ(set.wav, by_hand.wav);
        // The file itself is left as it was.
        if (!c.file.empty()) {
            EXPECT_EQ(read_text(dir / (strings ? "vl_strings.txt" : "vl_param.txt")), c.file);
        }
    }
}

// Every refusal names the option, and the key where there is one; status 1, no file written,
// on standard error in a quiet run. A file's own fault is still the file's.
TEST(SetValue, RefusalsNameTheKeyAndTheOption) {
    Params bad_file;
    bad_file.sineblocks = "0";
    struct Case {
        std::string file;                  // vl_param.txt, or vl_strings.txt with -p=strings
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        {Params{}.text(), {"--set=voltilts=1"},
         "--set=voltilts=1: the sine-cluster piece has no key \"voltilts\" (its keys: basefreq, offsetratio, "
         "duration, variability, sinesperblock, sineblocks, sinelen, phasespread, voltilt)\n"},
        {Params{}.text(), {"--set=duration"},
         "--set=duration: write --set=KEY=VALUE, a key of vl_param.txt and its value (--set=duration=30)\n"},
        {Params{}.text(), {"--set=sinelen=0"}, "--set=sinelen=0: sinelen= must be at least one control block (0.0029025 s)\n"},
        {Params{}.text(), {"--set=variability=inf"}, "--set=variability=inf: variability= must be a finite number\n"},
        // two values that together are too many: the one that makes them so
        {Params{}.text(), {"--set=sinesperblock=32", "--set=sineblocks=33"},
         "--set=sineblocks=33: too many sinewaves!  cannot generate 1056, must be at most 1024\n"},
        // a key refused before a value that the reader would refuse, whatever their order
        {Params{}.text(), {"--set=sinelen=0", "--set=x=1"},
         "--set=x=1: the sine-cluster piece has no key \"x\" (its keys: basefreq, offsetratio, duration, "
         "variability, sinesperblock, sineblocks, sinelen, phasespread, voltilt)\n"},
        {bad_file.text(), {"--set=duration=1"}, "vl_param.txt: sineblocks= must be at least 1\n"},
        {"", {"--set=duration=1", "-c=gone.txt"}, "could not open gone.txt: No such file or directory\n"},
        {strings_file, {"-p=strings", "--set=tempo=500"}, "--set=tempo=500: tempo must be a number from 30 to 180, not \"500\"\n"},
        {strings_file, {"-p=strings", "--set=scale=blues"},
         "--set=scale=blues: scale must be random or one of major-pentatonic, minor-pentatonic, suspended, "
         "hirajoshi, dorian-hexatonic, not \"blues\"\n"},
        {strings_file, {"-p=strings", "--set=tempo="}, "--set=tempo=: tempo has no value\n"},
        {strings_file + "tempo = 60\n", {"-p=strings", "--set=tempo=90"},
         "vl_strings.txt: line 4: tempo is given twice (first on line 2)\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args.back());
        for (const bool quiet : {false, true}) {
            TempDir dir;
            const bool strings = c.args[0] == "-p=strings";
            if (!c.file.empty()) velmor_test::write_file(dir / (strings ? "vl_strings.txt" : "vl_param.txt"), c.file);
            std::vector<std::string> args = c.args;
            if (quiet) args.push_back("-q");
            const Take t = render(dir, args);
            EXPECT_EQ(t.r.status, 1);
            EXPECT_EQ(quiet ? t.r.err : t.r.out, c.said);
            EXPECT_EQ(quiet ? t.r.out : t.r.err, "");
            EXPECT_TRUE(t.wav.empty());
        }
    }
    // A --set= that mends what the file got wrong: the file as it would be, rendered.
    TempDir dir;
    velmor_test::write_file(dir / "vl_param.txt", bad_file.text());
    EXPECT_EQ(render(dir, {"--set=sineblocks=2", "-s=1"}).r.status, 0);
}

// The report of the strings piece names the parameters it was given.
TEST(SetValue, TheReportNamesWhatWasRead) {
    TempDir dir;
    velmor_test::write_file(dir / "vl_strings.txt", strings_file);
    const auto row = [&](const std::vector<std::string>& args) {
        const FullResult r = velmor_test::run_velmor_full(dir.path, args);
        EXPECT_EQ(r.status, 0) << r.out;
        const std::size_t at = r.out.find("....parameters.");
        return at == std::string::npos ? std::string() : r.out.substr(at, r.out.find('\n', at) - at);
    };
    EXPECT_EQ(row({"-p=strings", "-s=3"}), "....parameters.vl_strings.txt.........................");
    EXPECT_EQ(row({"-p=strings", "-s=3", "--set=tempo=90"}), "....parameters.vl_strings.txt.and.--set...............");
    fs::remove(dir / "vl_strings.txt");
    EXPECT_EQ(row({"-p=strings", "-s=3", "--set=duration=2"}), "....parameters.defaults.and.--set.....................");
}

// A FLAC file keeps in its tags the text that was read, the values of --set= in it: printed back
// with --tags= and read with -c=, it renders the take again.
TEST(SetValue, TheTagsKeepTheValuesSet) {
    struct Case { const char* what; std::string file; std::vector<std::string> args; };
    const Case cases[] = {
        {"over the file", Params{}.text(), {"--set=variability=9", "--set=sineblocks=3"}},
        {"over the shipped values", "", {"--set=duration=1"}},
        {"the strings piece, no file", "", {"-p=strings", "--set=duration=2", "--set=tempo=120"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        const bool strings = c.args[0] == "-p=strings";
        if (!c.file.empty()) velmor_test::write_file(dir / "vl_param.txt", c.file);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-q", "-s=5"});
        const Take wav = render(dir, args);
        ASSERT_EQ(wav.r.status, 0) << wav.r.err;
        args.push_back("-f=take.flac");
        ASSERT_EQ(velmor_test::run_velmor_full(dir.path, args).status, 0);
        const FullResult tags = velmor_test::run_velmor_full(dir.path, {"--tags=take.flac"});
        ASSERT_EQ(tags.status, 0) << tags.out;
        velmor_test::write_file(dir / "again.txt", tags.out);
        std::vector<std::string> again = {"-q", "-s=5", "-c=again.txt"};
        if (strings) again.insert(again.begin(), "-p=strings");
        EXPECT_EQ(render(dir, again).wav, wav.wav);
    }
}

// A child's standard input fed from `feed` (given the write end of a pipe, which it must close),
// or from the file `from`.
FullResult run_fed(const fs::path& dir, const std::vector<std::string>& args, const std::function<void(int)>& feed) {
    int in[2];
    if (pipe(in) != 0) std::abort();
    // The write end is the feeder's alone: the child must not hold it open too.
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    const int saved = dup(STDIN_FILENO);
    dup2(in[0], STDIN_FILENO);
    close(in[0]);
    std::thread feeder(feed, in[1]);
    const FullResult r = velmor_test::run_velmor_full(dir, args);
    dup2(saved, STDIN_FILENO);
    close(saved);
    feeder.join();
    return r;
}

void write_all(int fd, const std::string& text) {
    for (std::size_t at = 0; at < text.size();) {
        const ssize_t n = write(fd, text.data() + at, text.size() - at);
        if (n <= 0) break;   // the reader has gone (it read enough to refuse)
        at += std::size_t(n);
    }
}

// -c=- takes the file from standard input whatever feeds it: a redirected file, a pipe written a
// byte at a time, /dev/stdin; -c= takes a process substitution and a named pipe whose writer
// comes later. Each renders the bytes of the file itself.
TEST(ParameterInput, StandardInputAndPipesReadToTheirEnd) {
    signal(SIGPIPE, SIG_IGN);
    TempDir dir;
    Params p;
    velmor_test::write_file(dir / "mine.txt", p.text());
    const Take ref = render(dir, {"-c=mine.txt", "-s=4"});
    ASSERT_EQ(ref.r.status, 0);
    const auto feeding = [&](const std::string& text, bool byte_at_a_time) {
        return [text, byte_at_a_time](int fd) {
            if (byte_at_a_time)
                for (char c : text) write_all(fd, std::string(1, c));
            else
                write_all(fd, text);
            close(fd);
        };
    };
    for (const char* option : {"-c=-", "-c=/dev/stdin"}) {
        for (const bool slow : {false, true}) {
            SCOPED_TRACE(std::string(option) + (slow ? ", a byte at a time" : ""));
            fs::remove(dir / "out.wav");
            const FullResult r = run_fed(dir.path, {option, "-s=4", "-f=out.wav"}, feeding(p.text(), slow));
            EXPECT_EQ(r.status, 0) << r.out;
            EXPECT_EQ(velmor_test::read_bytes(dir / "out.wav"), ref.wav);
        }
    }
    // A process substitution, through bash.
    fs::remove(dir / "out.wav");
    const std::string cmd = "cd '" + dir.path.string() + "' && bash -c \"'" VELMOR_BINARY
                            "' -q -s=4 -f=out.wav -c=<(cat mine.txt)\"";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    EXPECT_EQ(velmor_test::read_bytes(dir / "out.wav"), ref.wav);
    // A named pipe: the run waits for its writer, which opens it once velmor has (each waits for
    // the other, so neither order of their starts can go wrong).
    fs::remove(dir / "out.wav");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    std::thread writer([&] {
        const int fd = open((dir / "fifo").c_str(), O_WRONLY);
        if (fd >= 0) {
            write_all(fd, p.text());
            close(fd);
        }
    });
    const FullResult named = velmor_test::run_velmor_full(dir.path, {"-c=fifo", "-s=4", "-f=out.wav"});
    // A run that never opened the pipe would leave the writer waiting for a reader: this one
    // lets it go (and is nothing to a writer that has been served).
    const int release = open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);
    if (release >= 0) close(release);
    writer.join();
    EXPECT_EQ(named.status, 0) << named.out;
    EXPECT_EQ(velmor_test::read_bytes(dir / "out.wav"), ref.wav);

    // Refusals name standard input as they name a file.
    struct Case { std::string text; std::vector<std::string> args; std::string said; };
    const Case cases[] = {
        {"", {"-c=-"}, "standard input: basefreq= is missing (the file needs nine key=value entries, in order)\n"},
        {"tempo = 999\n", {"-p=strings", "-c=-"}, "standard input: line 1: tempo must be a number from 30 to 180, not \"999\"\n"},
        {std::string(1 << 20, ' ') + "x", {"-c=-"}, "standard input is larger than 1048576 bytes (1 MiB), the most a parameter file may hold\n"},
        {std::string("basefreq=1\0", 11), {"-c=-"}, "standard input holds a NUL byte (at byte 11): it is not a text file\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.said);
        fs::remove(dir / "out.wav");
        std::vector<std::string> args = c.args;
        args.push_back("-f=out.wav");
        const FullResult r = run_fed(dir.path, args, feeding(c.text, false));
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, c.said);
        EXPECT_FALSE(fs::exists(dir / "out.wav"));
    }
    // The strings piece's report names standard input.
    const FullResult strings = run_fed(dir.path, {"-p=strings", "-c=-", "-s=1"}, feeding(strings_file, false));
    EXPECT_EQ(strings.status, 0);
    EXPECT_NE(strings.out.find("....parameters.standard.input........"), std::string::npos);
}

// A terminal on standard input is refused rather than read blind.
TEST(ParameterInput, ATerminalIsRefused) {
    int leader = -1, follower = -1;
    ASSERT_EQ(openpty(&leader, &follower, nullptr, nullptr, nullptr), 0) << std::strerror(errno);
    TempDir dir;
    const int saved = dup(STDIN_FILENO);
    dup2(follower, STDIN_FILENO);
    const FullResult r = velmor_test::run_velmor_full(dir.path, {"-c=-", "-f=out.wav"});
    dup2(saved, STDIN_FILENO);
    close(saved);
    close(follower);
    close(leader);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "-c=- reads the parameter file from standard input, which is a terminal here: give it a file "
                     "(-c=- < mine.txt) or a pipe\n");
    EXPECT_FALSE(fs::exists(dir / "out.wav"));
}

}  // namespace
