// The sine-cluster piece's parameter file, vl_param.txt: nine values recognised by their position
// in the file, not by their keys, converted as atof and atoi do; seconds become control blocks
// (344.53125 per second). Also the piece's reader for the list of pieces.
#include <array>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "engine/engine.hpp"
#include "engine/numeric.hpp"
#include "kit/units.hpp"
#include "piece/clusters.hpp"

namespace velmor {

namespace {

constexpr std::size_t max_token = 99;      // a token fits a field of 100 characters

// In file order. Held as characters, not as pointers, so the table needs no relocation and stays
// in read-only memory.
constexpr std::size_t key_count = 9;
constexpr char keys[key_count][15] = {
    "basefreq=", "offsetratio=", "duration=", "variability=", "sinesperblock=",
    "sineblocks=", "sinelen=", "phasespread=", "voltilt=",
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

double decimal_number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// atoi, kept to 16 bits; out-of-range values saturate as strtol does rather than being undefined.
std::uint16_t decimal_integer(const std::string& text) {
    return kestrunix::low_u16(std::strtoll(text.c_str(), nullptr, 10));
}

std::string message(const char* format, const char* key) {
    char text[200];
    std::snprintf(text, sizeof text, format, key);
    return text;
}

// The token at `pos` or after it (white space skipped); `pos` moves past it. Empty at the end.
std::string_view next_token(std::string_view text, std::size_t& pos) {
    while (pos < text.size() && is_space(text[pos])) ++pos;
    const std::size_t begin = pos;
    while (pos < text.size() && !is_space(text[pos])) ++pos;
    return text.substr(begin, pos - begin);
}

// Why a refused file was likely misread, as a second line: a blank beside "=" splits an entry in
// two, and text before the first entry shifts every entry onto the next key. Only the tokens the
// reader takes (and the one after, for a value split off the ninth key) are looked at.
std::string layout_hint(std::string_view text) {
    std::array<std::string_view, 10> t{};
    std::size_t pos = 0;
    for (std::string_view& token : t) token = next_token(text, pos);
    const auto has_equals = [](std::string_view x) { return x.find('=') != std::string_view::npos; };
    for (std::size_t k = 0; k < key_count; ++k) {
        if (t[k].empty()) break;
        const bool blank_before = t[k].front() == '=';
        const bool blank_after = t[k].back() == '=' && !t[k + 1].empty() && !has_equals(t[k + 1]);
        if (blank_before || blank_after)
            return "vl_param.txt: no blank may stand beside = (write basefreq=220, not basefreq = 220); "
                   "the nine entries follow in order, nothing before them\n";
    }
    if (!t[0].empty() && !has_equals(t[0]))
        return "vl_param.txt: nothing may stand before the first entry, not even a comment; the file "
               "begins with basefreq=220 and holds the nine entries in order\n";
    return "";
}

std::optional<std::string> read_values(std::string_view text, ClusterParams& s, std::int32_t& block_count) {
    std::array<std::string, key_count> values;
    std::size_t pos = 0;
    for (std::size_t k = 0; k < key_count; ++k) {
        const std::string_view token = next_token(text, pos);
        const std::size_t key_length = std::string_view(keys[k]).size();
        if (token.empty())
            return message("vl_param.txt: %s is missing (the file needs nine key=value entries, in order)\n", keys[k]);
        if (token.size() > max_token)
            return message("vl_param.txt: the entry for %s is longer than 99 characters\n", keys[k]);
        if (token.size() < key_length)
            return message("vl_param.txt: the entry for %s is shorter than its key\n", keys[k]);
        values[k] = std::string(token.substr(key_length));
    }

    const double basefreq = decimal_number(values[0]);
    const double offsetratio = decimal_number(values[1]);
    const double duration = decimal_number(values[2]);
    const double variability = decimal_number(values[3]);
    const double sinelen = decimal_number(values[6]);
    const double phasespread = decimal_number(values[7]);
    const double voltilt = decimal_number(values[8]);
    s.basefreq = float(basefreq);
    s.offsetratio = float(offsetratio);
    s.duration = float(duration);
    s.variability = float(variability);
    s.sinesperblock = decimal_integer(values[4]);
    s.sineblocks = decimal_integer(values[5]);
    const std::int64_t blocks = kestrunix::seconds_to_blocks(duration);
    block_count = std::int32_t(std::uint32_t(blocks));
    s.sinelen = kestrunix::low_u16(kestrunix::seconds_to_blocks(sinelen));
    s.phasespread = kestrunix::low_u16(kestrunix::seconds_to_blocks(phasespread));
    s.voltilt = float(voltilt);

    const std::uint64_t voices = std::uint64_t(s.sinesperblock) * s.sineblocks;
    if (voices > std::uint64_t(kestrunix::max_voices)) {
        char text_out[160];
        std::snprintf(text_out, sizeof text_out,
                      "\ntoo many sinewaves!  cannot generate %" PRIu64 ", must be at most 1024\n", voices);
        return std::string(text_out);
    }

    const std::array<std::pair<const char*, double>, 7> decimals = {{
        {keys[0], basefreq}, {keys[1], offsetratio}, {keys[2], duration}, {keys[3], variability},
        {keys[6], sinelen}, {keys[7], phasespread}, {keys[8], voltilt},
    }};
    for (const auto& [key, value] : decimals)
        if (!std::isfinite(float(value)))
            return message("vl_param.txt: %s must be a finite number\n", key);
    if (s.sinesperblock == 0) return message("vl_param.txt: %s must be at least 1\n", keys[4]);
    if (s.sineblocks == 0) return message("vl_param.txt: %s must be at least 1\n", keys[5]);
    // A note's length is a 16-bit count of blocks: a negative or too long one would wrap around
    // to some other length. Decided before truncation, which is meaningless beyond 64 bits.
    const double note_blocks = sinelen * kestrunix::blocks_per_second;
    if (note_blocks < 1.0)
        return message("vl_param.txt: %s must be at least one control block (0.0029025 s)\n", keys[6]);
    if (note_blocks >= 65536.0)
        return message("vl_param.txt: %s is too long (at most 65535 control blocks, 190.2150 s)\n", keys[6]);
    if (blocks < INT32_MIN || blocks > INT32_MAX)
        return message("vl_param.txt: %s is out of range (at most 6233059 seconds either way)\n", keys[2]);
    if (const auto problem = cluster_check(s)) return "vl_param.txt: " + *problem + "\n";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> read_cluster_params(std::string_view text, ClusterParams& p, std::int32_t& block_count) {
    // A byte-order mark, which some editors put before UTF-8 text, is not part of the first entry.
    constexpr std::string_view utf8_bom = "\xEF\xBB\xBF";
    if (text.substr(0, utf8_bom.size()) == utf8_bom) text.remove_prefix(utf8_bom.size());
    std::optional<std::string> problem = read_values(text, p, block_count);
    if (problem) *problem += layout_hint(text);
    return problem;
}

LoadResult load_clusters(std::optional<std::string_view> text) {
    // The file is this piece's only source of values; the program says so before it gets here.
    if (!text) return std::string(clusters_missing_message);
    ClusterParams params;
    std::int32_t block_count = -1;
    if (std::optional<std::string> problem = read_cluster_params(*text, params, block_count)) return *std::move(problem);
    auto piece = std::make_shared<ClustersPiece>();
    piece->params = params;
    // A duration that comes to -1 blocks, and only that one, runs until the sequencer ends the piece.
    return loaded(std::move(piece), kestrunix::RunLength{.blocks = block_count, .until_ended = block_count == -1},
                  params.duration);
}

}  // namespace velmor
