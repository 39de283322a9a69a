// The command line: the output file, live output, the seed and the piece, in any order; the
// first argument that is not an option, or -h, asks for the usage text.
#include "frontend/settings.hpp"

#include <sched.h>
#include <thread>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "piece/pieces.hpp"

namespace velmor {

// Turns the command line into a filled Settings and one OptionsResult, and prints the usage and
// help texts. read_options walks the arguments from left to right and hands numeric values to the
// parse_ helpers, whose empty optional becomes the matching bad_ result. An argument that no
// branch takes goes to suggestion_for, which looks for an option it resembles. The help mixes
// fixed text with entries built from pieces(), so those name the pieces from that table. The
// functions here write to the Settings they are passed, not to this global.
Settings settings;

namespace {

// "-s=N": one or more decimal digits, a value that fits 32 bits.
std::optional<std::uint32_t> parse_seed(std::string_view digits) {
    // Refuses "-s=" with nothing after it, which the loop below would otherwise read as 0.
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
        // Tested after every digit, so v is at most 4294967295 before the next multiplication and
        // the 64-bit value cannot wrap, however long the text. "4294967295" passes; "4294967296"
        // is refused at its last digit. Leading zeros are harmless: "007" gives 7.
        if (v > 0xFFFFFFFFull) return std::nullopt;
    }
    return std::uint32_t(v);
}

// "-j=N": decimal digits, 1 to the number of cores.
std::optional<unsigned> parse_threads(std::string_view digits) {
    const std::optional<std::uint32_t> n = parse_seed(digits);
    // The upper bound is the count of online processors, not of those the process may run on, so a
    // process confined to 2 of 8 cores may still ask for 8 threads.
    if (!n || *n < 1 || *n > core_count()) return std::nullopt;
    return unsigned(*n);
}

// "-r=N": one of the rates the program offers.
std::optional<int> parse_rate(std::string_view digits) {
    const std::optional<std::uint32_t> v = parse_seed(digits);
    // A rate must equal an entry of output_rates; nothing is rounded to a neighbour, so 44000 is
    // refused where 44100 is listed.
    if (v)
        for (int r : output_rates)
            if (std::uint32_t(r) == *v) return r;
    return std::nullopt;
}

// "-b=N": 16, 24 or 32.
std::optional<int> parse_depth(std::string_view digits) {
    const std::optional<std::uint32_t> v = parse_seed(digits);
    if (v && (*v == 16 || *v == 24 || *v == 32)) return int(*v);
    return std::nullopt;
}

// "--quality=Q": a decimal number from 0 to 1 ("0.3", ".5", "1"), nothing else.
std::optional<double> parse_quality(std::string_view text) {
    std::size_t digits = 0, dots = 0;
    // Letting through only digits and dots keeps out what strtod would otherwise accept: signs,
    // exponents, hexadecimal, "inf" and "nan".
    for (char c : text) {
        if (c >= '0' && c <= '9') ++digits;
        else if (c == '.') ++dots;
        else return std::nullopt;
    }
    // Needs at least one digit, which refuses both an empty text and a lone ".", and at most one
    // dot, since strtod would stop at the second and read "0.3.5" as 0.3.
    if (digits == 0 || dots > 1 || text.size() > 32) return std::nullopt;
    // strtod needs a terminated string, which a string_view does not promise, hence the copy.
    const double q = std::strtod(std::string(text).c_str(), nullptr);
    if (!(q >= 0.0 && q <= 1.0)) return std::nullopt;
    return q;
}

// Items in a sentence: "a", "a or b", "a, b or c".
std::string either_of(const std::vector<std::string>& items) {
    std::string s;
    // The separator goes before each item: nothing before the first, " or " before the last, ", "
    // before the others. With a single item the first test wins, so no " or " appears.
    for (std::size_t k = 0; k < items.size(); ++k) s += (k == 0 ? "" : k + 1 == items.size() ? " or " : ", ") + items[k];
    return s;
}

// The help's lines that name the pieces are filled to at most this many columns: the measure
// their text for the first two pieces was written to.
constexpr std::size_t help_columns = 78;

// `text` filled into lines, the first beginning with `first`, the others with `rest`.
std::string filled(const std::string& first, const std::string& rest, const std::string& text) {
    std::string out, line = first;
    // While this is true the next word is placed without a leading space and without the width
    // test. A word longer than the line therefore gets a line to itself instead of leaving an
    // empty one before it.
    bool empty = true;                     // no word on the line yet
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::string word = text.substr(at, end - at);
        at = end + 1;
        // The 1 is the space before the word. A line of 70 characters takes a word of 7 (70 + 1 +
        // 7 = 78), while one of 8 starts the next line.
        if (!empty && line.size() + 1 + word.size() > help_columns) {
            out += line + "\n";
            line = rest;
            empty = true;
        }
        line += (empty ? "" : " ") + word;
        empty = false;
    }
    // The last line is still pending when the loop ends. The result thus always ends in a line
    // break, which print_help relies on when it writes these strings between its fixed blocks.
    return out + line + "\n";
}

