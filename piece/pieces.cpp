// The list of pieces: one line each.
#include "piece/pieces.hpp"

#include <array>

#include "piece/clusters.hpp"
#include "piece/strings.hpp"
#include "piece/templates.hpp"

namespace velmor {

namespace {

// Keeps the pieces in one constant table, which callers either walk whole as a span or search by
// name; both ways hand out views into the table, never copies.
constexpr std::array<PieceDescriptor, 2> piece_list = {{
    {"clusters", "clusters of sine tones drifting apart in phase, from vl_param.txt (the default)",
     "generative sine clusters", "vl_param.txt", clusters_missing_message, load_clusters,
     clusters_template},
    {"strings", "plucked strings on a scale with echoes, bells, pads and a drone, from vl_strings.txt",
     "generative plucked strings", "vl_strings.txt", nullptr, load_strings,
     strings_template},
}};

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
