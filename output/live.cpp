// Live output over PortAudio's blocking stream: 16-bit interleaved frames at 44100 Hz, queued one
// control block at a time. The library's queue paces the render; all waits are in milliseconds.
#include "output/live.hpp"

#include <fcntl.h>
#include <poll.h>
#include <portaudio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <thread>

#include "engine/format.hpp"

namespace velmor {

struct LiveStream {
    PaStream* pa = nullptr;
    int channels = 2;
    long capacity = 0;                     // the most room ever seen: the queue when empty
    int status = 0;                        // first failure; the stream takes nothing after it
};

namespace {

volatile std::sig_atomic_t saved_stderr = -1;

// The sound library can end the process with an assertion of its own (PortAudio does for an ALSA
// configuration without any device); its text would go to the silenced stream, so say it here.
extern "C" void on_library_abort(int) {
    if (saved_stderr >= 0) dup2(saved_stderr, STDERR_FILENO);
    constexpr char text[] = "live output: the sound library aborted the program\n";
    [[maybe_unused]] const ssize_t n = write(STDERR_FILENO, text, sizeof text - 1);
}

// Sends the process's standard error to /dev/null while the library starts up or shuts down:
// ALSA and JACK print there whatever they try and fail ("ALSA lib ...", "Cannot connect to server
// socket"), even when the call succeeds in the end. Failures still come back as error codes.
struct QuietStderr {
    int saved = -1;
    struct sigaction previous_abort {};
    QuietStderr() {
        std::fflush(stderr);
        const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        if (null_fd < 0) return;
        saved = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
        if (saved >= 0) {
            saved_stderr = saved;
            struct sigaction on_abort {};
            on_abort.sa_handler = on_library_abort;
            on_abort.sa_flags = SA_RESETHAND;
            sigemptyset(&on_abort.sa_mask);
            sigaction(SIGABRT, &on_abort, &previous_abort);
            dup2(null_fd, STDERR_FILENO);
        }
        close(null_fd);
    }
    ~QuietStderr() {
        if (saved < 0) return;
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        sigaction(SIGABRT, &previous_abort, nullptr);
        saved_stderr = -1;
        close(saved);
    }
    QuietStderr(const QuietStderr&) = delete;
    QuietStderr& operator=(const QuietStderr&) = delete;
};

// The library's text, with the host's own words where the library only knows "host error".
std::string error_text(PaError e) {
    std::string text = Pa_GetErrorText(e);
    if (e == paUnanticipatedHostError) {
        const PaHostErrorInfo* host = Pa_GetLastHostErrorInfo();
        if (host && host->errorText && host->errorText[0] != '\0') text += std::string(" (") + host->errorText + ")";
    }
    return text;
}

int fail(LiveStream& s, int status) {
    s.status = status;
    return status;
}

// The queue asked of the device. A few tens of milliseconds, the library's usual, underruns behind
// a sound server that takes audio in large chunks; the delay before the piece is heard does not
// matter for a piece rendered as it plays.
constexpr double live_queue_seconds = 0.2;

void sleep_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

namespace {

// The stream opened and started in this process; the caller keeps the libraries quiet.
LiveOpen open_stream(double sample_rate, int channels);

constexpr int probe_limit_ms = 10000;     // a device that takes longer to open and close is lost

// The whole life of a stream (open, start, stop, close, shut down) tried first in a child process:
// a sound library that aborts or crashes on the way (PortAudio asserts on an ALSA configuration
// without any PCM, ALSA on one that names no readable file) takes only the child with it, and the
// render goes on. Empty when the device worked; else why not.
std::optional<std::string> probe_device(double sample_rate, int channels) {
    std::fflush(stdout);
    std::fflush(stderr);
    int fds[2];
    if (pipe(fds) != 0) return std::nullopt;  // untested: opened in this process as it would be
    const pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        close(fds[0]);
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGABRT}) signal(sig, SIG_DFL);
        const int null_fd = open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        dup2(null_fd, STDERR_FILENO);
        const LiveOpen r = open_stream(sample_rate, channels);
        if (r.stream) {
            Pa_StopStream(r.stream->pa);
            Pa_CloseStream(r.stream->pa);
            Pa_Terminate();
        }
        [[maybe_unused]] const ssize_t n = write(fds[1], r.reason.data(), r.reason.size());
        _exit(r.stream ? 0 : 1);
    }
    close(fds[1]);
    std::string reason;
    bool timed_out = true;
    for (int waited_ms = 0; waited_ms < probe_limit_ms; waited_ms += 50) {
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        std::array<char, 512> buf;
        const ssize_t n = read(fds[0], buf.data(), buf.size());
        if (n > 0) reason.append(buf.data(), std::size_t(n));
        if (n == 0 || (n < 0 && errno != EINTR)) {
            timed_out = false;
            break;
        }
    }
    close(fds[0]);
    if (timed_out) kill(pid, SIGKILL);
    int st = 0;
    while (waitpid(pid, &st, 0) < 0 && errno == EINTR) {}
    if (timed_out) return "the sound device did not answer within " + std::to_string(probe_limit_ms / 1000) + " s";
    if (WIFEXITED(st) && WEXITSTATUS(st) == 0) return std::nullopt;
    if (WIFSIGNALED(st) && WTERMSIG(st) == SIGABRT) return std::string("the sound library aborted while opening the device");
    if (WIFSIGNALED(st))
        return "the sound library crashed while opening the device (signal " + std::to_string(WTERMSIG(st)) + ")";
    return reason.empty() ? std::string("the device could not be opened") : reason;
}

