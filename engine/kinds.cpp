// Field checks and the one way a programming error leaves the library.
#include "kinds.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "numeric.hpp"

namespace kestrunix {

void internal_error(const Engine& e, const std::string& what) { fail(e.on_error, what); }

namespace {

[[noreturn]] void out_of_range(const Engine& e, const char* unit, const char* field, std::int64_t value,
                               std::int64_t low, std::int64_t high) {
    internal_error(e, std::string(unit) + ": " + field + " " + std::to_string(value) + " is outside " +
                          std::to_string(low) + " .. " + std::to_string(high));
}

}  // namespace

// The value comes in as 64 bits so that the range is tested before narrowing: 65536 is reported
// here, where a plain cast would store 0. Both bounds are allowed values.
std::uint16_t checked_u16(const Engine& e, const char* unit, const char* field, std::int64_t value,
                          std::int64_t low, std::int64_t high) {
    if (value < low || value > high) out_of_range(e, unit, field, value, low, high);
    return std::uint16_t(value);
}

std::int16_t checked_i16(const Engine& e, const char* unit, const char* field, std::int64_t value,
                         std::int64_t low, std::int64_t high) {
    if (value < low || value > high) out_of_range(e, unit, field, value, low, high);
    // The cast keeps the value only while the caller's `low` and `high` lie within -32768 ..
    // 32767, as the defaults do.
    return std::int16_t(value);
}

void free_all_units(Engine& e) {
    for (std::size_t i = 0; i < kind_count; ++i)
        if (ChainFn f = e.free_chain[i]) f(e);
    e.free_chain = {};
    e.control_walk = {};
    e.registry = {};
    e.registry_rows = 0;
    e.piece = nullptr;
    e.running = false;
}

void control_units_step(Engine& e) {
    for (std::size_t i = 0; i < kind_count; ++i)
        if (ChainFn f = e.control_walk[i]) f(e);
}

void refuse_nan(const Engine& e, const char* unit, std::initializer_list<NamedNumber> numbers) {
    // Only a NaN differs from itself, so infinities pass; the first NaN in list order is the one
    // reported.
    for (const NamedNumber& n : numbers)
        if (n.value != n.value) internal_error(e, std::string(unit) + ": " + n.field + " is NaN");
}

std::string number_text(double v) {
    if (v == unbounded) return "inf";
    if (v == -unbounded) return "-inf";
    // Fields hold floats: the float's shortest text that reads back as the same float, not the
    // double's tail of digits. (Not through std::to_chars, which the web build's library lacks
    // for floats.)
    // As there: the fewest digits that read back, written fixed or with an exponent, whichever is
    // shorter (fixed on a tie).
    const float f = store(v);
    char sci[48], fixed[64];
    int digits = 1;
    for (; digits < 9; ++digits) {
        std::snprintf(sci, sizeof sci, "%.*e", digits - 1, double(f));
        if (std::strtof(sci, nullptr) == f) break;
    }
    std::snprintf(sci, sizeof sci, "%.*e", digits - 1, double(f));
    const int exponent = std::atoi(std::strchr(sci, 'e') + 1);
    const int decimals = digits - 1 - exponent > 0 ? digits - 1 - exponent : 0;
    std::snprintf(fixed, sizeof fixed, "%.*f", decimals, double(f));
    return std::strlen(fixed) <= std::strlen(sci) ? fixed : sci;
}

void refuse_outside(const Engine& e, const char* unit, std::initializer_list<FieldRange> ranges, const char* why) {
    for (const FieldRange& r : ranges) {
        refuse_nan(e, unit, {{r.field, r.value}});
        if (r.value >= r.low && r.value <= r.high) continue;
        const std::string what = std::string(unit) + ": " + r.field + " " + number_text(r.value);
        const std::string tail = why ? std::string(" ") + why : std::string();
        // Only an infinity gets past the largest float.
        const double passed = r.value < r.low ? r.low : r.high;
        if (passed == any_finite || passed == -any_finite) internal_error(e, what + " is not a finite number" + tail);
        internal_error(e, what + " is outside " + number_text(r.low) + " .. " + number_text(r.high) + tail);
    }
}

}  // namespace kestrunix
