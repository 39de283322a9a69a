// What the command line sets for the whole run: the program's own choices. The piece's values come
// from its parameter file, which the piece reads itself, with those that --set= writes into it.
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
    bool quiet = false;                    // -q: no console display, messages on standard error
    std::optional<std::string> param_file; // -c=FILE in place of the piece's own file name
    // --set=KEY=VALUE, as given after "--set=", in order: each sets one value over the parameter
    // file's (or over the shipped values, where there is no file).
    std::vector<std::string> set_values;
    bool forever = false;                  // --forever: the piece again and again, the next seed each time
    bool print_template = false;           // --template: print the piece's parameter file and stop
    std::optional<int> sample_rate;        // -r=N: the output resampled to N Hz
    std::optional<int> depth;              // -b=16|24|32: the file's bits (32: float); 16 without it
    std::optional<double> quality;         // --quality=Q: Ogg and Opus, 0 to 1
    std::optional<std::string> tags_of;    // --tags=FILE: print the parameter file kept in FILE's tags
    std::string unknown;                   // the first argument beginning with "-" that is no option
    std::string suggestion;                // the option it may have been meant as, if one fits
};

extern Settings settings;

// What the option reader decided.
enum class OptionsResult { run, usage, usage_error, bad_seed, bad_threads, help, version, bad_rate, unknown_option,
                            bad_depth, bad_quality };

// The rates that -r= takes.
inline constexpr int output_rates[] = {8000, 11025, 16000, 22050, 24000, 32000, 44100, 48000, 88200, 96000, 176400, 192000};

// Reads the arguments after the program name into `s`.
OptionsResult read_options(const std::vector<std::string_view>& args, Settings& s);

void print_usage();
// The full help of --help.
void print_help();

// The machine's cores, the most that -j= accepts.
unsigned core_count();
// The cores this process may run on: the threads a render uses without -j=.
unsigned usable_cores();

}  // namespace velmor
