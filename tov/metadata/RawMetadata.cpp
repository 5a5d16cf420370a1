// The raw metadata document: the four legacy records of a file under "Attributes_dic",
// "Experiment_dic", "Metadata_dic" and "TextInfo_dic".
#include <array>
#include <stdexcept>
#include <string_view>

#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Json.h"
#include "tov/metadata/detail/LegacyAllocations.h"

namespace Tov::JsonMetadata {

namespace {

// False for null and for an empty object or array; a scalar counts as content, even an empty
// string. unwrap relies on this test, because it takes the first element without checking that one
// exists.
bool hasContent(const nlohmann::json& record) {
    return !record.is_null() && !((record.is_object() || record.is_array()) && record.empty());
}

// A record chunk holds one wrapped record: keep the wrapper's value, whatever it is called.
nlohmann::json unwrap(const nlohmann::json& record) {
    // Needs a non-empty container, so callers ask hasContent first. Only the first member
    // survives: {"X": {"a": 1}} becomes {"a": 1}, and further members beside X would be dropped. A
    // scalar passes through as it is.
    if (record.is_object()) return record.begin().value();
    if (record.is_array()) return record.front();
    return record;
}

// The four records converted in the order attributes, experiment, metadata, text information.
nlohmann::json readRecords(nlohmann::json (*convert)(const ByteBuffer&), const ByteBuffer& attributes,
                           const ByteBuffer& experiment, const ByteBuffer& metadata,
                           const ByteBuffer& textInfo) {
    // Named locals fix the order of conversion; as arguments of one call the four could run in any
    // order, and with several bad records the exception that surfaces would vary. All four are
    // converted before composeRawMetadata looks at the attributes.
    const nlohmann::json a = convert(attributes);
    const nlohmann::json e = convert(experiment);
    const nlohmann::json m = convert(metadata);
    const nlohmann::json t = convert(textInfo);
    return composeRawMetadata(a, e, m, t);
}

struct RecordRow {
    std::string_view rawKey;
    std::string_view wrapperName;
};

}  // namespace

// Gives null when the conversion writes nothing into the result, which composeRawMetadata then
// treats as an absent record. The allocation check is created ahead of the reader and consulted
// before the reader's contents are converted.
nlohmann::json jsonFromLiteVariant(const ByteBuffer& buffer) {
    const detail::LegacyAllocationCheck allocations;
    TovLegacy::CZxLiteVariantR reader;
    detail::throwOnLegacyGrowthFailure(reader.SetData(buffer.data(), buffer.size(), 0, 0));
    allocations.check();
    nlohmann::json result;
    makeJsonFromCZxLiteVariantR(result, reader);
    return result;
}

nlohmann::json readRawMetadataFromVariants(const ByteBuffer& attributes, const ByteBuffer& experiment,
                                           const ByteBuffer& metadata, const ByteBuffer& textInfo) {
    return readRecords(jsonFromSerializedVariant, attributes, experiment, metadata, textInfo);
}

nlohmann::json readRawMetadataFromLiteVariants(const ByteBuffer& attributes, const ByteBuffer& experiment,
                                               const ByteBuffer& metadata, const ByteBuffer& textInfo) {
    return readRecords(jsonFromLiteVariant, attributes, experiment, metadata, textInfo);
}

nlohmann::json composeRawMetadata(const nlohmann::json& attributes, const nlohmann::json& experiment,
                                  const nlohmann::json& metadata, const nlohmann::json& textInfo) {
    // Attributes are the one mandatory record. Any other record without content gets no key at
    // all, so readers of the document must expect missing members rather than nulls.
    if (!hasContent(attributes)) throw std::runtime_error("Cannot parse image attributes");
    nlohmann::json raw = nlohmann::json::object();
    raw["Attributes_dic"] = unwrap(attributes);
    if (hasContent(experiment)) raw["Experiment_dic"] = unwrap(experiment);
    if (hasContent(metadata)) raw["Metadata_dic"] = unwrap(metadata);
    if (hasContent(textInfo)) raw["TextInfo_dic"] = unwrap(textInfo);
    return raw;
}

void writeRawMetadataToLiteVariants(const nlohmann::json& rawMetadata, TovLegacy::CZxLiteVariantR& attributes,
                                    TovLegacy::CZxLiteVariantR& experiment,
                                    TovLegacy::CZxLiteVariantR& metadata,
                                    TovLegacy::CZxLiteVariantR& textInfo) {
    constexpr std::array<RecordRow, 4> kRecords{{
        {"Attributes_dic", "SZxImageAttributes"},
        {"Experiment_dic", "SZxExperiment"},
        {"Metadata_dic", "SZxPictureMetadata"},
        {"TextInfo_dic", "SZxImageTextInfo"},
    }};
    // Paired with kRecords by index, so both arrays must keep the same order: i = 1 looks up
    // "Experiment_dic", wraps it as "SZxExperiment" and fills experiment.
    const std::array<TovLegacy::CZxLiteVariantR*, 4> readers{&attributes, &experiment, &metadata, &textInfo};
    for (std::size_t i = 0; i < kRecords.size(); ++i) {
        const nlohmann::json* record = detail::find(rawMetadata, kRecords[i].rawKey);
        // A missing record leaves its reader as the caller passed it; a document that is no object
        // therefore changes none of them.
        if (!record) continue;
        // The wrapper name has no underscore: the record becomes the one level at the root,
        // named exactly like the wrapper.
        nlohmann::json wrapped = nlohmann::json::object();
        wrapped[std::string(kRecords[i].wrapperName)] = *record;
        // Check and writer are new for each record. An exception at a later record leaves the
        // readers finalized earlier already filled.
        const detail::LegacyAllocationCheck allocations;
        TovLegacy::CZxLiteVariantW writer;
        makeCZxLiteVariantWFromJson_low(writer, wrapped);
        writer.Finalize(*readers[i], 0);
        allocations.check();
    }
}

}  // namespace Tov::JsonMetadata
