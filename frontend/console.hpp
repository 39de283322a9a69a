// Console display: the framed banner, the progress bar (or the seconds line of an open-ended run)
// redrawn in place with a carriage return, and the closing border. Every framed line is 12 spaces
// and 54 characters.
#pragma once
#include <cstdint>

namespace velmor {

void print_banner(std::uint32_t seed);
void print_progress_bar(float elapsed_seconds, float duration);
void print_seconds_line(float elapsed_seconds);
void print_closing_border();

}  // namespace velmor
