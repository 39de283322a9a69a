// Kind registry lookups, the teardown of all kinds, and the one way a programming error ends a run.
#include "kinds.hpp"

#include <cstdio>
#include <cstdlib>

namespace kestrunix {

void internal_error(const char* what) {
    std::printf("internal error: %s\n", what);
    std::fflush(stdout);
    std::exit(1);
}

void* kind_lookup(const void* head, std::uint16_t i) {
    for (std::uint16_t r = 0; r < engine.registry_rows; ++r) {
        const KindRow& row = engine.registry[r];
        if (row.head == head) return row.get(head, i);
    }
    internal_error("unit looked up in a kind that has no unit");
}

}  // namespace kestrunix
