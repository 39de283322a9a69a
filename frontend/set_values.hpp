// Values set on the command line (--set=KEY=VALUE) over a piece's parameter file: each one
// written into the file's text as an entry of the piece's own layout, so that the piece's reader
// reads them as it reads the file, and a refusal named by the option that caused it.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "piece/pieces.hpp"

namespace velmor {

// One --set=, taken apart.
struct SetValue {
    std::string given;                     // as typed: "--set=tempo=90"
    std::string key, value;
};

// The keys of the piece's file, in the order its template holds them.
std::vector<std::string> piece_keys(const PieceDescriptor& piece);

// "KEY=VALUE" (the text after "--set=") read for `piece`, or the line that refuses it: no "=",
// a key the piece's file does not have, a value its layout cannot hold.
struct SetRead {
    std::optional<SetValue> value;
    std::string refusal;
};
SetRead read_set_value(const PieceDescriptor& piece, std::string_view text);

// `text` with the entry of `v.key` holding `v.value`: a positional file has the entry at the
// key's place replaced, a file of lines the value of the key's line (its comment kept), or the
// line added at the end.
std::string with_set_value(const PieceDescriptor& piece, std::string_view text, const SetValue& v);

// The reader's refusal of a text that a --set= made unreadable, as the option's own: each line's
// leading "FILE: " and "line N: " (which would point into a file the user never wrote) replaced
// by "--set=KEY=VALUE: ".
std::string refusal_of_set(const std::string& message, const std::string& file_name, const SetValue& v);

// The piece's report with the row that names its own parameter file ("parameters vl_strings.txt")
// naming `shown` instead; the report as it is when it has no such row.
std::string report_naming(const std::string& report, const std::string& own, const std::string& shown);

}  // namespace velmor
