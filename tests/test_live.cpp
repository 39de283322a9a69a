// Live output against real ALSA devices made by configuration: a file plugin that captures the
// exact stream, a device that does not exist, and a private PulseAudio server that plays at real
// time into a pipe, so that what was heard can be compared with what was rendered.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <thread>

#include "support.hpp"

using namespace velmor_test;
namespace fs = std::filesystem;

namespace {

const std::string alsa_dir = std::string(VELMOR_SOURCE_DIR) + "/tests/alsa/";
constexpr std::size_t header_bytes = 44;
constexpr std::size_t frame_bytes = 4;

// Frames of a fixed-length run: whole control blocks of 128 frames, 44100 / 128 blocks a second.
std::size_t frames_for(float seconds) { return std::size_t(double(seconds) * (44100.0 / 128.0)) * 128; }

struct Console {
    int status = -1;
    std::string out;                       // standard output
    std::string err;                       // standard error
    std::string all() const { return out + err; }
};

// Runs velmor with its standard error caught too: the sound library writes its chatter there.
Console run_live(const fs::path& dir, const std::vector<std::string>& args, const std::vector<std::string>& env) {
    TempDir err_dir;
    const fs::path err_path = err_dir / "stderr.txt";
    std::fflush(stderr);
    const int saved = dup(STDERR_FILENO);
    const int fd = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (saved < 0 || fd < 0) std::abort();
    dup2(fd, STDERR_FILENO);
    close(fd);
    const RunResult r = run_velmor(dir, args, env);
    dup2(saved, STDERR_FILENO);
    close(saved);
    const std::vector<std::uint8_t> err = read_bytes(err_path);
    return {r.status, r.out, std::string(err.begin(), err.end())};
}

std::vector<std::uint8_t> frames_of(const std::vector<std::uint8_t>& wav) {
    if (wav.size() < header_bytes) return {};
    return {wav.begin() + header_bytes, wav.end()};
}

bool has_sound(const std::vector<std::uint8_t>& frames) {
    return std::any_of(frames.begin(), frames.end(), [](std::uint8_t b) { return b != 0; });
}

std::size_t count_of(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// What the sound libraries print when left alone: ALSA's error lines, JACK's failed connection,
// PortAudio's failed expressions.
void expect_no_chatter(const Console& c) {
    for (const char* word : {"ALSA lib", "Cannot connect to server", "jack", "Jack", "Expression '"}) {
        EXPECT_EQ(c.all().find(word), std::string::npos) << "library chatter: " << word << "\n" << c.all();
    }
}

std::vector<std::string> capture_env(const fs::path& capture) {
    return {"ALSA_CONFIG_PATH=" + alsa_dir + "capture.conf", "VELMOR_TEST_CAPTURE=" + capture.string()};
}

// A folder holding a parameter file for `duration` seconds.
struct PieceDir {
    TempDir dir;
    explicit PieceDir(const std::string& duration) {
        Params p;
        p.duration = duration;
        write_file(dir / "vl_param.txt", p.text());
    }
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path)) names.push_back(e.path().filename().string());
        return names;
    }
};

// The file that a run with the same seed writes without live output.
std::vector<std::uint8_t> file_only_render(const std::string& duration, const std::string& seed) {
    PieceDir piece(duration);
    const RunResult r = run_velmor(piece.dir.path, {"-f=out.wav", "-s=" + seed});
    EXPECT_EQ(r.status, 0) << r.out;
    return read_bytes(piece.dir / "out.wav");
}

