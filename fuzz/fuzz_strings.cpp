// libFuzzer target for the strings piece's parameter reader: any bytes as the text of
// vl_strings.txt. Besides the sanitizers' findings it stops on a result the piece could not play:
// whatever the reader accepts must lie within every key's range; whatever it refuses must come
// as one line and leave the values as they were.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "piece/strings.hpp"

namespace {

void require(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "read_strings_params: %s\n", what);
    std::abort();
}

bool within(float v, float low, float high) { return std::isfinite(v) && v >= low && v <= high; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    velmor::StringsParams p;
    p.tempo = 100.0f;                      // a value no reading may touch when it refuses
    const auto problem = velmor::read_strings_params(text, p);
    if (problem) {
        require(!problem->empty() && problem->back() == '\n', "a refusal without a message line");
        require(problem->find('\n') == problem->size() - 1, "a refusal of more than one line");
        require(p.tempo == 100.0f, "a refused file changed a value");
        return 0;
    }
    require(within(p.duration, 1, 86400) && within(p.tempo, 30, 180) && within(p.ring, 0.2f, 30) &&
                within(p.sweep, 5, 3600) && within(p.section, 10, 600),
            "a time out of range was accepted");
    for (float v : {p.density, p.echo, p.bells, p.clicks, p.drone, p.pads, p.sample_level})
        require(within(v, 0, 1), "a level out of range was accepted");
    require(p.strings >= 3 && p.strings <= velmor::strings_max, "a string count out of range was accepted");
    require(p.root == 0.0f || within(p.root, 55, 440), "a root out of range was accepted");
    require(p.scale >= -1 && p.scale < int(velmor::strings_scales.size()), "an unknown scale was accepted");
    require(!p.sample.empty() && p.sample.find('\0') == std::string::npos, "an unusable sample name was accepted");

    // The reader is a pure function of the text.
    velmor::StringsParams again;
    again.tempo = 100.0f;
    require(!velmor::read_strings_params(text, again), "a second reading refused the text");
    require(again.duration == p.duration && again.strings == p.strings && again.scale == p.scale &&
                again.sample == p.sample,
            "a second reading gave other values");
    return 0;
}
