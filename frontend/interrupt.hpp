// Stopping a render by hand: SIGINT, SIGTERM and SIGHUP only raise a flag, which the run loop
// reads after every control block, so the run ends at a block boundary with a valid, shorter file.
// A second signal while the run is stopping ends the process at once, except while the file is
// being finished (interrupt_hold).
#pragma once

namespace velmor {

// Installs the handlers for SIGINT, SIGTERM and SIGHUP and clears any earlier request. SIGPIPE and
// SIGXFSZ are ignored from then on, so that a pipe whose reader went away and a file-size limit
// are write errors like any other.
void interrupt_install();

// From now on the stop signals are ignored: the file is being finished (its last data synced, its
// header filled in, renamed, its folder synced), and a stop then would lose the take.
void interrupt_hold();

// True once one of the signals has arrived.
bool interrupt_requested();

// The exit status that reports the stop: 128 + the signal's number (130 for SIGINT, 143 for
// SIGTERM, 129 for SIGHUP), or 0 while no signal has arrived.
int interrupt_exit_status();

}  // namespace velmor