// The entries of --help that name the pieces: -p=, -c= and the parameter files.
struct PieceHelp {
    std::string choose, parameters, files;
};

PieceHelp piece_help() {
    std::vector<std::string> names, own_files, files;
    for (const PieceDescriptor& p : pieces()) {
        // names is still empty only for the first piece, so the first entry of pieces() is the one
        // marked as the default.
        names.push_back(std::string(p.name) + (names.empty() ? " (the default)" : ""));
        own_files.push_back(std::string(p.file_name) + " (" + p.name + ")");
        files.push_back(std::string(p.file_name) + " (" + p.file_layout + ") for " + p.prose_name);
    }
    std::string file_list;
    // Every entry keeps its trailing ", ", because the sentence goes on with "read from the
    // folder" after the last one.
    for (const std::string& f : files) file_list += f + ", ";
    // As wide as the "  -p=PIECE      " and "  -c=FILE       " prefixes, so continued lines stand
    // under the text and match the fixed help blocks.
    const std::string indent(16, ' ');
    return {filled("  -p=PIECE      ", indent, "the piece: " + either_of(names) + "; -p= lists them"),
            filled("  -c=FILE       ", indent,
                   "read the piece's parameters from FILE instead of " + either_of(own_files) + " in this folder"),
            filled("", "", "Parameter files: " + file_list + "read from the folder velmor runs in unless -c= names one.")};
}

// The options that take a value, by their letter, and the long names people bring from other
// tools for them and for the others.
struct LongName {
    std::string_view name;                 // without the leading "--"
    std::string_view option;               // "-s=" for one that takes a value
};
// An option ending in "=" takes a value and the others are flags, which is how takes_value tells
// them apart. An empty option, as for "verbose", yields no suggestion. "set" is listed for "--set
// tempo=90", which becomes "--set=tempo=90".
constexpr LongName long_names[] = {
    {"seed", "-s="},    {"file", "-f="},  {"output", "-f="},    {"out", "-f="},     {"piece", "-p="},
    {"jobs", "-j="},    {"threads", "-j="}, {"config", "-c="},  {"params", "-c="},  {"parameters", "-c="},
    {"rate", "-r="},    {"samplerate", "-r="}, {"live", "-l"},  {"play", "-l"},     {"quiet", "-q"},
    {"silent", "-q"},   {"templates", "--template"},            {"usage", "-h"},    {"verbose", ""},
    {"set", "--set="},  {"loop", "--forever"}, {"endless", "--forever"}, {"repeat", "--forever"},
};
// Letters must match the "-x=" branches of read_options, and flag_letters its one-letter flags; a
// letter missing here only loses its suggestion.
constexpr std::string_view value_letters = "fspjcrb";
constexpr std::string_view flag_letters = "lqh";

bool takes_value(std::string_view option) { return !option.empty() && option.back() == '='; }

