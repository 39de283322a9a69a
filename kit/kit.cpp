// The teardown of the whole kit: every kind of the list frees its chain, in list order (no unit
// refers to a unit of another kind, so any order would do).
#include "kit.hpp"

#include "../engine/kinds.hpp"
#include "../kestrunix.hpp"

namespace kestrunix {

namespace {

template <class U, class... K>
constexpr int occurrences = (int(std::is_same_v<U, typename K::unit>) + ...);

// Every record of the list is defined by a header that kestrunix.hpp includes, links its chain by
// `next`, and appears in the list once.
template <class... K>
constexpr bool list_agrees(KindList<K...>) {
    return ((sizeof(typename K::unit) > 0 &&
             std::is_same_v<decltype(K::unit::next), typename K::unit*> &&
             occurrences<typename K::unit, K...> == 1) && ...);
}
static_assert(list_agrees(KitKinds{}), "a kind of the list is not defined, has no `next` link or is listed twice");

}  // namespace

void free_all_units() {
    [&]<class... K>(KindList<K...>) { (kind_free_all(kind<typename K::unit>()), ...); }(KitKinds{});
}

}  // namespace kestrunix
