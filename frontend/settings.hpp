// What the command line sets for the whole run: the program's own choices. The piece's values come
// from its parameter file, which the piece reads itself.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

struct Settings {
    bool file_output = false;
    std::string output_name;
    bool live_output = false;
    std::optional<std::uint32_t> seed;     // -s=N; the clock when absent
    std::optional<std::string> piece;      // -p=NAME as given; the first piece of the list without it
    std::optional<unsigned> threads;       // -j=N; the cores the process may use without it
};

extern Settings settings;

// What the option reader decided.
enum class OptionsResult { run, usage, usage_error, bad_seed, bad_threads };

// Reads the arguments after the program name into `s`.
OptionsResult read_options(const std::vector<std::string_view>& args, Settings& s);

void print_usage();

// The machine's cores, the most that -j= accepts.
unsigned core_count();
// The cores this process may run on: the threads a render uses without -j=.
unsigned usable_cores();

}  // namespace velmor
