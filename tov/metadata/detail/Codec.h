#pragma once
// The walk from type-suffixed JSON back into legacy values, shared by the variant and the
// lite-variant targets. Internal to tov/metadata.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxString.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata::detail {

enum class ValueKind { Bool, Int32, UInt32, Int64, UInt64, Double, String, Bytes, None };

struct SuffixRow {
    std::string_view suffix;
    ValueKind kind;
};

inline constexpr std::array<SuffixRow, 8> kScalarSuffixes{{
    {"bol", ValueKind::Bool},
    {"i32", ValueKind::Int32},
    {"u32", ValueKind::UInt32},
    {"i64", ValueKind::Int64},
    {"u64", ValueKind::UInt64},
    {"dbl", ValueKind::Double},
    {"str", ValueKind::String},
    {"bar", ValueKind::Bytes},
}};

inline ValueKind kindOfSuffix(std::string_view suffix) {
    for (const SuffixRow& row : kScalarSuffixes) {
        if (row.suffix == suffix) return row.kind;
    }
    return ValueKind::None;
}

// Writes one member of `target` per member of `json`, through the target's
//   nested(name, json, depth)   for an object or array value (a nested record), and
//   put(name, value)            for bool, int, unsigned int, long long, unsigned long long,
//                               double, CZxStringW and CZxByteArray.
// Members are addressed by key, so a non-empty array or a scalar fails with the JSON library's
// invalid-iterator error 207; null writes nothing. Values are read with the JSON library's
// conversions (type error 302 on a mismatch). Suffixes outside the table are ignored.
template <class Target>
void writeJsonMembers(Target& target, const nlohmann::json& json, int depth) {
    checkNestingDepth(depth);
    for (auto it = json.begin(); it != json.end(); ++it) {
        std::string suffix;
        const std::string name = makeVariantItemName(it.key(), suffix);
        const nlohmann::json& value = it.value();
        const TovLegacy::CZxStringW wideName(name.c_str(), 0);
        if (value.is_object() || value.is_array()) {
            target.nested(wideName, value, depth + 1);
            continue;
        }
        switch (kindOfSuffix(suffix)) {
            case ValueKind::Bool:
                target.put(wideName, value.get<bool>());
                break;
            case ValueKind::Int32:
                target.put(wideName, static_cast<int>(as<std::int32_t>(value)));
                break;
            case ValueKind::UInt32:
                target.put(wideName, static_cast<unsigned int>(as<std::uint32_t>(value)));
                break;
            case ValueKind::Int64:
                target.put(wideName, static_cast<long long>(as<std::int64_t>(value)));
                break;
            case ValueKind::UInt64:
                target.put(wideName, static_cast<unsigned long long>(as<std::uint64_t>(value)));
                break;
            case ValueKind::Double:
                target.put(wideName, value.get<double>());
                break;
            case ValueKind::String:
                target.put(wideName, TovLegacy::CZxStringW(value.get<std::string>().c_str(), 0));
                break;
            case ValueKind::Bytes: {
                const std::vector<unsigned char> bytes = decodeBase64(value);
                target.put(wideName, TovLegacy::CZxByteArray(bytes.data(), bytes.size(), 1024));
                break;
            }
            case ValueKind::None:
                break;
        }
    }
}

}  // namespace Tov::JsonMetadata::detail
