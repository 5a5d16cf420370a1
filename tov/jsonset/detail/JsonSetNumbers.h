#pragma once
// Numbers and records read from a set document.

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/IoImageFile.h"

namespace Tov::JsonSet {

// A member read as a 32-bit signed integer. Integers go through the JSON
// library (which refuses what is not a number with its type error); a
// floating-point value is truncated toward zero and clamped, NaN giving 0,
// since converting an out-of-range double directly is undefined.
inline std::int32_t int32Of(const nlohmann::json& value) {
    using Limits = std::numeric_limits<std::int32_t>;
    if (!value.is_number_float()) return value.get<std::int32_t>();
    const double d = value.get<double>();
    if (std::isnan(d)) return 0;
    if (d >= static_cast<double>(Limits::max())) return Limits::max();
    if (d <= static_cast<double>(Limits::lowest())) return Limits::lowest();
    return static_cast<std::int32_t>(d);
}

// A record filled from its JSON form, starting from the record's defaults.
template <class Record>
Record recordOf(const nlohmann::json& value) {
    Record record{};
    value.get_to(record);
    return record;
}

// The product of the loops' counts in 64 bits; none when a count is negative
// or the product overflows, which no sequence count can then equal.
inline std::optional<std::int64_t> productOfCounts(const std::vector<IoImageFile::ExperimentLoop>& loops) {
    std::int64_t product = 1;
    for (const auto& loop : loops)
        if (loop.count < 0 || __builtin_mul_overflow(product, std::int64_t{loop.count}, &product))
            return std::nullopt;
    return product;
}

}  // namespace Tov::JsonSet
