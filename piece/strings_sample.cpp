// The strings piece's sample: the user's sound file, checked before anything is rendered, or the
// piece's own struck bowl, rendered with its engine's sine table into a temporary 16-bit mono WAV
// file that the sample player opens and that is removed again at once. 44100 frames per second.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "kit/sound_file.hpp"
#include "kit/table.hpp"
#include "piece/file_kind.hpp"
#include "piece/strings.hpp"

namespace velmor {

using namespace kestrunix;

std::optional<std::string> check_strings_sample(const StringsParams& p) {
    if (p.sample == "builtin") return std::nullopt;
    // Opening a pipe would wait for its writer, a device may never end: refused for what they are.
    if (const auto kind = special_file_kind(p.sample.c_str()))
        return std::string(strings_file_name) + ": sample: \"" + p.sample + "\" is " + *kind + ", not a sound file\n";
    std::int32_t channels = 0;
    if (!sound_file_open(p.sample.c_str(), channels))
        return std::string(strings_file_name) + ": sample: \"" + p.sample + "\" could not be opened as a sound file\n";
    if (channels < 1 || channels > 2)
        return std::string(strings_file_name) + ": sample: \"" + p.sample + "\" has " + std::to_string(channels) +
               " channels; the sample player plays mono or stereo files\n";
    return std::nullopt;
}

namespace {

// A struck bowl: inharmonic partials, each with its own decay, the second one doubled a little
// sharp so that it beats. Ratios, shares and 60 dB decay times in seconds.
struct Partial {
    double ratio, share, ring;
};
constexpr std::array<Partial, 5> bowl = {{
    {1.0, 1.0, 2.6}, {2.71, 0.55, 1.5}, {2.716, 0.45, 1.5}, {5.15, 0.25, 0.8}, {8.43, 0.12, 0.45},
}};
constexpr double bowl_peak = 0.55 * 32767.0 / 2.37;  // the shares sum to 2.37
constexpr int attack_frames = 132;                   // 3 ms: a soft mallet
constexpr int fade_frames = 1323;                    // 30 ms to silence at the window's end

void put_u16(std::FILE* f, std::uint32_t v) {
    std::fputc(int(v & 0xff), f);
    std::fputc(int((v >> 8) & 0xff), f);
}
void put_u32(std::FILE* f, std::uint32_t v) {
    put_u16(f, v & 0xffff);
    put_u16(f, v >> 16);
}

void write_header(std::FILE* f, std::uint32_t frames) {
    std::fputs("RIFF", f);
    put_u32(f, 36 + frames * 2);
    std::fputs("WAVEfmt ", f);
    put_u32(f, 16);
    put_u16(f, 1);                         // integer PCM
    put_u16(f, 1);                         // mono
    put_u32(f, sample_rate);
    put_u32(f, sample_rate * 2);
    put_u16(f, 2);
    put_u16(f, 16);
    std::fputs("data", f);
    put_u32(f, frames * 2);
}

void write_strike(std::FILE* f, const Wavetable& sine, float pitch, int frames) {
    std::array<float, bowl.size()> phase{}, level{}, freq{}, fall{};
    for (std::size_t k = 0; k < bowl.size(); ++k) {
        freq[k] = store(double(pitch) * bowl[k].ratio);
        level[k] = store(bowl[k].share * bowl_peak);
        fall[k] = store(std::pow(0.001, 1.0 / (bowl[k].ring * sample_rate)));
        // A partial above the table's clean range would alias; it is left out.
        if (freq[k] > 16000.0f) level[k] = 0.0f;
    }
    for (int n = 0; n < frames; ++n) {
        double v = 0.0;
        for (std::size_t k = 0; k < bowl.size(); ++k) {
            v += double(level[k]) * double(table_read_scaled(sine, phase[k])) / 32768.0;
            phase[k] = phase_step_wrapped(phase[k], freq[k]);
            level[k] = store(double(level[k]) * double(fall[k]));
        }
        if (n < attack_frames) v = v * double(n) / attack_frames;
        if (n >= frames - fade_frames) v = v * double(frames - n) / fade_frames;
        const std::int16_t s = trunc16(v);
        put_u16(f, std::uint16_t(s));
    }
}

}  // namespace

std::string render_bowls(const Engine& e, const std::vector<float>& pitches, std::string& why) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    std::string path = ((ec ? std::filesystem::path("/tmp") : dir) / "velmor-bowl-XXXXXX").string();
    const int fd = mkstemp(path.data());
    if (fd < 0) {
        why = "no temporary file for it";
        return {};
    }
    std::FILE* f = fdopen(fd, "wb");
    if (!f) {
        close(fd);
        std::filesystem::remove(path, ec);
        why = "no temporary file for it";
        return {};
    }
    const int frames = window_blocks * block_frames;
    write_header(f, std::uint32_t(pitches.size()) * std::uint32_t(frames));
    for (float pitch : pitches) write_strike(f, e.sine, pitch, frames);
    const bool ok = std::ferror(f) == 0;
    if (std::fclose(f) != 0 || !ok) {
        std::filesystem::remove(path, ec);
        why = "the temporary file could not be written";
        return {};
    }
    return path;
}

}  // namespace velmor
