// Repairs and defaults of a set document: what the device answers for the
// members a document leaves out. They build new values or repair copies; the
// document itself is never changed here.

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <stdexcept>
#include <string>

#include "tov/core/IoImageFileRecords.h"
#include "tov/core/detail/IoImageFileTexts.h"
#include "tov/jsonset/detail/JsonFileDeviceImpl.h"
#include "tov/jsonset/detail/JsonSetNumbers.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace Tov {
namespace {

using json = nlohmann::json;
using Records = IoImageFileRecords;

// Red in the lowest byte, as the channel record keeps colours.
constexpr std::array<std::uint32_t, 6> _rgbColor = {0xFF0000, 0x00FF00, 0x0000FF,
                                                    0x00FFFF, 0xFF00FF, 0xFFFF00};

// Minimum digits of a generated name's number: the count's decimal length
// less one, as log10(count + 1) truncated.
int nameWidth(std::int64_t count) {
    return static_cast<int>(std::log10(static_cast<double>(count) + 1.0));
}

std::string zeroFilled(std::int64_t value, int width) {
    std::string digits = std::to_string(value);
    if (static_cast<int>(digits.size()) < width)
        digits.insert(0, static_cast<std::size_t>(width) - digits.size(), '0');
    return digits;
}

// The set's own rule for a document that gives no "widthBytes", not the
// frames' row rule: the bytes of the samples of one row, (bits + 7) / 8 bytes
// each (24 bits count 3, where frames store 4), without row alignment.
std::int64_t defaultWidthBytes(const json& attributes) {
    const std::int64_t bits = JsonSet::int32Of(attributes.at("bitsPerComponentInMemory"));
    const std::int64_t components = JsonSet::int32Of(attributes.at("componentCount"));
    const std::int64_t width = JsonSet::int32Of(attributes.at("widthPx"));
    std::int64_t bytes = 0;
    if (__builtin_mul_overflow((bits + 7) / 8, components, &bytes) ||
        __builtin_mul_overflow(bytes, width, &bytes))
        throw std::runtime_error("JsonFileDevice: widthBytes out of range");
    return bytes;
}

}  // namespace

void JsonFileDevice::Impl::fixMissingAttributes(json& attributes) const {
    if (!attributes.contains("compressionType")) attributes["compressionType"] = "none";
    if (!attributes.contains("compressionLevel")) attributes["compressionLevel"] = 0.0;
    if (!attributes.contains("pixelDataType")) attributes["pixelDataType"] = "unsigned";
    if (!attributes.contains("tileWidthPx")) attributes["tileWidthPx"] = 0;
    if (!attributes.contains("tileHeightPx")) attributes["tileHeightPx"] = 0;
    if (!attributes.contains("widthBytes")) attributes["widthBytes"] = defaultWidthBytes(attributes);
}

void JsonFileDevice::Impl::fixMissingExperiment(json& experiment, std::int64_t sequenceCount) const {
    addDefaultStagePoints(experiment,
                          repairExperiment(experiment, [sequenceCount] { return sequenceCount; }));
}

std::vector<JsonFileDevice::Impl::DefaultStagePoints> JsonFileDevice::Impl::repairExperiment(
    json& experiment, const std::function<std::int64_t()>& sequenceCount, std::int64_t pointBudget) const {
    std::vector<DefaultStagePoints> unbuilt;
    std::int64_t pointsLeft = std::min(pointBudget, kMaxDefaultStagePoints);
    int nesting = 0;
    std::size_t k = 0;
    for (json& element : experiment) {
        json& loop = JsonSet::asObject(element);
        const std::size_t index = k++;
        if (!loop.contains("nestingLevel")) loop["nestingLevel"] = nesting++;
        if (loop.contains("parameters")) continue;
        // A "type" that is no text names no loop that has defaults.
        const auto typeMember = loop.find("type");
        const std::string type = typeMember != loop.end() && typeMember->is_string()
                                     ? typeMember->get<std::string>()
                                     : std::string();
        if (type == "TimeLoop" || type == "NETimeLoop") {
            loop["parameters"] = defaultTimeLapseLoopParameters(JsonSet::int32Of(loop.at("count")), 1.0);
        } else if (type == "ZStackLoop") {
            loop["parameters"] = defaultZStackLoopParameters(JsonSet::int32Of(loop.at("count")) / 2, 1.0);
        } else if (type == "XYPosLoop") {
            // One default point per step, but no more than the set has frames
            // (a point past them is never looked up) nor, for the loops
            // together, than the cap: a document's count costs memory without
            // any bytes to back it. Steps without a point are placed at the
            // origin, as the frame defaults place steps past a stored point list.
            const std::int64_t count = JsonSet::int32Of(loop.at("count"));
            const std::int64_t points =
                std::max<std::int64_t>(std::min({count, sequenceCount(), pointsLeft}), 0);
            pointsLeft -= points;
            unbuilt.push_back({index, static_cast<int>(points)});
        }
    }
    return unbuilt;
}

