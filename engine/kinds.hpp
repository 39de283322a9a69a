// The pattern every unit kind follows: units are records allocated one by one, linked by `next`
// into a chain in construction order; the first unit of a kind enters the kind registry; units are
// found again by number; the whole chain is freed at the end of the run.
#pragma once
#include <cstdint>

#include "engine.hpp"

namespace kestrunix {

[[noreturn]] void internal_error(const char* what);  // "internal error: ...", exit 1

// Makes `unit` the newest unit of kind `k`: the chain head and a registry row for the first
// unit, otherwise linked behind `last`, the unit of the kind built before it.
template <class Unit>
Unit* kind_link(KindState<Unit>& k, Unit* unit, Unit* last, GetFn get) {
    if (k.count == -1) {
        k.count = 1;
        k.head = unit;
        if (engine.registry_rows >= engine.registry.size()) internal_error("kind registry is full");
        engine.registry[engine.registry_rows] = KindRow{unit, get};
        ++engine.registry_rows;
    } else {
        ++k.count;
        last->next = unit;
    }
    return unit;
}

// Unit number i of kind `k`: `next` followed i times from the kind's own chain head.
template <class Unit>
Unit* chain_get(const KindState<Unit>& k, std::uint16_t i) {
    Unit* u = k.head;
    for (std::uint16_t n = 0; n < i; ++n) u = u->next;
    return u;
}

// Frees the kind's units in chain order; a unit's owned buffers go with its record.
template <class Unit>
void kind_free_all(const KindState<Unit>& k) {
    if (k.count == -1) return;
    Unit* u = k.head;
    for (std::int16_t n = 0; n < k.count; ++n) {
        Unit* next = u->next;
        delete u;
        u = next;
    }
}

// Unit number i of the kind whose chain starts at `head`, through the registry. A head that no
// row holds is a programming error.
void* kind_lookup(const void* head, std::uint16_t i);

template <class Unit>
Unit* kind_lookup(Unit* head, std::uint16_t i) {
    return static_cast<Unit*>(kind_lookup(static_cast<const void*>(head), i));
}

// Unit number i of kind `k` when it has one; nothing for a number at or beyond the count (and for
// every number while the kind has no unit), so that a trigger aimed past the kind is ignored.
template <class Unit>
Unit* trigger_target(const KindState<Unit>& k, std::uint16_t i) {
    if (int(i) >= int(k.count)) return nullptr;
    return kind_lookup(k.head, i);
}

// Every kind's teardown, once after the last block.
void free_all_units();

}  // namespace kestrunix
