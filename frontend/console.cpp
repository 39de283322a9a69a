/*
 * Writes the display to standard output through printf and fputs, from the opening frame to the
 * closing border. Two file-level variables carry state between calls: the display mode, which the
 * banner, the bar and the seconds line read, and the dot count of the last bar printed as a line.
 * The mode therefore has to be set before the banner to suppress its blank lines.
 */
#include "frontend/console.hpp"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "engine/format.hpp"
#include "engine/numeric.hpp"

namespace velmor {

namespace {

constexpr const char* border = "            ......................................................\n";
constexpr int frame_width = 54;
bool as_lines = false;
std::int64_t last_dots = -1;

// 12 spaces, then 15 dots, the text with "." for every space, and dots to the frame's width.
void print_framed(const std::string& text) {
    std::string line(15, '.');
    for (char ch : text) line += ch == ' ' ? '.' : ch;
    // "seed 42" gives 15 + 7 = 22 characters, so 32 dots follow. Text over 39 characters skips the
    // padding, because the unsigned subtraction would wrap, and runs past the frame.
    if (line.size() < std::size_t(frame_width)) line.append(frame_width - line.size(), '.');
    std::printf("            %s\n", line.c_str());
}

}  // namespace

void print_banner(std::uint32_t seed, const char* title) {
    if (!as_lines)
        for (int k = 0; k < 100; ++k) std::printf("\n");
    std::printf("%s", border);
    std::printf("            ...............Velmor.built.on.Kestrunix..............\n");
    print_framed(title);
    print_framed("seed " + std::to_string(seed));
    std::printf("            ...............version.1.00...........................\n");
    std::printf("%s", border);
}

double elapsed_seconds(std::int64_t blocks) {
    return double(blocks) * double(kestrunix::block_frames) / double(kestrunix::sample_rate);
}

// Whole seconds as 0:07, 12:34 or 1:02:03.
std::string clock_time(std::int64_t seconds) {
    char text[48];
    if (seconds >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(seconds / 3600),
                      static_cast<long long>(seconds / 60 % 60), static_cast<long long>(seconds % 60));
    else
        std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(seconds / 60),
                      static_cast<long long>(seconds % 60));
    return text;
}

std::string bar_line(double elapsed_seconds, float duration, std::int64_t dots) {
    const double share = elapsed_seconds / double(duration);
    const std::int64_t percent = kestrunix::trunc_i64(share * 100.0);
    const double left = double(duration) - elapsed_seconds;
    std::string line = "            " + std::string(std::size_t(dots < 0 ? 0 : dots), '.');
    // Pads to column 66 so the percentages line up; the test keeps the unsigned subtraction from
    // wrapping when a run past its duration yields more than 54 dots.
    line.append(std::size_t(12 + frame_width) > line.size() ? std::size_t(12 + frame_width) - line.size() : 0, ' ');
    char tail[96];
    // The percentage truncates while the time left rounds up: 22.5 of 60 seconds shows 37% and
    // 0:38 left.
    std::snprintf(tail, sizeof tail, " %3lld%%  %s left\n", static_cast<long long>(percent),
                  clock_time(left > 0.0 ? kestrunix::trunc_i64(std::ceil(left)) : 0).c_str());
    return line + tail;
}

void print_progress_bar(double elapsed_seconds, float duration) {
    const std::int64_t dots = kestrunix::trunc_i64(elapsed_seconds / double(duration) * 54.0);
    if (as_lines) {
        // Many calls fall within the same dot, and a line for each would flood a log; at 60
        // seconds a dot lasts about 1.1 seconds.
        if (dots == last_dots) return;
        last_dots = dots;
        std::fputs(bar_line(elapsed_seconds, duration, dots).c_str(), stdout);
        std::fflush(stdout);
        return;
    }
    std::printf("            ");
    for (std::int64_t k = 0; k < dots; ++k) std::printf(".");
    // The return leaves the cursor at the line's start, so the next, equal or longer bar
    // overwrites this one without erasing.
    std::printf("\r");
    std::fflush(stdout);
}

void print_seconds_line(double elapsed_seconds) {
    std::printf(as_lines ? "seconds processed:     %6.4f\n" : "seconds processed:     %6.4f \r", elapsed_seconds);
    std::fflush(stdout);
}

void print_stop_message(double elapsed_seconds) {
    std::printf("\nrender stopped after %.4f seconds\n", elapsed_seconds);
}

void console_as_lines(bool on) { as_lines = on; }

// No count of zero or more equals -1, so even a bar with 0 dots is printed.
void console_new_bar() { last_dots = -1; }

void print_closing_border() { std::printf("%s", border); }

void report_internal_error(const char* what, void*) {
    std::printf("internal error: %s\n", what);
    // Flushed before exit so the message follows any progress text still buffered.
    std::fflush(stdout);
    std::exit(1);
}

}  // namespace velmor
