// libFuzzer target for the option reader: the input is split into arguments at NUL and line-feed
// bytes, as the program would receive them after its name. It stops on a decision that
// contradicts the arguments: a run with an argument that should have ended it, or settings that
// are not the ones the last "-f=" and "-s=" gave.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "frontend/settings.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "read_options: %s\n", what);
    std::abort();
}

std::vector<std::string_view> split_arguments(std::string_view bytes) {
    std::vector<std::string_view> args;
    std::size_t begin = 0;
    for (std::size_t k = 0; k <= bytes.size(); ++k) {
        if (k == bytes.size() || bytes[k] == '\0' || bytes[k] == '\n') {
            args.push_back(bytes.substr(begin, k - begin));
            begin = k + 1;
        }
    }
    if (!args.empty() && args.back().empty()) args.pop_back();  // a trailing separator ends the list
    return args;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Copied, so that an argument is never read past the bytes that the fuzzer owns.
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> args = split_arguments(bytes);
    velmor::Settings s;
    const velmor::OptionsResult result = velmor::read_options(args, s);
    if (args.empty()) {
        require(result == velmor::OptionsResult::usage, "no argument did not give the usage text");
        return 0;
    }
    if (result != velmor::OptionsResult::run) return 0;

    bool file = false, live = false;
    std::string_view name, seed;
    for (std::string_view a : args) {
        require(!a.empty() && a[0] == '-', "an argument without a dash was accepted");
        require(a != "-h", "-h did not end the reading");
        if (a.substr(0, 3) == "-f=") {
            file = true;
            name = a.substr(3);
        }
        if (a == "-l") live = true;
        if (a.substr(0, 3) == "-s=") seed = a.substr(3);
    }
    require(s.file_output == (file ? 1 : 0), "file output does not follow -f=");
    require(!file || s.output_name == name, "the output name is not the last -f= one");
    require(s.live_output == (live ? 1 : 0), "live output does not follow -l");
    require(s.seed.has_value() == !seed.empty(), "the seed does not follow -s=");
    if (s.seed) require(std::to_string(*s.seed) == std::to_string(std::stoull(std::string(seed))),
                        "the seed is not the last -s= value");
    return 0;
}
