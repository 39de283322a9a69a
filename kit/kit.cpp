// The teardown of the whole kit: every kind frees its chain, in no particular order, since no unit
// refers to a unit of another kind.
#include "engine/kinds.hpp"
#include "kit/control.hpp"
#include "kit/delays.hpp"
#include "kit/generators.hpp"
#include "kit/osc.hpp"
#include "kit/player.hpp"
#include "kit/segvoice.hpp"
#include "kit/shapers.hpp"
#include "kit/voice.hpp"

namespace kestrunix {

void free_all_units() {
    osc_free_all();
    voice_free_all();
    bitmask_free_all();
    clip_free_all();
    slotcopy_free_all();
    sample_hold_free_all();
    twoslope_free_all();
    binop_free_all();
    rectify_free_all();
    reflect_free_all();
    randgate_free_all();
    multitap_free_all();
    pluck_free_all();
    svf_free_all();
    decaygen_free_all();
    randbits_free_all();
    rotate_free_all();
    fbosc_free_all();
    fmpair_free_all();
    segvoice_free_all();
    ctlosc_free_all();
    linenv_free_all();
    expenv_free_all();
    player_free_all();
}

}  // namespace kestrunix
