// Where the console text goes. As specified it is standard output; a quiet run (-q) and a run that
// writes its sound to standard output (-f=-) move it to standard error, so that standard output
// stays empty or holds the sound alone, and a quiet run shows only its messages there.
#pragma once
#include <cstdio>

namespace velmor {

// Called once, after the options and before anything is printed.
void console_route(bool quiet, bool sound_on_stdout);
// The stream that the sound goes to with -f=-: what standard output was at the start.
std::FILE* sound_stdout();
// Where messages go that must be seen even in a quiet run: standard output as specified, standard
// error once the console is routed.
std::FILE* messages();
// A quiet run, from its banner on: the console display goes nowhere.
void console_mute();
// -c=-: standard input, opened for reading the parameter file (empty, errno set, if it cannot
// be), and whether it is a terminal.
std::FILE* parameter_input();
bool input_is_terminal();
// Opens `name` (a pipe, named or not) to be read from its start to its end, never at a position;
// -1, errno set, if it cannot be opened.
int open_to_read_through(const char* name);

}  // namespace velmor
