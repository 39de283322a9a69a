// The entries of a parameter file as text: the keys a file of that layout names, and the text with
// one entry's value replaced (or the entry added). What the values mean is the piece's reader's
// to say.
#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capi/adapter.hpp"

namespace velmor::capi {

// The keys of a file, in the order it holds them: of a positional file the leading key=value
// tokens, of a file of lines every "key = value" line outside the comments.
std::vector<std::string> file_keys(FileLayout layout, std::string_view text);

// Why `value` cannot stand in a file of that layout as one entry's value, or nothing.
std::optional<std::string> value_problem(FileLayout layout, std::string_view value);

// `text` with the entry of `key` holding `value`. A positional file has its entry number `index`
// (the key's place among file_keys) replaced by key=value; a file of lines has the value of the
// key's line replaced, its comment kept, or "key = value" added as a new last line.
std::string with_entry(FileLayout layout, std::string_view text, std::size_t index, const std::string& key,
                       std::string_view value);

}  // namespace velmor::capi
