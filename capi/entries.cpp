// Both layouts are scanned as their readers scan them: a positional file as white-space separated
// tokens, a file of lines line by line with everything from # on a comment and blanks around the
// key and the value. A byte-order mark at the start, which both readers skip, is kept as it is.
#include "capi/entries.hpp"

namespace velmor::capi {

namespace {

constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool is_blank(char c) { return c != '\n' && is_space(c); }

// The length of a byte-order mark at the start of `text`: 3 or 0.
std::size_t mark_length(std::string_view text) { return text.substr(0, utf8_bom.size()) == utf8_bom ? utf8_bom.size() : 0; }

struct Span {
    std::size_t begin = 0, end = 0;
};

// The tokens of `text` from `from` on, as spans into it.
std::vector<Span> tokens(std::string_view text, std::size_t from) {
    std::vector<Span> out;
    std::size_t pos = from;
    for (;;) {
        while (pos < text.size() && is_space(text[pos])) ++pos;
        if (pos == text.size()) return out;
        const std::size_t begin = pos;
        while (pos < text.size() && !is_space(text[pos])) ++pos;
        out.push_back({begin, pos});
    }
}

// One line of a file of lines: where its key and its value stand (both trimmed; the value ends
// where the comment begins). No '=' outside the comment: not an entry.
struct Line {
    Span line, key, value;
    bool entry = false;
};

Span trimmed(std::string_view text, Span s) {
    while (s.begin < s.end && is_blank(text[s.begin])) ++s.begin;
    while (s.end > s.begin && is_blank(text[s.end - 1])) --s.end;
    return s;
}

std::vector<Line> lines(std::string_view text, std::size_t from) {
    std::vector<Line> out;
    for (std::size_t pos = from; pos < text.size();) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string_view::npos) end = text.size();
        Line l;
        l.line = {pos, end};
        const std::size_t hash = text.substr(pos, end - pos).find('#');
        const std::size_t content_end = hash == std::string_view::npos ? end : pos + hash;
        const std::size_t eq = text.substr(pos, content_end - pos).find('=');
        if (eq != std::string_view::npos) {
            l.entry = true;
            l.key = trimmed(text, {pos, pos + eq});
            l.value = trimmed(text, {pos + eq + 1, content_end});
        }
        out.push_back(l);
        pos = end + 1;
    }
    return out;
}

std::string_view of(std::string_view text, Span s) { return text.substr(s.begin, s.end - s.begin); }

}  // namespace

std::vector<std::string> file_keys(FileLayout layout, std::string_view text) {
    std::vector<std::string> keys;
    const std::size_t from = mark_length(text);
    if (layout == FileLayout::positional) {
        for (const Span& t : tokens(text, from)) {
            const std::string_view token = of(text, t);
            const std::size_t eq = token.find('=');
            if (eq == std::string_view::npos || eq == 0) break;
            keys.emplace_back(token.substr(0, eq));
        }
    } else {
        for (const Line& l : lines(text, from))
            if (l.entry && l.key.end > l.key.begin) keys.emplace_back(of(text, l.key));
    }
    return keys;
}

std::optional<std::string> value_problem(FileLayout layout, std::string_view value) {
    if (value.find_first_of("\n\r") != std::string_view::npos) return "a value may not hold a line break";
    if (value.find('\0') != std::string_view::npos) return "a value may not hold a NUL character";
    if (layout == FileLayout::positional) {
        for (char c : value)
            if (is_space(c)) return "a value of this file may not hold a blank (its entries are separated by blanks)";
    } else if (value.find('#') != std::string_view::npos) {
        return "a value of this file may not hold # (it begins a comment)";
    }
    return std::nullopt;
}

std::string with_entry(FileLayout layout, std::string_view text, std::size_t index, const std::string& key,
                       std::string_view value) {
    const std::size_t from = mark_length(text);
    std::string out(text);
    if (layout == FileLayout::positional) {
        const std::string entry = key + "=" + std::string(value);
        const std::vector<Span> t = tokens(text, from);
        if (index < t.size()) return out.replace(t[index].begin, t[index].end - t[index].begin, entry);
        // Only a file the reader refuses lacks the entry; at the end it is read as the next one.
        if (!out.empty() && out.back() != '\n') out += '\n';
        return out + entry + "\n";
    }
    for (const Line& l : lines(text, from)) {
        if (!l.entry || of(text, l.key) != key) continue;
        if (l.value.end > l.value.begin) return out.replace(l.value.begin, l.value.end - l.value.begin, value);
        // No value yet: it goes after the "=".
        const std::size_t eq = text.find('=', l.key.end);
        return out.insert(eq + 1, " " + std::string(value));
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out + key + " = " + std::string(value) + "\n";
}

}  // namespace velmor::capi
