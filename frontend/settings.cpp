// The command line: the output file, live output, the seed and the piece, in any order; the
// first argument that is not an option, or -h, asks for the usage text.
#include "frontend/settings.hpp"

#include <sched.h>
#include <thread>
#include <unistd.h>

#include <cstdio>

namespace velmor {

// Turns the argument list into a Settings record and one OptionsResult that tells the caller how
// to go on. Arguments are taken left to right; a numeric option goes through a small parser that
// gives nullopt for text it refuses, and the reader turns that into the option's own error result.
// The reader writes only through the reference it is given, which need not be this global object.
// The core counts and the two help printers read no settings.
Settings settings;

namespace {

// "-s=N": one or more decimal digits, a value that fits 32 bits.
std::optional<std::uint32_t> parse_seed(std::string_view digits) {
    // Without this test the loop would not run and "-s=" would pass as seed 0.
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        // Testing after every digit keeps v from wrapping: it enters a step at no more than
        // 4294967295, so times ten plus nine still fits 64 bits. "4294967296" stands at 429496729
        // after nine digits and is refused at the tenth, while "007" passes as 7.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return std::uint32_t(v);
}

// "-j=N": decimal digits, 1 to the number of cores.
std::optional<unsigned> parse_threads(std::string_view digits) {
    const std::optional<std::uint32_t> n = parse_seed(digits);
    // The empty case comes first because *n needs a value. With 8 cores online, "8" passes, and
    // "0" and "9" are refused.
    if (!n || *n < 1 || *n > core_count()) return std::nullopt;
    return unsigned(*n);
}

// "-r=N": one of the rates the program offers.
std::optional<int> parse_rate(std::string_view digits) {
    const std::optional<std::uint32_t> v = parse_seed(digits);
    // Values are compared as numbers, not text, so "044100" also selects 44100, while 44101
    // matches no entry and is refused.
    if (v)
        for (int r : output_rates)
            if (std::uint32_t(r) == *v) return r;
    return std::nullopt;
}

}  // namespace

unsigned core_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 on failure; counting that as one core keeps a thread count of 1 acceptable.
    return n < 1 ? 1u : unsigned(n);
}

unsigned usable_cores() {
#if defined(__EMSCRIPTEN_PTHREADS__)
    // The processors that node reports: the module's pool has a worker for each.
    const unsigned n = std::thread::hardware_concurrency();
    // The standard library may return 0 when the number is unknown.
    return n < 1 ? 1u : n;
#elif defined(__EMSCRIPTEN__)
    return 1;                              // built without threads: the page renders on its one
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores in this process's affinity mask, which can be fewer than those online, as
    // under taskset. The call also fails when the kernel's mask is larger than cpu_set_t, and then
    // one core is assumed.
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n < 1 ? 1u : unsigned(n);
#endif
}

// The first deciding argument wins: "-h x" gives usage, "x -h" usage_error. Fields set before an
// early return stay set, and none is reset at the start, so a fresh Settings is needed for
// defaults to hold. A repeated option overwrites its earlier value.
OptionsResult read_options(const std::vector<std::string_view>& args, Settings& s) {
    if (args.empty()) return OptionsResult::usage;
    for (std::string_view a : args) {
        // The emptiness test must come first, since a[0] on an empty view is undefined.
        if (a.empty() || a[0] != '-') return OptionsResult::usage_error;
        // substr clamps its length, so an argument shorter than three characters compares unequal
        // instead of throwing.
        if (a.substr(0, 3) == "-f=") {
            s.file_output = true;
            s.output_name = std::string(a.substr(3));
        } else if (a == "-l") {
            s.live_output = true;
        } else if (a == "-h") {
            return OptionsResult::usage;
        } else if (a.substr(0, 3) == "-p=") {
            // "-p=" stores an empty string, which stays distinct from an option never given.
            s.piece = std::string(a.substr(3));
        } else if (a.substr(0, 3) == "-s=") {
            s.seed = parse_seed(a.substr(3));
            if (!s.seed) return OptionsResult::bad_seed;
        } else if (a.substr(0, 3) == "-j=") {
            s.threads = parse_threads(a.substr(3));
            if (!s.threads) return OptionsResult::bad_threads;
        } else if (a == "--help") {
            return OptionsResult::help;
        } else if (a == "--version") {
            return OptionsResult::version;
        } else if (a == "-q") {
            s.quiet = true;
        } else if (a.substr(0, 3) == "-c=") {
            s.param_file = std::string(a.substr(3));
        } else if (a == "--template") {
            // Reading goes on, unlike after --help, so a later -p= still counts.
            s.print_template = true;
        } else if (a.substr(0, 3) == "-r=") {
            s.sample_rate = parse_rate(a.substr(3));
            if (!s.sample_rate) return OptionsResult::bad_rate;
        } else {
            // Flags match whole arguments only, so "-lq" and a lone "-" end up here and set
            // nothing else.
            s.ignored.emplace_back(a);
        }
    }
    return OptionsResult::run;
}

