// Start-up: options, the piece and its parameter file, the checks, the output file and its header,
// then the run loop. The pieces come from their list; none is named here. Usage: velmor -f=filename -l -h [-s=seed] [-p=piece]
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <variant>

#include "frontend/interrupt.hpp"
#include "frontend/run.hpp"
#include "frontend/settings.hpp"
#include "output/wav.hpp"
#include "piece/pieces.hpp"

namespace {

[[noreturn]] void out_of_memory() {
    std::printf("out of memory: the piece cannot be built\n");
    std::fflush(stdout);
    std::_Exit(1);
}

[[noreturn]] void leave(int status) {
    std::fflush(stdout);
    std::exit(status);
}

// Opens the parameter file without waiting for a writer, so that a named pipe nobody writes into
// reads as empty instead of holding the program for ever. `identity` says which file it is.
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

// Reads at most a mebibyte of the named parameter file: nine tokens, or a few dozen lines, need
// far less, and reading no further keeps a device or an endless pipe of that name from hanging
// the program. False when it cannot be opened or read (a folder of that name included).
bool read_parameter_text(const char* name, std::string& text, struct stat& identity) {
    constexpr std::size_t read_limit = std::size_t(1) << 20;
    const std::unique_ptr<std::FILE, velmor::FileCloser> file(open_parameters(name, identity));
    std::array<char, 4096> chunk;
    for (std::size_t n; file && text.size() < read_limit && (n = std::fread(chunk.data(), 1, chunk.size(), file.get())) > 0;)
        text.append(chunk.data(), n);
    return file && !std::ferror(file.get());
}

// The output file, once checked, and the run. `identity` names the piece's parameter file, which
// the output may not replace; `param_found` is false when there is none.
[[noreturn]] void render(const velmor::PieceDescriptor& described, const velmor::LoadedPiece& piece,
                         bool param_found, const struct stat& identity) {
    using namespace velmor;
    if (!settings.seed) settings.seed = std::uint32_t(std::time(nullptr));

    if (settings.file_output && param_found && is_file(settings.output_name, identity)) {
        std::printf("file %s is the parameter file %s and cannot be the output.\n", settings.output_name.c_str(),
                    described.file_name);
        leave(1);
    }

    // From here on SIGINT, SIGTERM and SIGHUP stop the render between two blocks, so that the
    // file, once created, is always closed with its sizes filled in.
    interrupt_install();
    std::unique_ptr<WavFile> output_file;
    if (settings.file_output) {
        const WavWait pipe_wait{announce_pipe_wait, interrupt_requested};
        output_file = wav_open(settings.output_name, &pipe_wait);
        // Stopped while waiting for a pipe's reader: nothing was written.
        if (!output_file && interrupt_requested()) leave(interrupt_exit_status());
        if (!output_file) {
            const int reason = errno;
            std::printf("file %s could not be opened.\n", settings.output_name.c_str());
            std::printf("%s\n", std::strerror(reason));
            print_usage();
            leave(1);
        }
        wav_write_header(*output_file, piece.header_blocks());
    }
    leave(run_loop(settings, described, piece, output_file.get()));
}

// A piece from its parameter file in the working folder. A piece with a message for a missing
// file needs it; the others play their defaults without one, but refuse one that is there and
// cannot be read. A folder or an unreadable file of that name counts as no file.
[[noreturn]] void play(const velmor::PieceDescriptor& described) {
    using namespace velmor;
    std::string text;
    struct stat identity {};
    const bool found = read_parameter_text(described.file_name, text, identity);
    if (!found) {
        if (described.missing_message) {
            std::printf("%s", described.missing_message);
            leave(1);
        }
        std::error_code ec;
        if (std::filesystem::exists(described.file_name, ec)) {
            std::printf("could not read %s\n", described.file_name);
            leave(1);
        }
    }
    LoadResult loaded = described.load(found ? std::optional<std::string_view>(text) : std::nullopt);
    if (const std::string* problem = std::get_if<std::string>(&loaded)) {
        std::printf("%s", problem->c_str());
        leave(1);
    }
    render(described, std::get<LoadedPiece>(loaded), found, identity);
}

void print_pieces() {
    std::printf("pieces (choose one with -p=NAME):\n");
    for (const velmor::PieceDescriptor& p : velmor::pieces()) std::printf("  %-10s %s\n", p.name, p.description);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace velmor;
    std::set_new_handler(out_of_memory);

    const std::vector<std::string_view> args(argv + (argc > 0 ? 1 : argc), argv + argc);
    switch (read_options(args, settings)) {
    case OptionsResult::run:
        break;
    case OptionsResult::usage:
        print_usage();
        leave(0);
    case OptionsResult::usage_error:
        print_usage();
        leave(1);
    case OptionsResult::bad_seed:
        std::printf("the seed of -s= must be a whole number from 0 to 4294967295\n");
        print_usage();
        leave(1);
    case OptionsResult::bad_threads:
        std::printf("the thread count of -j= must be a whole number from 1 to %u\n", core_count());
        print_usage();
        leave(1);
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
