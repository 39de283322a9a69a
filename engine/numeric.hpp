// Conversions that the sound depends on. Float-to-integer conversions truncate toward zero and
// 16-bit values wrap; out-of-range conversions are undefined in C++, so everything goes through
// a 64-bit integer with a fixed result for values that do not fit.
#pragma once
#include <cmath>
#include <cstdint>

namespace kestrunix {

// Truncates toward zero. NaN and values beyond the 64-bit range give INT64_MIN, the value the
// x86 conversion instruction produces, so the result is the same on every machine.
constexpr std::int64_t trunc_i64(double v) {
    if (!(v > -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
    return static_cast<std::int64_t>(v);
}

// Low 16 bits, read unsigned or signed.
constexpr std::uint16_t low_u16(std::int64_t v) { return static_cast<std::uint16_t>(v); }
constexpr std::int16_t low_i16(std::int64_t v) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(v)); }

constexpr std::uint16_t trunc_u16(double v) { return low_u16(trunc_i64(v)); }
constexpr std::int16_t trunc16(double v) { return low_i16(trunc_i64(v)); }
constexpr std::int32_t trunc_i32(double v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(trunc_i64(v))); }

// Rounds a double-precision result to the 32-bit float in which it is stored.
constexpr float store(double v) { return static_cast<float>(v); }

}  // namespace kestrunix