TEST(LiveCapture, StreamHoldsExactlyTheFileFrames) {
    struct Case {
        const char* name;
        const char* duration;
        const char* seed;
    };
    // One block lies far below any device's start threshold: the device never starts playing and
    // the drain must give up by itself. The until-end mode sizes its file only at the end.
    constexpr Case cases[] = {
        {"half a second", "0.5", "11"},
        {"one block", "0.004", "12"},
        {"until the sequencer ends it", "-0.004", "13"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PieceDir piece(c.duration);
        TempDir elsewhere;
        const fs::path capture = elsewhere / "capture.raw";
        const Console run = run_live(piece.dir.path, {"-l", "-f=out.wav", std::string("-s=") + c.seed}, capture_env(capture));
        EXPECT_EQ(run.status, 0) << run.all();
        EXPECT_TRUE(run.err.empty()) << run.err;
        EXPECT_EQ(run.out.find("live output"), std::string::npos) << run.out;
        expect_no_chatter(run);

        const std::vector<std::uint8_t> file = frames_of(read_bytes(piece.dir / "out.wav"));
        const std::vector<std::uint8_t> heard = read_bytes(capture);
        ASSERT_FALSE(file.empty());
        EXPECT_TRUE(heard == file) << "captured " << heard.size() << " bytes, file holds " << file.size();
        if (c.duration[0] != '-') {
            EXPECT_EQ(file.size(), frames_for(std::stof(c.duration)) * frame_bytes);
        }
    }
}

TEST(LiveCapture, CapturedAudioIsThePieceNotSilence) {
    PieceDir piece("0.5");
    TempDir elsewhere;
    const Console run = run_live(piece.dir.path, {"-l", "-s=21"}, capture_env(elsewhere / "capture.raw"));
    ASSERT_EQ(run.status, 0) << run.all();
    const std::vector<std::uint8_t> heard = read_bytes(elsewhere / "capture.raw");
    EXPECT_TRUE(has_sound(heard));
    EXPECT_TRUE(heard == frames_of(file_only_render("0.5", "21")));
}

TEST(LiveCapture, LiveAloneWritesNothingToDisk) {
    PieceDir piece("0.5");
    TempDir elsewhere;
    const Console run = run_live(piece.dir.path, {"-l", "-s=5"}, capture_env(elsewhere / "capture.raw"));
    EXPECT_EQ(run.status, 0) << run.all();
    EXPECT_EQ(piece.entries(), std::vector<std::string>{"vl_param.txt"});
    EXPECT_EQ(read_bytes(elsewhere / "capture.raw").size(), frames_for(0.5f) * frame_bytes);
}

// Devices that cannot be had: one that fails to open, and configurations on which the sound
// library ends the process while it starts up (PortAudio asserts on one without any PCM; ALSA on
// a missing or an empty configuration file). Either way one line says so after the banner, the
// file is written whole over the earlier one, and without a file the run fails.
TEST(LiveUnavailable, OneLineAfterTheBannerAndTheFileStillWritten) {
    TempDir configs;
    write_file(configs / "empty.conf", "");
    struct Config {
        std::string name;
        std::string path;
        std::string reason;
    };
    const std::string aborted = "the sound library aborted while opening the device";
    const Config configurations[] = {
        {"no such device", alsa_dir + "no_device.conf", "Device unavailable"},
        {"no PCM at all", alsa_dir + "no_pcm.conf", aborted},
        {"configuration file missing", (configs / "missing.conf").string(), aborted},
        {"configuration file empty", (configs / "empty.conf").string(), aborted},
    };
    const std::vector<std::uint8_t> whole = file_only_render("0.5", "9");
    for (const Config& config : configurations) {
        for (const bool with_file : {true, false}) {
            SCOPED_TRACE(config.name + (with_file ? ", with a file" : ", live output only"));
            PieceDir piece("0.5");
            write_file(piece.dir / "out.wav", "an earlier render");
            std::vector<std::string> args{"-l", "-s=9"};
            if (with_file) args.push_back("-f=out.wav");
            const Console run = run_live(piece.dir.path, args, {"ALSA_CONFIG_PATH=" + config.path});
            const std::string message = "live output could not be opened: " + config.reason + "\n";
            EXPECT_EQ(run.status, with_file ? 0 : 1) << run.all();
            EXPECT_EQ(count_of(run.out, "live output"), 1u) << run.out;
            EXPECT_EQ(count_of(run.out, message), 1u) << run.out;
            // Where a person at a terminal sees it: after the 100 blank lines, the banner and the
            // cluster report.
            EXPECT_GT(run.out.find(message), run.out.find("relative volume")) << run.out;
            EXPECT_GT(run.out.find("relative volume"), run.out.find(std::string(100, '\n')));
            EXPECT_TRUE(run.err.empty()) << run.err;
            expect_no_chatter(run);
            const std::vector<std::uint8_t> kept = read_bytes(piece.dir / "out.wav");
            if (with_file) {
                EXPECT_TRUE(kept == whole);
            } else {
                EXPECT_EQ(std::string(kept.begin(), kept.end()), "an earlier render");
            }
            EXPECT_EQ(piece.entries().size(), 2u) << "a temporary was left behind";
        }
    }
}

// A private PulseAudio server, started as a user process, whose only sink writes what it plays, at
// the system clock's pace, into a pipe that a thread of the test drains.
class PulseServer {
public:
    // Empty when the server is up, else why it could not start.
    std::optional<std::string> start() {
        for (const char* sub : {"runtime", "state", "config"}) fs::create_directory(dir / sub);
        write_file(dir / "client.conf", "autospawn = no\n");
        const std::string log = (dir / "server.log").string();
        pid = fork();
        if (pid == 0) {
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (fd >= 0) {
                dup2(fd, STDOUT_FILENO);
                dup2(fd, STDERR_FILENO);
            }
            for (const std::string& e : server_env()) putenv(strdup(e.c_str()));
            const std::string sink = "module-pipe-sink sink_name=velmor_test file=" + fifo().string() +
                                     " use_system_clock_for_timing=yes format=s16le rate=44100 channels=2";
            const std::string native = "module-native-protocol-unix auth-anonymous=1 socket=" + socket().string();
            execlp("pulseaudio", "pulseaudio", "--daemonize=no", "-n", "--use-pid-file=no", "--exit-idle-time=-1",
                   "--disable-shm=yes", "--log-target=stderr", "-L", sink.c_str(), "-L", native.c_str(), nullptr);
            _exit(127);
        }
        for (int waited_ms = 0; waited_ms < 10000; waited_ms += 20) {
            int st = 0;
            if (waitpid(pid, &st, WNOHANG) == pid) {
                pid = -1;
                const std::vector<std::uint8_t> text = read_bytes(log);
                if (WIFEXITED(st) && WEXITSTATUS(st) == 127) missing = true;
                return "the PulseAudio server ended at start: " + std::string(text.begin(), text.end());
            }
            if (fs::exists(socket()) && fs::exists(fifo())) {
                reader = std::thread([this] { drain_pipe(); });
                return std::nullopt;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return "the PulseAudio server did not come up within 10 s";
    }

    ~PulseServer() {
        if (pid > 0) {
            kill(pid, SIGCONT);
            kill(pid, SIGTERM);
            int st = 0;
            for (int waited_ms = 0; waitpid(pid, &st, WNOHANG) == 0; waited_ms += 20) {
                if (waited_ms >= 5000) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &st, 0);
                    break;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        stop_reading();
    }

    // What the sink has played so far; stops the reader.
    std::vector<std::uint8_t> played() {
        stop_reading();
        return heard;
    }

    void signal_server(int sig) const { kill(pid, sig); }

    // True once the sink has played a sample of sound: the client's stream is running on the
    // server, and no request of the client's start is still waiting for the server's answer.
    bool has_played_sound() const { return played_sound; }

    std::vector<std::string> client_env(const fs::path& capture) const {
        return {"ALSA_CONFIG_PATH=" + alsa_dir + "paced.conf",
                "VELMOR_TEST_CAPTURE=" + capture.string(),
                "PULSE_SERVER=unix:" + socket().string(),
                "PULSE_COOKIE=" + (dir / "cookie").string(),
                "PULSE_CLIENTCONFIG=" + (dir / "client.conf").string(),
                "HOME=" + dir.path.string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string()};
    }

    bool missing = false;                  // the server program is not installed

private:
    TempDir dir;
    pid_t pid = -1;
    std::thread reader;
    std::atomic<bool> stop{false};
    std::atomic<bool> played_sound{false};
    std::vector<std::uint8_t> heard;

    fs::path fifo() const { return dir / "played.fifo"; }
    fs::path socket() const { return dir / "native"; }

    std::vector<std::string> server_env() const {
        return {"HOME=" + dir.path.string(), "XDG_RUNTIME_DIR=" + dir.path.string(),
                "XDG_CONFIG_HOME=" + (dir / "config").string(),
                "PULSE_RUNTIME_PATH=" + (dir / "runtime").string(),
                "PULSE_STATE_PATH=" + (dir / "state").string()};
    }

    void drain_pipe() {
        const int fd = open(fifo().c_str(), O_RDONLY | O_NONBLOCK);
        if (fd < 0) return;
        std::array<std::uint8_t, 65536> buf;
        while (!stop) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) <= 0) continue;
            const ssize_t n = read(fd, buf.data(), buf.size());
            if (n <= 0) continue;
            heard.insert(heard.end(), buf.begin(), buf.begin() + n);
            if (std::any_of(buf.begin(), buf.begin() + n, [](std::uint8_t b) { return b != 0; })) played_sound = true;
        }
        close(fd);
    }

    void stop_reading() {
        stop = true;
        if (reader.joinable()) reader.join();
    }
};

// Sends `sig` to the server once it has played some of the piece. Frames in the client's capture
// are not enough: they are there as soon as the client has queued them, while the stream's start
// may still wait for the server's answer. A server frozen then leaves the client waiting in the
// sound library for its request time-out (about 30 s) and failing with that, not with a stall.
std::thread signal_when_playing(PulseServer& server, int sig) {
    return std::thread([&server, sig] {
        for (int waited_ms = 0; waited_ms < 20000; waited_ms += 5) {
            if (server.has_played_sound()) {
                server.signal_server(sig);
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
}

TEST(LivePaced, EveryFrameIsPlayedInOrderToTheLastOne) {
    PulseServer server;
    if (const auto why = server.start()) {
        // Skipped only when this machine cannot run a server; a missing install is a failure.
        if (server.missing) FAIL() << "pulseaudio is not installed: run scripts/install-deps";
        GTEST_SKIP() << *why;
    }
    PieceDir piece("2");
    TempDir elsewhere;
    const auto started = std::chrono::steady_clock::now();
    const Console run = run_live(piece.dir.path, {"-l", "-f=out.wav", "-s=31"}, server.client_env(elsewhere / "capture.raw"));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    RecordProperty("run_seconds_for_2_seconds_of_audio", std::to_string(seconds));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the sink's own latency
    const std::vector<std::uint8_t> played = server.played();

    EXPECT_EQ(run.status, 0) << run.all();
    EXPECT_EQ(run.out.find("live output"), std::string::npos) << run.out;
    expect_no_chatter(run);
    const std::vector<std::uint8_t> file = frames_of(read_bytes(piece.dir / "out.wav"));
    ASSERT_EQ(file.size(), frames_for(2.0f) * frame_bytes);
    EXPECT_TRUE(read_bytes(elsewhere / "capture.raw") == file);

    // The piece must appear in the played stream whole, without a gap, up to its last frame; after
    // it the sink plays only silence.
    const auto at = std::search(played.begin(), played.end(),
                                std::boyer_moore_horspool_searcher(file.begin(), file.end()));
    ASSERT_NE(at, played.end()) << "the played stream (" << played.size() << " bytes) does not hold the piece whole";
    EXPECT_EQ((at - played.begin()) % std::ptrdiff_t(frame_bytes), 0);
    EXPECT_TRUE(std::all_of(at + std::ptrdiff_t(file.size()), played.end(), [](std::uint8_t b) { return b == 0; }));
}

TEST(LivePaced, DeviceLostMidRunIsReportedOnceAndTheFileCompleted) {
    struct Case {
        const char* name;
        int sig;
        bool with_file;
        int status;
        const char* message;
    };
    const Case cases[] = {
        {"server killed, file kept", SIGKILL, true, 0, "live output stopped: "},
        {"server killed, live output only", SIGKILL, false, 1, "live output stopped: "},
        {"server frozen: the stream stalls", SIGSTOP, true, 0, "live output stopped: the sound device took no audio for 5 s\n"},
    };
    const std::vector<std::uint8_t> whole = file_only_render("3", "41");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PulseServer server;
        if (const auto why = server.start()) {
            // Skipped only when this machine cannot run a server; a missing install is a failure.
            if (server.missing) FAIL() << "pulseaudio is not installed: run scripts/install-deps";
            GTEST_SKIP() << *why;
        }
        PieceDir piece("3");
        TempDir elsewhere;
        std::vector<std::string> args{"-l", "-s=41"};
        if (c.with_file) args.push_back("-f=out.wav");
        std::thread trigger = signal_when_playing(server, c.sig);
        const Console run = run_live(piece.dir.path, args, server.client_env(elsewhere / "capture.raw"));
        trigger.join();

        EXPECT_EQ(run.status, c.status) << run.all();
        EXPECT_EQ(count_of(run.out, c.message), 1u) << run.out;
        EXPECT_EQ(count_of(run.out, "live output"), 1u) << run.out;
        EXPECT_TRUE(run.err.empty()) << run.err;
        expect_no_chatter(run);
        if (c.with_file) {
            EXPECT_TRUE(read_bytes(piece.dir / "out.wav") == whole);
        } else {
            EXPECT_EQ(piece.entries(), std::vector<std::string>{"vl_param.txt"});
        }
    }
}

}  // namespace
