#include "tov/core/IoImageFileRecords.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tov/core/detail/IoImageFileTexts.h"
#include "tov/core/detail/JsonIntegers.h"

using json = nlohmann::json;
using Records = Tov::IoImageFileRecords;

namespace {

// ---------------------------------------------------------------------------------------------
// Enumeration texts

template <class Enum, std::size_t N>
std::string textOf(const std::array<Tov::detail::EnumText<Enum>, N>& table, std::int32_t value) {
    return std::string(Tov::detail::enumText(table, value));
}

// Exact, case-sensitive match against the texts of values 1 and up; anything else is value 0.
template <class Enum, std::size_t N>
Enum valueOf(const std::array<Tov::detail::EnumText<Enum>, N>& table, const std::string& text) {
    for (std::size_t i = 1; i < N; ++i)
        if (table[i].text == text) return table[i].value;
    return table[0].value;
}

std::string convertCompressionType(std::int32_t value) {
    return textOf(Tov::detail::compressionTypeTexts, value);
}
std::string convertPixelDataFormat(std::int32_t value) {
    return textOf(Tov::detail::pixelDataFormatTexts, value);
}
std::string convertExperimentLoopType(std::int32_t value) {
    return textOf(Tov::detail::experimentLoopTypeTexts, value);
}
std::string convertAxisInterpretation(std::int32_t value) {
    return textOf(Tov::detail::axisInterpretationTexts, value);
}

template <class Enum>
std::int32_t raw(Enum value) {
    return static_cast<std::int32_t>(value);
}

// ---------------------------------------------------------------------------------------------
// Field lookups

// An integer field read from JSON by the rule of Tov::detail::integerOf.
template <class T>
struct Integer {
    T value{};
};

template <class T>
void from_json(const json& j, Integer<T>& field) {
    field.value = Tov::detail::integerOf<T>(j);
}

// Whether key names a null in the object j. Documents written before the set setters refused
// non-finite numbers hold null where a NaN was given: such a value reads as absent.
bool holdsNull(const json& j, const json::json_pointer& key) {
    return j.is_object() && j.contains(key) && j.at(key).is_null();
}
template <class Key>
bool holdsNull(const json& j, const Key& key) {
    if (!j.is_object()) return false;
    const auto it = j.find(key);
    return it != j.end() && it->is_null();
}

// The value under key (a member name or a JSON pointer) as T, or fallback when it is absent or
// null. A non-object j fails with the library's type error 306, a value of the wrong kind with 302.
template <class T, class Key>
T lookup(const json& j, const Key& key, const T& fallback) {
    if (holdsNull(j, key)) return fallback;
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>)
        return j.value(key, Integer<T>{fallback}).value;
    else
        return j.value(key, fallback);
}

template <class T, class Key>
void readField(const json& j, const Key& key, T& field) {
    field = lookup(j, key, field);
}

// Enumerations are looked up as texts, the current value's text being the default.
template <class Enum, std::size_t N, class Key>
Enum lookupEnum(const json& j, const Key& key, Enum current,
                const std::array<Tov::detail::EnumText<Enum>, N>& table) {
    return valueOf(table, j.value(key, textOf(table, raw(current))));
}

template <class Enum, std::size_t N, class Key>
void readEnum(const json& j, const Key& key, Enum& field,
              const std::array<Tov::detail::EnumText<Enum>, N>& table) {
    field = lookupEnum(j, key, field, table);
}

json::json_pointer pointerTo(std::string_view key) {
    return json::json_pointer("/" + std::string(key));
}

json::json_pointer elementPointer(std::string_view key, std::size_t index) {
    return json::json_pointer("/" + std::string(key) + "/" + std::to_string(index));
}

// Element i of a fixed-size array field through the pointer "/key/i", which falls back to
// lookupOne's default when the array is short or the key holds no array. Every element is read
// before any is stored.
template <class T, std::size_t N, class LookupOne>
void readElements(std::string_view key, std::array<T, N>& field, LookupOne lookupOne) {
    std::array<T, N> read = field;
    for (std::size_t i = 0; i < N; ++i) read[i] = lookupOne(elementPointer(key, i), field[i]);
    field = read;
}

