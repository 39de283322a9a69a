// Each piece's parameter file written out in full for --template: every key with its shipped
// value, what it does and the values it takes. Each is itself a file the piece reads.
#pragma once

namespace velmor {

extern const char clusters_template[];
extern const char strings_template[];

}  // namespace velmor
