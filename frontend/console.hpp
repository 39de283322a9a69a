// Console display: the framed banner, the progress bar (or the seconds line of an open-ended run)
// redrawn in place with a carriage return, and the closing border. Every framed line is 12 spaces
// and 54 characters. Also how the program tells an internal error of the library.
#pragma once
#include <cstdint>

namespace velmor {

// `title` names the piece on the banner's third line.
void print_banner(std::uint32_t seed, const char* title = "generative sine clusters");
// Seconds of sound in `blocks` control blocks, blocks x 128 / 44100 in double precision: counted
// from the blocks rather than summed block by block, so that hours-long runs neither drift nor stall.
double elapsed_seconds(std::int64_t blocks);
void print_progress_bar(double elapsed_seconds, float duration);
void print_seconds_line(double elapsed_seconds);
void print_stop_message(double elapsed_seconds);   // a render stopped by signal
void print_closing_border();
// The display as plain lines, for a console that is not a terminal: no 100 blank lines, and the
// bar printed as a line of its own whenever it grows, with the share of the piece done and the
// piece's time still to come ("  37%  0:40 left").
void console_as_lines(bool on);
// The next bar begins a piece anew (the next variant of --forever): its first line is printed.
void console_new_bar();

// The program's reporter of the library's programming errors, for its engines: "internal error:
// WHAT" on standard output, then exit status 1.
[[noreturn]] void report_internal_error(const char* what, void* context);

}  // namespace velmor
