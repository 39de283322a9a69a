// The teardown of the whole kit: every kind frees its chain, in no particular order, since no unit
// refers to a unit of another kind.
#include "engine/kinds.hpp"
#include "kit/control.hpp"
#include "kit/osc.hpp"
#include "kit/player.hpp"
#include "kit/segvoice.hpp"
#include "kit/voice.hpp"

namespace kestrunix {

void free_all_units() {
    osc_free_all();
    voice_free_all();
    segvoice_free_all();
    ctlosc_free_all();
    linenv_free_all();
    expenv_free_all();
    player_free_all();
}

}  // namespace kestrunix