void JsonFileDevice::Impl::addDefaultStagePoints(json& experiment,
                                                 const std::vector<DefaultStagePoints>& loops) const {
    for (const DefaultStagePoints& loop : loops)
        experiment[loop.loop]["parameters"] = defaultMPointLoopParameters(loop.points);
}

json JsonFileDevice::Impl::defaultTimeLapseLoopParameters(int count, double periodMs) const {
    return {{"startMs", 0},
            {"periodMs", periodMs},
            {"durationMs", count * periodMs},
            {"periodDiff", json::array({periodMs, periodMs, periodMs})}};
}

json JsonFileDevice::Impl::defaultZStackLoopParameters(int homeIndex, double stepUm) const {
    return {{"bottomToTop", true}, {"deviceName", "ZDrive"}, {"homeIndex", homeIndex}, {"stepUm", stepUm}};
}

json JsonFileDevice::Impl::defaultMPointLoopParameters(int count) const {
    if (count > kMaxDefaultStagePoints)
        throw std::runtime_error("JsonFileDevice: too many default stage points");
    json points = json::array();
    for (int i = 0; i < count; ++i) {
        points.push_back({{"name", "#" + std::to_string(i + 1)},
                          {"hmxOffset", 0},
                          {"stagePositionUm", defaultStagePosition(static_cast<std::uint32_t>(i))}});
    }
    return {{"isSettingZ", false}, {"points", std::move(points)}};
}

std::array<double, 3> JsonFileDevice::Impl::defaultStagePosition(std::uint32_t point) {
    const double at = 10.0 * point;
    return {at, at, 0.0};
}

json JsonFileDevice::Impl::defaultExperiment(const json& attributes) const {
    const int count = static_cast<int>(JsonSet::recordOf<Records::Attributes>(attributes).sequenceCount);
    const std::vector<Records::ExperimentLoop> loops = {
        {Records::ExperimentLoopType::TimeLoop, count, 0, defaultTimeLapseLoopParameters(count, 1000.0)}};
    return loops;
}

json JsonFileDevice::Impl::defaultGlobalMetadata(const json& attributes, const json& experiment) const {
    return withChannels(defaultChannels(attributes, experiment));
}

JsonFileDevice::Impl::DefaultChannels JsonFileDevice::Impl::defaultChannels(const json& attributes,
                                                                            const json& experiment) const {
    const auto a = JsonSet::recordOf<Records::Attributes>(attributes);
    const auto loops = JsonSet::loopRecordsWithoutParameters(experiment);

    Records::Loops loopMap;
    for (std::size_t k = 0; k < loops.size(); ++k) {
        // Keyed by the type's text in the experiment document.
        const auto type =
            detail::enumText(detail::experimentLoopTypeTexts, static_cast<std::int64_t>(loops[k].type));
        loopMap[std::string(type)] = static_cast<int>(k);
    }
    const auto product = JsonSet::productOfCounts(loops);
    if (!product || *product != a.sequenceCount)
        throw std::runtime_error("JsonFileDevice: seqCount differs from count derived from experiment loops");
    // Every channel is a record of its own: a count from a document is bounded
    // before that many are made.
    if (a.componentCount < 1 || a.componentCount > kMaxComponentCount)
        throw std::runtime_error("JsonFileDevice: componentCount out of range");

    const bool rgb = a.componentCount == 3;
    Records::Metadata metadata;
    metadata.frameCount = a.sequenceCount;
    metadata.channels.resize(1);

    Records::ChannelMetadata& first = metadata.channels[0];
    first.loops = loopMap;
    first.volume.voxelCount = {a.widthPx, a.heightPx, 1};
    first.volume.bitsPerComponentInMemory = a.bitsPerComponentInMemory;
    first.volume.bitsPerComponentSignificant = a.bitsPerComponentSignificant;
    first.volume.componentCount = rgb ? 3 : 1;
    if (rgb) {
        first.channel.name = "rgb";
        first.channel.colorRGB = 0xFFFFFF;
    } else {
        first.channel.name = "ch0";
        first.channel.colorRGB = _rgbColor[0];
    }
    return {metadata, rgb ? 1 : static_cast<std::size_t>(a.componentCount)};
}

