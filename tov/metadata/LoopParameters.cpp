// Loop objects of legacy experiment records: type, count and, for time, multipoint, Z-stack and
// non-equidistant time loops, their parameters.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Json.h"
#include "tov/metadata/detail/Loops.h"

namespace Tov::JsonMetadata {

namespace {

using detail::find;
using detail::value;

constexpr std::array<std::string_view, 11> kLoopTypeNames{
    "Unknown",   "TimeLoop",   "XYPosLoop",  "XYDiscrLoop", "ZStackLoop",         "PolarLoop",
    "SpectLoop", "CustomLoop", "NETimeLoop", "ManTimeLoop", "ZStackLoopAccurate",
};

enum LoopKind : std::uint32_t { kTime = 1, kXYPos = 2, kZStack = 4, kSpect = 6, kNETime = 8 };

std::int32_t countOf(const nlohmann::json& p) {
    return value<std::int32_t>(p, "uiCount_u32", 0);
}

// The members of a list (object members in key order, array elements in order; none for null)
// converted as T.
template <class T>
std::vector<T> readList(const nlohmann::json& record, std::string_view key) {
    std::vector<T> out;
    if (const nlohmann::json* list = find(record, key)) {
        for (const nlohmann::json& item : *list) out.push_back(detail::as<T>(item));
    }
    return out;
}

// Validity flags stored either as one byte per item ("_bar") or as booleans ("_dic"); empty when
// the record has neither.
std::vector<bool> readValidityFlags(const nlohmann::json& record, std::string_view name) {
    std::vector<bool> flags;
    const std::string base(name);
    if (const nlohmann::json* bytes = find(record, base + "_bar")) {
        for (unsigned char b : decodeBase64(*bytes)) flags.push_back(b != 0);
    } else {
        for (bool flag : readList<bool>(record, base + "_dic")) flags.push_back(flag);
    }
    return flags;
}

nlohmann::json makePoint(double x, double y, double z, double hmxOffset, const std::string& name) {
    nlohmann::json point = {{"stagePositionUm", {x, y, z}}};
    if (hmxOffset >= 0) point["hmxOffset"] = hmxOffset;  // NaN fails the test as well
    if (!name.empty()) point["name"] = name;
    return point;
}

nlohmann::json multipointParameters(const nlohmann::json& record, const nlohmann::json& p,
                                    std::int32_t& count) {
    const bool useZ = value<bool>(p, "bUseZ_bol", false);
    const bool relative = value<bool>(p, "bRelativeXY_bol", false);
    const double refX = relative ? value<double>(p, "dReferenceX_dbl", 0.0) : 0.0;
    const double refY = relative ? value<double>(p, "dReferenceY_dbl", 0.0) : 0.0;

    std::vector<nlohmann::json> points;
    if (const nlohmann::json* records = find(p, "Points_dic")) {
        // One record per point.
        for (const nlohmann::json& r : *records) {
            const double x = value<double>(r, "dPosX_dbl", 0.0) + refX;
            const double y = value<double>(r, "dPosY_dbl", 0.0) + refY;
            const double z = useZ ? value<double>(r, "dPosZ_dbl", 0.0) : 0.0;
            const double h = value<double>(r, "dHMXOffset_dbl", 0.0);
            const nlohmann::json* name = find(r, "pPosName_str");
            points.push_back(
                makePoint(x, y, z, h, name && name->is_string() ? name->get<std::string>() : std::string()));
        }
    } else {
        // Parallel lists, one per coordinate.
        const auto xs = readList<double>(p, "dPosX_dic");
        const auto ys = readList<double>(p, "dPosY_dic");
        const auto zs = useZ ? readList<double>(p, "dPosZ_dic") : std::vector<double>();
        const auto hs = readList<double>(p, "dHMXOffset_dic");
        const auto names = readList<std::string>(p, "pPosName_dic");
        for (std::size_t i = 0; i < xs.size(); ++i) {
            const double y = (i < ys.size() ? ys[i] : 0.0) + refY;
            const double z = i < zs.size() ? zs[i] : 0.0;
            const double h = i < hs.size() ? hs[i] : -1.0;
            points.push_back(makePoint(xs[i] + refX, y, z, h, i < names.size() ? names[i] : std::string()));
        }
    }
    if (points.empty()) return nullptr;

    // Validity flags belong to the experiment record, not to its parameters; a point without a
    // flag is dropped.
    const bool hasFlags = find(record, "pItemValid_bar") || find(record, "pItemValid_dic");
    const std::vector<bool> flags = hasFlags ? readValidityFlags(record, "pItemValid") : std::vector<bool>();
    nlohmann::json kept;
    for (std::size_t i = 0; i < points.size(); ++i) {
        if (!hasFlags || (i < flags.size() && flags[i])) detail::append(kept, std::move(points[i]));
    }
    count = static_cast<std::int32_t>(kept.size());
    return {{"points", std::move(kept)}, {"isSettingZ", useZ}};
}

// The plane of the home position, counted from the reference end of the stack, within
// [0, count - 1] (0 for an empty stack).
std::int64_t zStackHomeIndex(std::int32_t mode, bool inverted, std::int32_t count, double low, double high,
                             double home, double step) {
    double distance;
    if (mode == 2 || mode == 3) {
        distance = std::fabs((inverted ? high : low) - home);
    } else if (mode == 6 || mode == 7) {
        distance = std::fabs((inverted ? low : high) - home);
    } else {
        return (static_cast<std::int64_t>(count) - 1) / 2;
    }

    // The home position counts as plane k while it lies at most 0.05 step beyond k steps from
    // the reference end. Without a positive step the index is proportional to the distance; a
    // stack without extent (range 0) has no finite proportion and gives plane 0.
    double index;
    if (step > 0) {
        index = std::fabs(std::ceil((distance - 0.05 * step) / step));
    } else {
        index = std::trunc(distance * (count - 1.0) / std::fabs(high - low));
    }
    const std::int64_t last = std::max<std::int64_t>(static_cast<std::int64_t>(count) - 1, 0);
    return std::clamp<std::int64_t>(detail::saturatingCast<std::int32_t>(index), 0, last);
}

nlohmann::json zStackParameters(const nlohmann::json& p, std::int32_t& count) {
    count = countOf(p);
    const double low = value<double>(p, "dZLow_dbl", 0.0);
    const double high = value<double>(p, "dZHigh_dbl", 0.0);
    double step = value<double>(p, "dZStep_dbl", 0.0);
    const double home = value<double>(p, "dZHome_dbl", 0.0);
    const bool inverted = value<bool>(p, "bZInverted_bol", false);
    const std::int32_t mode = value<std::int32_t>(p, "iType_i32", 0);

    if (step == 0.0 && count >= 2) step = std::fabs(high - low) / (count - 1.0);

    nlohmann::json parameters = {
        {"homeIndex", zStackHomeIndex(mode, inverted, count, low, high, home, step)},
        {"stepUm", step},
        {"bottomToTop", mode < 4},
    };
    // The loop reader names the Z device "wsZDevice"; stored files use that name.
    if (const nlohmann::json* device = find(p, "wsZDevice_str");
        device && device->is_string() && !device->get<std::string>().empty()) {
        parameters["deviceName"] = *device;
    }
    return parameters;
}

nlohmann::json nonEquidistantTimeParameters(const nlohmann::json& p, std::int32_t& count) {
    const std::vector<bool> flags = readValidityFlags(p, "pPeriodValid");
    nlohmann::json periods = nlohmann::json::array();
    std::int64_t total = 0;  // the sum of 32-bit counts, kept from overflowing
    if (const nlohmann::json* records = find(p, "pPeriod_dic")) {
        std::size_t i = 0;
        for (const nlohmann::json& period : *records) {
            if (i < flags.size() && flags[i]) {
                int n = 0;
                nlohmann::json object = readTimePeriod(period, &n);
                if (object.is_object()) {
                    object["count"] = n;
                    periods.push_back(std::move(object));
                    total += n;
                }
            }
            ++i;
        }
    }
    count = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        total, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
    if (periods.empty()) return nullptr;
    return {{"periods", std::move(periods)}};
}

}  // namespace

nlohmann::json readTimePeriod(const nlohmann::json& record, int* count) {
    const std::int32_t n = countOf(record);
    if (n == 0) return nullptr;
    if (count) *count = n;

    nlohmann::json result;
    constexpr std::array<std::array<std::string_view, 2>, 3> kCopied{{
        {"startMs", "dStart_dbl"},
        {"periodMs", "dPeriod_dbl"},
        {"durationMs", "dDuration_dbl"},
    }};
    for (const auto& [key, legacyKey] : kCopied) {
        if (const nlohmann::json* v = find(record, legacyKey)) detail::member(result, std::string(key)) = *v;
    }

    // Differences are kept only when they are numbers not below 0 (NaN excluded).
    constexpr std::array<std::array<std::string_view, 2>, 3> kDiffs{{
        {"min", "dMinPeriodDiff_dbl"},
        {"max", "dMaxPeriodDiff_dbl"},
        {"avg", "dAvgPeriodDiff_dbl"},
    }};
    nlohmann::json diff;
    for (const auto& [key, legacyKey] : kDiffs) {
        const nlohmann::json* v = find(record, legacyKey);
        if (v && v->is_number() && v->get<double>() >= 0) detail::member(diff, std::string(key)) = *v;
    }
    if (diff.is_object()) detail::member(result, "periodDiff") = std::move(diff);
    return result;
}

nlohmann::json loadExperimentLoopOld(const nlohmann::json& record) {
    const auto kind = value<std::uint32_t>(record, "eType_u32", 0);
    if (kind >= kLoopTypeNames.size()) return nullptr;

    // The parameters sit in the list's first member, or are the list itself.
    const nlohmann::json* pars = find(record, "uLoopPars_dic");
    if (!pars) return nullptr;
    const nlohmann::json* first = find(*pars, makeJsonItemName(makeJsonArrayNameFromIndex(0), "dic"));
    const nlohmann::json& p = first ? *first : *pars;
    if (p.is_null()) return nullptr;

    std::int32_t count = 0;
    nlohmann::json parameters;
    switch (kind) {
        case kTime:
            parameters = readTimePeriod(p, &count);
            break;
        case kXYPos:
            parameters = multipointParameters(record, p, count);
            break;
        case kZStack:
            parameters = zStackParameters(p, count);
            break;
        case kSpect: {
            // The count of the plane list when it has one, else the loop's own.
            count = 0;
            if (const nlohmann::json* planes = find(p, "pPlanes_dic")) {
                if (const nlohmann::json* n = find(*planes, "uiCount_u32"))
                    count = detail::as<std::int32_t>(*n);
            }
            if (count == 0) count = countOf(p);
            break;
        }
        case kNETime:
            parameters = nonEquidistantTimeParameters(p, count);
            break;
        default:
            count = countOf(p);
            break;
    }

    nlohmann::json loop = {{"type", kLoopTypeNames[kind]}, {"count", count}};
    if (parameters.is_object()) loop["parameters"] = std::move(parameters);
    return loop;
}

}  // namespace Tov::JsonMetadata
