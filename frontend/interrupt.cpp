// Stopping a render by hand. The handler does nothing but record the signal and give the stop
// signals back their default action, so that a second one, while the run loop is still finishing
// its block or draining live output, ends the process at once; while the file is finished they
// are ignored.
#include "frontend/interrupt.hpp"

#include <signal.h>

#include <csignal>

namespace velmor {

namespace {

volatile std::sig_atomic_t pending_signal = 0;   // 0 until a stop is asked for

// SIGHUP: the terminal that started the render was closed.
constexpr int stop_signals[] = {SIGINT, SIGTERM, SIGHUP};

void set_action(int sig, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    // Restarting keeps a write into a pipe or a slow disk from failing with EINTR, which the file
    // writer would otherwise report as lost audio.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
}

extern "C" void on_stop_signal(int sig) {
    pending_signal = sig;
    // sigaction is async-signal-safe; the stop signals go back to their default action together.
    for (int s : stop_signals) set_action(s, SIG_DFL);
}

}  // namespace

void interrupt_install() {
    pending_signal = 0;
    for (int s : stop_signals) set_action(s, on_stop_signal);
    // A reader that closes the named pipe the piece is written into would otherwise end the
    // process without a word; ignored, it comes back as a failed write and is reported as such.
    set_action(SIGPIPE, SIG_IGN);
    // A file-size limit (ulimit -f) would otherwise kill the process mid-write; ignored, the write
    // fails with EFBIG and is reported like a full disk.
    set_action(SIGXFSZ, SIG_IGN);
}

void interrupt_hold() {
    for (int s : stop_signals) set_action(s, SIG_IGN);
}

bool interrupt_requested() { return pending_signal != 0; }

int interrupt_exit_status() { return pending_signal == 0 ? 0 : 128 + int(pending_signal); }

}  // namespace velmor
