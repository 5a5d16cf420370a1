#include "tov/metadata/FrameMetadata.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

namespace {

using json = nlohmann::json;
using detail::find;

constexpr double kMsPerDay = 86400000.0;

// The member `key` of the nested record `inner`, read as T; `def` when either is missing.
template <class T>
T nested(const json& record, const char* inner, const char* key, T def) {
    const json* in = find(record, inner);
    const json* v = in ? find(*in, key) : nullptr;
    return v ? detail::as<T>(*v) : def;
}

// What one frame adds to every channel entry; the same for all channels, so worked out once.
class FrameParts {
public:
    FrameParts(const json& global, const json& experiment, double timeMs, const std::vector<unsigned>& row)
        : global_(global), experiment_(experiment), timeMs_(timeMs), row_(row) {}

    // A copy of a channel entry with the frame's "time" and "position".
    json channelEntry(const json& source) {
        if (!ready_) prepare();
        json entry = source;
        if (timeValid_) {
            json& time = detail::member(entry, "time");
            detail::member(time, "relativeTimeMs") = timeMs_;
            detail::member(time, "absoluteJulianDayNumber") = absoluteDay_;
        } else if (globalTime_) {
            detail::member(entry, "time") = *globalTime_;
        }
        if (position_) detail::member(entry, "position") = *position_;
        return entry;
    }

    // What channelEntry(source) would hold under "time" or "position", without copying the rest
    // of the entry (null when it would hold nothing there). `source` must be an object.
    json channelPart(const json& source, const std::string& key) {
        if (!ready_) prepare();
        const json* own = find(source, key);
        if (key == "position") return position_ ? *position_ : own ? *own : json();
        if (!timeValid_) return globalTime_ ? *globalTime_ : own ? *own : json();
        json time = own ? *own : json();
        detail::member(time, "relativeTimeMs") = timeMs_;
        detail::member(time, "absoluteJulianDayNumber") = absoluteDay_;
        return time;
    }

private:
    // The frame's loop at experiment position `pos` and its index there, when the row, the
    // experiment and the loop's count all cover it. The row is not cut to the loop list, so a
    // short row is possible; nothing is read past its end.
    const json* loopAt(std::int32_t pos, std::uint32_t& index) const {
        if (pos < 0) return nullptr;
        const auto p = static_cast<std::size_t>(pos);
        if (p >= row_.size() || !experiment_.is_array() || p >= experiment_.size()) return nullptr;
        const json& loop = experiment_[p];
        index = row_[p];
        return index < detail::value(loop, "count", std::uint32_t{0}) ? &loop : nullptr;
    }

    void prepare() {
        ready_ = true;
        timeValid_ = std::isfinite(timeMs_);
        if (timeValid_) {
            absoluteDay_ = nested(global_, "time", "absoluteJulianDayNumber", 0.0) + timeMs_ / kMsPerDay;
        } else {
            globalTime_ = find(global_, "time");
        }
        if (const json* position = find(global_, "position")) position_ = *position;

        const auto xy = nested(global_, "loops", "XYPosLoop", std::int32_t{-1});
        const auto z = nested(global_, "loops", "ZStackLoop", std::int32_t{-1});
        std::uint32_t index = 0;
        if (const json* loop = loopAt(xy, index)) shiftToPoint(*loop, index);
        if (const json* loop = loopAt(z, index)) shiftInStack(*loop, index);
    }

    // The XY point of the frame; its Z as well when the loop sets Z. A point or coordinate that
    // the loop does not hold changes nothing.
    void shiftToPoint(const json& loop, std::uint32_t index) {
        const json* parameters = find(loop, "parameters");
        const json* points = parameters ? find(*parameters, "points") : nullptr;
        if (!points || !points->is_array() || index >= points->size()) return;
        const json* p = find((*points)[index], "stagePositionUm");
        if (!p || !p->is_array()) return;
        const std::size_t axes = nested(loop, "parameters", "isSettingZ", false) ? 3 : 2;
        for (std::size_t k = 0; k < axes && k < p->size(); ++k) stage()[k] = (*p)[k];
    }

    // Z of the frame's plane in the stack, relative to the home plane.
    void shiftInStack(const json& loop, std::uint32_t index) {
        const auto home = nested(loop, "parameters", "homeIndex", std::int32_t{0});
        const double step = nested(loop, "parameters", "stepUm", 1.0);
        json& s = stage();
        const double z = s.is_array() && s.size() > 2 ? detail::as<double>(s[2]) : 0.0;
        // The difference is formed in 32 bits and read as signed, as the loop table stores it.
        const auto planes = static_cast<std::int32_t>(index - static_cast<std::uint32_t>(home));
        s[2] = z + step * planes;
    }

    json& stage() {
        if (!position_) position_.emplace();
        json& s = detail::member(*position_, "stagePositionUm");
        if (s.is_null()) s = json::array();
        return s;
    }

