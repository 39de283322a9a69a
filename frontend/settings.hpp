// What the command line and the parameter file vl_param.txt set for the whole run: the program's
// own choices and the piece's nine values.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "piece/clusters.hpp"

namespace velmor {

struct Settings {
    bool file_output = false;
    std::string output_name;
    bool live_output = false;
    std::int32_t block_count = -1;
    bool fixed_length = true;              // false: the run lasts until the piece ends
    std::optional<std::uint32_t> seed;     // -s=N; the clock when absent
    ClusterParams params;                  // the nine values of the parameter file
    std::optional<std::string> piece;      // -p=NAME as given; the sine clusters without it
    const char* title = "generative sine clusters";  // the banner's line naming the piece
    float duration = 0.0f;                 // seconds the run lasts, for the progress bar
};

extern Settings settings;

inline constexpr const char* param_file_name = "vl_param.txt";

// What the option reader decided.
enum class OptionsResult { run, usage, usage_error, bad_seed };

// Reads the arguments after the program name into `s`.
OptionsResult read_options(const std::vector<std::string_view>& args, Settings& s);

// Reads the nine parameters from the text of the parameter file into `s`, then checks the voice
// limit and that the piece can be played. Returns the message for the first problem found.
std::optional<std::string> read_parameters(std::string_view text, Settings& s);

void print_usage();

}  // namespace velmor
