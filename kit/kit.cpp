// The teardown of the whole kit: every kind of the list frees its chain, in list order (no unit
// refers to a unit of another kind, so any order would do), and the engine forgets what pointed
// at them.
#include "kit.hpp"

#include "../engine/kinds.hpp"
#include "../kestrunix.hpp"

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

void free_all_units(Engine& e) {
    [&]<class... K>(KindList<K...>) { (kind_free_all<typename K::unit>(e), ...); }(KitKinds{});
    e.registry = {};
    e.registry_rows = 0;
    e.run_list = {};
    e.row_count = 0;
    e.bound_voices = 0;
    e.bound_segvoices = 0;
    e.piece = nullptr;
}

}  // namespace kestrunix
