// Sample player: plays sounds held in memory, loaded from files that the tests write themselves
// with libsndfile into a temporary folder, one 128-frame block per refill, stereo mixed down by an
// arithmetic shift, from a start frame and looping where asked; sounds it cannot play are refused.
// The loader reads a file whole, refuses what is too large and leaves no descriptor open; the
// program reads its sample with one read per load and renders its bowl without a temporary file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/kinds.hpp"
#include "kit/player.hpp"
#include "kit/sound_file.hpp"
#include "support.hpp"

using namespace kestrunix;

namespace {

namespace fs = std::filesystem;

void write_sound(const fs::path& p, int channels, const std::vector<short>& items, int rate = 44100,
                 int format = SF_FORMAT_WAV | SF_FORMAT_PCM_16) {
    SF_INFO info{};
    info.samplerate = rate;
    info.channels = channels;
    info.format = format;
    SNDFILE* f = sf_open(p.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    ASSERT_EQ(sf_write_short(f, items.data(), sf_count_t(items.size())), sf_count_t(items.size()));
    sf_close(f);
}

// The sound in the file; a failure (and no sound) if it gives none.
Sound loaded(const fs::path& p) {
    SoundLoad load = sound_file_load(p.c_str());
    if (const auto* why = std::get_if<std::string>(&load)) {
        ADD_FAILURE() << p << " " << *why;
        return {};
    }
    return std::move(std::get<Sound>(load));
}

Sound mono(std::vector<std::int16_t> items) { return Sound{.channels = 1, .rate = 44100, .items = std::move(items)}; }

// The next `n` samples of player p, each written into tape slot `slot`.
std::vector<float> play(Player* p, int n, int slot = 0) {
    // The steps run on the player's own engine, so a player of a second engine writes to that
    // engine's tape. No refill happens here: the caller decides when a new block is read.
    Engine& e = *p->engine;
    std::vector<float> out;
    for (int s = 0; s < n; ++s) {
        // Aimed afresh for each sample, so that one step that moved the cursor would not spoil the
        // samples after it.
        e.tape_cursor = &e.tape[slot];
        player_step(p);
        EXPECT_EQ(e.tape_cursor, &e.tape[slot]);             // the cursor stays where it was
        out.push_back(e.tape[slot]);
    }
    return out;
}

struct PlayerTest : ::testing::Test {
    velmor_test::TempDir dir;
    std::unique_ptr<Engine> owned = std::make_unique<Engine>(5);
    Engine& engine = *owned;
};

TEST_F(PlayerTest, MonoFileFillsBlocksInOrderThenPlaysSilence) {
    std::vector<short> frames(256);
    for (int k = 0; k < 256; ++k) frames[k] = short(k * 257 - 32768);   // -32768 .. 32767
    write_sound(dir / "mono.wav", 1, frames);
    Player* p = &player_new(engine, {.sound = loaded(dir / "mono.wav")});
    EXPECT_EQ(play(p, 4), std::vector<float>(4, 0.0f));  // nothing read before the first refill
    for (int block = 0; block < 3; ++block) {
        player_refill(engine);
        const std::vector<float> got = play(p, 128);
        for (int s = 0; s < 128; ++s) {
            const float want = block < 2 ? float(frames[block * 128 + s]) : 0.0f;
            EXPECT_EQ(got[s], want) << "block " << block << " sample " << s;
        }
    }
}

TEST_F(PlayerTest, StereoFramesPlayAsTheMeanRoundedDown) {
    struct Case { short left, right, want; };
    constexpr Case cases[] = {
        {3, 4, 3}, {-3, -4, -4}, {-1, 0, -1}, {1, 2, 1}, {-5, 2, -2},
        {32767, 32767, 32767}, {-32768, -32768, -32768}, {32767, -32768, -1},
    };
    std::vector<short> items;
    for (const Case& c : cases) {
        items.push_back(c.left);
        items.push_back(c.right);
    }
    write_sound(dir / "stereo.wav", 2, items);
    Player* p = &player_new(engine, {.sound = loaded(dir / "stereo.wav")});
    player_refill(engine);
    const std::vector<float> got = play(p, 128);
    for (std::size_t k = 0; k < std::size(cases); ++k)
        EXPECT_EQ(got[k], float(cases[k].want)) << cases[k].left << ", " << cases[k].right;
    for (std::size_t k = std::size(cases); k < 128; ++k) EXPECT_EQ(got[k], 0.0f) << "past the end, " << k;
}

// Three blocks of a 300-frame sound: frame start + k at sample k, wrapping to the first frame when
// it loops, silence past the end when it does not.
TEST_F(PlayerTest, StartAndLoopPlayTheFramesInTurn) {
    struct Case { std::uint64_t start; bool loop; };
    constexpr Case cases[] = {{0, false}, {250, false}, {300, false}, {0, true}, {250, true}, {300, true}};
    constexpr std::uint64_t n = 300;
    std::vector<std::int16_t> frames(n);
    for (std::uint64_t k = 0; k < n; ++k) frames[k] = std::int16_t(k * 101 + 7);
    for (const Case& c : cases) {
        SCOPED_TRACE("start " + std::to_string(c.start) + (c.loop ? ", looping" : ""));
        Engine e(5);
        Player* p = &player_new(e, {.sound = mono(frames), .loop = c.loop, .start = c.start});
        for (std::uint64_t block = 0; block < 3; ++block) {
            player_refill(*p);
            const std::vector<float> got = play(p, 128);
            for (std::uint64_t s = 0; s < 128; ++s) {
                const std::uint64_t at = c.start + block * 128 + s;
                const float want = c.loop ? float(frames[at % n]) : at < n ? float(frames[at]) : 0.0f;
                ASSERT_EQ(got[s], want) << "block " << block << " sample " << s;
            }
        }
    }
    // Nothing to loop over is silence, not a refill that never ends.
    Player* empty = &player_new(engine, {.loop = true});
    player_refill(engine);
    EXPECT_EQ(play(empty, 128), std::vector<float>(128, 0.0f));
}

TEST_F(PlayerTest, StepsBeyondOneBlockPlaySilenceUntilTheNextRefill) {
    Player* p = &player_new(engine, {.sound = mono(std::vector<std::int16_t>(256, 1234))});
    player_refill(engine);
    EXPECT_EQ(play(p, 128), std::vector<float>(128, 1234.0f));
    EXPECT_EQ(play(p, 5), std::vector<float>(5, 0.0f));
    player_refill(engine);
    EXPECT_EQ(play(p, 2), std::vector<float>(2, 1234.0f));
}

// A refill of one player moves that player only; the engine's refill moves its own players only.
TEST_F(PlayerTest, RefillsMoveOnlyThePlayersTheyAreGiven) {
    const auto other = std::make_unique<Engine>(5);
    Player* first = &player_new(engine, {.sound = mono({10, 20})});
    Player* second = &player_new(engine, {.sound = mono({30, 40})});
    Player* theirs = &player_new(*other, {.sound = mono({50, 60})});
    EXPECT_EQ(kind<Player>(engine).count, 2);
    EXPECT_EQ(kind<Player>(*other).count, 1);
    player_refill(*second);
    EXPECT_EQ(play(first, 2), (std::vector<float>{0, 0}));
    EXPECT_EQ(play(second, 2), (std::vector<float>{30, 40}));
    player_refill(engine);
    EXPECT_EQ(play(first, 2), (std::vector<float>{10, 20}));
    EXPECT_EQ(play(second, 2), (std::vector<float>{0, 0}));   // its sound was over
    EXPECT_EQ(play(theirs, 2), (std::vector<float>{0, 0}));
    player_refill(*other);
    EXPECT_EQ(play(theirs, 2), (std::vector<float>{50, 60}));
}

// What the player cannot play as it is goes to the engine's reporter, naming the unit, and no
// player is built.
TEST(PlayerRefusals, SoundsItCannotPlayAreReportedNotPlayed) {
    velmor_test::RecordingEngine r;
    const velmor_test::Refusal cases[] = {
        {"sample player: the sound is at 22050 Hz; the sample player plays 44100 Hz files",
         [](Engine& e) { player_new(e, {.sound = {.channels = 1, .rate = 22050, .items = {1, 2}}}); }},
        {"sample player: the sound is at 48000 Hz; the sample player plays 44100 Hz files",
         [](Engine& e) { player_new(e, {.sound = {.channels = 2, .rate = 48000}}); }},
        {"sample player: the sound has 4 channels; the sample player plays mono or stereo files",
         [](Engine& e) { player_new(e, {.sound = {.channels = 4, .rate = 44100, .items = {1, 2, 3, 4}}}); }},
        {"sample player: the sound has 0 channels; the sample player plays mono or stereo files",
         [](Engine& e) { player_new(e, {.sound = {.channels = 0, .rate = 44100}}); }},
        {"sample player: the sound holds 3 samples, not whole frames of 2 channels",
         [](Engine& e) { player_new(e, {.sound = {.channels = 2, .rate = 44100, .items = {1, 2, 3}}}); }},
        {"sample player: start 3 is past the end of its sound (2 frames)",
         [](Engine& e) { player_new(e, {.sound = {.channels = 2, .rate = 44100, .items = {1, 2, 3, 4}}, .start = 3}); }},
    };
    velmor_test::expect_refusals(r, cases);
    EXPECT_EQ(kind<Player>(r.engine).count, -1);
    // The ends that it does play: a start at the very end, an empty sound.
    player_new(r.engine, {.sound = {.channels = 2, .rate = 44100, .items = {1, 2, 3, 4}}, .start = 2});
    player_new(r.engine, {.sound = {.channels = 1, .rate = 44100}});
    EXPECT_EQ(kind<Player>(r.engine).count, 2);
}

int open_descriptors() {
    int n = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// What the loader makes of a file: a sound whose rate, channels and items libsndfile wrote, or the
// refusal, with the file bounded at `max_bytes` and the sound at as many bytes of 16-bit items;
// no case leaves a descriptor open, and none waits on a named pipe.
TEST(SoundFile, LoadsWhatItCanAndSaysWhyNot) {
    velmor_test::TempDir dir;
    const std::vector<short> ramp = {-3, 1, 4, -1, 5, -9, 2, 6};
    write_sound(dir / "stereo 22050.wav", 2, ramp, 22050);
    write_sound(dir / "four.wav", 4, ramp);
    write_sound(dir / "mono.flac", 1, ramp, 44100, SF_FORMAT_FLAC | SF_FORMAT_PCM_16);
    // 1000 frames of 8 bits: 1044 bytes of file, 2000 bytes as 16-bit items.
    write_sound(dir / "u8.wav", 1, std::vector<short>(1000, 256), 44100, SF_FORMAT_WAV | SF_FORMAT_PCM_U8);
    const auto wav_bytes = fs::file_size(dir / "four.wav");
    velmor_test::write_file(dir / "text.wav", "not a sound\n");
    velmor_test::write_file(dir / "empty.wav", "");
    fs::create_directory(dir / "folder.wav");
    ASSERT_EQ(mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    // Sparse: one byte more than the default bound, never read.
    { std::ofstream(dir / "large.wav"); }
    fs::resize_file(dir / "large.wav", sound_file_max_bytes + 1);
    ASSERT_EQ(fs::file_size(dir / "u8.wav"), 1044u);

    struct Case {
        std::string name;
        std::uint64_t max_bytes;
        std::string why;                   // empty: it loads
        std::int32_t channels = 0, rate = 0;
        std::vector<std::int16_t> items{};
    };
    const std::string unreadable = "could not be opened as a sound file";
    const std::vector<std::int16_t> items(ramp.begin(), ramp.end());
    const Case cases[] = {
        {"stereo 22050.wav", sound_file_max_bytes, "", 2, 22050, items},
        {"four.wav", sound_file_max_bytes, "", 4, 44100, items},
        {"mono.flac", sound_file_max_bytes, "", 1, 44100, items},
        {"four.wav", wav_bytes, "", 4, 44100, items},
        {"four.wav", wav_bytes - 1, "is " + std::to_string(wav_bytes) + " bytes; the sample player reads files of at most " +
                                         std::to_string(wav_bytes - 1) + " bytes"},
        {"large.wav", sound_file_max_bytes, "is 268435457 bytes; the sample player reads files of at most 256 MiB"},
        {"u8.wav", 2000, "", 1, 44100, std::vector<std::int16_t>(1000, 256)},
        {"u8.wav", 1999, "decodes to more than 1999 bytes of 16-bit samples; the sample player holds sounds of at most 1999 bytes"},
        {"missing.wav", sound_file_max_bytes, unreadable},
        {"text.wav", sound_file_max_bytes, unreadable},
        {"empty.wav", sound_file_max_bytes, unreadable},
        {"folder.wav", sound_file_max_bytes, unreadable},
        {"pipe.wav", sound_file_max_bytes, unreadable},
    };
    const int before = open_descriptors();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " at most " + std::to_string(c.max_bytes));
        const SoundLoad load = sound_file_load((dir / c.name).c_str(), c.max_bytes);
        if (c.why.empty()) {
            const Sound* s = std::get_if<Sound>(&load);
            ASSERT_NE(s, nullptr) << std::get<std::string>(load);
            EXPECT_EQ(s->channels, c.channels);
            EXPECT_EQ(s->rate, c.rate);
            EXPECT_EQ(s->items, c.items);
        } else {
            const std::string* why = std::get_if<std::string>(&load);
            ASSERT_NE(why, nullptr);
            EXPECT_EQ(*why, c.why);
        }
        EXPECT_EQ(open_descriptors(), before);
    }
}

// ---- the program's sample ------------------------------------------------------------------

// The lines strace wrote of velmor run with `args` in `dir`, tracing the system calls `calls`
// (strace's -e trace= list) with file names beside descriptors; `env` holds extra NAME=VALUE
// settings. Empty, with a failure, if velmor did not end with status 0.
std::vector<std::string> traced_run(const fs::path& dir, const std::vector<std::string>& args, const std::string& calls,
                                    const std::vector<std::string>& env = {}) {
    const fs::path log = dir / "trace.log";
    std::vector<std::string> words = {"strace", "-f", "-qq", "-y", "-e", "signal=none", "-e", "trace=" + calls,
                                      "-o", log.string(), VELMOR_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    // The leak checker of a sanitized build cannot run under a tracer; the untraced runs of the
    // other tests look for leaks.
    const char* asan = std::getenv("ASAN_OPTIONS");
    std::string no_leak_check = std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "detect_leaks=0";
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        if (chdir(dir.c_str()) != 0) _exit(127);
        for (const std::string& e : env) putenv(const_cast<char*>(e.c_str()));
        putenv(no_leak_check.data());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        execvp("strace", argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    std::vector<std::string> lines;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    fs::remove(log);
    if (!WIFEXITED(st) || WEXITSTATUS(st) != 0) {
        ADD_FAILURE() << "strace of velmor ended with status " << st;
        return {};
    }
    return lines;
}

// strace may be missing or kept from tracing (no ptrace in some containers): then there is
// nothing to count with.
bool strace_works() {
    return std::system("strace -o /dev/null true >/dev/null 2>&1") == 0;
}

// The strings piece reads its sample file once, whole, with one read: the parameter file's check
// keeps what it read for the set-up. Before, it read one frame per read.
TEST(ProgramSample, TheFileIsReadOnceWhole) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    velmor_test::TempDir dir;
    write_sound(dir / "s.wav", 2, std::vector<short>(2 * 44100, 300));
    const auto size = fs::file_size(dir / "s.wav");
    velmor_test::write_file(dir / "vl_strings.txt", "duration = 3\nsample = s.wav\n");
    const std::vector<std::string> lines =
        traced_run(dir.path, {"-p=strings", "-f=out.wav", "-s=1"}, "read,pread64,readv,preadv,preadv2");
    const std::string on_file = "<" + fs::canonical(dir / "s.wav").string() + ">";
    std::vector<std::string> reads;
    for (const std::string& line : lines)
        if (line.find(on_file) != std::string::npos) reads.push_back(line);
    std::string seen;
    for (const std::string& line : reads) seen += line + "\n";
    ASSERT_EQ(reads.size(), 1u) << "reads of s.wav:\n" << seen.substr(0, 2000);
    for (const std::string& line : reads) EXPECT_TRUE(line.ends_with(" = " + std::to_string(size))) << line;
}

// The built-in bowl is made in memory: nothing of the run reaches the temporary folder.
TEST(ProgramSample, TheBowlNeedsNoTemporaryFile) {
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here";
    velmor_test::TempDir dir;
    const fs::path tmp = fs::canonical(dir.path) / "tmp";
    fs::create_directory(tmp);
    velmor_test::write_file(dir / "vl_strings.txt", "duration = 8\n");
    const std::vector<std::string> lines =
        traced_run(dir.path, {"-p=strings", "-f=out.wav", "-s=1"}, "%file", {"TMPDIR=" + tmp.string()});
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) EXPECT_EQ(line.find(tmp.string()), std::string::npos) << line;
    EXPECT_TRUE(fs::is_empty(tmp));
}

}  // namespace
