// The command line: the output file, live output, the seed and the piece, in any order; the
// first argument that is not an option, or -h, asks for the usage text.
#include "frontend/settings.hpp"

#include <sched.h>
#include <unistd.h>

#include <cstdio>

namespace velmor {

Settings settings;

namespace {

// "-s=N": one or more decimal digits, a value that fits 32 bits.
std::optional<std::uint32_t> parse_seed(std::string_view digits) {
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return std::uint32_t(v);
}

// "-j=N": decimal digits, 1 to the number of cores.
std::optional<unsigned> parse_threads(std::string_view digits) {
    const std::optional<std::uint32_t> n = parse_seed(digits);
    if (!n || *n < 1 || *n > core_count()) return std::nullopt;
    return unsigned(*n);
}

}  // namespace

unsigned core_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : unsigned(n);
}

unsigned usable_cores() {
#if defined(__EMSCRIPTEN__)
    return 1;                              // the web build renders on its one thread
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1u : unsigned(n);
#endif
}

OptionsResult read_options(const std::vector<std::string_view>& args, Settings& s) {
    if (args.empty()) return OptionsResult::usage;
    for (std::string_view a : args) {
        if (a.empty() || a[0] != '-') return OptionsResult::usage_error;
        if (a.substr(0, 3) == "-f=") {
            s.file_output = true;
            s.output_name = std::string(a.substr(3));
        } else if (a == "-l") {
            s.live_output = true;
        } else if (a == "-h") {
            return OptionsResult::usage;
        } else if (a.substr(0, 3) == "-p=") {
            s.piece = std::string(a.substr(3));
        } else if (a.substr(0, 3) == "-s=") {
            s.seed = parse_seed(a.substr(3));
            if (!s.seed) return OptionsResult::bad_seed;
        } else if (a.substr(0, 3) == "-j=") {
            s.threads = parse_threads(a.substr(3));
            if (!s.threads) return OptionsResult::bad_threads;
        }
    }
    return OptionsResult::run;
}

void print_usage() {
    std::printf("\n");
    std::printf("velmor -f=filename -l -h\n");
    std::printf("\n");
    std::printf("  -f=filename    output wav file\n");
    std::printf("  -l             live output\n");
    std::printf("  -h             get help\n");
    std::printf("\n");
    std::printf("for more information, see readme.txt\n");
}

}  // namespace velmor
