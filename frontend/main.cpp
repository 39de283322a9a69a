// Start-up: options, the piece and its parameter file, the checks, the output file and its header,
// then the run loop. The pieces come from their list; none is named here.
// Usage: velmor -f=filename -l -h [-s=seed] [-p=piece]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "frontend/interrupt.hpp"
#include "frontend/run.hpp"
#include "frontend/set_values.hpp"
#include "frontend/settings.hpp"
#include "frontend/streams.hpp"
#include "output/encoded.hpp"
#include "output/wav.hpp"
#include "piece/file_kind.hpp"
#include "piece/pieces.hpp"

namespace {

// Called first of all: standard input, output and error that the caller left closed are opened on
// /dev/null, so that no file the program opens takes their place (the lowest free descriptor is
// the one a new file gets) and what it prints goes nowhere instead of into that file.
void ensure_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this very one, as the lower ones are open by now.
        const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

// The program's name and version, as --version prints it and the tags of a file keep it.
constexpr const char* program_version = "velmor 1.00";

[[noreturn]] void out_of_memory() {
    std::printf("out of memory: the piece cannot be built\n");
    std::fflush(stdout);
    std::_Exit(1);
}

[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::exit(status);
}

// True when `name` is the file that standard output is (-f=/dev/stdout, or its path in /proc):
// the sound then takes standard output as with -f=-, written in place, and the console moves to
// standard error, where it would otherwise go into the sound (and the name, once the console has
// taken standard output, would lead to the console).
bool output_is_stdout = false;

bool names_standard_output(const std::string& name) {
    struct stat named {}, out {};
    return stat(name.c_str(), &named) == 0 && fstat(STDOUT_FILENO, &out) == 0 && named.st_dev == out.st_dev &&
           named.st_ino == out.st_ino;
}

// Every way out once the output is opened closes it first: a temporary that is left open goes with
// its owner, which std::exit would not destroy.
[[noreturn]] void leave_closing(velmor::EncodedHandle& encoded, std::unique_ptr<velmor::WavFile>& output_file,
                                int status) {
    encoded.reset();
    output_file.reset();
    leave(status);
}

// Opens the parameter file without waiting for a writer, so that a named pipe is found for what
// it is instead of holding the program. `identity` says which file it is.
std::FILE* open_parameters(const char* name, struct stat& identity) {
    const int fd = open(name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* f = fstat(fd, &identity) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) close(fd);
    return f;
}

// By identity, not by name: "./vl_param.txt", a link or a second hard link are the same file.
bool is_file(const std::string& name, const struct stat& identity) {
    struct stat st {};
    return stat(name.c_str(), &st) == 0 && st.st_dev == identity.st_dev && st.st_ino == identity.st_ino;
}

void announce_pipe_wait(const std::string& name) {
    std::printf("waiting for a program to read %s (Ctrl-C stops)\n", name.c_str());
    std::fflush(stdout);
}

// A mebibyte: nine tokens, or a few dozen lines, need far less.
constexpr std::size_t parameter_limit = std::size_t(1) << 20;

enum class ParameterFile { read, absent, unreadable, refused };

// The text of an open parameter file, to its end: refused (with the line that says why, printed
// here) when it cannot be read, is larger than `parameter_limit` or is no text.
ParameterFile read_all(std::FILE* file, const char* name, std::string& text) {
    std::array<char, 4096> chunk;
    for (std::size_t n; text.size() <= parameter_limit && (n = std::fread(chunk.data(), 1, chunk.size(), file)) > 0;)
        text.append(chunk.data(), n);
    if (std::ferror(file)) {
        std::printf("could not read %s\n", name);
        return ParameterFile::refused;
    }
    if (text.size() > parameter_limit) {
        std::printf("%s is larger than %zu bytes (1 MiB), the most a parameter file may hold\n", name, parameter_limit);
        return ParameterFile::refused;
    }
    // A NUL byte is no text: the reader, which takes any bytes but blanks as an entry, would read
    // "\0basefreq=220" as a key of nine bytes and the value "=220", which is 0.
    if (const std::size_t nul = text.find('\0'); nul != std::string::npos) {
        std::printf("%s holds a NUL byte (at byte %zu): it is not a text file\n", name, nul + 1);
        return ParameterFile::refused;
    }
    return ParameterFile::read;
}

// A pipe named by -c= (a process substitution, or a named pipe), opened waiting for its writer
// as cat waits, and read to its end. Opened without waiting, as other files are, a named pipe
// that nobody has opened yet would read as empty, and a writer served by that first opening
// could be gone before a second one.
ParameterFile read_pipe(const char* name, std::string& text, struct stat& identity) {
    const int fd = velmor::open_to_read_through(name);
    std::FILE* f = fd >= 0 && fstat(fd, &identity) == 0 ? fdopen(fd, "rb") : nullptr;
    if (!f) {
        if (fd >= 0) close(fd);
        std::printf("could not read %s\n", name);
        return ParameterFile::refused;
    }
    const std::unique_ptr<std::FILE, velmor::FileCloser> file(f);
    return read_all(file.get(), name, text);
}

// Reads the named parameter file whole. Only a plain file of at most `parameter_limit` bytes is
// read, and a pipe where `pipes` allows one (a file named by -c=); anything else there (a
// device, a folder, a loop of links, a larger or unreadable file) is refused with the line that
// says why, printed here. A file that may not be opened is `unreadable`.
ParameterFile read_parameter_text(const char* name, std::string& text, struct stat& identity, bool pipes) {
    struct stat named {};
    if (pipes && stat(name, &named) == 0 && S_ISFIFO(named.st_mode)) return read_pipe(name, text, identity);
    std::unique_ptr<std::FILE, velmor::FileCloser> file(open_parameters(name, identity));
    if (!file) {
        if (errno == ELOOP) {
            std::printf("%s is a loop of symbolic links, not a parameter file\n", name);
            return ParameterFile::refused;
        }
        struct stat st {};
        // A link to nothing is no file either.
        if (stat(name, &st) != 0) return ParameterFile::absent;
        if (const auto kind = velmor::kind_of_mode(st.st_mode)) {
            std::printf("%s is %s, not a parameter file\n", name, kind->c_str());
            return ParameterFile::refused;
        }
        return ParameterFile::unreadable;
    }
    if (const auto kind = velmor::kind_of_mode(identity.st_mode)) {
        std::printf("%s is %s, not a parameter file\n", name, kind->c_str());
        return ParameterFile::refused;
    }
    return read_all(file.get(), name, text);
}

// -c=-: the parameter file on standard input, read to its end. A terminal there is refused, as
// the run would otherwise wait for text typed blind.
ParameterFile read_standard_input(std::string& text, struct stat& identity) {
    if (velmor::input_is_terminal()) {
        std::printf("-c=- reads the parameter file from standard input, which is a terminal here: "
                    "give it a file (-c=- < mine.txt) or a pipe\n");
        return ParameterFile::refused;
    }
    const std::unique_ptr<std::FILE, velmor::FileCloser> file(velmor::parameter_input());
    if (!file) {
        std::printf("could not read standard input: %s\n", std::strerror(errno));
        return ParameterFile::refused;
    }
    fstat(fileno(file.get()), &identity);
    return read_all(file.get(), "standard input", text);
}

// -b= and --quality= against the format of -f=: one line and false where they do not fit it.
bool depth_and_quality_fit(velmor::OutputFormat format, bool to_stdout) {
    using velmor::OutputFormat;
    using velmor::settings;
    const char* kind = format == OutputFormat::flac ? "FLAC" : format == OutputFormat::ogg ? "Ogg Vorbis"
                       : format == OutputFormat::opus ? "Opus" : "WAV";
    if (settings.depth && !settings.file_output) {
        std::printf("-b= is the depth of the file of -f=; live output plays 16 bits\n");
        return false;
    }
    if (settings.depth && (format == OutputFormat::ogg || format == OutputFormat::opus) && !to_stdout) {
        std::printf("-b= is for WAV and FLAC: %s keeps no bit depth (--quality= chooses its size)\n", kind);
        return false;
    }
    if (settings.depth == 32 && format == OutputFormat::flac && !to_stdout) {
        std::printf("FLAC holds 16 or 24 bits: -b=32 (32-bit float) is for WAV\n");
        return false;
    }
    if (settings.quality && (!settings.file_output || to_stdout || format == OutputFormat::wav || format == OutputFormat::flac)) {
        std::printf("--quality= is for .ogg and .opus files: %s is written without loss\n",
                    settings.file_output && !to_stdout ? kind : "WAV");
        return false;
    }
    return true;
}

// The tags of --tags=FILE: the parameter text on standard output as it was read, so that it can
// be saved as the file; the command that renders the take again from it on standard error.
[[noreturn]] void print_tags(const std::string& name) {
    std::string reason;
    const std::optional<velmor::RunTags> tags = velmor::read_run_tags(name, reason);
    if (!tags) {
        std::printf("could not read the tags of %s: %s\n", name.c_str(), reason.c_str());
        leave(1);
    }
    if (!tags->parameters_kept) {
        std::printf("%s keeps no parameter text (it did not fit its tags), only velmor -p=%s -s=%u\n", name.c_str(),
                    tags->piece.c_str(), tags->seed);
        leave(1);
    }
    std::fwrite(tags->parameters.data(), 1, tags->parameters.size(), stdout);
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s, written by %s; velmor -p=%s -s=%u -c=FILE renders it again, FILE holding the above\n",
                 name.c_str(), tags->title.c_str(), tags->version.c_str(), tags->piece.c_str(), tags->seed);
    leave(0);
}