void print_usage() {
    // These strings are printf formats, so a percent sign added to the text must be doubled.
    std::printf("\n");
    std::printf("velmor -f=filename -l -h\n");
    std::printf("\n");
    std::printf("  -f=filename    output wav file\n");
    std::printf("  -l             live output\n");
    std::printf("  -h             get help\n");
    std::printf("\n");
    std::printf("for more information, see readme.txt\n");
}

void print_help() {
    // fputs prints the joined literals as they stand and adds no line feed of its own.
    std::fputs(
        "velmor [-f=FILE] [-l] [-s=N] [-p=PIECE] [-j=N] [-c=FILE] [-r=RATE] [-q]\n"
        "       [--template] [-h] [--help] [--version]\n"
        "\n"
        "Composes and renders a generative piece to a sound file, the sound card or both.\n"
        "\n"
        "  -f=FILE       write the piece to FILE; its extension chooses the format:\n"
        "                .wav (16-bit PCM; any other name is written as WAV too),\n"
        "                .flac, .ogg (Vorbis), .opus; -f=- writes a WAV stream to\n"
        "                standard output, and the console text goes to standard error\n"
        "  -l            play the piece live on the default sound output device\n"
        "  -s=N          seed the random choices with N (0 to 4294967295) instead of\n"
        "                the clock: the same N renders the same variant again\n"
        "  -p=PIECE      the piece: clusters (the default) or strings; -p= lists them\n"
        "  -j=N          render on N threads (1 to the number of cores; without it every\n"
        "                core the process may use); every N writes the same bytes\n"
        "  -c=FILE       read the piece's parameters from FILE instead of vl_param.txt\n"
        "                (clusters) or vl_strings.txt (strings) in this folder\n"
        "  -r=RATE       resample the output to RATE Hz: 8000, 11025, 16000, 22050,\n"
        "                24000, 32000, 44100, 48000, 88200, 96000, 176400 or 192000\n"
        "  -q            quiet: no banner, report or progress bar; only messages,\n"
        "                on standard error\n"
        "  --template    print the piece's parameter file with every key, its meaning,\n"
        "                its range and its shipped value, and stop: -p=strings\n"
        "                --template > mine.txt starts a file of your own\n"
        "  -h            print the short usage text and stop\n"
        "  --help        print this help and stop\n"
        "  --version     print the versions of velmor and of its library and stop\n"
        "\n"
        "Parameter files: vl_param.txt (nine key=value entries in a fixed order) for\n"
        "the sine-cluster piece, vl_strings.txt (key = value lines) for the strings\n"
        "piece, read from the folder velmor runs in unless -c= names one.\n"
        "\n"
        "Exit statuses: 0 the piece was rendered (also -h, --help, --version, -p=,\n"
        "--template, and no argument at all); 1 every failure (a refused argument or\n"
        "parameter file, an output that cannot be written); 129, 130, 143 stopped by\n"
        "SIGHUP, SIGINT (Ctrl-C) or SIGTERM, the file closed and valid.\n"
        "\n"
        "Other arguments beginning with \"-\" are ignored, each with a warning on\n"
        "standard error. The guide: readme.txt (installed in share/doc/velmor/), and\n"
        "man velmor.\n"
        , stdout);
}

}  // namespace velmor
