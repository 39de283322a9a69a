// Other formats and rates in the WebAssembly builds: there is no libsndfile or libsoxr here, so
// the node program writes WAV at 44100 Hz only and says so for any other.
#include "output/encoded.hpp"

namespace velmor {

struct EncodedFile {
    std::string error;
};

void EncodedDeleter::operator()(EncodedFile* f) const { delete f; }

EncodedHandle encoded_open(WavFile&, OutputFormat, int, int, std::uint32_t, std::string& reason) {
    reason = "the WebAssembly build writes WAV at 44100 Hz only";
    return nullptr;
}

bool encoded_write(EncodedFile&, const std::int16_t*, std::size_t) { return false; }

bool encoded_close(EncodedFile&) { return false; }

const std::string& encoded_error(const EncodedFile& f) { return f.error; }

EncodedHandle encoded_open_with(WavFile& out, OutputFormat format, int input_rate, int rate, std::uint32_t serial,
                                const EncodeOptions&, std::string& reason) {
    return encoded_open(out, format, input_rate, rate, serial, reason);
}

bool encoded_write_floats(EncodedFile&, const float*, std::size_t) { return false; }

double default_quality(OutputFormat) { return 0; }

std::string tags_unfit(OutputFormat, const RunTags&) { return {}; }

std::optional<RunTags> read_run_tags(const std::string&, std::string& reason) {
    reason = "the WebAssembly build reads no tags";
    return std::nullopt;
}

std::string encoder_version() { return "no encoding library (WAV only)"; }

}  // namespace velmor