// A matrix is taken only from an array of exactly its size; its elements are stored one by one,
// a null element keeping its value.
template <std::size_t N>
void readMatrix(const json& j, const char* key, std::array<double, N>& matrix) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_array() || it->size() != N) return;
    for (std::size_t i = 0; i < N; ++i)
        if (!(*it)[i].is_null()) matrix[i] = (*it)[i].get<double>();
}

// A present key replaces the whole part with one read from a default state; a part that fails
// to read leaves the old one in place.
template <class Part>
void readPart(const json& j, Part& part) {
    j.get_to(part);
}

template <class Part, class Read = void (*)(const json&, Part&)>
void replacePart(const json& j, const char* key, Part& part, Read read = readPart<Part>) {
    const auto it = j.find(key);
    if (it == j.end()) return;
    Part fresh{};
    read(*it, fresh);
    part = std::move(fresh);
}

// Each element of the array under key appends one item read from a default state; items
// already in the list stay in front. Anything but an array there leaves the list alone.
template <class Item>
void appendFromArray(const json& j, const char* key, std::vector<Item>& list) {
    const auto it = j.find(key);
    if (it == j.end() || !it->is_array()) return;
    for (const auto& element : *it) {
        Item item{};
        element.get_to(item);
        list.push_back(std::move(item));
    }
}

template <class Item>
json arrayOf(const std::vector<Item>& items) {
    json out = json::array();
    for (const auto& item : items) out.push_back(json(item));
    return out;
}

// ---------------------------------------------------------------------------------------------
// Colours: red in bits 0-7, green 8-15, blue 16-23; the text form is "#rrggbb".

std::string convertColorRGB(std::uint32_t color) {
    char text[8];
    std::snprintf(text, sizeof text, "#%02x%02x%02x", color & 0xFFu, (color >> 8) & 0xFFu,
                  (color >> 16) & 0xFFu);
    return text;
}

// Accepts "#rrggbb", "0xrrggbb" or "rrggbb". Each pair is read as strtoul reads base 16 (blanks
// skipped, stopping at the first non-digit) and combined without masking; a pair that is
// missing or has no digit makes the colour 0.
std::uint32_t parseColorRGB(const std::string& text) {
    std::size_t offset = 0;
    if (text.starts_with('#'))
        offset = 1;
    else if (text.starts_with("0x"))
        offset = 2;
    std::uint32_t parts[3];
    for (std::size_t i = 0; i < 3; ++i) {
        const std::size_t start = offset + 2 * i;
        if (start >= text.size()) return 0;
        const std::string pair = text.substr(start, 2);
        char* end = nullptr;
        const unsigned long part = std::strtoul(pair.c_str(), &end, 16);
        if (end == pair.c_str()) return 0;
        parts[i] = static_cast<std::uint32_t>(part);
    }
    return parts[0] | parts[1] << 8 | parts[2] << 16;
}

// A missing key, or a value that is neither text nor number, keeps the colour.
void readColorRGB(const json& j, std::uint32_t& color) {
    const auto it = j.find("colorRGB");
    if (it == j.end()) return;
    if (it->is_string())
        color = parseColorRGB(it->get_ref<const std::string&>());
    else if (it->is_number())
        color = it->get<Integer<std::uint32_t>>().value;
}

// ---------------------------------------------------------------------------------------------

struct TextInfoField {
    const char* key;
    std::string Records::TextInfo::*member;
};

constexpr std::array<TextInfoField, 15> textInfoFields{{
    {"imageId", &Records::TextInfo::imageId},
    {"type", &Records::TextInfo::type},
    {"group", &Records::TextInfo::group},
    {"sampleId", &Records::TextInfo::sampleId},
    {"author", &Records::TextInfo::author},
    {"description", &Records::TextInfo::description},
    {"capturing", &Records::TextInfo::capturing},
    {"sampling", &Records::TextInfo::sampling},
    {"location", &Records::TextInfo::location},
    {"date", &Records::TextInfo::date},
    {"conclusion", &Records::TextInfo::conclusion},
    {"info1", &Records::TextInfo::info1},
    {"info2", &Records::TextInfo::info2},
    {"optics", &Records::TextInfo::optics},
    {"appVersion", &Records::TextInfo::appVersion},
}};

