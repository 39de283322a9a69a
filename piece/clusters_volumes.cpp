// The clusters' relative volumes: plain factors, normalised so that they average 1. The piece's
// setup gives them to the gain ramp bank and the report; a voltilt for which they cannot be formed
// is refused before the piece is built.
#include <cmath>
#include <vector>

#include "engine/numeric.hpp"
#include "piece/clusters.hpp"

namespace velmor {

using kestrunix::store;

// The clusters' relative volumes, each voltilt times the one before, normalised to average 1.
std::vector<float> relative_volumes(float voltilt, std::uint16_t clusters) {
    std::vector<float> vol(clusters);
    if (clusters == 0) return vol;
    vol[0] = 1.0f;
    for (std::uint16_t c = 1; c < clusters; ++c) vol[c] = store(double(vol[c - 1]) * double(voltilt));
    float sum = 0.0f;
    for (float v : vol) sum = store(double(sum) + double(v));
    const float mean = store(double(sum) / double(clusters));
    for (float& v : vol) v = store(double(v) / double(mean));
    return vol;
}

std::optional<std::string> cluster_check(const ClusterParams& p) {
    // A voltilt whose cluster volumes sum to zero (-1 with an even number of clusters) or overflow
    // leaves no volume to normalise by: the piece would turn into full-scale noise.
    for (float v : relative_volumes(p.voltilt, p.sineblocks))
        if (!std::isfinite(v)) return "voltilt= gives the clusters no usable volumes (their sum is 0 or too large)";
    return std::nullopt;
}

}  // namespace velmor
