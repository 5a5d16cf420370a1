/*
 * Condenses the raw attribute and picture records, the loop list and the free text of an image
 * into one JSON object with six sections. Small helpers settle what a missing value means: the
 * member is left out, or a default takes its place. The main function then fills local sections
 * from top to bottom, and later steps read or overwrite what earlier ones stored, so their order
 * matters. The attributes are required, while a missing picture record leads to neutral defaults.
 */
#include "tov/metadata/GlobalMetadata.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

namespace {

using json = nlohmann::json;

// A record that is missing or no object reads as one without members.
const json& recordOrEmpty(const json& doc, const char* key) {
    // Static, because the function returns a reference that must outlive the call.
    static const json kEmpty = json::object();
    const auto it = doc.find(key);
    return it != doc.end() && it->is_object() ? *it : kEmpty;
}

// A missing member leaves the section as it was, so two calls with the same key act as a
// preference: the later one wins where its member exists.
void copyIfPresent(json& section, const char* key, const json& record, const char* member) {
    const auto it = record.find(member);
    if (it != record.end()) detail::member(section, key) = *it;
}

// Copies the member when, read as a double, it is greater than 0 (missing, 0, negative and NaN
// are not).
bool copyIfPositive(json& section, const char* key, const json& record, const char* member) {
    // The result tells the caller whether anything was stored, which lets it chain a fallback or a
    // dependent copy.
    if (!(detail::value(record, member, 0.0) > 0.0)) return false;
    detail::member(section, key) = record.at(member);
    return true;
}

// The value is passed on as stored, whatever its type; the fallback stands in only for an absent
// member.
json memberOr(const json& record, const char* member, json fallback) {
    const auto it = record.find(member);
    return it != record.end() ? *it : fallback;
}

// The first magnification in free text, as "\d+(\.\d+)?x" (case-insensitive) would find it,
// without a regular-expression engine: the text comes from a file and a backtracking engine
// takes seconds, or overflows its stack, on a long run of digits. Every start inside one run
// of digits ends where the run ends, so only the first digit of each run needs a look.
std::optional<double> findMagnification(std::string_view text) {
    const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
    const auto isX = [](char c) { return c == 'x' || c == 'X'; };
    const std::size_t n = text.size();
    std::size_t i = 0;
    while (i < n) {
        if (!isDigit(text[i])) {
            ++i;
            continue;
        }
        // In "NA 1.40 60x" the runs "1" and "40" lead to no x and are passed over, then "60" ends
        // at the x and gives 60.
        const std::size_t start = i;
        while (i < n && isDigit(text[i])) ++i;
        std::size_t end = std::string_view::npos;
        if (i < n && isX(text[i])) {
            end = i;
        } else if (i + 1 < n && text[i] == '.' && isDigit(text[i + 1])) {
            std::size_t k = i + 1;
            while (k < n && isDigit(text[k])) ++k;
            if (k < n && isX(text[k])) end = k;
        }
        // The scan resumes after the whole digits, not after the fraction, so fraction digits get
        // their turn as a run of their own: "1.2.5x" fails at "1.2" and then yields 2.5.
        if (end == std::string_view::npos) continue;

        double value = 0.0;
        const auto [ptr, ec] = std::from_chars(text.data() + start, text.data() + end, value);
        // A match too large for a double ends the search with no result; later matches are not
        // tried.
        if (ec != std::errc() || ptr != text.data() + end || !std::isfinite(value)) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

}  // namespace

json globalMetadata(const json& rawMetadata, const json& experiment, const json& textInfo,
                    double fileCreationTime) {
    // Only absence throws. An "Attributes_dic" that is no object passes and reads as empty, which
    // gives a voxel count of 1, 1, 1.
    if (!rawMetadata.is_object() || !rawMetadata.contains("Attributes_dic"))
        throw std::runtime_error("Cannot parse image attributes");
    const json& a = recordOrEmpty(rawMetadata, "Attributes_dic");

    // Sections that may stay empty are null then; the others are objects from the start.
    json contents, loops, microscope;
    json position = json::object(), time = json::object(), volume = json::object();

    copyIfPresent(contents, "frameCount", a, "uiSequenceCount_u32");

    if (!experiment.is_null()) {
        // The index advances for untyped loops too, so it stays the loop's position in the
        // experiment, which frameMetadata uses to address both the loop and the frame's row. With
        // types "XYPosLoop", "" and "ZStackLoop" the last gets 2. If a type repeats, its last
        // position is kept.
        std::int64_t index = 0;
        for (const json& loop : experiment) {
            const std::string type = detail::value(loop, "type", std::string());
            if (!type.empty()) detail::member(loops, type) = index;
            ++index;
        }
    }

    // The depth stays 1 unless a Z loop replaces it with its count below.
    volume["voxelCount"] = json::array({memberOr(a, "uiWidth_u32", 1), memberOr(a, "uiHeight_u32", 1), 1});
    copyIfPresent(volume, "bitsPerComponentInMemory", a, "uiBpcInMemory_i32");
    copyIfPresent(volume, "bitsPerComponentInMemory", a, "uiBpcInMemory_u32");
    copyIfPresent(volume, "bitsPerComponentSignificant", a, "uiBpcSignificant_i32");
    copyIfPresent(volume, "bitsPerComponentSignificant", a, "uiBpcSignificant_u32");
    // Reads back the value just copied, so it has to follow both copies; a missing depth counts as
    // "unsigned".
    volume["componentDataType"] =
        detail::value(volume, "bitsPerComponentSignificant", std::uint32_t{0}) == 32 ? "float" : "unsigned";

    if (!rawMetadata.contains("Metadata_dic")) {
        volume["axesInterpretation"] = {"distance", "distance", "distance"};
        volume["axesCalibrated"] = {false, false, false};
        volume["axesCalibration"] = {1.0, 1.0, 1.0};
        position["stagePositionUm"] = {0.0, 0.0, 0.0};
        time["relativeTimeMs"] = 0.0;
        time["absoluteJulianDayNumber"] = fileCreationTime;
    } else {
        const json& m = recordOrEmpty(rawMetadata, "Metadata_dic");

        const auto axis = [&m](const char* member) {
            return detail::value(m, member, std::int32_t{0}) == 2 ? "time" : "distance";
        };
        volume["axesInterpretation"] = {axis("ePictureXAxis_i32"), axis("ePictureYAxis_i32"), "distance"};
        const json calibrated = memberOr(m, "bCalibrated_bol", false);
        volume["axesCalibrated"] = {calibrated, calibrated, false};
        // A calibration that is not positive becomes 0.0 here and is turned into 1.0 by the loop
        // further down.
        const json calibration =
            detail::value(m, "dCalibration_dbl", 0.0) > 0.0 ? m.at("dCalibration_dbl") : json(0.0);
        volume["axesCalibration"] = {calibration, calibration, 0.0};

        // Without a typed loop this section is still null, and the Z axis keeps its uncalibrated
        // defaults.
        if (loops.is_object()) {
            const std::int32_t z = detail::value(loops, "ZStackLoop", std::int32_t{-1});
            if (z >= 0 && experiment.is_array() && static_cast<std::size_t>(z) < experiment.size()) {
                static const json::json_pointer kStep("/parameters/stepUm");
                const json& zLoop = experiment[static_cast<std::size_t>(z)];
                // The sign of the step is dropped: -0.5 gives 0.5. Kept negative, it would count
                // as uncalibrated and be replaced by 1.0.
                volume["axesCalibration"][2] = std::fabs(zLoop.value(kStep, 0.0));
                volume["voxelCount"][2] = detail::value(zLoop, "count", std::uint32_t{1});
            }
            // Must run before the loop below, which turns 0.0 into 1.0 and would make every Z axis
            // look calibrated.
            volume["axesCalibrated"][2] = volume["axesCalibration"][2].get<double>() > 0.0;
        }
        // An uncalibrated axis reports 1.0 (and "axesCalibrated" false); a NaN step stays.
        for (json& c : volume["axesCalibration"]) {
            if (c.get<double>() <= 0.0) c = 1.0;
        }
        volume["cameraTransformationMatrix"] = {
            memberOr(m, "dStgLgCT11_dbl", 0.0), memberOr(m, "dStgLgCT12_dbl", 0.0),
            memberOr(m, "dStgLgCT21_dbl", 0.0), memberOr(m, "dStgLgCT22_dbl", 0.0)};

        const auto name = m.find("wsObjectiveName_str");
        if (name != m.end() && name->is_string() && !name->get_ref<const std::string&>().empty())
            detail::member(microscope, "objectiveName") = *name;
        // The text is searched only when the record has no positive magnification of its own.
        if (!copyIfPositive(microscope, "objectiveMagnification", m, "dObjectiveMag_dbl") &&
            textInfo.is_object()) {
            if (const auto mag = findMagnification(detail::value(textInfo, "optics", std::string())))
                detail::member(microscope, "objectiveMagnification") = *mag;
        }
        copyIfPositive(microscope, "objectiveNumericalAperture", m, "dObjectiveNA_dbl");
        copyIfPositive(microscope, "projectiveMagnification", m, "dProjectiveMag_dbl");
        copyIfPositive(microscope, "zoomMagnification", m, "dZoom_dbl");
        // Both calls write the same key, so a positive second index replaces the first: 1.33 and
        // 1.515 report 1.515. The second is not looked at unless the first was positive.
        if (copyIfPositive(microscope, "immersionRefractiveIndex", m, "dRefractIndex1_dbl"))
            copyIfPositive(microscope, "immersionRefractiveIndex", m, "dRefractIndex2_dbl");
        const double pinholeRadius = detail::value(m, "dPinholeRadius_dbl", 0.0);
        if (pinholeRadius > 0.0) detail::member(microscope, "pinholeDiameterUm") = 2.0 * pinholeRadius;

        copyIfPresent(time, "relativeTimeMs", m, "dTimeMSec_dbl");
        if (detail::value(m, "eTimeSource_i32", std::int32_t{0}) > 0) time["timerSourceHardware"] = "NIDAQ";
        // frameMetadata adds each frame's elapsed time to this day number, so a zero or negative
        // one gives way to the file's creation time.
        copyIfPresent(time, "absoluteJulianDayNumber", m, "dTimeAbsolute_dbl");
        // "<= 0" rather than "not > 0": a NaN stored by the record stays.
        if (!time.contains("absoluteJulianDayNumber") || time["absoluteJulianDayNumber"].get<double>() <= 0.0)
            time["absoluteJulianDayNumber"] = fileCreationTime;

        position["stagePositionUm"] = {memberOr(m, "dXPos_dbl", 0.0), memberOr(m, "dYPos_dbl", 0.0),
                                       memberOr(m, "dZPos_dbl", 0.0)};
    }

    // Each inner pair starts with a string, which makes the JSON library build an object from this
    // list rather than an array.
    return {
        {"contents", std::move(contents)}, {"loops", std::move(loops)}, {"microscope", std::move(microscope)},
        {"position", std::move(position)}, {"time", std::move(time)},   {"volume", std::move(volume)}};
}

}  // namespace Tov::JsonMetadata