json JsonFileDevice::Impl::withChannels(const DefaultChannels& defaults) {
    if (defaults.channels <= 1) return defaults.metadata;
    // The channels differ in name and colour only: the first one's JSON form
    // is copied, with each its own name and colour text.
    std::array<json, _rgbColor.size()> colours;
    for (std::size_t k = 0; k < colours.size(); ++k) {
        Records::ChannelInfo info;
        info.colorRGB = _rgbColor[k];
        colours[k] = json(info).at("colorRGB");
    }
    const json& first = defaults.metadata.at("channels").at(0);
    json::array_t channels;
    channels.reserve(defaults.channels);
    for (std::size_t i = 0; i < defaults.channels; ++i) {
        json& info = JsonSet::asObject(channels.emplace_back(first)["channel"]);
        info["name"] = "ch" + std::to_string(i);
        info["colorRGB"] = colours[i % colours.size()];
    }
    json answer = json::object();
    answer["contents"] = defaults.metadata.at("contents");
    answer["contents"]["channelCount"] = static_cast<std::uint64_t>(defaults.channels);
    answer["channels"] = std::move(channels);
    return answer;
}

json JsonFileDevice::Impl::defaultFrameMetadata(const std::vector<std::uint32_t>& loopIndexes,
                                                const json& experiment,
                                                const std::vector<DefaultStagePoints>& unbuilt) {
    // The parameters are read where they are: a list of stage points is not
    // copied for every frame asked.
    const auto loops = JsonSet::loopRecordsWithoutParameters(experiment);
    const json noParameters = json::object();  // as the loop record reads a loop without them
    using Type = Records::ExperimentLoopType;
    double relativeTimeMs = 0.0;
    std::array<double, 3> position{0.0, 0.0, 0.0};
    const std::size_t n = std::min(loops.size(), loopIndexes.size());
    for (std::size_t k = 0; k < n; ++k) {
        const Records::ExperimentLoop& loop = loops[k];
        const auto member =
            experiment[k].is_object() ? experiment[k].find("parameters") : experiment[k].end();
        const json& parameters = member != experiment[k].end() ? *member : noParameters;
        const std::uint32_t index = loopIndexes[k];
        double stepMs = 1.0;
        switch (loop.type) {
            case Type::TimeLoop:
                // A null period (a NaN stored by an earlier version) is no period.
                if (parameters.is_object() && parameters.contains("periodMs") &&
                    !parameters.at("periodMs").is_null())
                    stepMs = parameters.at("periodMs").get<double>();
                break;
            case Type::XYPosLoop:
                stepMs = 100.0;
                break;
            case Type::ZStackLoop:
                stepMs = 10.0;
                break;
            case Type::NETimeLoop:
                stepMs = 1000.0;
                break;
            default:
                break;
        }
        relativeTimeMs += index * stepMs;

        if (loop.type != Type::XYPosLoop) continue;
        const auto defaults = std::find_if(unbuilt.begin(), unbuilt.end(),
                                           [k](const DefaultStagePoints& d) { return d.loop == k; });
        if (defaults != unbuilt.end()) {
            if (index < static_cast<std::uint32_t>(defaults->points)) position = defaultStagePosition(index);
            continue;
        }
        if (!parameters.is_object()) continue;
        const auto points = parameters.find("points");
        if (points == parameters.end() || !points->is_array() || points->size() <= index) continue;
        const json& point = (*points)[index];
        if (!point.is_object()) continue;
        const auto stage = point.find("stagePositionUm");
        if (stage == point.end() || !stage->is_array()) continue;
        // Values past z have no axis to go to; a null one (a NaN stored by an
        // earlier version) leaves its axis as it is.
        for (std::size_t axis = 0; axis < 3 && axis < stage->size(); ++axis)
            if (!(*stage)[axis].is_null()) position[axis] = (*stage)[axis].get<double>();
    }
    return {{"position", {{"stagePositionUm", position}}}, {"time", {{"relativeTimeMs", relativeTimeMs}}}};
}

std::string JsonFileDevice::Impl::absoluteFramePath(const std::string& name) {
    return JsonSetPaths::framePath(filename(), name);
}

std::vector<std::string> JsonFileDevice::Impl::generatedFrameNames(std::uint32_t index,
                                                                   const json& attributes) const {
    const auto a = JsonSet::recordOf<Records::Attributes>(attributes);
    if (a.sequenceCount < 1 || a.componentCount < 1 || a.componentCount > kMaxComponentCount)
        throw std::runtime_error("JsonFileDevice: frame files cannot be named without positive counts");
    const int width = std::max(3, nameWidth(a.sequenceCount));
    const int componentWidth = nameWidth(a.componentCount);
    std::vector<std::string> names;
    names.reserve(static_cast<std::size_t>(a.componentCount));
    const std::string prefix = "seq" + zeroFilled(std::int64_t{index} + 1, width) + "_c";
    for (std::int64_t c = 1; c <= a.componentCount; ++c)
        names.push_back(prefix + zeroFilled(c, componentWidth) + ".tif");
    return names;
}

}  // namespace Tov
