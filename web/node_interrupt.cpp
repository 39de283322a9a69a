// Stopping a render by hand under node. The program runs in a worker thread (velmor-node.js), whose
// main thread takes SIGINT, SIGTERM and SIGHUP and stores the signal's number in memory shared with the
// worker; the run loop reads it between two blocks, as the native program reads its handler's flag.
#include <emscripten/emscripten.h>

#include "frontend/interrupt.hpp"

// Slot 0: the signal that asked for the stop, 0 while none has; slot 1: 1 once the program stops
// by hand rather than ending at once, 2 while it finishes its file and ignores the signals. Neither exists when the module runs without the launcher.
EM_JS(void, node_stop_arm, (), {
    const shared = require('worker_threads').workerData;
    if (shared && shared.stop) {
        Atomics.store(shared.stop, 0, 0);
        Atomics.store(shared.stop, 1, 1);
    }
});

EM_JS(int, node_stop_signal, (), {
    const shared = require('worker_threads').workerData;
    return shared && shared.stop ? Atomics.load(shared.stop, 0) : 0;
});

EM_JS(void, node_stop_hold, (), {
    const shared = require('worker_threads').workerData;
    if (shared && shared.stop) Atomics.store(shared.stop, 1, 2);
});

namespace velmor {

void interrupt_install() { node_stop_arm(); }

void interrupt_hold() { node_stop_hold(); }

bool interrupt_requested() { return node_stop_signal() != 0; }

int interrupt_exit_status() {
    const int sig = node_stop_signal();
    return sig == 0 ? 0 : 128 + sig;
}

}  // namespace velmor