LiveOpen open_stream(double sample_rate, int channels) {
    LiveOpen result;
    PaError e = Pa_Initialize();
    if (e != paNoError) {
        result.status = e;
        result.reason = error_text(e);
        return result;
    }
    PaStream* pa = nullptr;
    PaStreamParameters out{};
    out.device = Pa_GetDefaultOutputDevice();
    out.channelCount = channels;
    out.sampleFormat = paInt16;
    if (out.device == paNoDevice) {
        e = paDeviceUnavailable;
    } else {
        const PaDeviceInfo* info = Pa_GetDeviceInfo(out.device);
        out.suggestedLatency = info ? std::max(info->defaultHighOutputLatency, live_queue_seconds) : live_queue_seconds;
        e = Pa_OpenStream(&pa, nullptr, &out, sample_rate, kestrunix::block_frames, paNoFlag, nullptr,
                          nullptr);
    }
    if (e == paNoError) e = Pa_StartStream(pa);
    if (e != paNoError) {
        result.status = e;
        result.reason = error_text(e);  // before Pa_Terminate, which forgets the host's error
        if (pa) Pa_CloseStream(pa);
        Pa_Terminate();
        return result;
    }
    // Before the first write the queue is empty, so its room is the whole queue.
    result.stream = new LiveStream{pa, channels, std::max(0L, Pa_GetStreamWriteAvailable(pa)), 0};
    return result;
}

}  // namespace

LiveOpen live_open(double sample_rate, int channels) {
    if (const auto why = probe_device(sample_rate, channels)) {
        LiveOpen result;
        result.status = paDeviceUnavailable;
        result.reason = *why;
        return result;
    }
    QuietStderr quiet;
    return open_stream(sample_rate, channels);
}

int live_write_block(LiveStream* s, const std::int16_t* frames, unsigned long frame_count) {
    if (!s) return paBadStreamPtr;
    if (s->status != 0) return s->status;
    // A device that fails makes ALSA and PortAudio describe each step of their recovery; the
    // failure is reported once, in one line, by the caller.
    QuietStderr quiet;
    unsigned long done = 0;
    int idle_ms = 0;
    while (done < frame_count) {
        const long room = Pa_GetStreamWriteAvailable(s->pa);
        if (room < 0) return fail(*s, int(room));
        if (room == 0) {
            if (idle_ms >= live_stall_limit_ms) return fail(*s, live_stalled);
            sleep_ms(live_retry_ms);
            idle_ms += live_retry_ms;
            continue;
        }
        s->capacity = std::max(s->capacity, room);
        const unsigned long n = std::min(frame_count - done, static_cast<unsigned long>(room));
        const PaError e = Pa_WriteStream(s->pa, frames + std::size_t(s->channels) * done, n);
        // An underflow is a gap already heard, not a failure: the frames were still taken.
        if (e != paNoError && e != paOutputUnderflowed) return fail(*s, e);
        done += n;
        idle_ms = 0;
    }
    return 0;
}

std::string live_error_text(int status) {
    if (status == live_stalled) {
        return "the sound device took no audio for " + std::to_string(live_stall_limit_ms / 1000) + " s";
    }
    return error_text(status);
}

int live_close(LiveStream* s) {
    if (!s) return 0;
    if (s->status == live_stalled) {
        // A device that stopped taking audio answers stop and close no better: behind a frozen sound
        // server each call waits out the server's own time-out, about half a minute. The stream is
        // left to the end of the process, which releases it.
        delete s;
        return live_stalled;
    }
    QuietStderr quiet;
    // Frames are queued while there is less room than in the empty queue. A run shorter than the
    // device's start threshold never starts playing, so the wait is bounded.
    for (int waited = 0; s->status == 0 && waited < live_drain_limit_ms; waited += live_drain_poll_ms) {
        const long room = Pa_GetStreamWriteAvailable(s->pa);
        if (room < 0 || room >= s->capacity) break;
        sleep_ms(live_drain_poll_ms);
    }
    PaError e = Pa_StopStream(s->pa);
    if (e == paNoError) e = Pa_CloseStream(s->pa);
    Pa_Terminate();
    delete s;
    return e;
}

}  // namespace velmor
