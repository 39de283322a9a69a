// The names the plugins and their Turtle files share.
#pragma once
#include <string>

namespace velmor::hosts {

inline std::string plugin_uri(const char* piece) { return std::string("urn:velmor:lv2:") + piece; }
// A parameter whose value is a path: the plugin's URI, '#' and the key.
inline std::string parameter_uri(const char* piece, const char* key) { return plugin_uri(piece) + "#" + key; }
// The saved state: the parameter file's text the plugin plays, and its seed.
inline constexpr const char* params_uri = "urn:velmor:lv2#params";
inline constexpr const char* seed_uri = "urn:velmor:lv2#seed";

}  // namespace velmor::hosts