// What `a` (no option of the program) may have been meant as, with `next` the argument after it
// (empty at the end, or when it is an option itself): "-s=5" for "--seed=5", "--seed 5" and "-s5",
// "-f=out.wav" for "-f out.wav", "-f=x" for "-F=x"; empty where nothing fits.
std::string suggestion_for(std::string_view a, std::string_view next) {
    // `given` says whether the argument itself had an "=", so that "--seed=" suggests "-s=" and
    // does not borrow the next argument. A flag given a value, such as "--live=1", gets no
    // suggestion.
    auto with_value = [&](std::string_view option, std::string_view value, bool given) {
        if (!takes_value(option)) return given ? std::string() : std::string(option);
        if (given) return std::string(option) + std::string(value);
        if (!next.empty()) return std::string(option) + std::string(next);
        return std::string(option);
    };
    if (a.substr(0, 2) == "--" && a.size() > 2) {
        const std::size_t eq = a.find('=');
        // The name runs from after "--" up to the "=" or the end: in "--seed=5" eq is 6, so 4
        // characters are taken. eq cannot be below 2 here, as the first two characters are dashes.
        const std::string_view name = a.substr(2, eq == std::string_view::npos ? std::string_view::npos : eq - 2);
        for (const LongName& l : long_names)
            if (name == l.name)
                return l.option.empty() ? std::string()
                                        : with_value(l.option, eq == std::string_view::npos ? "" : a.substr(eq + 1),
                                                     eq != std::string_view::npos);
        return {};
    }
    if (a.size() < 2 || a[0] != '-') return {};
    // Folds upper case to lower, so "-F=x" and "-L" find their options; the long names above are
    // compared as typed.
    const char letter = char(a[1] >= 'A' && a[1] <= 'Z' ? a[1] - 'A' + 'a' : a[1]);
    if (value_letters.find(letter) != std::string_view::npos) {
        const std::string option = std::string("-") + letter + "=";
        if (a.size() == 2) return with_value(option, "", false);          // "-f out.wav", "-S"
        if (a[2] == '=') return option + std::string(a.substr(3));         // "-F=x.wav"
        return option + std::string(a.substr(2));                          // "-s5"
    }
    // Only a lone flag letter is matched: "-L" suggests "-l", while a bundle such as "-lq"
    // suggests nothing.
    if (flag_letters.find(letter) != std::string_view::npos && a.size() == 2) return std::string("-") + letter;
    if (letter == 'v' && a.size() == 2) return "--version";
    return {};
}

}  // namespace

// sysconf returns -1 on failure, so anything below 1 becomes 1 and the range that parse_threads
// checks is never empty.
unsigned core_count() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 1u : unsigned(n);
}

// Counts the processors the process may be scheduled on, through the affinity mask, where
// core_count takes those online. Each branch returns at least 1, also when the count is unknown.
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