// The output file, once checked, and the run. `identity` names the piece's parameter file, which
// the output may not replace; `param_found` is false when there is none.
[[noreturn]] void render(const velmor::PieceDescriptor& described, velmor::LoadedPiece piece,
                         bool param_found, const struct stat& identity, const velmor::PieceSource& source) {
    using namespace velmor;
    if (!settings.seed) settings.seed = std::uint32_t(std::time(nullptr));
    // What the piece was read from, for the tags of a file: the text with the values of --set=
    // in it, or the shipped file where none was read.
    const std::string parameter_text = source.text.value_or(described.template_text);
    // A piece of no block would be played again and again without a sound.
    if (settings.forever && !piece.length.until_ended && piece.length.blocks <= 0) {
        std::printf("--forever needs a piece that lasts at least one control block: this one lasts none "
                    "(its duration is %g s)\n", double(piece.duration));
        leave(1);
    }

    const bool to_stdout = settings.file_output && settings.output_name == "-";
    const OutputFormat format = format_of(settings.output_name);
    const int rate = encoded_rate(format, settings.sample_rate.value_or(int(kestrunix::sample_rate)));
    const bool encode = settings.file_output && !to_stdout && (format != OutputFormat::wav || rate != int(kestrunix::sample_rate));
    if (to_stdout && rate != int(kestrunix::sample_rate)) {
        std::printf("-f=- writes 44100 Hz only: -r= needs a file name\n");
        leave(1);
    }
    if (!depth_and_quality_fit(format, to_stdout)) leave(1);
    const WavDepth depth = settings.depth == 24 ? WavDepth::pcm24 : settings.depth == 32 ? WavDepth::float32 : WavDepth::pcm16;
    if (settings.file_output && settings.sample_rate && rate != *settings.sample_rate)
        std::fprintf(stderr, "velmor: Opus takes 8000, 12000, 16000, 24000 or 48000 Hz: %s is written at %d Hz\n",
                     settings.output_name.c_str(), rate);
    if (settings.file_output && !to_stdout && format == OutputFormat::wav && looks_like_other_audio(settings.output_name))
        std::fprintf(stderr, "velmor: writing %s as WAV (the formats are .wav, .flac, .ogg, .opus)\n",
                     settings.output_name.c_str());
    if (settings.file_output && !to_stdout && param_found && is_file(settings.output_name, identity)) {
        std::printf("file %s is the parameter file %s and cannot be the output.\n", settings.output_name.c_str(),
                    settings.param_file.value_or(described.file_name).c_str());
        leave(1);
    }

    // Found now rather than after the whole render, as cp would refuse it.
    if (settings.file_output) {
        if (const int reason = wav_check_target(settings.output_name); reason != 0) {
            std::printf("could not write %s: %s\n", settings.output_name.c_str(), std::strerror(reason));
            leave(1);
        }
    }

    // From here on SIGINT, SIGTERM and SIGHUP stop the render between two blocks, so that the
    // file, once created, is always closed with its sizes filled in.
    interrupt_install();
    std::unique_ptr<WavFile> output_file;
    EncodedHandle encoded;
    const auto give_up = [&](int status) { leave_closing(encoded, output_file, status); };
    if (to_stdout) {
        output_file = std::make_unique<WavFile>();
        output_file->stream.reset(sound_stdout());
        output_file->name = "standard output";
        if (!output_file->stream) {
            std::printf("could not write standard output: %s\n", std::strerror(errno));
            give_up(1);
        }
        output_file->depth = depth;
        // An endless stream declares the largest size, as streaming tools do: a reader plays
        // it to wherever it ends.
        wav_write_header(*output_file, settings.forever ? -1 : piece.header_blocks());
    } else if (settings.file_output) {
        const WavWait pipe_wait{announce_pipe_wait, interrupt_requested};
        if (output_is_stdout) {
            // The console has left standard output for the sound; the name now reaches the console.
            output_file = std::make_unique<WavFile>();
            output_file->stream.reset(sound_stdout());
            output_file->name = settings.output_name;
            if (!output_file->stream) output_file.reset();
        } else {
            output_file = wav_open(settings.output_name, &pipe_wait);
        }
        // Stopped while waiting for a pipe's reader: nothing was written.
        if (!output_file && interrupt_requested()) give_up(interrupt_exit_status());
        if (!output_file) {
            const int reason = errno;
            std::printf("file %s could not be opened.\n", settings.output_name.c_str());
            if (const auto kind = special_file_kind(settings.output_name.c_str()))
                std::printf("%s is %s\n", settings.output_name.c_str(), kind->c_str());
            else
                std::printf("%s\n", std::strerror(reason));
            print_usage();
            give_up(1);
        }
        if (encode) {
            std::string reason;
            EncodeOptions options;
            options.depth = depth;
            options.quality = settings.quality;
            if (format != OutputFormat::wav) {
                options.tags = RunTags{described.name, described.title, *settings.seed, program_version, parameter_text};
                if (const std::string unfit = tags_unfit(format, *options.tags); !unfit.empty())
                    std::fprintf(messages(), "velmor: the parameter text %s: %s names the piece and the seed only\n",
                                 unfit.c_str(), settings.output_name.c_str());
            }
            encoded = encoded_open_with(*output_file, format, int(kestrunix::sample_rate), rate, *settings.seed, options,
                                        reason);
            if (!encoded) {
                std::printf("file %s could not be opened.\n", settings.output_name.c_str());
                std::printf("%s\n", reason.c_str());
                print_usage();
                give_up(1);
            }
        } else {
            output_file->depth = depth;
            wav_write_header(*output_file, settings.forever ? -1 : piece.header_blocks());
        }
        if (!output_file->rival.empty()) {
            std::printf("another run is writing %s (into %s); this one stops\n", settings.output_name.c_str(),
                        output_file->rival.c_str());
            give_up(1);
        }
    }
    console_mute();
    leave_closing(encoded, output_file, run_loop(settings, described, std::move(piece), output_file.get(), encoded.get(), &source));
}

