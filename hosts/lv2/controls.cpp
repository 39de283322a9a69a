/*
 * Translates between the text entries of a piece's parameter file and the float values of its
 * controls. Constant tables give each piece its controls, with range, kind and words, and the
 * lookups hand out spans over them by piece name. From file to control, entry_of cuts a key's
 * value out of the text and port_value turns it into a float; entry_text goes the other way.
 * Nothing here changes shared state, so the calls need no order.
 */
#include "hosts/lv2/controls.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace velmor::hosts {

namespace {

// On a number control the first word stands for 0: entry_text writes it for 0 and port_value reads
// it back as 0.
constexpr const char* random_word[] = {"random"};
// The position is the control's value, 0 for "random" to 5 for "dorian-hexatonic", so the order
// and the upper bound in the scale's row must change together.
constexpr const char* scales[] = {"random",  "major-pentatonic", "minor-pentatonic",
                                  "suspended", "hirajoshi",      "dorian-hexatonic"};

using K = ControlKind;

// Where the file allows any finite number, the range is the one the piece is heard in: the
// report's columns for the pitch, a spread of an octave and more for the spacing.
constexpr Control clusters[] = {
    {"basefreq", "Base frequency (Hz)", 0.0f, 10000.0f, K::number},
    {"offsetratio", "Cluster spacing", -1.0f, 4.0f, K::number},
    {"duration", "Duration (s)", 0.0f, 6233059.0f, K::number},
    {"variability", "Variability (Hz)", 0.0f, 1000.0f, K::number},
    {"sinesperblock", "Sines per cluster", 1.0f, 1024.0f, K::integer},
    {"sineblocks", "Clusters", 1.0f, 1024.0f, K::integer},
    {"sinelen", "Note length (s)", 0.0029025f, 190.215f, K::number},
    {"phasespread", "Phase spread (s)", 0.0f, 60.0f, K::number},
    {"voltilt", "Volume tilt", 0.01f, 100.0f, K::number},
};

constexpr Control strings[] = {
    {"duration", "Duration (s)", 1.0f, 86400.0f, K::number},
    {"tempo", "Tempo (BPM)", 30.0f, 180.0f, K::number},
    {"density", "Density", 0.0f, 1.0f, K::number},
    {"strings", "Strings", 3.0f, 8.0f, K::integer},
    {"root", "Root (Hz, 0: random)", 0.0f, 440.0f, K::number, random_word},
    {"scale", "Scale", 0.0f, 5.0f, K::choice, scales},
    {"ring", "Ring (s)", 0.2f, 30.0f, K::number},
    {"sweep", "Sweep (s)", 5.0f, 3600.0f, K::number},
    {"section", "Section (s)", 10.0f, 600.0f, K::number},
    {"echo", "Echo", 0.0f, 1.0f, K::number, {}, false},
    {"bells", "Bells", 0.0f, 1.0f, K::number, {}, false},
    {"clicks", "Clicks", 0.0f, 1.0f, K::number, {}, false},
    {"drone", "Drone", 0.0f, 1.0f, K::number, {}, false},
    {"pads", "Pads", 0.0f, 1.0f, K::number, {}, false},
    {"samplelevel", "Sample level", 0.0f, 1.0f, K::number, {}, false},
};

// Keys whose value is text, which a float can't carry, so they stay out of the control table.
constexpr const char* strings_paths[] = {"sample"};

struct PieceControls {
    const char* piece;
    std::span<const Control> controls;
    std::span<const char* const> paths{};
};
constexpr PieceControls table[] = {{"clusters", clusters}, {"strings", strings, strings_paths}};

static_assert(std::size(clusters) <= max_controls && std::size(strings) <= max_controls);

// Carriage returns go too, so files with CRLF line ends read the same. The result is a view into
// `s`.
std::string_view trimmed(std::string_view s) {
    const std::size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string_view::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t\r") + 1 - b);
}

}  // namespace

std::span<const Control> controls_of(std::string_view piece) {
    for (const PieceControls& p : table)
        if (piece == p.piece) return p.controls;
    return {};
}

std::span<const char* const> path_keys_of(std::string_view piece) {
    for (const PieceControls& p : table)
        if (piece == p.piece) return p.paths;
    return {};
}

std::string entry_text(const Control& c, float value) {
    if (c.kind == K::choice) {
        // 2.6 rounds to 3, "suspended"; values outside the list take its nearest end. A choice
        // needs at least one word, or the clamp's bounds cross.
        const long i = std::clamp(std::lround(value), 0L, long(c.words.size()) - 1);
        return c.words[std::size_t(i)];
    }
    if (c.kind == K::integer) return std::to_string(std::lround(value));
    if (value == 0.0f && !c.words.empty()) return c.words[0];
    char text[32];
    // Finds the fewest digits that read back as the same float, so 0.1f gives "0.1"; nine are
    // enough for any finite float.
    for (int digits = 1; digits <= 9; ++digits) {
        std::snprintf(text, sizeof text, "%.*g", digits, double(value));
        if (std::strtof(text, nullptr) == value) break;
    }
    // The files' readers take plain decimals.
    if (std::string_view(text).find('e') != std::string_view::npos) {
        std::snprintf(text, sizeof text, "%.10f", double(value));
        std::string plain(text);
        // For 10000 the loop stops at "1e+04"; this turns "10000.0000000000" into "10000." and the
        // point goes next. The point shields the zeros of the whole part.
        plain.erase(plain.find_last_not_of('0') + 1);
        if (plain.back() == '.') plain.pop_back();
        return plain;
    }
    return text;
}

// The first line with the key wins. A key with nothing after "=" gives an empty string, a missing
// key nullopt.
std::optional<std::string> entry_of(std::string_view text, std::string_view key) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, end);
        text.remove_prefix(std::min(end + 1, text.size()));
        // Cut before the search for "=", so a commented-out entry never matches.
        line = line.substr(0, std::min(line.find('#'), line.size()));
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos || trimmed(line.substr(0, eq)) != key) continue;
        std::string_view value = trimmed(line.substr(eq + 1));
        return std::string(value.substr(0, std::min(value.find_first_of(" \t"), value.size())));
    }
    return std::nullopt;
}

std::optional<float> port_value(const Control& c, std::string_view entry) {
    const auto word = std::find(c.words.begin(), c.words.end(), entry);
    // Words are tried before numbers: a choice gives the word's index, a number control 0.
    if (word != c.words.end()) return c.kind == K::choice ? float(word - c.words.begin()) : 0.0f;
    if (c.kind == K::choice) return std::nullopt;
    const std::string s(entry);
    char* end = nullptr;
    const float v = std::strtof(s.c_str(), &end);
    // The whole entry must be a number, so "12x" is refused. Emptiness needs its own test, since
    // `end` then also points at the terminator. The control's range is not checked.
    if (s.empty() || *end != '\0') return std::nullopt;
    return v;
}

}  // namespace velmor::hosts
