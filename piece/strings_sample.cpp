// The strings piece's sample: the user's sound file, checked before anything is rendered, or the
// piece's own struck bowl, rendered with its engine's sine table into 16-bit mono frames in memory
// for the sample player. 44100 frames per second.
#include <array>
#include <cmath>
#include <string>
#include <variant>
#include <vector>

#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "kit/player.hpp"
#include "kit/sound_file.hpp"
#include "kit/table.hpp"
#include "piece/file_kind.hpp"
#include "piece/strings.hpp"

namespace velmor {

using namespace kestrunix;

std::optional<std::string> check_strings_sample(const StringsParams& p, Sound* keep) {
    if (p.sample == "builtin") return std::nullopt;
    const std::string named = std::string(strings_file_name) + ": sample: \"" + p.sample + "\" ";
    // Opening a pipe would wait for its writer, a device may never end: refused for what they are.
    if (const auto kind = special_file_kind(p.sample.c_str())) return named + "is " + *kind + ", not a sound file\n";
    const SoundLoad load = sound_file_load(p.sample.c_str());
    if (const auto* why = std::get_if<std::string>(&load)) return named + *why + "\n";
    if (const auto why = sound_unplayable(std::get<Sound>(load))) return named + *why + "\n";
    if (keep) *keep = std::get<Sound>(std::move(load));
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

void add_strike(std::vector<std::int16_t>& out, const Wavetable& sine, float pitch, int frames) {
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
        out.push_back(trunc16(v));
    }
}

}  // namespace

std::vector<std::int16_t> render_bowls(const Engine& e, const std::vector<float>& pitches) {
    const int frames = window_blocks * block_frames;
    std::vector<std::int16_t> out;
    out.reserve(pitches.size() * std::size_t(frames));
    for (float pitch : pitches) add_strike(out, e.sine, pitch, frames);
    return out;
}

}  // namespace velmor