std::string named_as(const std::string& message, const std::string& own, const std::string& used);
std::string refusal_text(const velmor::PieceDescriptor& described, const std::string& problem,
                         const std::string& file_name, const std::string* file_text,
                         const std::vector<velmor::SetValue>& sets);

// --forever plays to a stream without end: the sound card, or a WAV stream on standard output. A
// file would have to end somewhere (and its temporary would fill the disk first), so it is refused
// before anything is read, as a run with nowhere to play is.
void check_forever() {
    if (!velmor::settings.forever) return;
    const bool stream = velmor::settings.file_output && (velmor::settings.output_name == "-" || output_is_stdout);
    if (velmor::settings.file_output && !stream) {
        std::printf("--forever plays without end, which a file cannot hold: use -l or -f=- (a WAV stream on "
                    "standard output), not -f=%s\n", velmor::settings.output_name.c_str());
        leave(1);
    }
    if (!stream && !velmor::settings.live_output) {
        std::printf("--forever needs somewhere to play: -l (live) or -f=- (a WAV stream on standard output)\n");
        leave(1);
    }
}

// A piece from its parameter file in the working folder. A piece with a message for a missing
// file needs it; the others play their defaults without one. Whatever is there under that name
// and cannot be read as a parameter file is refused.
[[noreturn]] void play(const velmor::PieceDescriptor& described) {
    using namespace velmor;
    check_forever();
    // The values of --set=, each checked against the piece's keys before any file is read.
    std::vector<SetValue> sets;
    for (const std::string& given : settings.set_values) {
        SetRead read = read_set_value(described, given);
        if (!read.value) {
            std::printf("%s", read.refusal.c_str());
            leave(1);
        }
        sets.push_back(std::move(*read.value));
    }
    std::string text;
    struct stat identity {};
    const bool from_input = settings.param_file == "-";
    const std::string file_name = from_input ? "standard input" : settings.param_file.value_or(described.file_name);
    const ParameterFile file = from_input ? read_standard_input(text, identity)
                                          : read_parameter_text(file_name.c_str(), text, identity, settings.param_file.has_value());
    if (file == ParameterFile::refused) leave(1);
    const bool found = file == ParameterFile::read;
    // A file named by -c= must be there; the piece's own file may be missing if it has defaults,
    // or when --set= gives values over the shipped ones.
    if (file == ParameterFile::absent && settings.param_file) {
        std::printf("could not open %s: %s\n", file_name.c_str(), std::strerror(ENOENT));
        leave(1);
    }
    if (!found && described.missing_message && !settings.param_file && sets.empty()) {
        std::printf("%s", described.missing_message);
        leave(1);
    }
    if (file == ParameterFile::unreadable) {
        std::printf("could not read %s\n", file_name.c_str());
        leave(1);
    }
    PieceSource source;
    if (found) source.text = text;
    if (!sets.empty()) {
        // Without a file, the values are set over the shipped ones: a file of lines leaves the
        // other keys at their defaults, a positional file needs every entry, so its template.
        const std::string base = found ? text : described.positional_file ? described.template_text : "";
        std::string edited = base;
        for (const SetValue& v : sets) edited = with_set_value(described, edited, v);
        source.text = edited;
        source.shown = (found ? file_name : std::string("defaults")) + " and --set";
    } else if (from_input || found) {
        // The report names the file read, whichever -c= named; the piece's own name only when
        // it was the piece's own file.
        source.shown = file_name;
    }
    LoadResult loaded = described.load(source.text ? std::optional<std::string_view>(*source.text) : std::nullopt);
    if (const std::string* problem = std::get_if<std::string>(&loaded)) {
        std::printf("%s", refusal_text(described, *problem, file_name, found ? &text : nullptr, sets).c_str());
        leave(1);
    }
    render(described, std::move(std::get<LoadedPiece>(loaded)), found, identity, source);
}

