/*
 * Builds the channel document by layering records: each channel starts as a copy of the global
 * sections, and the plane's record and the sample record it refers to then overwrite or add single
 * members. Raw metadata without a picture record takes a short path that makes one channel from
 * the image attributes alone. Otherwise a loop visits the planes in index order, carrying a
 * running offset into the flat component ranges from one plane to the next. The small readers near
 * the top fall back to a default or leave their target alone when a member is absent, so optional
 * data needs no checks in the loop.
 */
#include "tov/metadata/ChannelMetadata.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/ModalityFlags.h"
#include "tov/metadata/OpticalFilterSpectrum.h"
#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

namespace {

using json = nlohmann::json;
using detail::find;

// Modality masks of the legacy modality codes 0 to 12; every higher code means 0x101.
constexpr std::array<std::uint32_t, 13> kLegacyModalityMasks{
    0x101, 0x102, 0x201, 0x401, 0x801, 0x10201, 0x11, 0x21, 0x200201, 0x800201, 0x400201, 0x800201, 0x2000,
};

// The code stays 64 bits wide until the bound check, so a huge value cannot wrap round into the
// table. Code 12 gives 0x2000, code 13 already gives 0x101.
std::uint32_t legacyModalityMask(std::uint64_t code) {
    return code < kLegacyModalityMasks.size() ? kLegacyModalityMasks[code] : 0x101;
}

// Entry n of a plane or sample list: the generated item name, else "a" + n; null when absent.
const json* listEntry(const json* list, int n) {
    if (!list) return nullptr;
    // For n = 3 this looks up "i0000000003_dic" first and "a3_dic" after it.
    if (const json* entry = find(*list, makeJsonItemName(makeJsonArrayNameFromIndex(n), "dic"))) return entry;
    return find(*list, "a" + std::to_string(n) + "_dic");
}

// Element k of the array member `key`, read as T; `def` when there is no such element.
template <class T>
T element(const json& record, const char* key, std::size_t k, T def) {
    const json* array = find(record, key);
    return array && array->is_array() && k < array->size() ? detail::as<T>((*array)[k]) : def;
}

// The member `key` of the nested record `inner`, read as T; `def` when either is missing.
template <class T>
T nested(const json& record, const char* inner, const char* key, T def) {
    const json* in = find(record, inner);
    const json* v = in ? find(*in, key) : nullptr;
    return v ? detail::as<T>(*v) : def;
}

// A value of zero or below leaves the section as it was, so a number already copied from the
// global document survives. The stored JSON value is copied, not the double used for the test.
void copyIfPositive(json& section, const char* key, const json& record, const char* member) {
    if (detail::value(record, member, 0.0) > 0.0) detail::member(section, key) = record.at(member);
}

// The camera matrix bytes are consecutive little-endian doubles, with no alignment guaranteed.
double littleEndianDouble(const unsigned char* bytes) {
    unsigned char ordered[sizeof(double)];
    std::memcpy(ordered, bytes, sizeof ordered);
    if constexpr (std::endian::native == std::endian::big) std::reverse(ordered, ordered + sizeof ordered);
    double value;
    std::memcpy(&value, ordered, sizeof value);
    return value;
}

void readCameraMatrix(json& volume, const json& sample) {
    const json* matrix = find(sample, "matCameraToStage_dic");
    if (!matrix) return;
    const auto columns = detail::value(*matrix, "Columns_u32", std::int32_t{0});
    const auto rows = detail::value(*matrix, "Rows_u32", std::int32_t{0});
    const json* data = find(*matrix, "Data_bar");
    const std::vector<unsigned char> bytes = data ? decodeBase64(*data) : std::vector<unsigned char>();
    // Anything but a 2 by 2 matrix leaves the volume untouched. The division drops a remainder, so
    // 32 to 39 bytes pass and the loop reads just the first 32, in stored order.
    if (columns != 2 || rows != 2 || bytes.size() / sizeof(double) != 4) return;
    json values = json::array();
    for (std::size_t k = 0; k < 4; ++k)
        values.push_back(littleEndianDouble(bytes.data() + k * sizeof(double)));
    volume["cameraTransformationMatrix"] = std::move(values);
}

// Affine matrix from pixel (x, y, 1) to stage micrometres, row by row, with the pixel origin at
// the image centre; only for a calibrated image whose sample says the stage XY is in use.
void readPixelToStageMatrix(json& volume, const json& sample) {
    if (!volume.contains("cameraTransformationMatrix")) return;
    if (nested(sample, "pDeviceSetting_dic", "m_iXYUse0_i32", std::int32_t{0}) == 0) return;
    // Both axes must be calibrated, since the matrix mixes the two scales.
    if (!element(volume, "axesCalibrated", 0, false) || !element(volume, "axesCalibrated", 1, false)) return;

    const auto c = [&volume](std::size_t k) { return element(volume, "cameraTransformationMatrix", k, 0.0); };
    const double w = element(volume, "voxelCount", 0, 0.0);
    const double h = element(volume, "voxelCount", 1, 0.0);
    const double kx = element(volume, "axesCalibration", 0, 0.0);
    const double ky = element(volume, "axesCalibration", 1, 0.0);
    const double ox = nested(sample, "pDeviceSetting_dic", "m_iXOrientation0_i32", 0.0);
    const double oy = nested(sample, "pDeviceSetting_dic", "m_iYOrientation0_i32", 0.0);

    // The calibration scales the columns and the orientation factor scales the rows; m2 and m5
    // move the origin to the image centre. With camera matrix 1, 0, 0, 1, a 100 by 50 image, both
    // scales 0.5 and both orientations 1, m0 and m4 are 0.5, m2 is -25 and m5 is -12.5, so pixel
    // (50, 25) maps to (0, 0). An absent orientation reads as 0 and turns its whole row to zero.
    const double m0 = c(0) * (kx * ox);
    const double m1 = c(1) * (ox * ky);
    const double m2 = (m1 * h + m0 * w) * -0.5;
    const double m3 = c(2) * (kx * oy);
    const double m4 = c(3) * (ky * oy);
    const double m5 = (m4 * h + m3 * w) * -0.5;
    volume["pixelToStageTransformationMatrix"] = {m0, m1, m2, m3, m4, m5};
}

// A mask that is present and not null wins; the legacy code is consulted only otherwise, and only
// when it is stored as an unsigned number. With neither, the flags stay as the caller passed them.
void readModality(json& flags, const json& plane, int componentCount) {
    if (const json* mask = find(plane, "uiModalityMask_u64"); mask && !mask->is_null()) {
        translateModalityFlags(flags, detail::as<std::uint64_t>(*mask), componentCount);
    } else if (const json* code = find(plane, "eModality_u32"); code && code->is_number_unsigned()) {
        translateModalityFlags(flags, legacyModalityMask(code->get<std::uint64_t>()), componentCount);
    }
}

// The global "loops" and "volume" sections, which every channel entry starts from.
json entryFromGlobal(json channel, const json& global) {
    // The sections are copied, so what a plane later writes into its volume cannot reach another
    // channel or the global document.
    json entry = {{"channel", std::move(channel)}};
    if (const json* loops = find(global, "loops")) entry["loops"] = *loops;
    if (const json* volume = find(global, "volume")) entry["volume"] = *volume;
    return entry;
}

}  // namespace

