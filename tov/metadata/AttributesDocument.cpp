// The attributes document: the pixel geometry and storage of the frames, read out of the
// attributes record of the raw metadata.
#include <array>
#include <cstdint>
#include <stdexcept>
#include <string_view>

#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

namespace {

struct AttributeRow {
    std::string_view key;
    std::string_view legacyKey;
    bool isSigned;  // signed: kept when above 0; unsigned: kept when not 0
};

// A later row for the same key overwrites an earlier one, so "_u32" wins over "_i32".
constexpr std::array<AttributeRow, 9> kAttributeRows{{
    {"widthPx", "uiWidth_u32", false},
    {"widthBytes", "uiWidthBytes_u32", false},
    {"heightPx", "uiHeight_u32", false},
    {"componentCount", "uiComp_u32", false},
    {"bitsPerComponentInMemory", "uiBpcInMemory_i32", true},
    {"bitsPerComponentInMemory", "uiBpcInMemory_u32", false},
    {"bitsPerComponentSignificant", "uiBpcSignificant_i32", true},
    {"bitsPerComponentSignificant", "uiBpcSignificant_u32", false},
    {"sequenceCount", "uiSequenceCount_u32", false},
}};

}  // namespace

nlohmann::json attributes(const nlohmann::json& rawMetadata) {
    const nlohmann::json* record = detail::find(rawMetadata, "Attributes_dic");
    if (!record) throw std::runtime_error("Cannot parse image attributes");
    const nlohmann::json& a = *record;

    nlohmann::json result;
    if (a.is_object()) {
        for (const AttributeRow& row : kAttributeRows) {
            const nlohmann::json* v = detail::find(a, row.legacyKey);
            if (!v) continue;
            const bool keep =
                row.isSigned ? detail::as<std::int32_t>(*v) > 0 : detail::as<std::uint32_t>(*v) != 0;
            if (keep)
                detail::member(result, std::string(row.key)) = *v;  // the stored value, not the converted one
        }
    }

    // With none of the rows set the result is still null and this read fails (type error 306).
    const auto significant = detail::value<std::uint32_t>(result, "bitsPerComponentSignificant", 0);
    result["pixelDataType"] = significant == 32 ? "float" : "unsigned";

    // A tile as large as the frame means no tiling.
    const auto tileWidth = detail::value<std::uint32_t>(a, "uiTileWidth_u32", 0);
    const auto tileHeight = detail::value<std::uint32_t>(a, "uiTileHeight_u32", 0);
    const auto width = detail::value<std::uint32_t>(result, "widthPx", 0);
    const auto height = detail::value<std::uint32_t>(result, "heightPx", 0);
    if ((tileWidth != 0 && tileWidth != width) || (tileHeight != 0 && tileHeight != height)) {
        result["tileWidthPx"] = tileWidth;
        result["tileHeightPx"] = tileHeight;
    }

    // Absent "eCompression_i32" counts as 0, "lossless"; readers take an absent
    // "compressionType" as uncompressed frames.
    const auto compression = detail::value<std::int32_t>(a, "eCompression_i32", 0);
    if (compression == 0 || compression == 1) {
        const nlohmann::json& level = a.at("dCompressionParam_dbl");  // out-of-range error 403
        result["compressionType"] = compression == 0 ? "lossless" : "lossy";
        result["compressionLevel"] = level;
    }
    return result;
}

bool isCompressionLossLess(const nlohmann::json& attributes) {
    const nlohmann::json* type = detail::find(attributes, "compressionType");
    return type && type->get<std::string>() == "lossless";
}

}  // namespace Tov::JsonMetadata
