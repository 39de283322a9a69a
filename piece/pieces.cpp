// The list of pieces: one line each.
#include "piece/pieces.hpp"

#include "piece/clusters.hpp"
#include "piece/strings.hpp"
#include "piece/templates.hpp"

// A test build of the program adds a piece of its own after these, declared as `test_piece` by
// the header this names (tests/CMakeLists.txt); the program itself has none.
#ifdef VELMOR_TEST_PIECE
#include VELMOR_TEST_PIECE
#endif

namespace velmor {

namespace {

constexpr PieceDescriptor piece_list[] = {
    {"clusters", "clusters of sine tones drifting apart in phase", "generative sine clusters", "vl_param.txt",
     clusters_missing_message, load_clusters, clusters_template, "nine key=value entries in a fixed order",
     "the sine-cluster piece", true},
    {"strings", "plucked strings on a scale with echoes, bells, pads and a drone", "generative plucked strings",
     "vl_strings.txt", nullptr, load_strings, strings_template, "key = value lines", "the strings piece", false,
     strings_live_keys, strings_take_live},
#ifdef VELMOR_TEST_PIECE
    test_piece,
#endif
};

}  // namespace

std::span<const PieceDescriptor> pieces() { return piece_list; }

// The match is exact and case-sensitive, so "strings" gives the second entry and "Strings" gives
// null, which the caller must check for.
const PieceDescriptor* find_piece(std::string_view name) {
    for (const PieceDescriptor& p : piece_list)
        if (name == p.name) return &p;
    return nullptr;
}

}  // namespace velmor
