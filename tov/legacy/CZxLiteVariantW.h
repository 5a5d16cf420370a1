#pragma once
// CZxLiteVariantW: builds a buffer in the lite-variant encoding item by item.
//
// Values are appended; levels open and close like brackets, and closing one
// writes its child count and size and appends its offset table sorted by child
// name. Finalize closes what is open and hands the bytes to a reader: as they
// are (mode 0, no copy) or in the "LV0Z" compressed form (mode 1).
//
// Names and texts are converted to UTF-16 before anything is written, so a
// wide character that is no Unicode scalar value throws std::range_error and
// leaves the writer as it was. Names longer than 255 UTF-16 units are cut to
// 255 (254 when the cut would split a surrogate pair).
//
// When the buffer, a level's child table or the level stack cannot grow, the
// operation writes nothing and returns -3; the writer stays as it was.

#include <cstddef>
#include <cstdint>

#include "tov/core/Export.h"

namespace TovLegacy {

class CZxByteArray;
class CZxLiteVariantR;
class CZxVariant;

class TOV_EXPORT CZxLiteVariantW {
public:
    CZxLiteVariantW();
    virtual ~CZxLiteVariantW();
    CZxLiteVariantW(const CZxLiteVariantW&) = delete;
    CZxLiteVariantW& operator=(const CZxLiteVariantW&) = delete;

    // Appends one item of that type; for type 9 the u64 count width precedes the
    // bytes. 0, or -3 when the buffer cannot grow (nothing is written then).
    int Write(unsigned char type, const wchar_t* name, const void* value, unsigned long long width);
    // A top-level level only as the very first item: -9 on a non-empty writer
    // with no level open; -3 when the writer cannot grow.
    int LevelBegin(const wchar_t* name);
    // -9 when no level is open; -3 when the offset table finds no room.
    int LevelEnd();
    // Appends a copy of the item under the source's cursor (a level with all its
    // content); -9 for a source without bytes or a malformed item.
    int Append(const CZxLiteVariantR& source);
    // Room for count more bytes; -3 when the buffer cannot grow.
    int Reserve(unsigned long long count);
    // Closes open levels and hands the bytes to target (mode 1: compressed; a
    // failed compression hands nothing over and keeps the bytes). Returns the
    // address of the target's bytes, 0 when nothing was handed over or the
    // writer was empty.
    std::uintptr_t Finalize(CZxLiteVariantR& target, int mode);
    // Sort comparator: a and b point to pointers to items' type bytes; name order.
    static int CompareItems(const void* a, const void* b);

    // Name null or empty: a nameless item.
    int Set(bool value, const wchar_t* name);
    int Set(int value, const wchar_t* name);
    int Set(unsigned int value, const wchar_t* name);
    int Set(long long value, const wchar_t* name);
    int Set(unsigned long long value, const wchar_t* name);
    int Set(double value, const wchar_t* name);
    int Set(void* value, const wchar_t* name);
    // A null text writes nothing: -9.
    int Set(const wchar_t* text, const wchar_t* name);
    int Set(const CZxByteArray& bytes, const wchar_t* name);
    int Set(const void* bytes, const unsigned long long& count, const wchar_t* name);
    // A whole variant tree as one item (a list as a level, a record's runtype as
    // its first child "__m_runType"); name null: the variant's own name. -9 when
    // the level cannot be opened or the tree is nested too deeply (nothing is
    // written then), or when writing a member fails.
    int Set(const CZxVariant& v, const wchar_t* name);

private:
    struct LevelEntry {
        unsigned long long* childOffsets;  // from the level's type byte, in writing order
        unsigned long long start;          // offset of the level's type byte
        unsigned int count;
        unsigned int childCapacity;
    };

    unsigned char* m_buffer = nullptr;
    unsigned long long m_capacity = 0;
    unsigned long long m_length = 0;
    int m_top = -1;
    unsigned int m_levelCapacity = 0;
    LevelEntry* m_levels = nullptr;

    void resetAll();
    bool makeRoom(unsigned long long count);
    bool makeChildRoom();
    void registerChild();
    void put(const void* bytes, size_t count);
};

}  // namespace TovLegacy
