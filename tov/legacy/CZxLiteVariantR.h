#pragma once
// CZxLiteVariantR: reader over one buffer in the lite-variant encoding.
//
// A buffer is a run of items (type byte, name length, UTF-16LE name, value);
// levels (type 11) hold children followed by an offset table sorted by name.
// The reader is a cursor (the byte array's current offset, on the type byte of
// the item under it) plus a stack of entered levels. A buffer in the "LV0Z"
// compressed form is inflated by the first access; levels of the older type-10
// form are converted in place by the first entry, step or extraction.
//
// Every byte comes from a file: each item's extent is checked against the
// buffer and the entered level before it is read, so a malformed buffer gives
// -9, the end, or the caller's default, never a read outside the buffer.
// Results of type int: 0 success, -9 failure. Names are wide NUL-terminated
// strings, compared with stored names as UTF-16 code units; invalid Unicode in
// a name or stored text throws std::range_error from the conversion.
//
// Pointer getters return addresses inside the buffer (unaligned; copy through
// memcpy), valid until the bytes are replaced.

#include <cstddef>

#include "tov/core/Export.h"
#include "tov/legacy/CZxByteArray.h"

namespace TovLegacy {

class CZxStringW;
class CZxVariant;
class CZxLiteVariantW;

class TOV_EXPORT CZxLiteVariantR : public virtual CZxByteArray {
public:
    CZxLiteVariantR();
    // Copies the bytes in use (cursor 0) and the entered levels.
    CZxLiteVariantR(const CZxLiteVariantR& other);
    // As the copy constructor.
    CZxLiteVariantR& operator=(const CZxLiteVariantR& other);
    using CZxByteArray::operator=;
    ~CZxLiteVariantR() override;

    // --- Loading and state ---------------------------------------------------
    int Clear();  // frees bytes and levels
    int Reset();  // leaves every level, cursor 0; the bytes stay
    // Adopts a CZxAlloc block without copying (the reader frees it); cursor 0, no level.
    int SetPointer(void* block, size_t size, size_t allocated);
    // Converts the tree at offset 0 from the type-10 form to type 11, in place.
    int ConvertLV31toLV32();
    // Inflates an "LV0Z" buffer in place; on failure the reader is left empty.
    int Decompress();

    // --- Navigation ----------------------------------------------------------
    // A name beginning with '\' is a path from the root ("\root\sub\x"): the
    // levels it names stay entered. Otherwise the item under the cursor is tried
    // first, then the entered level's offset table. Offset: the item's offset.
    int Find(const wchar_t* name, unsigned long long& offset);
    bool IsValueSet(const wchar_t* name);
    // Find(name), cursor to it, CurrentLevelBegin(count).
    int LevelBegin(const wchar_t* name, unsigned int* count);
    // Enters the level under the cursor; the cursor goes to its first child.
    int CurrentLevelBegin(unsigned int* count);
    // Leaves the innermost level; the cursor goes back to that level's own item.
    int LevelEnd();
    int FirstValue();
    // Steps over the item under the cursor (a level with all its content).
    int NextValue();
    // Whether an item can lie under the cursor (tests the position, not a next item).
    bool IsNextValue();
    // The type byte under the cursor (1 to 11), 0 at or past the end of the buffer.
    int GetCurrentType();

    // --- Names ---------------------------------------------------------------
    // Cut to capacity - 1 characters, rest of the buffer NUL-filled; -9 for a null
    // buffer, capacity 0 or the cursor at or past the end.
    int GetCurrentName(wchar_t* buffer, unsigned int capacity);
    CZxStringW GetCurrentName();

    // --- Extraction ----------------------------------------------------------
    // target becomes a reader over a copy of the item under the cursor alone.
    int ExtractCurrent(CZxLiteVariantR& target);
    int Extract(const wchar_t* name, CZxLiteVariantR& target);

    // --- Values by name (cursor moves past the item) ---------------------------
    // Accepted stored types: bool 1; int/unsigned int 2 or 3; long long/unsigned
    // long long 4 or 5; double 6; void* 7; text 8. Missing or mismatched: the default.
    // Width 8, 4, 1: one value; 0: the address of the value; other: that many bytes.
    int Read(unsigned char type, const wchar_t* name, void* destination, unsigned long long width);
    bool Get(const wchar_t* name, bool defaultValue);
    int Get(const wchar_t* name, int defaultValue);
    unsigned int Get(const wchar_t* name, unsigned int defaultValue);
    long long Get(const wchar_t* name, long long defaultValue);
    unsigned long long Get(const wchar_t* name, unsigned long long defaultValue);
    double Get(const wchar_t* name, double defaultValue);
    void* Get(const wchar_t* name, void* defaultValue);
    const char16_t* Get(const wchar_t* name, const char16_t* defaultValue);

