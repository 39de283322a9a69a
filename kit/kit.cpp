// The check that the kit's list of kinds and its records agree: the engine knows the records by
// name only, so this is where each one is seen whole.
#include "../engine/kind_list.hpp"
#include "../engine/kinds.hpp"
#include "control.hpp"
#include "delays.hpp"
#include "generators.hpp"
#include "osc.hpp"
#include "player.hpp"
#include "segvoice.hpp"
#include "shapers.hpp"
#include "voice.hpp"

namespace kestrunix {

namespace {

template <class U, class... K>
constexpr int occurrences = (int(std::is_same_v<U, typename K::unit>) + ...);

// Every record of the list is defined by a header that kestrunix.hpp includes, has a name for
// messages, knows its engine, links its chain by `next`, and appears in the list once.
template <class... K>
constexpr bool list_agrees(KindList<K...>) {
    return ((sizeof(typename K::unit) > 0 &&
             std::is_same_v<decltype(K::unit::next), typename K::unit*> &&
             std::is_same_v<decltype(K::unit::engine), Engine*> &&
             std::is_convertible_v<decltype(K::unit::kind_name), const char*> &&
             occurrences<typename K::unit, K...> == 1) && ...);
}
static_assert(list_agrees(KitKinds{}),
              "a kind of the list is not defined, has no name, engine or `next` link, or is listed twice");

}  // namespace

}  // namespace kestrunix
