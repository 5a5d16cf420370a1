#pragma once
// Reading members of type-suffixed JSON: lookup without insertion, the JSON library's own
// conversions (and errors), and member access with a default. Internal to the library: the
// metadata translation, and the JSON-set device for its writes into null values.
//
// Read with the <cstdint> types: get<std::int64_t>() refuses a boolean while get<long long>()
// takes it, and the member rules of the metadata documents rest on the former.
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

namespace Tov::JsonMetadata::detail {

// The member `key` of `j`; null when `j` is no object or has no such member. Never inserts
// (const operator[] with a missing key is undefined behaviour).
inline const nlohmann::json* find(const nlohmann::json& j, std::string_view key) {
    if (!j.is_object()) return nullptr;
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

inline bool contains(const nlohmann::json& j, std::string_view key) {
    return find(j, key) != nullptr;
}

// Writing into a value that may still be null. The JSON library's operator[] and push_back on a
// null value type it an object or an array first and allocate its storage after: when that
// allocation fails, the value is left a container without storage, which its destructor then
// dereferences while the failure unwinds. These make the container whole before they write
// (the JSON-set device writes its documents through them too).
inline nlohmann::json& asContainer(nlohmann::json& j, nlohmann::json::value_t type) {
    if (j.is_null()) j = nlohmann::json(type);
    return j;
}

inline nlohmann::json& asObject(nlohmann::json& j) {
    return asContainer(j, nlohmann::json::value_t::object);
}

template <class Key>
nlohmann::json& member(nlohmann::json& j, Key&& key) {
    return asObject(j)[std::forward<Key>(key)];
}

template <class Value>
void append(nlohmann::json& j, Value&& value) {
    asContainer(j, nlohmann::json::value_t::array).push_back(std::forward<Value>(value));
}

// A double as an integer of type T: truncated toward zero, saturated at T's limits, and 0 when
// not finite. A plain cast of an out-of-range double is undefined behaviour.
template <class T>
T saturatingCast(double d) {
    static_assert(std::is_integral_v<T> && !std::is_same_v<T, bool>);
    if (!std::isfinite(d)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<T>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<T>::max());
    if (d <= lo) return std::numeric_limits<T>::min();
    if (d >= hi) return std::numeric_limits<T>::max();
    return static_cast<T>(d);
}

// The JSON library's get<T>(): its type error 302 for what is no number (the 32-bit integers
// also take a boolean), integers converted as it converts them; only a floating-point value
// read as an integer goes through saturatingCast instead of an undefined cast.
template <class T>
T as(const nlohmann::json& v) {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
        if (v.is_number_float()) return saturatingCast<T>(v.get<double>());
    }
    return v.get<T>();
}

// The JSON library's value(key, default): its type error 306 when `j` is no object, `def`
// when the member is missing, else as<T>() of the member.
template <class T>
T value(const nlohmann::json& j, std::string_view key, const T& def) {
    if (!j.is_object()) return j.value(std::string(key), def);  // throws type error 306
    const nlohmann::json* v = find(j, key);
    return v ? as<T>(*v) : def;
}

// Nesting deeper than this in a legacy record or its JSON is refused: every walk over the
// levels recurses, and a crafted chunk must not exhaust the stack.
inline constexpr int kMaxNestingDepth = 300;  // above the XML loader's own cap

inline void checkNestingDepth(int depth) {
    if (depth > kMaxNestingDepth) throw std::runtime_error("metadata nested too deeply");
}

}  // namespace Tov::JsonMetadata::detail