    // --- Values of the item under the cursor (cursor stays) --------------------
    // As by name, except that long long accepts only type 4 and unsigned long long only 5.
    int ReadCurrentValue(void* destination, unsigned long long width);
    bool GetCurrentValue(bool defaultValue);
    int GetCurrentValue(int defaultValue);
    unsigned int GetCurrentValue(unsigned int defaultValue);
    long long GetCurrentValue(long long defaultValue);
    unsigned long long GetCurrentValue(unsigned long long defaultValue);
    double GetCurrentValue(double defaultValue);
    void* GetCurrentValue(void* defaultValue);
    const char16_t* GetCurrentValue(const char16_t* defaultValue);

    // --- Texts (type 8); defaultText must not be null --------------------------
    CZxStringW& GetCZxStringW(CZxStringW& result, const wchar_t* name, const wchar_t* defaultText);
    // As wcsncpy: at most capacity characters, NUL-filled, no terminator when cut.
    int GetStringIntoBuffer(wchar_t* buffer, int capacity, const wchar_t* name, const wchar_t* defaultText);
    CZxStringW& GetCurrentValueCZxStringW(CZxStringW& result, const wchar_t* defaultText);
    int GetCurrentValueIntoBuffer(wchar_t* buffer, int capacity, const wchar_t* defaultText);

    // --- Byte arrays (type 9) ------------------------------------------------
    int Get(const wchar_t* name, CZxByteArray& result);
    int GetCurrentValue(CZxByteArray& result);
    // Copies the first min(capacity, N) bytes.
    int Get(const wchar_t* name, void* destination, unsigned long long capacity);
    int GetCurrentValue(void* destination, unsigned long long capacity);
    // The address of the N bytes inside the buffer; count (when not null) gets N.
    const void* Get(const wchar_t* name, unsigned long long* count);
    const void* GetCurrentValue(unsigned long long* count);

    // --- Variants (CZxLiteVariantVariant.cpp) ----------------------------------
    // v takes the name (made valid) and the value of the item under the cursor: a
    // level becomes a list, a record when its first child is the text item
    // "__m_runType". The cursor ends on the item. -9, v unchanged, when no item
    // can be read there.
    int GetCurrentValue(CZxVariant& v);
    // Find(name), cursor to the item, GetCurrentValue(v).
    int Get(const wchar_t* name, CZxVariant& v);

    // --- XML form (CZxLiteVariantXML.cpp) ------------------------------------
    // Appends the items from the cursor to the end of the current level as
    // elements, nothing escaped; -9 (out unchanged) for levels nested too deeply.
    int LiteVariantToXML(CZxStringW& out);
    // Builds a lite variant from such text and makes it this reader's content.
    int LiteVariantFromXML(CZxStringW& text);
    // Prints LiteVariantToXML's text to standard output.
    int Trace();

    // --- Merging and removal (CZxLiteVariantMerge.cpp) -------------------------
    // Paths: "\root\level\member". On success the reader holds the new buffer
    // (cursor 0, no level); on failure it keeps its bytes.
    int Merge(CZxLiteVariantR& other);
    int Replace(const wchar_t* path, CZxLiteVariantR& other);
    int Remove(const wchar_t* path);
    static int MergeLevel(CZxLiteVariantW& writer, CZxLiteVariantR& a, CZxLiteVariantR& b);
    static int MergeLevelEx(CZxLiteVariantW& writer, CZxLiteVariantR& a, CZxLiteVariantR& b,
                            const wchar_t* path);
    static int RemoveLevelEx(CZxLiteVariantW& writer, CZxLiteVariantR& a, const wchar_t* path);

protected:
    int m_levelIndex = -1;                       // innermost entered level, -1 at the root
    unsigned int m_levelCapacity = 0;            // entries allocated in m_levelStack
    unsigned long long* m_levelStack = nullptr;  // offsets of the entered levels' type bytes

private:
    friend struct LiteVariantAccess;  // internal encoding routines
    void freeLevels();
    void copyLevelsFrom(const CZxLiteVariantR& other);
    int findPlain(const wchar_t* name, unsigned long long& offset);
};

// Converts the type-10 level at position of data (size bytes), and every type-10
// level nested in it, to type 11 in place. Offsets are checked against the
// buffer and the enclosing level, a level is marked converted before its
// children are visited and nesting is capped, so a malformed or cyclic tree
// stops: -9, with the level that failed left as type 10.
TOV_EXPORT int OffsetIndicesToRelative(void* data, unsigned long long size, unsigned long long position);

}  // namespace TovLegacy
