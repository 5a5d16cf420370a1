#pragma once
// Tov::JsonMetadata: translation between the legacy metadata values stored in image files and
// JSON. Free functions without state.
//
// Legacy values (variant trees and lite-variant buffers) become "type-suffixed JSON": one object
// per record, one member per item keyed by the item name, "_" and a type suffix ("bol", "i32",
// "u32", "i64", "u64", "dbl", "str", "bar", "dic"). The raw metadata document gathers the four
// records of a file under "Attributes_dic", "Experiment_dic", "Metadata_dic" and "TextInfo_dic";
// the public documents (attributes, text information, experiment with its loop-index table) are
// derived from it. Failures are exceptions; the JSON library's own errors pass through unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/metadata/LoopIndexTable.h"

namespace TovLegacy {
class CZxVariant;
class CZxLiteVariantR;
class CZxLiteVariantW;
}  // namespace TovLegacy

namespace Tov::JsonMetadata {

// --- Names ----------------------------------------------------------------------------------

// The name of the unnamed member at `index`: "i" and the index in 10 zero-filled digits.
TOV_EXPORT std::string makeJsonArrayNameFromIndex(int index);
// name + "_" + suffix.
TOV_EXPORT std::string makeJsonItemName(const std::string& name, const std::string& suffix);
// Splits a key at its last underscore: returns the name, stores the suffix. A key without
// underscore is both name and suffix.
TOV_EXPORT std::string makeVariantItemName(const std::string& key, std::string& suffix);

// Chunk names: prefix, optional name, optional decimal number, then "!"; nothing in between.
TOV_EXPORT std::string chunkName(const std::string& prefix, unsigned int number);
TOV_EXPORT std::string chunkName(const std::string& prefix, const std::string& name);
TOV_EXPORT std::string chunkName(const std::string& prefix, const std::string& name, unsigned int number);

// --- Legacy values and type-suffixed JSON ---------------------------------------------------

// Base64 text (RFC 4648, "=" padding, no line breaks) as a JSON string; null for no bytes.
TOV_EXPORT nlohmann::json encodeBase64(const void* data, std::size_t size);
// The bytes of a Base64 JSON string; null (what encodeBase64 gives for no bytes) gives none.
// The JSON library's type error 302 for any other non-string.
TOV_EXPORT std::vector<unsigned char> decodeBase64(const nlohmann::json& text);

// Adds one member for the variant to `out` (nothing for a variant without value).
TOV_EXPORT void makeJsonFromCZxVariant(nlohmann::json& out, const TovLegacy::CZxVariant& variant);
// The recursive step: the JSON value, the item name and the suffix of one variant; the suffix
// stays unchanged when the value has no JSON form.
TOV_EXPORT void makeJsonFromCZxVariant_low(nlohmann::json& value, const TovLegacy::CZxVariant& variant,
                                           std::string& name, std::string& suffix);
// Sets or appends one member of `target` per member of the JSON object.
TOV_EXPORT void makeCZxVariantFromJson(TovLegacy::CZxVariant& target, const nlohmann::json& json);

// Adds one member for the item under the reader's cursor to `out` (nothing for an empty
// reader). The cursor moves while the item is read and is on the same item again afterwards.
TOV_EXPORT void makeJsonFromCZxLiteVariantR(nlohmann::json& out, const TovLegacy::CZxLiteVariantR& reader);
TOV_EXPORT void makeJsonFromCZxLiteVariantR_low(nlohmann::json& value,
                                                const TovLegacy::CZxLiteVariantR& reader, std::string& name,
                                                std::string& suffix);
// Writes one item or level per member of the JSON object into the writer's open level;
// nothing for null.
TOV_EXPORT void makeCZxLiteVariantWFromJson(TovLegacy::CZxLiteVariantW& writer, const nlohmann::json& json);
TOV_EXPORT void makeCZxLiteVariantWFromJson_low(TovLegacy::CZxLiteVariantW& writer,
                                                const nlohmann::json& json);

// --- Raw metadata ---------------------------------------------------------------------------

// The type-suffixed JSON of one lite-variant buffer: a one-member object, null when empty.
TOV_EXPORT nlohmann::json jsonFromLiteVariant(const ByteBuffer& buffer);
// The type-suffixed JSON of one record in the XML form of variants: a one-member object named
// after the record's element; null when the text does not load.
TOV_EXPORT nlohmann::json jsonFromSerializedVariant(const ByteBuffer& buffer);
// The raw metadata document of the four XML-form records of a version-2 file.
TOV_EXPORT nlohmann::json readRawMetadataFromVariants(const ByteBuffer& attributes,
                                                      const ByteBuffer& experiment,
                                                      const ByteBuffer& metadata, const ByteBuffer& textInfo);
// The raw metadata document of the four lite-variant records of a version-3 file.
TOV_EXPORT nlohmann::json readRawMetadataFromLiteVariants(const ByteBuffer& attributes,
                                                          const ByteBuffer& experiment,
                                                          const ByteBuffer& metadata,
                                                          const ByteBuffer& textInfo);
// The raw metadata document of four records' type-suffixed JSON (each a one-member wrapper
// object): "Attributes_dic" always (std::runtime_error "Cannot parse image attributes" when the
// attributes are null or empty), the other three when they hold something.
TOV_EXPORT nlohmann::json composeRawMetadata(const nlohmann::json& attributes,
                                             const nlohmann::json& experiment, const nlohmann::json& metadata,
                                             const nlohmann::json& textInfo);
// Encodes the records of a raw metadata document as lite variants wrapped in "SZxImageAttributes",
// "SZxExperiment", "SZxPictureMetadata" and "SZxImageTextInfo", handed uncompressed to the four
// readers; a reader whose record is absent is left untouched.
TOV_EXPORT void writeRawMetadataToLiteVariants(const nlohmann::json& rawMetadata,
                                               TovLegacy::CZxLiteVariantR& attributes,
                                               TovLegacy::CZxLiteVariantR& experiment,
                                               TovLegacy::CZxLiteVariantR& metadata,
                                               TovLegacy::CZxLiteVariantR& textInfo);

// --- Public documents -----------------------------------------------------------------------

// The attributes document (widthPx, heightPx, componentCount, ...) of a raw metadata document.
// std::runtime_error "Cannot parse image attributes" without "Attributes_dic".
TOV_EXPORT nlohmann::json attributes(const nlohmann::json& rawMetadata);
// Whether an attributes document says "compressionType": "lossless".
TOV_EXPORT bool isCompressionLossLess(const nlohmann::json& attributes);
// The text information document (imageId, author, ...); null when there is nothing to report.
TOV_EXPORT nlohmann::json textInfo(const nlohmann::json& rawMetadata);

// The experiment document (one object per loop, outermost first) and, appended to
// `loopIndexes`, one row of loop indexes per frame in sequence order. Without loops the document
// is null and the table becomes one empty row. std::runtime_error when the loops would give more
// rows than a loop-index table may hold.
TOV_EXPORT nlohmann::json experiment(const nlohmann::json& rawMetadata, const nlohmann::json& attributes,
                                     std::vector<std::vector<std::uint32_t>>& loopIndexes);
// The same document with its loop-index table as loop counts, rows computed when asked: what a
// device keeps, so that the table costs nothing per frame the loops claim.
TOV_EXPORT nlohmann::json experiment(const nlohmann::json& rawMetadata, const nlohmann::json& attributes,
                                     LoopIndexTable& table);

// --- Generic copies -------------------------------------------------------------------------

using JsonTest = bool (*)(const nlohmann::json&);
using JsonConversion = nlohmann::json (*)(const nlohmann::json&);

// dst[dstKey] = conv(src[srcKey]) when src has the key and test accepts the value.
TOV_EXPORT bool jcpy(nlohmann::json& dst, const std::string& dstKey, const nlohmann::json& src,
                     const std::string& srcKey, JsonTest test, JsonConversion conv);
// dst[dstKey] = [src[k] for the listed keys k that src has].
TOV_EXPORT void jcpyarray(nlohmann::json& dst, const std::string& dstKey, const nlohmann::json& src,
                          const std::vector<std::string>& srcKeys);
// dst[dstKey] = [conv(accepted src[k], else fallback) for every listed key k].
TOV_EXPORT void jcpyarray(nlohmann::json& dst, const std::string& dstKey, const nlohmann::json& src,
                          const std::vector<std::string>& srcKeys, const nlohmann::json& fallback,
                          JsonTest test, JsonConversion conv);
// The value of the first listed key that src has; null when none.
TOV_EXPORT nlohmann::json jgetnotnull(const nlohmann::json& src, const std::vector<std::string>& keys);

}  // namespace Tov::JsonMetadata

// The documents derived from the global metadata document: global, channel and frame metadata,
// modality flags, filter spectra and wavelengths.
#include "tov/metadata/ChannelMetadata.h"
#include "tov/metadata/FrameMetadata.h"
#include "tov/metadata/GlobalMetadata.h"
#include "tov/metadata/ModalityFlags.h"
#include "tov/metadata/OpticalFilterSpectrum.h"
