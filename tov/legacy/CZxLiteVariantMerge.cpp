// Merging, replacement and removal: each builds a new buffer through a writer
// from the items of existing readers and hands it to the reader it was called
// on (Finalize, mode 0). On failure that reader keeps its bytes.
//
// Every walk here must move its cursor on each step: an item that cannot be
// copied or stepped over (an unknown type byte, a truncated item, an old-form
// level the conversion did not reach) ends the walk with -9.

#include <cstring>
#include <string>

#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/detail/CZxLiteVariantWalk.h"

namespace TovLegacy {

using namespace LiteVariantEncoding;
using LiteVariantWalk::kMaxDepth;

namespace {

// Member names are read with room for 1023 characters, more than any stored name.
constexpr unsigned kNameCapacity = 1024;

std::wstring currentName(CZxLiteVariantR& reader) {
    return LiteVariantWalk::CurrentName<kNameCapacity>(reader);
}

// Writes the value under the reader's cursor anew (a level whole) and steps
// over it. -9 when the item cannot be read or stepped over.
int copyMember(CZxLiteVariantW& writer, CZxLiteVariantR& reader, const std::wstring& name) {
    Item item;
    if (!LiteVariantWalk::CurrentItem(reader, item)) return -9;
    const auto* data = static_cast<const unsigned char*>(reader.GetData());
    int result = 0;
    switch (item.type) {
        case kBool:
        case kInt32:
        case kUInt32:
        case kInt64:
        case kUInt64:
        case kDouble:
        case kPointer: {
            const size_t width = item.type == kBool ? 1 : (item.type <= kUInt32 ? 4 : 8);
            unsigned char value[8];
            std::memcpy(value, data + item.value, width);
            result = writer.Write(item.type, name.c_str(), value, width);
            break;
        }
        case kText: {
            CZxStringW text;
            reader.GetCurrentValueCZxStringW(text, L"");
            result = writer.Set(text.GetString(), name.c_str());
            break;
        }
        case kBytes: {
            CZxByteArray bytes;
            if (reader.GetCurrentValue(bytes) != 0) return -9;
            result = writer.Write(kBytes, name.c_str(), bytes.GetData(), bytes.GetSize());
            break;
        }
        case kLevel:
            result = writer.Append(reader);
            break;
        default:
            return -9;  // no branch for it: it could be neither copied nor stepped over
    }
    if (result != 0) return result;
    return reader.NextValue() == 0 ? 0 : -9;
}

// b's cursor to the member of that name in b's entered level, entered.
bool enterNamed(CZxLiteVariantR& b, const std::wstring& name) {
    unsigned long long offset = 0;
    if (b.Find(name.c_str(), offset) != 0) return false;
    b.SetCurrentOffset(static_cast<size_t>(offset));
    return b.CurrentLevelBegin(nullptr) == 0;
}

int mergeLevel(CZxLiteVariantW& writer, CZxLiteVariantR& a, CZxLiteVariantR& b, int depth) {
    if (depth >= kMaxDepth) return -9;
    // a's members in a's order; levels present in both merged recursively.
    while (a.IsNextValue()) {
        const std::wstring name = currentName(a);
        if (a.GetCurrentType() != kLevel) {
            const int result = copyMember(writer, a, name);
            if (result != 0) return result;
            continue;
        }
        int result = 0;
        if (!enterNamed(b, name)) {
            result = writer.Append(a);  // only in a, or no level in b: a's level whole
        } else {
            LiteVariantWalk::LevelScope inB(b);
            if (a.CurrentLevelBegin(nullptr) != 0) return -9;
            LiteVariantWalk::LevelScope inA(a);
            if (writer.LevelBegin(name.c_str()) != 0) return -9;
            result = mergeLevel(writer, a, b, depth + 1);
            const int closed = writer.LevelEnd();
            if (result == 0) result = closed;
        }
        if (result != 0) return result;
        if (a.NextValue() != 0) return -9;
    }

    a.FirstValue();
    b.FirstValue();
    // Then b's named members that a lacks, in b's order.
    while (b.IsNextValue()) {
        const std::wstring name = currentName(b);
        unsigned long long offset = 0;
        if (!name.empty() && a.Find(name.c_str(), offset) != 0) {
            const int result = copyMember(writer, b, name);
            if (result != 0) return result;
        } else if (b.NextValue() != 0) {
            return -9;
        }
    }
    return 0;
}

// The walk of Replace (b given) and Remove (b null) over a's items from a's cursor.
int editLevel(CZxLiteVariantW& writer, CZxLiteVariantR& a, CZxLiteVariantR* b, const std::wstring& path,
              int depth) {
    if (depth >= kMaxDepth) return -9;
    const size_t slash = path.find(L'\\');
    while (a.IsNextValue()) {
        const std::wstring name = currentName(a);
        int result = 0;
        if (name == path) {
            if (b) result = writer.Append(*b);  // in its place; a removed item is not written
        } else if (slash != std::wstring::npos && a.GetCurrentType() == kLevel &&
                   name.compare(0, std::wstring::npos, path, 0, slash) == 0) {
            if (a.CurrentLevelBegin(nullptr) != 0) return -9;
            LiteVariantWalk::LevelScope inA(a);
            if (writer.LevelBegin(name.c_str()) != 0) return -9;
            result = editLevel(writer, a, b, path.substr(slash + 1), depth + 1);
            const int closed = writer.LevelEnd();
            if (result == 0) result = closed;
        } else {
            result = writer.Append(a);
        }
        if (result != 0) return result;
        if (a.NextValue() != 0) return -9;
    }
    return 0;
}

int editFromRoot(CZxLiteVariantR& a, CZxLiteVariantR* b, const wchar_t* path) {
    if (path == nullptr || path[0] != L'\\') return -9;
    a.Reset();
    CZxLiteVariantW writer;
    const int result = editLevel(writer, a, b, std::wstring(path + 1), 0);
    if (result == 0) writer.Finalize(a, 0);
    return result;
}

}  // namespace

int CZxLiteVariantR::Merge(CZxLiteVariantR& other) {
    FirstValue();
    if (!IsNextValue() || GetCurrentType() != kLevel) return -9;  // an old-form level is refused too
    const std::wstring name = currentName(*this);
    if (CurrentLevelBegin(nullptr) != 0) return -9;
    if (!enterNamed(other, name)) return -9;

    CZxLiteVariantW writer;
    int result = -9;
    {
        LiteVariantWalk::LevelScope inOther(other);
        LiteVariantWalk::LevelScope inThis(*this);
        if (writer.LevelBegin(name.c_str()) == 0) {
            result = mergeLevel(writer, *this, other, 1);
            const int closed = writer.LevelEnd();
            if (result == 0) result = closed;
        }
    }
    if (result == 0) writer.Finalize(*this, 0);
    return result;
}

int CZxLiteVariantR::Replace(const wchar_t* path, CZxLiteVariantR& other) {
    return editFromRoot(*this, &other, path);
}

int CZxLiteVariantR::Remove(const wchar_t* path) {
    return editFromRoot(*this, nullptr, path);
}

int CZxLiteVariantR::MergeLevel(CZxLiteVariantW& writer, CZxLiteVariantR& a, CZxLiteVariantR& b) {
    return mergeLevel(writer, a, b, 0);
}

int CZxLiteVariantR::MergeLevelEx(CZxLiteVariantW& writer, CZxLiteVariantR& a, CZxLiteVariantR& b,
                                  const wchar_t* path) {
    if (path == nullptr) return -9;
    return editLevel(writer, a, &b, std::wstring(path), 0);
}

int CZxLiteVariantR::RemoveLevelEx(CZxLiteVariantW& writer, CZxLiteVariantR& a, const wchar_t* path) {
    if (path == nullptr) return -9;
    return editLevel(writer, a, nullptr, std::wstring(path), 0);
}

}  // namespace TovLegacy
