// The text information document: the free-text fields of the text information record.
#include <array>
#include <string>
#include <string_view>

#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

namespace {

// Position i holds the key of the legacy item "TextInfoItem_<i>_str".
constexpr std::array<std::string_view, 15> kTextInfoKeys{
    "imageId",  "type", "group",      "sampleId", "author", "description", "capturing",  "sampling",
    "location", "date", "conclusion", "info1",    "info2",  "optics",      "appVersion",
};

}  // namespace

nlohmann::json textInfo(const nlohmann::json& rawMetadata) {
    const nlohmann::json* record = detail::find(rawMetadata, "TextInfo_dic");
    if (!record) return nullptr;

    nlohmann::json result;
    for (std::size_t i = 0; i < kTextInfoKeys.size(); ++i) {
        const nlohmann::json* v = detail::find(*record, "TextInfoItem_" + std::to_string(i) + "_str");
        if (v && !v->get<std::string>().empty()) detail::member(result, std::string(kTextInfoKeys[i])) = *v;
    }
    return result;
}

}  // namespace Tov::JsonMetadata