// The loops map of a channel (loop type text to position). Converted here and not by a
// serializer for std::map<std::string, int>, which would change that map type's conversion for
// every program that sees it.
json loopsToJson(const Records::Loops& loops) {
    json out = json::object();
    for (const auto& [type, position] : loops) out[type] = position;
    return out;
}

// Merges: an object gives its members, an array its elements under "0", "1", ..., any other
// non-null value one entry under the empty key.
void loopsFromJson(const json& j, Records::Loops& loops) {
    for (const auto& item : j.items()) {
        const int position = item.value().get<Integer<int>>().value;
        loops.insert_or_assign(item.key(), position);
    }
}

constexpr const char* hardwareTimerText = "NIDAQ";

}  // namespace

namespace nlohmann {

// ---------------------------------------------------------------------------------------------
// Attributes

void adl_serializer<Records::Attributes>::to_json(json& j, const Records::Attributes& r) {
    j = json{
        {"bitsPerComponentInMemory", r.bitsPerComponentInMemory},
        {"bitsPerComponentSignificant", r.bitsPerComponentSignificant},
        {"componentCount", r.componentCount},
        {"compressionLevel", r.compressionLevel},
        {"compressionType", convertCompressionType(raw(r.compressionType))},
        {"heightPx", r.heightPx},
        {"pixelDataType", convertPixelDataFormat(raw(r.pixelDataType))},
        {"sequenceCount", r.sequenceCount},
        {"tileHeightPx", r.tileHeightPx},
        {"tileWidthPx", r.tileWidthPx},
        {"widthBytes", r.widthBytes},
        {"widthPx", r.widthPx},
    };
}

void adl_serializer<Records::Attributes>::from_json(const json& j, Records::Attributes& r) {
    using Tov::detail::compressionTypeTexts;
    using Tov::detail::pixelDataFormatTexts;
    readField(j, "bitsPerComponentInMemory", r.bitsPerComponentInMemory);
    readField(j, "bitsPerComponentSignificant", r.bitsPerComponentSignificant);
    readField(j, "componentCount", r.componentCount);
    readField(j, "compressionLevel", r.compressionLevel);
    readEnum(j, "compressionType", r.compressionType, compressionTypeTexts);
    readField(j, "heightPx", r.heightPx);
    readEnum(j, "pixelDataType", r.pixelDataType, pixelDataFormatTexts);
    readField(j, "sequenceCount", r.sequenceCount);
    readField(j, "tileHeightPx", r.tileHeightPx);
    readField(j, "tileWidthPx", r.tileWidthPx);
    readField(j, "widthBytes", r.widthBytes);
    readField(j, "widthPx", r.widthPx);
}

// ---------------------------------------------------------------------------------------------
// Experiment loops

void adl_serializer<Records::ExperimentLoop>::to_json(json& j, const Records::ExperimentLoop& r) {
    j = json{
        {"type", convertExperimentLoopType(raw(r.type))},
        {"count", r.count},
        {"nestingLevel", r.nestingLevel},
        {"parameters", r.parameters},
    };
}

void adl_serializer<Records::ExperimentLoop>::from_json(const json& j, Records::ExperimentLoop& r) {
    readEnum(j, "type", r.type, Tov::detail::experimentLoopTypeTexts);
    readField(j, "count", r.count);
    readField(j, "nestingLevel", r.nestingLevel);
    // Not the current value: a loop without parameters gets an empty object.
    r.parameters = j.value("parameters", json::object());
}

void adl_serializer<std::vector<Records::ExperimentLoop>>::to_json(
    json& j, const std::vector<Records::ExperimentLoop>& r) {
    j = arrayOf(r);
}

void adl_serializer<std::vector<Records::ExperimentLoop>>::from_json(
    const json& j, std::vector<Records::ExperimentLoop>& r) {
    // Indexed by the library's size, so null and {} append nothing and any other non-array
    // fails at index 0 with type error 305.
    for (std::size_t i = 0; i < j.size(); ++i) {
        Records::ExperimentLoop loop;
        j[i].get_to(loop);
        r.push_back(std::move(loop));
    }
}

// ---------------------------------------------------------------------------------------------
// Text information

void adl_serializer<Records::TextInfo>::to_json(json& j, const Records::TextInfo& r) {
    json out = json::object();
    for (const auto& field : textInfoFields) out[field.key] = r.*field.member;
    j = std::move(out);
}

void adl_serializer<Records::TextInfo>::from_json(const json& j, Records::TextInfo& r) {
    if (!j.is_object()) return;
    // Every string is set: a missing key clears it.
    for (const auto& field : textInfoFields) r.*field.member = j.value(field.key, std::string());
}

// ---------------------------------------------------------------------------------------------
// Channel metadata

void adl_serializer<Records::ChannelInfo>::to_json(json& j, const Records::ChannelInfo& r) {
    j = json{
        {"name", r.name},
        {"index", r.index},
        {"colorRGB", convertColorRGB(r.colorRGB)},
        {"excitationLambdaNm", r.excitationLambdaNm},
        {"emissionLambdaNm", r.emissionLambdaNm},
    };
}

void adl_serializer<Records::ChannelInfo>::from_json(const json& j, Records::ChannelInfo& r) {
    readField(j, "name", r.name);
    readField(j, "index", r.index);
    readField(j, "excitationLambdaNm", r.excitationLambdaNm);
    readField(j, "emissionLambdaNm", r.emissionLambdaNm);
    readColorRGB(j, r.colorRGB);
}

void adl_serializer<Records::MicroscopeInfo>::to_json(json& j, const Records::MicroscopeInfo& r) {
    j = json{
        {"objectiveName", r.objectiveName},
        {"objectiveMagnification", r.objectiveMagnification},
        {"objectiveNumericalAperture", r.objectiveNumericalAperture},
        {"projectiveMagnification", r.projectiveMagnification},
        {"zoomMagnification", r.zoomMagnification},
        {"immersionRefractiveIndex", r.immersionRefractiveIndex},
        {"pinholeDiameterUm", r.pinholeDiameterUm},
        {"modalityFlags", r.modalityFlags},
    };
}

void adl_serializer<Records::MicroscopeInfo>::from_json(const json& j, Records::MicroscopeInfo& r) {
    readField(j, "objectiveName", r.objectiveName);
    readField(j, "objectiveMagnification", r.objectiveMagnification);
    readField(j, "objectiveNumericalAperture", r.objectiveNumericalAperture);
    readField(j, "projectiveMagnification", r.projectiveMagnification);
    readField(j, "zoomMagnification", r.zoomMagnification);
    readField(j, "immersionRefractiveIndex", r.immersionRefractiveIndex);
    readField(j, "pinholeDiameterUm", r.pinholeDiameterUm);
    const auto flags = j.find("modalityFlags");
    if (flags == j.end()) return;
    // Iterating a JSON value yields an array's elements, an object's member values, nothing
    // for null and the value itself otherwise; each must be a text.
    for (const auto& flag : *flags) r.modalityFlags.insert(flag.get<std::string>());
}

void adl_serializer<Records::VolumeInfo>::to_json(json& j, const Records::VolumeInfo& r) {
    json interpretation = json::array();
    for (const auto axis : r.axesInterpretation)
        interpretation.push_back(convertAxisInterpretation(raw(axis)));
    j = json{
        {"axesCalibrated", r.axesCalibrated},
        {"axesCalibration", r.axesCalibration},
        {"axesInterpretation", std::move(interpretation)},
        {"voxelCount", r.voxelCount},
        {"bitsPerComponentInMemory", r.bitsPerComponentInMemory},
        {"bitsPerComponentSignificant", r.bitsPerComponentSignificant},
        {"componentCount", r.componentCount},
        {"componentDataFormat", convertPixelDataFormat(raw(r.componentDataFormat))},
        {"cameraTransformationMatrix", r.cameraTransformationMatrix},
        {"pixelToStageTransformationMatrix", r.pixelToStageTransformationMatrix},
    };
}

void adl_serializer<Records::VolumeInfo>::from_json(const json& j, Records::VolumeInfo& r) {
    const auto current = [&j](const json::json_pointer& element, auto value) {
        return lookup(j, element, value);
    };
    readElements("axesCalibrated", r.axesCalibrated, current);
    readElements("axesCalibration", r.axesCalibration, current);
    readElements("axesInterpretation", r.axesInterpretation,
                 [&j](const json::json_pointer& element, Records::AxisInterpretation value) {
                     return lookupEnum(j, element, value, Tov::detail::axisInterpretationTexts);
                 });
    readElements("voxelCount", r.voxelCount, current);
    readField(j, "bitsPerComponentInMemory", r.bitsPerComponentInMemory);
    readField(j, "bitsPerComponentSignificant", r.bitsPerComponentSignificant);
    readField(j, "componentCount", r.componentCount);
    readEnum(j, "componentDataFormat", r.componentDataFormat, Tov::detail::pixelDataFormatTexts);
    readMatrix(j, "cameraTransformationMatrix", r.cameraTransformationMatrix);
    readMatrix(j, "pixelToStageTransformationMatrix", r.pixelToStageTransformationMatrix);
}

void adl_serializer<Records::ChannelMetadata>::to_json(json& j, const Records::ChannelMetadata& r) {
    j = json{
        {"channel", json(r.channel)},
        {"loops", loopsToJson(r.loops)},
        {"microscope", json(r.microscope)},
        {"volume", json(r.volume)},
    };
}

void adl_serializer<Records::ChannelMetadata>::from_json(const json& j, Records::ChannelMetadata& r) {
    if (!j.is_object()) return;
    replacePart(j, "channel", r.channel);
    replacePart(j, "loops", r.loops, loopsFromJson);
    replacePart(j, "microscope", r.microscope);
    replacePart(j, "volume", r.volume);
}

void adl_serializer<Records::Metadata>::to_json(json& j, const Records::Metadata& r) {
    json contents = json::object();
    contents["frameCount"] = r.frameCount;
    contents["channelCount"] = static_cast<std::uint64_t>(r.channels.size());
    json out = json::object();
    out["contents"] = std::move(contents);
    out["channels"] = arrayOf(r.channels);
    j = std::move(out);
}

void adl_serializer<Records::Metadata>::from_json(const json& j, Records::Metadata& r) {
    // Not the current value: a document without a frame count means one frame.
    r.frameCount = lookup(j, json::json_pointer("/contents/frameCount"), std::int64_t{1});
    appendFromArray(j, "channels", r.channels);
}

// ---------------------------------------------------------------------------------------------
// Frame metadata

void adl_serializer<Records::FrameTime>::to_json(json& j, const Records::FrameTime& r) {
    json out = json{
        {"relativeTimeMs", r.relativeTimeMs},
        {"absoluteJulianDayNumber", r.absoluteJulianDayNumber},
    };
    if (r.timerSourceHardware != 0) out["timerSourceHardware"] = hardwareTimerText;
    j = std::move(out);
}

void adl_serializer<Records::FrameTime>::from_json(const json& j, Records::FrameTime& r) {
    // Fixed defaults, not the current values: a frame time is always read whole.
    r.relativeTimeMs = lookup(j, pointerTo("relativeTimeMs"), 0.0);
    r.absoluteJulianDayNumber = lookup(j, pointerTo("absoluteJulianDayNumber"), 0.0);
    r.timerSourceHardware = lookup(j, pointerTo("timerSourceHardware"), std::string()).empty() ? 0 : 1;
}

void adl_serializer<Records::FramePosition>::to_json(json& j, const Records::FramePosition& r) {
    j = json{{"stagePositionUm", r.stagePositionUm}};
}

void adl_serializer<Records::FramePosition>::from_json(const json& j, Records::FramePosition& r) {
    readElements("stagePositionUm", r.stagePositionUm,
                 [&j](const json::json_pointer& element, double) { return lookup(j, element, 0.0); });
}

void adl_serializer<Records::ChannelFrameMetadata>::to_json(json& j, const Records::ChannelFrameMetadata& r) {
    j = json{{"time", json(r.time)}, {"position", json(r.position)}};
}

void adl_serializer<Records::ChannelFrameMetadata>::from_json(const json& j,
                                                              Records::ChannelFrameMetadata& r) {
    if (!j.is_object()) return;
    replacePart(j, "time", r.time);
    replacePart(j, "position", r.position);
}

void adl_serializer<Records::FrameMetadata>::to_json(json& j, const Records::FrameMetadata& r) {
    j = json{{"channels", arrayOf(r.channels)}};
}

void adl_serializer<Records::FrameMetadata>::from_json(const json& j, Records::FrameMetadata& r) {
    if (!j.is_object()) return;
    appendFromArray(j, "channels", r.channels);
}

}  // namespace nlohmann
