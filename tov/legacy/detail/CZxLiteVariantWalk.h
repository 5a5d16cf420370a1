#pragma once
// Internal: what the walks over lite variants share (the variant conversion,
// the XML form, merging and removal). Not installed for callers.

#include <cstddef>
#include <string>

#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/detail/CZxLiteVariantEncoding.h"

namespace TovLegacy::LiteVariantWalk {

// Levels nest no deeper than this in any stored buffer (the XML loader of
// variants has the same cap). The walks recurse once per level, so deeper
// input is refused instead of exhausting the stack.
constexpr int kMaxDepth = 256;

// The item under the cursor, inflating a compressed buffer first, checked
// against the buffer and the entered level. False when no complete item of a
// known type lies there. Callers test the level end themselves (IsNextValue).
inline bool CurrentItem(CZxLiteVariantR& reader, LiteVariantEncoding::Item& item) {
    reader.GetCurrentType();  // inflates first
    const auto* data = static_cast<const unsigned char*>(reader.GetData());
    const size_t pos = reader.GetCurrentOffset();
    if (data == nullptr || pos >= reader.GetSize()) return false;
    return LiteVariantEncoding::ParseItem(data, LiteVariantAccess::ItemLimit(reader, pos), pos, item);
}

// The name of the item under the cursor, cut to capacity - 1 characters; empty
// when no name can be read there.
template <unsigned Capacity>
std::wstring CurrentName(CZxLiteVariantR& reader) {
    wchar_t buffer[Capacity];
    if (reader.GetCurrentName(buffer, Capacity) != 0) return std::wstring();
    return std::wstring(buffer);
}

// Leaves the level entered just before, however the walk inside it ends (the
// text conversions throw std::range_error on invalid UTF-16).
class LevelScope {
public:
    explicit LevelScope(CZxLiteVariantR& reader) : m_reader(reader) {}
    ~LevelScope() { m_reader.LevelEnd(); }
    LevelScope(const LevelScope&) = delete;
    LevelScope& operator=(const LevelScope&) = delete;

private:
    CZxLiteVariantR& m_reader;
};

}  // namespace TovLegacy::LiteVariantWalk