    const json& global_;
    const json& experiment_;
    double timeMs_;
    const std::vector<unsigned>& row_;

    bool ready_ = false;
    bool timeValid_ = false;
    double absoluteDay_ = 0.0;
    const json* globalTime_ = nullptr;
    std::optional<json> position_;
};

// An array index token as the JSON library reads it, with its errors.
std::size_t arrayIndex(const std::string& token) {
    if (token.size() > 1 && token[0] == '0')
        throw json::parse_error::create(106, 0, "array index '" + token + "' must not begin with '0'",
                                        nullptr);
    if (token.size() > 1 && !(token[0] >= '1' && token[0] <= '9'))
        throw json::parse_error::create(109, 0, "array index '" + token + "' is not a number", nullptr);
    const char* begin = token.c_str();
    char* end = nullptr;
    errno = 0;
    const unsigned long long index = std::strtoull(begin, &end, 10);
    if (end == begin || errno == ERANGE || static_cast<std::size_t>(end - begin) != token.size())
        throw json::out_of_range::create(404, "unresolved reference token '" + token + "'", nullptr);
    return static_cast<std::size_t>(index);
}

bool isNumberToken(const std::string& token) {
    return std::all_of(token.begin(), token.end(), [](unsigned char c) { return c >= '0' && c <= '9'; });
}

// The value at tokens[from...] below `value` (null: not there), resolved as the JSON library's
// non-const pointer access would, with the same errors, but without inserting anything: a
// member or element that is not there (an index past the end included) reads as null, so no
// selector can make the document grow.
json resolve(const json* value, const std::vector<std::string>& tokens, std::size_t from) {
    for (std::size_t k = from; k < tokens.size(); ++k) {
        const std::string& token = tokens[k];
        if (!value || value->is_null()) {
            // The library would make a null into an array for a numeric token and check the index.
            if (token != "-" && isNumberToken(token)) arrayIndex(token);
            value = nullptr;
        } else if (value->is_object()) {
            value = find(*value, token);
        } else if (value->is_array()) {
            if (token == "-") {
                value = nullptr;
            } else {
                const std::size_t index = arrayIndex(token);
                value = index < value->size() ? &(*value)[index] : nullptr;
            }
        } else {
            throw json::out_of_range::create(404, "unresolved reference token '" + token + "'", value);
        }
    }
    return value ? *value : json();
}

std::vector<std::string> tokensOf(const std::string& selector) {
    std::vector<std::string> tokens;
    for (json::json_pointer pointer(selector); !pointer.empty(); pointer.pop_back())
        tokens.push_back(pointer.back());
    std::reverse(tokens.begin(), tokens.end());
    return tokens;
}

json wholeDocument(FrameParts& parts, const json& channelMetadata) {
    json document;
    if (const json* channels = find(channelMetadata, "channels")) {
        json worked = json::array();
        if (channels->is_array()) {
            for (const json& entry : *channels) worked.push_back(parts.channelEntry(entry));
        } else {
            worked = *channels;
            for (json& entry : worked) entry = parts.channelEntry(entry);
        }
        detail::member(document, "channels") = std::move(worked);
    }
    if (const json* contents = find(channelMetadata, "contents"))
        detail::member(document, "contents") = *contents;
    return document;
}

}  // namespace

json frameMetadata(const json& globalMetadata, const json& channelMetadata, const json& experiment,
                   double frameTimeMs, const std::vector<unsigned>& loopIndexes,
                   const std::string& selector) {
    FrameParts parts(globalMetadata, experiment, frameTimeMs, loopIndexes);
    if (selector.empty()) return wholeDocument(parts, channelMetadata);

    // A selector into one channel, or into the contents, needs only that part built.
    const std::vector<std::string> tokens = tokensOf(selector);
    const json* channels = find(channelMetadata, "channels");
    if (tokens.size() >= 2 && tokens[0] == "channels" && channels && channels->is_array()) {
        if (tokens[1] != "-") {
            const std::size_t index = arrayIndex(tokens[1]);
            if (index < channels->size()) {
                const json& source = (*channels)[index];
                // Time stamps are what most callers ask for, frame after frame.
                if (tokens.size() >= 3 && source.is_object() &&
                    (tokens[2] == "time" || tokens[2] == "position")) {
                    const json part = parts.channelPart(source, tokens[2]);
                    return resolve(&part, tokens, 3);
                }
                const json entry = parts.channelEntry(source);
                return resolve(&entry, tokens, 2);
            }
        }
        return resolve(nullptr, tokens, 2);
    }
    if (!tokens.empty() && tokens[0] == "contents")
        return resolve(find(channelMetadata, "contents"), tokens, 1);

    const json document = wholeDocument(parts, channelMetadata);
    return resolve(&document, tokens, 0);
}

}  // namespace Tov::JsonMetadata
