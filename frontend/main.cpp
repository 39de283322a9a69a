// Start-up: options, the parameter file, the checks, the output file and its header, then the
// run loop. Usage: velmor -f=filename -l -h [-s=seed]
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
    {
        const std::unique_ptr<std::FILE, FileCloser> param_file(std::fopen(param_file_name, "rb"));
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

    // From here on SIGINT and SIGTERM stop the render between two blocks, so that the file, once
    // created, is always closed with its sizes filled in.
    interrupt_install();
    std::unique_ptr<WavFile> output_file;
    if (settings.file_output) {
        output_file = wav_open(settings.output_name);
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
