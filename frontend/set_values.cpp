// Both layouts are scanned as their readers scan them: a positional file as tokens between white
// space, a file of lines line by line, everything from "#" on a comment and blanks around the key
// and the value. A byte-order mark at the start, which both readers skip, stays where it is.
#include "frontend/set_values.hpp"

namespace velmor {

namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_blank(char c) { return c != '\n' && is_space(c); }

std::size_t text_start(std::string_view text) { return text.substr(0, utf8_bom.size()) == utf8_bom ? utf8_bom.size() : 0; }

struct Span {
    std::size_t begin = 0, end = 0;
};

std::string_view of(std::string_view text, Span s) { return text.substr(s.begin, s.end - s.begin); }

std::vector<Span> tokens(std::string_view text) {
    std::vector<Span> out;
    for (std::size_t pos = text_start(text);;) {
        while (pos < text.size() && is_space(text[pos])) ++pos;
        if (pos == text.size()) return out;
        const std::size_t begin = pos;
        while (pos < text.size() && !is_space(text[pos])) ++pos;
        out.push_back({begin, pos});
    }
}

// A "key = value" line: where its key and its value stand, both without their blanks, the value
// ending where a comment begins.
struct Entry {
    Span key, value;
    std::size_t equals = 0;
};

Span trimmed(std::string_view text, Span s) {
    while (s.begin < s.end && is_blank(text[s.begin])) ++s.begin;
    while (s.end > s.begin && is_blank(text[s.end - 1])) --s.end;
    return s;
}

std::vector<Entry> entries(std::string_view text) {
    std::vector<Entry> out;
    for (std::size_t pos = text_start(text); pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        const std::size_t hash = text.substr(pos, end - pos).find('#');
        const std::size_t content_end = hash == std::string_view::npos ? end : pos + hash;
        const std::size_t eq = text.substr(pos, content_end - pos).find('=');
        if (eq != std::string_view::npos)
            out.push_back({trimmed(text, {pos, pos + eq}), trimmed(text, {pos + eq + 1, content_end}), pos + eq});
        pos = end + 1;
    }
    return out;
}

// The positional file's entries: its leading key=value tokens.
std::vector<std::string> positional_keys(std::string_view text) {
    std::vector<std::string> keys;
    for (const Span& t : tokens(text)) {
        const std::string_view token = of(text, t);
        const std::size_t eq = token.find('=');
        if (eq == std::string_view::npos || eq == 0) break;
        keys.emplace_back(token.substr(0, eq));
    }
    return keys;
}

std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& k : items) out += (out.empty() ? "" : ", ") + k;
    return out;
}

}  // namespace

std::vector<std::string> piece_keys(const PieceDescriptor& piece) {
    const std::string_view text = piece.template_text;
    if (piece.positional_file) return positional_keys(text);
    std::vector<std::string> keys;
    for (const Entry& e : entries(text))
        if (e.key.end > e.key.begin) keys.emplace_back(of(text, e.key));
    return keys;
}

SetRead read_set_value(const PieceDescriptor& piece, std::string_view text) {
    const std::string given = "--set=" + std::string(text);
    const std::size_t eq = text.find('=');
    if (eq == std::string_view::npos || eq == 0)
        return {std::nullopt, given + ": write --set=KEY=VALUE, a key of " + piece.file_name +
                                  " and its value (--set=duration=30)\n"};
    SetValue v{given, std::string(text.substr(0, eq)), std::string(text.substr(eq + 1))};
    const std::vector<std::string> keys = piece_keys(piece);
    bool known = false;
    for (const std::string& k : keys) known = known || k == v.key;
    if (!known)
        return {std::nullopt, given + ": " + piece.prose_name + " has no key \"" + v.key + "\" (its keys: " +
                                  joined(keys) + ")\n"};
    // A line break or a blank would end the entry, and a "#" begin a comment, in the file the
    // value is written into: the rest would be read as other entries.
    for (char c : v.value) {
        if (c == '\n' || c == '\r') return {std::nullopt, given + ": a value may not hold a line break\n"};
        if (piece.positional_file && is_space(c))
            return {std::nullopt, given + ": a value of " + piece.file_name +
                                      " may not hold a blank (its entries are separated by blanks)\n"};
    }
    if (!piece.positional_file && v.value.find('#') != std::string::npos)
        return {std::nullopt, given + ": a value of " + piece.file_name + " may not hold # (it begins a comment)\n"};
    return {std::move(v), {}};
}

std::string with_set_value(const PieceDescriptor& piece, std::string_view text, const SetValue& v) {
    std::string out(text);
    if (piece.positional_file) {
        const std::vector<std::string> keys = piece_keys(piece);
        std::size_t index = 0;
        while (index < keys.size() && keys[index] != v.key) ++index;
        const std::string entry = v.key + "=" + v.value;
        const std::vector<Span> t = tokens(text);
        if (index < t.size()) return out.replace(t[index].begin, t[index].end - t[index].begin, entry);
        // Only a file that the reader refuses for its missing entries is shorter than that.
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + entry + "\n";
    }
    for (const Entry& e : entries(text)) {
        if (of(text, e.key) != v.key) continue;
        if (e.value.end > e.value.begin) return out.replace(e.value.begin, e.value.end - e.value.begin, v.value);
        return out.insert(e.equals + 1, " " + v.value);
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + v.key + " = " + v.value + "\n";
}

std::string refusal_of_set(const std::string& message, const std::string& file_name, const SetValue& v) {
    std::string out;
    for (std::size_t at = message.find_first_not_of('\n'); at != std::string::npos && at < message.size();) {
        std::size_t end = message.find('\n', at);
        end = end == std::string::npos ? message.size() : end + 1;
        std::string line = message.substr(at, end - at);
        at = end;
        if (line.compare(0, file_name.size() + 2, file_name + ": ") == 0) line.erase(0, file_name.size() + 2);
        if (line.compare(0, 5, "line ") == 0) {
            std::size_t digits = 5;
            while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') ++digits;
            if (digits > 5 && line.compare(digits, 2, ": ") == 0) line.erase(0, digits + 2);
        }
        if (line.empty() || line == "\n") continue;
        out += v.given + ": " + line;
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

namespace {

// A row of a piece's report: 12 spaces, 4 dots, the text with "." for every space, dots to 54.
std::string report_row(const std::string& text) {
    std::string line = "....";
    for (char ch : text) line += ch == ' ' ? '.' : ch;
    if (line.size() < 54) line.append(54 - line.size(), '.');
    return "            " + line + "\n";
}

}  // namespace

std::string report_naming(const std::string& report, const std::string& own, const std::string& shown) {
    const std::string row = report_row("parameters " + own);
    const std::size_t at = report.find(row);
    if (at == std::string::npos || (at != 0 && report[at - 1] != '\n')) return report;
    std::string out = report;
    return out.replace(at, row.size(), report_row("parameters " + shown));
}

}  // namespace velmor