// What refuses a text with the values of --set in it: the first of them that the reader refuses
// (over a file it reads), named by its option; the file's own fault, named by the file, otherwise.
std::string refusal_text(const velmor::PieceDescriptor& described, const std::string& problem,
                         const std::string& file_name, const std::string* file_text,
                         const std::vector<velmor::SetValue>& sets) {
    using namespace velmor;
    const auto refused = [&](const std::optional<std::string>& text) {
        const LoadResult r = described.load(text ? std::optional<std::string_view>(*text) : std::nullopt);
        const std::string* why = std::get_if<std::string>(&r);
        return why ? std::optional<std::string>(*why) : std::nullopt;
    };
    std::optional<std::string> text;
    if (file_text) text = *file_text;
    else if (!sets.empty()) text = described.positional_file ? described.template_text : "";
    if (!sets.empty() && !refused(text)) {
        for (const SetValue& v : sets) {
            text = with_set_value(described, *text, v);
            if (const std::optional<std::string> why = refused(text)) return refusal_of_set(*why, described.file_name, v);
        }
    }
    return named_as(problem, described.file_name, file_name);
}

// A refusal names the piece's own file at the start of its lines; with -c= it names the one read.
std::string named_as(const std::string& message, const std::string& own, const std::string& used) {
    if (own == used) return message;
    std::string out;
    for (std::size_t at = 0; at < message.size();) {
        std::size_t end = message.find('\n', at);
        end = end == std::string::npos ? message.size() : end + 1;
        std::string line = message.substr(at, end - at);
        if (line.compare(0, own.size() + 1, own + ":") == 0) line = used + line.substr(own.size());
        out += line;
        at = end;
    }
    return out;
}

