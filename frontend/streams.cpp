#include "frontend/streams.hpp"

#include <fcntl.h>
#include <unistd.h>

#include "frontend/console.hpp"

namespace velmor {

namespace {

bool routed = false;
bool quiet_run = false;
int sound_fd = -1;

}  // namespace

void console_route(bool quiet, bool sound_on_stdout) {
    if (!quiet && !sound_on_stdout) return;
    std::fflush(stdout);
    if (sound_on_stdout) sound_fd = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
    dup2(STDERR_FILENO, STDOUT_FILENO);
    routed = true;
    quiet_run = quiet;
    // A log file or a pipe gets the display as lines: no screen to clear, no bar to redraw.
    if (!isatty(STDERR_FILENO)) console_as_lines(true);
}

std::FILE* sound_stdout() { return sound_fd >= 0 ? fdopen(sound_fd, "wb") : nullptr; }

std::FILE* messages() { return routed ? stderr : stdout; }

// A copy of the descriptor, so that closing the stream leaves standard input open.
std::FILE* parameter_input() {
    const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

bool input_is_terminal() { return isatty(STDIN_FILENO) == 1; }

int open_to_read_through(const char* name) { return open(name, O_RDONLY | O_CLOEXEC); }

void console_mute() {
    if (!quiet_run) return;
    std::fflush(stdout);
    const int null_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0) {
        dup2(null_fd, STDOUT_FILENO);
        close(null_fd);
    }
}

}  // namespace velmor
