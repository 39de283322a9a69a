// A piece for the tests only, one sine tone: the test builds of the program and of the page's
// module add it to their list of pieces (piece/pieces.cpp) to find a third piece everywhere.
#pragma once
#include <optional>
#include <string_view>

#include "piece/pieces.hpp"

namespace velmor {

// The text of vl_tone.txt, one number: the pitch in Hz (none: 441 Hz). The tone lasts 344 blocks.
LoadResult load_tone(std::optional<std::string_view> text);
extern const char tone_template[];

inline constexpr PieceDescriptor test_piece = {
    "tone", "a single sine tone", "a test tone", "vl_tone.txt", nullptr, load_tone, tone_template,
    "one number, the pitch in Hz", "the tone piece"};

}  // namespace velmor
