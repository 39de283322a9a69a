// The command line: the output file, live output, the seed and the piece, in any order; the
// first argument that is not an option, or -h, asks for the usage text.
#include "frontend/settings.hpp"

#include <sched.h>
#include <thread>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "piece/pieces.hpp"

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

// "-r=N": one of the rates the program offers.
std::optional<int> parse_rate(std::string_view digits) {
    const std::optional<std::uint32_t> v = parse_seed(digits);
    if (v)
        for (int r : output_rates)
            if (std::uint32_t(r) == *v) return r;
    return std::nullopt;
}

// Items in a sentence: "a", "a or b", "a, b or c".
std::string either_of(const std::vector<std::string>& items) {
    std::string s;
    for (std::size_t k = 0; k < items.size(); ++k) s += (k == 0 ? "" : k + 1 == items.size() ? " or " : ", ") + items[k];
    return s;
}

// The help's lines that name the pieces are filled to at most this many columns: the measure
// their text for the first two pieces was written to.
constexpr std::size_t help_columns = 78;

// `text` filled into lines, the first beginning with `first`, the others with `rest`.
std::string filled(const std::string& first, const std::string& rest, const std::string& text) {
    std::string out, line = first;
    bool empty = true;                     // no word on the line yet
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        if (!empty && line.size() + 1 + word.size() > help_columns) {
            out += line + "\n";
            line = rest;
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    return out + line + "\n";
}

// The entries of --help that name the pieces: -p=, -c= and the parameter files.
struct PieceHelp {
    std::string choose, parameters, files;
};

PieceHelp piece_help() {
    std::vector<std::string> names, own_files, files;
    for (const PieceDescriptor& p : pieces()) {
        names.push_back(std::string(p.name) + (names.empty() ? " (the default)" : ""));
        own_files.push_back(std::string(p.file_name) + " (" + p.name + ")");
        files.push_back(std::string(p.file_name) + " (" + p.file_layout + ") for " + p.prose_name);
    }
    std::string file_list;
    for (const std::string& f : files) file_list += f + ", ";
    const std::string indent(16, ' ');
    return {filled("  -p=PIECE      ", indent, "the piece: " + either_of(names) + "; -p= lists them"),
            filled("  -c=FILE       ", indent,
                   "read the piece's parameters from FILE instead of " + either_of(own_files) + " in this folder"),
            filled("", "", "Parameter files: " + file_list + "read from the folder velmor runs in unless -c= names one.")};
}

}  // namespace

unsigned core_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : unsigned(n);
}

unsigned usable_cores() {
#if defined(__EMSCRIPTEN_PTHREADS__)
    // The processors that node reports: the module's pool has a worker for each.
    const unsigned n = std::thread::hardware_concurrency();
    return n < 1 ? 1u : n;
#elif defined(__EMSCRIPTEN__)
    return 1;                              // built without threads: the page renders on its one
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
        } else if (a == "--help") {
            return OptionsResult::help;
        } else if (a == "--version") {
            return OptionsResult::version;
        } else if (a == "-q") {
            s.quiet = true;
        } else if (a.substr(0, 3) == "-c=") {
            s.param_file = std::string(a.substr(3));
        } else if (a == "--template") {
            s.print_template = true;
        } else if (a.substr(0, 3) == "-r=") {
            s.sample_rate = parse_rate(a.substr(3));
            if (!s.sample_rate) return OptionsResult::bad_rate;
        } else {
            s.ignored.emplace_back(a);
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

void print_help() {
    const PieceHelp named = piece_help();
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
        , stdout);
    std::fputs(named.choose.c_str(), stdout);
    std::fputs(
        "  -j=N          render on N threads (1 to the number of cores; without it every\n"
        "                core the process may use); every N writes the same bytes\n"
        , stdout);
    std::fputs(named.parameters.c_str(), stdout);
    std::fputs(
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
        , stdout);
    std::fputs(named.files.c_str(), stdout);
    std::fputs(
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
