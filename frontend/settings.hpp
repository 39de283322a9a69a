// What the command line and the parameter file vl_param.txt set for the whole run. Durations in
// seconds; note length and phase spread converted to control blocks (344.53125 per second).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmor {

struct Settings {
    std::uint16_t file_output = 0;
    std::string output_name;
    std::uint16_t live_output = 0;
    std::int32_t block_count = -1;
    std::int16_t fixed_length = 1;
    std::optional<std::uint32_t> seed;     // -s=N; the clock when absent

    float basefreq = 0.0f;                 // Hz, first cluster
    float offsetratio = 0.0f;              // cluster spacing, fraction of basefreq
    float duration = 0.0f;                 // seconds
    float variability = 0.0f;              // Hz of drift per note
    std::uint16_t sinesperblock = 0;
    std::uint16_t sineblocks = 0;
    std::uint16_t sinelen = 0;             // control blocks
    std::uint16_t phasespread = 0;         // control blocks
    float voltilt = 0.0f;                  // volume ratio between neighbouring clusters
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
