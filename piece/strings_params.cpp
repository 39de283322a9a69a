// The strings piece's parameter file, vl_strings.txt: one "key = value" per line, keys by name in
// any order, "#" starts a comment, every key optional. Refusals are one line naming the key (or
// the line) and what is wrong with it; nothing is changed by a refused file.
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "piece/strings.hpp"

namespace velmor {

namespace {

// A value shown back to the user is cut short so that a refusal stays on one line.
constexpr std::size_t shown_value_limit = 40;

struct Range {
    double low, high;
};

// One key of the file: where its value goes and what it may be.
struct Key {
    const char* name;
    enum class Type { number, count, root, scale, path } type;
    Range range;
    float StringsParams::*number;
    std::uint16_t StringsParams::*count;
};

using T = Key::Type;
constexpr std::array<Key, 16> keys = {{
    {"duration", T::number, {1, 86400}, &StringsParams::duration, nullptr},
    {"tempo", T::number, {30, 180}, &StringsParams::tempo, nullptr},
    {"density", T::number, {0, 1}, &StringsParams::density, nullptr},
    {"strings", T::count, {3, strings_max}, nullptr, &StringsParams::strings},
    {"root", T::root, {55, 440}, &StringsParams::root, nullptr},
    {"scale", T::scale, {0, 0}, nullptr, nullptr},
    {"ring", T::number, {0.2, 30}, &StringsParams::ring, nullptr},
    {"sweep", T::number, {5, 3600}, &StringsParams::sweep, nullptr},
    {"section", T::number, {10, 600}, &StringsParams::section, nullptr},
    {"echo", T::number, {0, 1}, &StringsParams::echo, nullptr},
    {"bells", T::number, {0, 1}, &StringsParams::bells, nullptr},
    {"clicks", T::number, {0, 1}, &StringsParams::clicks, nullptr},
    {"drone", T::number, {0, 1}, &StringsParams::drone, nullptr},
    {"pads", T::number, {0, 1}, &StringsParams::pads, nullptr},
    {"samplelevel", T::number, {0, 1}, &StringsParams::sample_level, nullptr},
    {"sample", T::path, {0, 0}, nullptr, nullptr},
}};

constexpr std::size_t max_path = 4096;

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// The whole of `s` as a decimal number: digits, one optional sign, a decimal point, an exponent.
// Hexadecimal, "inf" and "nan", which strtod would also take, are not numbers here.
std::optional<double> parse_number(std::string_view s) {
    if (s.empty() || s.size() > 64) return std::nullopt;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E')) return std::nullopt;
    const std::string text(s);
    char* end = nullptr;
    const double v = std::strtod(text.c_str(), &end);
    if (end != text.c_str() + text.size() || !std::isfinite(v)) return std::nullopt;
    return v;
}

std::string shown(std::string_view v) {
    std::string out;
    for (char c : v.substr(0, shown_value_limit)) out += (c >= 0x20 && c < 0x7f) ? c : '?';
    if (v.size() > shown_value_limit) out += "...";
    return out;
}

std::string refusal(std::size_t line, const std::string& what) {
    return std::string(strings_file_name) + ": line " + std::to_string(line) + ": " + what + "\n";
}

std::string range_text(const Key& k) {
    char text[80];
    std::snprintf(text, sizeof text, "%g to %g", k.range.low, k.range.high);
    return text;
}

std::string scale_names() {
    std::string out;
    for (const Scale& s : strings_scales) out += std::string(out.empty() ? "" : ", ") + s.name;
    return out;
}

// Stores `value` for key `k`, or says what is wrong with it.
std::optional<std::string> store_value(const Key& k, std::string_view value, StringsParams& p) {
    const std::string name = k.name;
    switch (k.type) {
    case T::number:
    case T::root: {
        if (k.type == T::root && value == "random") {
            p.root = 0.0f;
            return std::nullopt;
        }
        const std::optional<double> v = parse_number(value);
        if (!v || !(*v >= k.range.low && *v <= k.range.high))
            return name + " must be " + (k.type == T::root ? "random or " : "") + "a number from " +
                   range_text(k) + ", not \"" + shown(value) + "\"";
        p.*k.number = float(*v);
        return std::nullopt;
    }
    case T::count: {
        int v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec != std::errc() || end != value.data() + value.size() || v < k.range.low || v > k.range.high)
            return name + " must be a whole number from " + range_text(k) + ", not \"" + shown(value) + "\"";
        p.*k.count = std::uint16_t(v);
        return std::nullopt;
    }
    case T::scale:
        if (value == "random") {
            p.scale = -1;
            return std::nullopt;
        }
        for (std::size_t i = 0; i < strings_scales.size(); ++i) {
            if (value == strings_scales[i].name) {
                p.scale = int(i);
                return std::nullopt;
            }
        }
        return name + " must be random or one of " + scale_names() + ", not \"" + shown(value) + "\"";
    case T::path:
        if (value.size() > max_path) return name + " is longer than 4096 characters";
        if (value.find('\0') != std::string_view::npos) return name + " holds a NUL character";
        p.sample = std::string(value);
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_strings_params(std::string_view text, StringsParams& out) {
    // A byte-order mark, as some editors write one, is not part of the first key.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
    StringsParams p = out;
    std::array<std::size_t, keys.size()> seen_on{};
    std::size_t line_number = 0;
    while (!text.empty()) {
        ++line_number;
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (const std::size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
        line = trim(line);
        if (line.empty()) continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            return refusal(line_number, "\"" + shown(line) + "\" is not of the form key = value");
        const std::string_view key = trim(line.substr(0, eq));
        const std::string_view value = trim(line.substr(eq + 1));
        std::size_t k = 0;
        while (k < keys.size() && key != keys[k].name) ++k;
        if (k == keys.size()) {
            if (key.empty()) return refusal(line_number, "a value without a key");
            return refusal(line_number, "unknown key \"" + shown(key) + "\"");
        }
        if (seen_on[k] != 0)
            return refusal(line_number, std::string(keys[k].name) + " is given twice (first on line " +
                                            std::to_string(seen_on[k]) + ")");
        seen_on[k] = line_number;
        if (value.empty()) return refusal(line_number, std::string(keys[k].name) + " has no value");
        if (const auto problem = store_value(keys[k], value, p)) return refusal(line_number, *problem);
    }
    out = p;
    return std::nullopt;
}

}  // namespace velmor
