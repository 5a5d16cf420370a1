#pragma once
// Integers read from JSON numbers: the one rule of the record conversions and
// of the document readers above them. Not part of the library's interface.

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace Tov::detail {

// A floating-point number truncated toward zero and clamped to T's range, NaN
// giving 0: converting an out-of-range double directly would be undefined.
template <class T>
T clampToInteger(double d) {
    using Limits = std::numeric_limits<T>;
    if (std::isnan(d)) return 0;
    // 2^digits is the first double past the range; lowest() is exactly representable.
    if (d >= std::ldexp(1.0, Limits::digits)) return Limits::max();
    if (d <= static_cast<double>(Limits::lowest())) return Limits::lowest();
    return static_cast<T>(d);
}

// A JSON value as an integer of type T. Integers and booleans go through the
// JSON library, so its kind rules hold (std::int64_t refuses a boolean, the
// 32-bit types take one as 0 or 1, what is no number is its type error); a
// floating-point number is clamped as above.
template <class T>
T integerOf(const nlohmann::json& j) {
    return j.is_number_float() ? clampToInteger<T>(j.get<double>()) : j.get<T>();
}

}  // namespace Tov::detail
