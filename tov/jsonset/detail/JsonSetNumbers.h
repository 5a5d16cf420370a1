#pragma once
// Numbers and records read from a set document, and the members set on it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/JsonIntegers.h"
#include "tov/core/detail/RecordOf.h"
#include "tov/metadata/detail/Json.h"

namespace Tov::JsonSet {

// A member read as a 32-bit signed integer, by the rule of the record
// conversions (a floating-point value truncated and clamped, NaN giving 0).
inline std::int32_t int32Of(const nlohmann::json& value) {
    return Tov::detail::integerOf<std::int32_t>(value);
}

// A value made an object before members are set on it (a member just
// added, or a null the document holds), and records read from the document.
using JsonMetadata::detail::asObject;
using Tov::detail::recordOf;

// The loop records of an experiment array without their "parameters" (each
// an empty object): the type, count and nesting level read as the record
// reads them, for the callers that need no more and must not copy a long
// list of stage points per call.
inline std::vector<IoImageFileRecords::ExperimentLoop> loopRecordsWithoutParameters(
    const nlohmann::json& experiment) {
    std::vector<IoImageFileRecords::ExperimentLoop> loops;
    loops.reserve(experiment.is_array() ? experiment.size() : 0);
    // Indexed by the library's size, as the record list reads it: null and {}
    // give no loop, any other non-array fails at index 0.
    for (std::size_t i = 0; i < experiment.size(); ++i) {
        const nlohmann::json& loop = experiment[i];
        if (!loop.is_object()) {
            loops.push_back(recordOf<IoImageFileRecords::ExperimentLoop>(loop));  // fails as the record does
            continue;
        }
        nlohmann::json head = nlohmann::json::object();
        for (const char* key : {"type", "count", "nestingLevel"})
            if (const auto member = loop.find(key); member != loop.end()) head[key] = *member;
        loops.push_back(recordOf<IoImageFileRecords::ExperimentLoop>(head));
    }
    return loops;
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
