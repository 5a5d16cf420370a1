#pragma once
// Numbers and records read from a set document.

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/JsonIntegers.h"

namespace Tov::JsonSet {

// A member read as a 32-bit signed integer, by the rule of the record
// conversions (a floating-point value truncated and clamped, NaN giving 0).
inline std::int32_t int32Of(const nlohmann::json& value) {
    return Tov::detail::integerOf<std::int32_t>(value);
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
inline std::optional<std::int64_t> productOfCounts(
    const std::vector<IoImageFileRecords::ExperimentLoop>& loops) {
    std::int64_t product = 1;
    for (const auto& loop : loops)
        if (loop.count < 0 || __builtin_mul_overflow(product, std::int64_t{loop.count}, &product))
            return std::nullopt;
    return product;
}

}  // namespace Tov::JsonSet
