// The output format by a file name's extension: no library needed, so the WebAssembly build
// shares it.
#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>

#include "output/encoded.hpp"

namespace velmor {

namespace {

// Only the last path component is searched, so the dot in "v1.2/take" does not count.
// "Take.old.FLAC" gives "flac"; a name without a dot, with only a leading one (".flac") or ending
// in one gives an empty string, which format_of turns into WAV.
std::string extension(const std::string& name) {
    const std::string base = std::filesystem::path(name).filename().string();
    const std::size_t dot = base.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = base.substr(dot + 1);
    // tolower is undefined for negative values, which bytes above 127 can be as plain char.
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

OutputFormat format_of(const std::string& name) {
    const std::string ext = extension(name);
    if (ext == "flac") return OutputFormat::flac;
    if (ext == "ogg" || ext == "oga") return OutputFormat::ogg;
    if (ext == "opus") return OutputFormat::opus;
    return OutputFormat::wav;
}

bool looks_like_other_audio(const std::string& name) {
    static constexpr std::array<const char*, 14> others = {"mp3", "aif", "aiff", "aifc", "au", "snd", "m4a",
                                                           "aac", "wma", "caf", "w64", "rf64", "mp2", "ape"};
    const std::string ext = extension(name);
    return std::find_if(others.begin(), others.end(), [&](const char* o) { return ext == o; }) != others.end();
}

int encoded_rate(OutputFormat format, int wanted) {
    if (format != OutputFormat::opus) return wanted;
    // The rates must stay in ascending order, since the first that is large enough wins: 44100
    // gives 48000, 22050 gives 24000. Above the last one there is no higher rate, so 96000 comes
    // down to 48000.
    for (int r : {8000, 12000, 16000, 24000, 48000})
        if (r >= wanted) return r;
    return 48000;
}

}  // namespace velmor