json metadata(const json& rawMetadata, const json& globalMetadata, const std::vector<float>& componentMinima,
              const std::vector<float>& componentMaxima) {
    json result;
    if (const json* contents = find(globalMetadata, "contents"))
        detail::member(result, "contents") = *contents;

    const json* m = find(rawMetadata, "Metadata_dic");
    if (!m) {
        const json* a = find(rawMetadata, "Attributes_dic");
        if (!a) throw std::runtime_error("Cannot parse image attributes");
        // Attributes that are not an object count as 0 components and so end in the exception
        // below.
        const auto components = a->is_object() ? detail::value(*a, "uiComp_u32", std::int32_t{0}) : 0;
        if (components <= 0) throw std::runtime_error("Wrong component count");
        // Exactly three components make "RGB"; any other positive count, 4 for example, is named
        // "Mono".
        json channel = {{"index", 0}, {"name", components == 3 ? "RGB" : "Mono"}, {"colorRGB", 0xFFFFFFu}};
        json entry = entryFromGlobal(std::move(channel), globalMetadata);
        detail::member(detail::member(entry, "volume"), "componentCount") = components;
        detail::member(detail::member(result, "contents"), "channelCount") = 1;
        detail::member(result, "channels") = json::array({std::move(entry)});
        return result;
    }

    const json* planes = find(*m, "sPicturePlanes_dic");
    // Without a plane record the result holds the global contents at most, and no channels.
    if (!planes) return result;
    const auto planeCount = detail::value(*planes, "uiCount_u32", std::uint32_t{0});
    // The two lists are never merged: the older one is read only when the newer one is missing
    // altogether.
    const json* planeList = find(*planes, "sPlaneNew_dic");
    if (!planeList) planeList = find(*planes, "sPlane_dic");
    const json* sampleList = find(*planes, "sSampleSetting_dic");
    const json* globalMicroscope = find(globalMetadata, "microscope");
    // A null value for `plane` and `sample` to refer to when their entry is missing; being static,
    // it outlives every reference bound to it in the loop.
    static const json kAbsent;

    json channels = json::array();
    std::size_t rangeOffset = 0;
    for (std::uint32_t i = 0; i < planeCount; ++i) {
        // A plane the count promises but the list lacks fails the document (type error on null).
        const json* planeEntry = listEntry(planeList, static_cast<int>(i));
        const json& plane = planeEntry ? *planeEntry : kAbsent;
        const json* sampleEntry =
            listEntry(sampleList, detail::value(plane, "uiSampleIndex_u32", std::int32_t{1}));
        const json& sample = sampleEntry && sampleEntry->is_object() ? *sampleEntry : kAbsent;

        json channel = {{"index", static_cast<std::int64_t>(i)}};
        if (const json* name = find(plane, "sDescription_str")) channel["name"] = *name;
        if (const json* color = find(plane, "uiColor_u32")) channel["colorRGB"] = *color;
        readWavelengths(channel, plane, i);
        json entry = entryFromGlobal(std::move(channel), globalMetadata);

        // This refers into `entry`, so all writes through it must come before `entry` is moved
        // into the channel list.
        json& volume = detail::member(entry, "volume");
        const auto components = detail::value(plane, "uiCompCount_u32", std::int32_t{1});
        detail::member(volume, "componentCount") = components;
        // A negative count must become 0 here: cast directly to an unsigned size it would be
        // enormous and spoil the range check below.
        const auto count = static_cast<std::size_t>(components > 0 ? components : 0);
        // Ranges are taken only when both lists have the same length and still hold enough values.
        // With planes of 3 and 1 components and four values, the first plane takes positions 0 to
        // 2 and the second takes position 3. Empty lists fail the test, so no range members are
        // written.
        if (count > 0 && componentMinima.size() >= rangeOffset + count &&
            componentMaxima.size() == componentMinima.size()) {
            json minima = json::array(), maxima = json::array();
            for (std::size_t k = 0; k < count; ++k) {
                minima.push_back(static_cast<double>(componentMinima[rangeOffset + k]));
                maxima.push_back(static_cast<double>(componentMaxima[rangeOffset + k]));
            }
            volume["componentMinima"] = std::move(minima);
            volume["componentMaxima"] = std::move(maxima);
            rangeOffset += count;
        }
        if (sample.is_object()) {
            // The camera matrix must be read first, because the stage matrix is computed from the
            // copy stored in the volume.
            readCameraMatrix(volume, sample);
            readPixelToStageMatrix(volume, sample);
        }

        json microscope = globalMicroscope ? *globalMicroscope : json();
        copyIfPositive(microscope, "pinholeDiameterUm", plane, "dPinholeDiameter_dbl");
        if (const json* objective = find(sample, "pObjectiveSetting_dic");
            objective && !objective->is_null()) {
            copyIfPositive(microscope, "objectiveMagnification", *objective, "dObjectiveMag_dbl");
            copyIfPositive(microscope, "objectiveNumericalAperture", *objective, "dObjectiveNA_dbl");
            copyIfPositive(microscope, "immersionRefractiveIndex", *objective, "dRefractIndex_dbl");
        }
        // Flags copied from the global microscope are discarded, so each channel lists only those
        // of its own plane. The reference points into `microscope` and must be filled before the
        // move that follows.
        json& flags = detail::member(microscope, "modalityFlags") = json::array();
        readModality(flags, plane, components);
        entry["microscope"] = std::move(microscope);

        channels.push_back(std::move(entry));
    }

    // With a plane count of 0 neither member is written; otherwise the count replaces a channel
    // count copied from the global contents.
    if (!channels.empty()) {
        detail::member(detail::member(result, "contents"), "channelCount") =
            static_cast<std::int64_t>(channels.size());
        detail::member(result, "channels") = std::move(channels);
    }
    return result;
}

}  // namespace Tov::JsonMetadata