// Fills s as it goes and returns at the first argument that ends the reading, so s may be half
// filled unless the result is run. Order matters: "-h -zz" gives usage, "-zz -h" gives
// unknown_option. A repeated option overwrites its earlier value, except --set=, which
// accumulates. args must not hold the program's name, as an item without a leading "-" is refused.
OptionsResult read_options(const std::vector<std::string_view>& args, Settings& s) {
    if (args.empty()) return OptionsResult::usage;
    for (std::size_t k = 0; k < args.size(); ++k) {
        const std::string_view a = args[k];
        // The empty test comes first because a[0] may not be read from an empty view.
        if (a.empty() || a[0] != '-') return OptionsResult::usage_error;
        if (a.substr(0, 3) == "-f=") {
            s.file_output = true;
            s.output_name = std::string(a.substr(3));
        } else if (a == "-l") {
            s.live_output = true;
        } else if (a == "-h") {
            return OptionsResult::usage;
        } else if (a.substr(0, 3) == "-p=") {
            // Kept as typed; whether such a piece exists is not tested in this loop.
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
        } else if (a.substr(0, 6) == "--set=") {
            // Kept whole and in the order typed: its keys can be checked only against a piece, and
            // a later -p= may still change which one that is.
            s.set_values.emplace_back(a.substr(6));
        } else if (a == "--forever") {
            s.forever = true;
        } else if (a == "--template") {
            s.print_template = true;
        } else if (a.substr(0, 3) == "-r=") {
            s.sample_rate = parse_rate(a.substr(3));
            if (!s.sample_rate) return OptionsResult::bad_rate;
        } else if (a.substr(0, 3) == "-b=") {
            s.depth = parse_depth(a.substr(3));
            if (!s.depth) return OptionsResult::bad_depth;
        } else if (a.substr(0, 10) == "--quality=") {
            s.quality = parse_quality(a.substr(10));
            if (!s.quality) return OptionsResult::bad_quality;
        } else if (a.substr(0, 7) == "--tags=") {
            s.tags_of = std::string(a.substr(7));
        } else {
            // A mistyped option would otherwise cost a whole run reported as a success.
            const std::string_view next = k + 1 < args.size() && !args[k + 1].starts_with("-") ? args[k + 1] : "";
            s.unknown = std::string(a);
            // The following argument counts as a possible value only when it does not begin with
            // "-": "-f out.wav" suggests "-f=out.wav", but "-f -l" just "-f=".
            s.suggestion = suggestion_for(a, next);
            return OptionsResult::unknown_option;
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

// Writes fixed blocks and the three strings of piece_help in turn, all to standard output. fputs
// takes the text as it is, so a "%" in a piece's name or file layout would not be read as a
// format.
void print_help() {
    const PieceHelp named = piece_help();
    std::fputs(
        "velmor [-f=FILE] [-l] [-s=N] [-p=PIECE] [-j=N] [-c=FILE] [-r=RATE] [-q]\n"
        "       [--template] [-h] [--help] [--version]\n"
        "       [-b=BITS] [--quality=Q] [--tags=FILE]\n"
        "       [--set=KEY=VALUE]... [--forever]\n"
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
        "  -c=-          read the parameters from standard input; -c= takes a pipe too,\n"
        "                such as <(sed ...), read to its end\n"
        "  --set=KEY=VALUE\n"
        "                set KEY to VALUE over the parameter file, or over the shipped\n"
        "                values where there is none; repeatable, the last of a key wins\n"
        "  --forever     with -l or -f=-: play the piece again and again, each time\n"
        "                with the next seed (one line tells each), until Ctrl-C or a\n"
        "                stop signal; the stream of -f=- declares the largest size\n"
        , stdout);
    // The rates and depths are spelled out here, while parse_rate tests against output_rates and
    // parse_depth against its own three numbers; a change there needs this text changed too.
    std::fputs(
        "  -r=RATE       resample the output to RATE Hz: 8000, 11025, 16000, 22050,\n"
        "                24000, 32000, 44100, 48000, 88200, 96000, 176400 or 192000\n"
        "                (Opus takes 8000, 12000, 16000, 24000 or 48000: another rate is\n"
        "                written at the next of these up, and a line says so)\n"
        "  -b=BITS       the file's depth: 16 (the default), 24, or 32 (32-bit float,\n"
        "                full scale 1.0, not clipped), made from the mix before its\n"
        "                16-bit step; WAV takes all three, FLAC 16 or 24\n"
        "  --quality=Q   Ogg Vorbis and Opus: the encoder's quality, from 0 (smallest\n"
        "                file) to 1 (best); 0.7 for Vorbis and 0.25 for Opus (about\n"
        "                135 kbit/s in stereo) without it\n"
        "  --tags=FILE   print the parameter file kept in the tags of FILE (a FLAC, Ogg\n"
        "                or Opus file that velmor wrote), and on standard error the\n"
        "                command that renders the same take from it, and stop\n"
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
        "Any other argument beginning with \"-\" is refused before anything renders,\n"
        "with the option it may have been meant as (--seed=5: did you mean -s=5?).\n"
        "The guide: readme.txt (installed in share/doc/velmor/), and man velmor.\n"
        , stdout);
}

}  // namespace velmor