// One line per piece, ending with its parameter file: the scripts read the names and the files
// from here.
void print_pieces() {
    std::printf("pieces (choose one with -p=NAME):\n");
    const velmor::PieceDescriptor* first = velmor::pieces().data();
    for (const velmor::PieceDescriptor& p : velmor::pieces())
        std::printf("  %-10s %s, from %s%s\n", p.name, p.description, p.file_name, &p == first ? " (the default)" : "");
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmor;
    ensure_standard_streams();
    std::set_new_handler(out_of_memory);

    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : argc), argv + argc);
    const OptionsResult read = read_options(args, settings);
    // Asked-for text (usage, help, version) stays on standard output; a quiet run's refusals do not.
    const bool asked = read == OptionsResult::usage || read == OptionsResult::help || read == OptionsResult::version;
    if (!asked) {
        output_is_stdout = read == OptionsResult::run && settings.file_output && settings.output_name != "-" &&
                           names_standard_output(settings.output_name);
        console_route(settings.quiet, read == OptionsResult::run && settings.file_output &&
                                          (settings.output_name == "-" || output_is_stdout));
    }
    switch (read) {
    case OptionsResult::run:
        break;
    case OptionsResult::usage:
        print_usage();
        leave(0);
    case OptionsResult::usage_error:
        print_usage();
        leave(1);
    case OptionsResult::help:
        print_help();
        leave(0);
    case OptionsResult::version:
        std::printf("%s\nKestrunix %s\n%s\n", program_version, VELMOR_KESTRUNIX_VERSION, encoder_version().c_str());
        leave(0);
    case OptionsResult::bad_rate:
        std::printf("the rate of -r= must be one of 8000 11025 16000 22050 24000 32000 44100 48000 88200 96000 "
                    "176400 192000\n");
        print_usage();
        leave(1);
    case OptionsResult::bad_seed:
        std::printf("the seed of -s= must be a whole number from 0 to 4294967295\n");
        print_usage();
        leave(1);
    case OptionsResult::unknown_option:
        if (settings.suggestion.empty())
            std::printf("velmor: unknown option '%s' (see velmor --help)\n", settings.unknown.c_str());
        else
            std::printf("velmor: unknown option '%s': did you mean %s?\n", settings.unknown.c_str(),
                        settings.suggestion.c_str());
        print_usage();
        leave(1);
    case OptionsResult::bad_depth:
        std::printf("the depth of -b= must be 16, 24 or 32 (32-bit float)\n");
        print_usage();
        leave(1);
    case OptionsResult::bad_quality:
        std::printf("the quality of --quality= must be a number from 0 to 1, such as 0.3\n");
        print_usage();
        leave(1);
    case OptionsResult::bad_threads:
        std::printf("the thread count of -j= must be a whole number from 1 to %u\n", core_count());
        print_usage();
        leave(1);
    }

    if (settings.tags_of) print_tags(*settings.tags_of);
    if (settings.print_template && (!settings.piece || !settings.piece->empty())) {
        const PieceDescriptor* p = settings.piece ? find_piece(*settings.piece) : &pieces().front();
        if (p) {
            std::fputs(p->template_text, stdout);
            leave(0);
        }
    }
    if (!settings.piece) play(pieces().front());
    if (settings.piece->empty()) {
        print_pieces();
        leave(0);
    }
    if (const PieceDescriptor* p = find_piece(*settings.piece)) play(*p);
    std::printf("unknown piece \"%s\"\n", settings.piece->c_str());
    print_pieces();
    leave(1);
}
