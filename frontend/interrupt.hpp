// Stopping a render by hand: SIGINT and SIGTERM only raise a flag, which the run loop reads after
// every control block, so the run ends at a block boundary with a valid, shorter file. A second
// signal while the run is stopping ends the process at once.
#pragma once

namespace velmor {

// Installs the handlers for SIGINT and SIGTERM and clears any earlier request. SIGPIPE is ignored
// from then on, so that a pipe whose reader went away is a write error like any other.
void interrupt_install();

// True once either signal has arrived.
bool interrupt_requested();

// The exit status that reports the stop: 128 + the signal's number (130 for SIGINT, 143 for
// SIGTERM), or 0 while no signal has arrived.
int interrupt_exit_status();

}  // namespace velmor
