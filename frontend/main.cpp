// Start-up: options, the parameter file, the checks, the output file and its header, then the
// run loop. Usage: velmor -f=filename -l -h [-s=seed]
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

#include "frontend/interrupt.hpp"
#include "frontend/run.hpp"
#include "frontend/settings.hpp"
#include "output/wav.hpp"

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
std::FILE* open_parameters(struct stat& identity) {
    const int fd = open(velmor::param_file_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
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
    }

    // A folder or an unreadable file of that name counts as no parameter file. Nine tokens need
    // far less than a mebibyte; reading no further keeps a device or an endless pipe of that name
    // from hanging the program.
    constexpr std::size_t param_read_limit = std::size_t(1) << 20;
    std::string text;
    struct stat param_identity {};
    {
        const std::unique_ptr<std::FILE, FileCloser> param_file(open_parameters(param_identity));
        std::array<char, 4096> chunk;
        for (std::size_t n; param_file && text.size() < param_read_limit &&
                            (n = std::fread(chunk.data(), 1, chunk.size(), param_file.get())) > 0;)
            text.append(chunk.data(), n);
        if (!param_file || std::ferror(param_file.get())) {
            std::printf("could not open vl_param.txt, make sure it is in this directory...\n");
            leave(1);
        }
    }
    if (const auto problem = read_parameters(text, settings)) {
        std::printf("%s", problem->c_str());
        leave(1);
    }
    if (!settings.seed) settings.seed = std::uint32_t(std::time(nullptr));

    if (settings.file_output && is_file(settings.output_name, param_identity)) {
        std::printf("file %s is the parameter file vl_param.txt and cannot be the output.\n", settings.output_name.c_str());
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
        wav_write_header(*output_file, settings.block_count);
    }
    if (settings.block_count == -1) settings.fixed_length = false;
    cluster_params = settings.params;
    const int status = run_loop(settings, cluster_piece(), output_file.get());
    leave(status);
}
