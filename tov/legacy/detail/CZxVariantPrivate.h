#pragma once
// Internal helpers of the variant sources; not installed for callers.

#include <cmath>
#include <limits>
#include <string>
#include <string_view>

#include "tov/legacy/CZxString.h"
#include "tov/legacy/LegacyMessage.h"

namespace TovLegacy {
namespace VariantDetail {

inline void Report(std::string_view utf8) {
    PrintLegacyMessageUtf8(utf8);
}

// A message composed from a pattern and one narrow (UTF-8) runtype name, cut to
// the characters that the legacy fixed-size buffer held (the terminating null
// included in bufferChars).
void ReportWithName(std::string_view before, const CZxStringA& name, std::string_view after,
                    size_t bufferChars);
void ReportWithNames(std::string_view before, const CZxStringA& first, std::string_view middle,
                     const CZxStringA& second, std::string_view after, size_t bufferChars);

// Truncation toward zero with saturation at the target's limits; NaN gives 0.
// (A plain cast of an out-of-range double is undefined behaviour.)
template <class Int>
Int SaturatingCast(double value) {
    if (std::isnan(value)) return 0;
    constexpr Int lo = std::numeric_limits<Int>::min();
    constexpr Int hi = std::numeric_limits<Int>::max();
    // Compare against the exact powers of two that bound the range: max()+1 is
    // a power of two and representable, max() itself may not be.
    constexpr double upper = static_cast<double>(hi / 2 + 1) * 2.0;
    if (value >= upper) return hi;
    if (value <= static_cast<double>(lo)) return lo;  // lo is 0 or -2^k, exact
    return static_cast<Int>(value);
}

}  // namespace VariantDetail
}  // namespace TovLegacy
