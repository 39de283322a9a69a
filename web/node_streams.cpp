// Where the console text goes, in the node build: as the program's own frontend/streams.cpp says,
// but by moving the runtime's records of the descriptors rather than by dup and dup2. Emscripten
// carries out a dup by opening the descriptor's path again, which a terminal or a pipe does not
// have, and closing either copy closes node's descriptor under both: the program's sound on
// standard output went nowhere, and a quiet run's output file took the place of standard output.
#include <emscripten/emscripten.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include "frontend/console.hpp"
#include "frontend/streams.hpp"

namespace {

// Closing a descriptor closes node's descriptor under it only when no other descriptor still
// stands on it, as the system's close does: the copies below share theirs.
EM_JS(void, node_streams_share, (), {
    if (FS.velmorShares) return;
    FS.velmorShares = true;
    var close = FS.close;
    FS.close = function(stream) {
        var shared = !stream.stream_ops && FS.streams.some(function(s) {
            return s && s !== stream && !s.stream_ops && s.nfd === stream.nfd;
        });
        if (!shared) return close(stream);
        FS.closeStream(stream.fd);
    };
});

// Descriptor `to` becomes what `from` is (the same node descriptor, written at its own position);
// `from` is left as it was. A new descriptor from 3 on when `to` is -1; returns the descriptor.
// What `to` stood on stays open in node, unwritten: a file opened later must not take its number
// there, under a descriptor that the process's other thread could write to.
EM_JS(int, node_stream_copy, (int from, int to), {
    if (to < 0) to = FS.nextfd(3);
    else if (FS.streams[to]) FS.closeStream(to);
    FS.streams[to] = Object.assign({}, FS.streams[from], {fd: to});
    return to;
});

// Descriptor 1 writes into node's /dev/null, which stays open under it alone.
EM_JS(void, node_stream_to_null, (), {
    var s = FS.open('/dev/null', 1);
    if (FS.streams[1]) FS.closeStream(1);
    FS.streams[1] = Object.assign({}, s, {fd: 1});
    FS.closeStream(s.fd);
});

// Whether the node descriptor under `fd` is a terminal: the runtime takes descriptors 0 to 2 for
// terminals whatever they are, so that a console sent to a file would get the screen's text.
EM_JS(int, node_stream_is_terminal, (int fd), {
    return require('tty').isatty(FS.streams[fd].nfd) ? 1 : 0;
});

// Whether node's standard input is a terminal: the runtime's record of descriptor 0 is a
// terminal of its own whatever the process was given.
EM_JS(int, node_input_is_terminal, (), {
    return require('tty').isatty(0) ? 1 : 0;
});

// The runtime reads a descriptor it opened at its own record of the position, which a pipe
// refuses (a read at a position is a pread): this one is read where it stands.
EM_JS(void, node_stream_read_through, (int fd), {
    if (FS.streams[fd]) FS.streams[fd].seekable = false;
});

bool routed = false;
bool quiet_run = false;
int sound_fd = -1;

}  // namespace

namespace velmor {

void console_route(bool quiet, bool sound_on_stdout) {
    if (!quiet && !sound_on_stdout) return;
    std::fflush(stdout);
    node_streams_share();
    if (sound_on_stdout) sound_fd = node_stream_copy(STDOUT_FILENO, -1);
    node_stream_copy(STDERR_FILENO, STDOUT_FILENO);
    routed = true;
    quiet_run = quiet;
    // A log file or a pipe gets the display as lines: no screen to clear, no bar to redraw.
    if (!node_stream_is_terminal(STDERR_FILENO)) console_as_lines(true);
}

std::FILE* sound_stdout() { return sound_fd >= 0 ? fdopen(sound_fd, "wb") : nullptr; }

std::FILE* messages() { return routed ? stderr : stdout; }

// Through the file system's own name of the process's standard input: the runtime reads its
// descriptor 0 as a terminal, which a pipe or a file given to node is not.
std::FILE* parameter_input() {
    const int fd = open_to_read_through("/dev/stdin");
    if (fd < 0) return nullptr;
    std::FILE* f = fdopen(fd, "rb");
    if (!f) close(fd);
    return f;
}

int open_to_read_through(const char* name) {
    const int fd = open(name, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) node_stream_read_through(fd);
    return fd;
}

bool input_is_terminal() { return node_input_is_terminal() != 0; }

void console_mute() {
    if (!quiet_run) return;
    std::fflush(stdout);
    node_stream_to_null();
}

}  // namespace velmor
