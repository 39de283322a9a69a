// The teardown of the whole kit: every kind frees its chain, in no particular order, since no unit
// refers to a unit of another kind.
#include "engine/kinds.hpp"
#include "kit/osc.hpp"
#include "kit/voice.hpp"

namespace kestrunix {

void free_all_units() {
    osc_free_all();
    voice_free_all();
}

}  // namespace kestrunix
