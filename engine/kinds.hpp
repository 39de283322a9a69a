// The pattern every unit kind follows: units are records allocated one by one and built into an
// engine, which appends each to its kind's chain in construction order (the first unit of a kind
// also takes the kind's row in the registry); units are found again by number, checked against
// the kind's count; the engine frees every chain when it is torn down or destroyed.
#pragma once
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>

#include "engine.hpp"

namespace kestrunix {

// The engine's reporting function for a programming error; never returns.
[[noreturn]] void internal_error(const Engine& e, const std::string& what);

// Index of kind `Unit` in the kit's list.
template <class Unit>
constexpr std::uint8_t kind_index() {
    return [&]<class... K>(KindList<K...>) {
        std::uint8_t i = 0, found = 0;
        ((std::is_same_v<Unit, typename K::unit> ? (found = i, ++i) : ++i), ...);
        return found;
    }(KitKinds{});
}

// The rate kind `Unit` is stepped at.
template <class Unit>
constexpr Rate kind_rate() {
    return [&]<class... K>(KindList<K...>) {
        Rate r = Rate::sample;
        ((std::is_same_v<Unit, typename K::unit> ? (r = K::rate, 0) : 0), ...);
        return r;
    }(KitKinds{});
}

template <class Unit>
void kind_free_all(Engine& e);

// One control step of every unit of a control-rate kind, in chain order. The step is the kind's
// `control_rate_step`, declared in its own file, where its constructor makes this walk.
template <class Unit>
void kind_control_walk(Engine& e) {
    KindState<Unit>& k = kind<Unit>(e);
    for (std::int16_t n = 0; n < k.count; ++n) k.cursor = control_rate_step(k.cursor);
}

// Makes `unit` the newest unit of its kind in `e`: the chain head and a registry row for the
// first unit, otherwise linked behind the newest one. The unit learns its engine; the kind's
// cursor is left on it, as a setup that walks its own chain expects. Units are built by a piece's
// setup: one built while the piece runs is refused, since it would allocate on the way to the
// sound card and change a network that the render may hold.
template <class Unit>
Unit& kind_append(Engine& e, std::unique_ptr<Unit> owned) {
    KindState<Unit>& k = kind<Unit>(e);
    if (e.running)
        internal_error(e, std::string(Unit::kind_name) + ": built while the piece runs (build every unit in its setup)");
    if (k.count == 32767) internal_error(e, std::string(Unit::kind_name) + ": no more than 32767 units of one kind");
    Unit* unit = owned.release();
    unit->engine = &e;
    unit->next = nullptr;
    if (k.count == -1) {
        k.count = 1;
        k.head = unit;
        e.registry[e.registry_rows] = kind_index<Unit>();
        ++e.registry_rows;
        e.free_chain[kind_index<Unit>()] = kind_free_all<Unit>;
        if constexpr (kind_rate<Unit>() == Rate::control) e.control_walk[kind_index<Unit>()] = kind_control_walk<Unit>;
    } else {
        ++k.count;
        k.tail->next = unit;
    }
    k.tail = unit;
    k.cursor = unit;
    return *unit;
}

// Unit number i of kind `Unit` in `e`; a number at or beyond the count is a programming error.
template <class Unit>
Unit& unit_get(Engine& e, std::uint16_t i) {
    const KindState<Unit>& k = kind<Unit>(e);
    if (int(i) >= int(k.count))
        internal_error(e, std::string("no ") + Unit::kind_name + " number " + std::to_string(i) + " (the engine has " +
                              std::to_string(k.count < 0 ? 0 : k.count) + ")");
    Unit* u = k.head;
    for (std::uint16_t n = 0; n < i; ++n) u = u->next;
    return *u;
}

// Unit number i of kind `Unit` when it has one; nothing for a number at or beyond the count (and
// for every number while the kind has no unit), so that a trigger aimed past the kind is ignored.
template <class Unit>
Unit* trigger_target(Engine& e, std::uint16_t i) {
    const KindState<Unit>& k = kind<Unit>(e);
    if (int(i) >= int(k.count)) return nullptr;
    Unit* u = k.head;
    for (std::uint16_t n = 0; n < i; ++n) u = u->next;
    return u;
}

// The number of `u` within its kind in `e`; a unit that `e` does not own is a programming error.
template <class Unit>
std::uint16_t unit_number(Engine& e, const Unit& u) {
    const KindState<Unit>& k = kind<Unit>(e);
    const Unit* v = k.head;
    for (std::int16_t n = 0; n < k.count; ++n, v = v->next)
        if (v == &u) return std::uint16_t(n);
    internal_error(e, std::string("this ") + Unit::kind_name + " belongs to another engine");
}

// Checks that `u` was built into `e`: a unit of another engine would read and write that engine.
template <class Unit>
void check_owner(const Engine& e, const Unit& u) {
    if (u.engine != &e) internal_error(e, std::string("this ") + Unit::kind_name + " belongs to another engine");
}

// `value` as the 16-bit field it goes into, or a programming error naming the unit, the field and
// the range the field allows.
std::uint16_t checked_u16(const Engine& e, const char* unit, const char* field, std::int64_t value,
                          std::int64_t low = 0, std::int64_t high = 65535);
std::int16_t checked_i16(const Engine& e, const char* unit, const char* field, std::int64_t value,
                         std::int64_t low = -32768, std::int64_t high = 32767);

// A number a unit is built or set with, by the name of its field.
struct NamedNumber {
    const char* field;
    double value;
};
// A NaN, which no field can mean and which would silence the unit for good, refused as a
// programming error naming the unit and the field ("state-variable filter: q is NaN").
void refuse_nan(const Engine& e, const char* unit, std::initializer_list<NamedNumber> numbers);

// The range a number a unit is built or set with may take, by the name of its field: `low` ..
// `high`, both included. An infinite bound leaves that side open (infinity itself included);
// `any_finite` as a bound takes every number but the infinities.
struct FieldRange {
    const char* field;
    double value;
    double low;
    double high;
};
inline constexpr double unbounded = std::numeric_limits<double>::infinity();
inline constexpr double any_finite = std::numeric_limits<float>::max();
// A number outside its range refused as a programming error naming the unit, the field and the
// range ("state-variable filter: f_band 2.5 is outside 0 .. 2"; "clipper: wet inf is not a finite
// number"; NaN as refuse_nan says it). `why`, when given, follows the message: the condition that
// a range computed from other fields comes from.
void refuse_outside(const Engine& e, const char* unit, std::initializer_list<FieldRange> ranges,
                    const char* why = nullptr);
// A number as the range messages write it: the shortest text that reads back as the same float.
std::string number_text(double v);

// Frees the kind's units in chain order; a unit's owned buffers go with its record.
template <class Unit>
void kind_free_all(Engine& e) {
    KindState<Unit>& k = kind<Unit>(e);
    Unit* u = k.head;
    for (std::int16_t n = 0; n < k.count; ++n) {
        Unit* next = u->next;
        delete u;
        u = next;
    }
    k = KindState<Unit>{};
}

// Every kind's teardown, in the list's order. The engine is left with no kind in use, the registry
// empty and the piece forgotten; engine_reset also makes the rest of it new.
void free_all_units(Engine& e);

// One control step of every control-rate unit, kind by kind in the list's order.
void control_units_step(Engine& e);

}  // namespace kestrunix
