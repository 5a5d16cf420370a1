/*
 * Reads a serialized tree of named values in place, walking the inherited byte buffer with its
 * cursor. ParseItem checks the bytes at an offset and describes them as an Item; lookup, stepping
 * and the getters build on that. Entering a level pushes its start offset on m_levelStack, and the
 * top entry limits what the cursor and name lookup may reach. Compressed data is inflated and
 * old-form levels are converted on access, so a read can replace or rewrite the block. Successful
 * getters by name step to the next item; those for the current value leave the cursor in place.
 */
#include "tov/legacy/CZxLiteVariantR.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "tov/core/StringConversions.h"
#include "tov/legacy/CZxAlloc.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/detail/AllocationFailures.h"
#include "tov/legacy/detail/CZxLiteVariantEncoding.h"

namespace TovLegacy {

using namespace LiteVariantEncoding;

namespace {

constexpr size_t kAlignment = 16;
// Deflate cannot expand one input byte to more than 1032 output bytes; a stored
// size beyond that bound cannot be what the stream holds.
constexpr uint64_t kMaxInflateRatio = 1032;
// Added for short streams: with both constants, a 100-byte stream may claim at most 100 * 1032 +
// 1024 = 104224 bytes.
constexpr uint64_t kInflateSlack = 1024;
// Old-form levels nest no deeper than this in any stored file; the cap keeps a
// crafted tree from exhausting the stack.
constexpr int kMaxOldFormDepth = 256;

// A byte array's value begins with its 8-byte count, so the address handed out lies behind it.
size_t itemValueAddressOffset(const Item& item) {
    return item.type == kBytes ? item.value + 8 : item.value;
}

// Signed and unsigned integers of one width stand in for each other, and the bits are later copied
// as they are: a stored kUInt32 of 4294967295 read as int gives -1.
bool sameKind(unsigned char stored, unsigned char wanted) {
    if (stored == wanted) return true;
    if ((stored == kInt32 || stored == kUInt32) && (wanted == kInt32 || wanted == kUInt32)) return true;
    return (stored == kInt64 || stored == kUInt64) && (wanted == kInt64 || wanted == kUInt64);
}

// Copied out with memcpy because items follow one another without padding, so the units may start
// at an odd address.
std::wstring decodeUnits(const unsigned char* p, size_t units) {
    std::u16string text(units, u'\0');
    if (units) std::memcpy(text.data(), p, units * 2);
    return Tov::StringConversions::utf16_to_wstring(text);
}

// Name stored at item: units up to the first NUL, at most L.
std::wstring storedName(const unsigned char* data, const Item& item) {
    const unsigned char* p = data + item.offset + 2;
    // The stored unit count may include a terminating NUL, which must not become part of the name.
    size_t n = 0;
    while (n < item.nameUnits && Load16(p + 2 * n) != 0) ++n;
    return decodeUnits(p, n);
}

// Pads and cuts as wcsncpy does: with capacity 4, ab becomes a, b and two NULs, while abcdef
// becomes abcd without a terminator.
void copyLikeWcsncpy(wchar_t* buffer, int capacity, const std::wstring& text) {
    if (buffer == nullptr || capacity <= 0) return;
    const size_t cap = static_cast<size_t>(capacity);
    const size_t n = std::min(cap, text.size());
    std::copy_n(text.data(), n, buffer);
    std::fill(buffer + n, buffer + cap, L'\0');
}

// Rewrites one old-form level in place, then its child levels. The old form counts the table
// position and the child offsets from the start of the buffer, the new form from the level's own
// start. An item of another type is left alone and gives 0. A failure in a child yields -9 but
// neither undoes this level nor stops the conversion of its siblings.
int convertOldLevel(unsigned char* data, size_t limit, size_t pos, int depth) {
    if (pos >= limit) return -9;
    if (data[pos] != kLevelOld) return 0;
    if (depth > kMaxOldFormDepth) return -9;
    Item level;
    if (!ParseItem(data, limit, pos, level)) return -9;
    const size_t firstChild = level.value + 12;
    const uint64_t table = level.levelSize;  // absolute in this form
    // The table must lie behind the 12 bytes of count and size. Dividing the remaining room by 8
    // avoids a product that could overflow.
    if (table < firstChild || table > limit || level.count > (limit - table) / 8) return -9;
    // Check every entry before writing anything, so a bad level stays as it was.
    for (uint32_t i = 0; i < level.count; ++i) {
        const uint64_t child = Load64(data + table + 8 * i);
        if (child < firstChild || child >= table) return -9;
    }
    // For an unnamed level at 100 with its table at 150, the size becomes 50, and a first child at
    // 114 gets the entry 14.
    Store64(data + level.value + 4, table - pos);
    for (uint32_t i = 0; i < level.count; ++i) {
        unsigned char* entry = data + table + 8 * i;
        Store64(entry, Load64(entry) - pos);
    }
    // Marked before the children are visited: a table that lists a level twice
    // converts it once.
    data[pos] = kLevel;
    int result = 0;
    for (uint32_t i = 0; i < level.count; ++i) {
        const size_t child = pos + Load64(data + table + 8 * i);
        // A child starts behind its parent's header and must fit below its parent's table, so the
        // recursion moves forward and cannot loop.
        if (data[child] == kLevelOld && convertOldLevel(data, table, child, depth + 1) != 0) result = -9;
    }
    return result;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoding

namespace LiteVariantEncoding {

// Reads the type and checks that the name fits; the type may be unknown and the value may start
// right at the limit. A name of 3 units puts the value at pos + 2 + 6.
bool ParseHeader(const unsigned char* data, size_t limit, size_t pos, Item& item) {
    if (data == nullptr || pos >= limit || limit - pos < 2) return false;
    item = Item{};
    item.offset = pos;
    item.type = data[pos];
    item.nameUnits = data[pos + 1];
    if (limit - pos - 2 < 2 * size_t{item.nameUnits}) return false;
    item.value = pos + 2 + 2 * size_t{item.nameUnits};
    return true;
}

// Checks the item against limit and works out its length, by which callers step over or copy it.
// An unknown type or an extent that does not fit gives false, and item may then be partly filled.
bool ParseItem(const unsigned char* data, size_t limit, size_t pos, Item& item) {
    if (!ParseHeader(data, limit, pos, item)) return false;
    const size_t head = item.value - pos;
    const size_t room = limit - item.value;
    size_t width = 0;
    switch (item.type) {
        case kBool:
            width = 1;
            break;
        case kInt32:
        case kUInt32:
            width = 4;
            break;
        case kInt64:
        case kUInt64:
        case kDouble:
        case kPointer:
            width = 8;
            break;
        case kText: {
            size_t units = 0;
            for (;;) {
                // Tested before each load, so a text without a NUL inside the limit is refused.
                // The payload counts the NUL: ab gives 3 units and a width of 6.
                if (room / 2 <= units) return false;
                if (Load16(data + item.value + 2 * units++) == 0) break;
            }
            item.payload = units;
            width = 2 * units;
            break;
        }
        case kBytes:
            if (room < 8) return false;
            item.payload = Load64(data + item.value);
            // Taking 8 from room instead of adding it to the payload keeps a huge stored count
            // from wrapping.
            if (item.payload > room - 8) return false;
            width = 8 + static_cast<size_t>(item.payload);
            break;
        case kLevelOld:
        case kLevel: {
            if (room < 12) return false;
            item.count = Load32(data + item.value);
            item.levelSize = Load64(data + item.value + 4);
            if (item.type == kLevelOld) {
                // The length stays 0 until the level is converted, so code that steps over or
                // copies an item has to convert first.
                item.length = 0;
                return true;
            }
            const uint64_t z = item.levelSize;
            // The size runs from the level's start to its table and must cover at least the
            // header, the name and the 12 bytes of count and size. With 2 members and a size of 50
            // the item is 50 + 16 = 66 bytes long.
            if (z < head + 12 || z > limit - pos || item.count > (limit - pos - z) / 8) return false;
            item.length = static_cast<size_t>(z) + 8 * size_t{item.count};
            return true;
        }
        default:
            return false;
    }
    if (room < width) return false;
    item.length = head + width;
    return true;
}

// Orders the child against name by UTF-16 unit value and then by length; a negative result means
// that the child sorts first. The binary search in findPlain relies on the offset table being in
// this order.
int CompareWithName(const unsigned char* data, const Item& child, const char16_t* name, size_t n) {
    const unsigned char* units = data + child.offset + 2;
    const size_t lc = child.nameUnits;
    const size_t common = std::min(lc, n);
    for (size_t i = 0; i < common; ++i) {
        const uint16_t c = Load16(units + 2 * i);
        const uint16_t u = static_cast<uint16_t>(name[i]);
        if (c != u) return c < u ? -1 : 1;
    }
    // A name stored with its terminating NUL equals the same name without one: the units a, b, NUL
    // match ab.
    if (lc == n + 1 && Load16(units + 2 * n) == 0) return 0;
    if (lc == n) return 0;
    return lc > n ? 1 : -1;
}

// Takes pointers to the type bytes of two items and reads the names without a bounds check, so
// both must already be known to fit. A stored NUL counts as an ordinary unit; ab with its NUL
// still sorts before abc.
int CompareStoredNames(const unsigned char* a, const unsigned char* b) {
    const size_t la = a[1];
    const size_t lb = b[1];
    const size_t common = std::min(la, lb);
    for (size_t i = 0; i < common; ++i) {
        const uint16_t ua = Load16(a + 2 + 2 * i);
        const uint16_t ub = Load16(b + 2 + 2 * i);
        if (ua != ub) return ua < ub ? -1 : 1;
    }
    if (la == lb) return 0;
    return la < lb ? -1 : 1;
}

}  // namespace LiteVariantEncoding

bool LiteVariantAccess::InLevel(const CZxLiteVariantR& reader) {
    return reader.m_levelIndex >= 0;
}

// Parses the level anew on each call, because the bytes may have changed since it was entered. A
// stored start that no longer holds a valid kLevel item gives false.
bool LiteVariantAccess::EnteredLevel(const CZxLiteVariantR& reader, Item& level) {
    if (reader.m_levelIndex < 0) return false;
    const auto* data = static_cast<const unsigned char*>(reader.GetData());
    const size_t size = reader.GetSize();
    const uint64_t start = reader.m_levelStack[reader.m_levelIndex];
    return start < size && ParseItem(data, size, static_cast<size_t>(start), level) && level.type == kLevel;
}

// Inside a level the members end where the offset table begins, so a damaged member cannot extend
// into the table. A position at or behind that end is bounded by the buffer instead. If the
// entered level no longer parses, the limit 0 makes the following parse fail.
size_t LiteVariantAccess::ItemLimit(const CZxLiteVariantR& reader, size_t pos) {
    if (!InLevel(reader)) return reader.GetSize();
    Item level;
    if (!EnteredLevel(reader, level)) return 0;
    const size_t end = level.offset + static_cast<size_t>(level.levelSize);
    return pos < end ? end : reader.GetSize();
}

// data must be the start of the whole buffer, since old-form offsets count from there; position
// selects the level to convert.
int OffsetIndicesToRelative(void* data, unsigned long long size, unsigned long long position) {
    if (data == nullptr) return -9;
    return convertOldLevel(static_cast<unsigned char*>(data), static_cast<size_t>(size),
                           static_cast<size_t>(position), 0);
}

// ---------------------------------------------------------------------------
// Reader internals

namespace {

// A snapshot of block, size and offset. Take a new one after inflating, which replaces the block
// and sets the cursor to 0.
struct Cursor {
    const unsigned char* data;
    size_t size;
    size_t pos;
};

// Holds the steps that the public readers combine: seek puts the cursor on a named item, currentOf
// inflates and checks the type, and the copy helpers fetch the value.
struct ReaderOps {
    static Cursor at(const CZxLiteVariantR& r) {
        return Cursor{static_cast<const unsigned char*>(r.GetData()), r.GetSize(), r.GetCurrentOffset()};
    }

    // One matching byte is enough to try, because Decompress compares the full marker at the start
    // of the buffer and changes nothing when it differs.
    static void inflateFirst(CZxLiteVariantR& r) {
        const Cursor c = at(r);
        if (c.pos < c.size && c.data[c.pos] == kCompressedMarker[0]) r.Decompress();
    }

    // The item under the cursor, checked against the buffer and the entered level.
    static bool current(const CZxLiteVariantR& r, Item& item) {
        const Cursor c = at(r);
        return ParseItem(c.data, LiteVariantAccess::ItemLimit(r, c.pos), c.pos, item);
    }

    static bool entered(const CZxLiteVariantR& r, Item& level) {
        return LiteVariantAccess::EnteredLevel(r, level);
    }

    // A type-10 item under the cursor: convert the tree at offset 0. False when
    // the item stays unconverted (outside that tree, or malformed).
    static bool convertIfOld(CZxLiteVariantR& r) {
        const Cursor c = at(r);
        if (c.pos >= c.size || c.data[c.pos] != kLevelOld) return true;
        // Conversion works in place, so c still points at the same item when its type is tested
        // again.
        r.ConvertLV31toLV32();
        return c.data[c.pos] != kLevelOld;
    }

    // The whole item under the cursor, for stepping over or copying it: a valid
    // type, an old-form level converted first, the extent in bounds.
    static bool measure(CZxLiteVariantR& r, Item& item) {
        const Cursor c = at(r);
        if (c.pos >= c.size || c.data[c.pos] == 0 || c.data[c.pos] > kLevel) return false;
        return convertIfOld(r) && current(r, item);
    }

    // The name of the item under the cursor (inflating first); false when the
    // cursor is at the end or the name does not lie in bounds.
    static bool currentName(CZxLiteVariantR& r, std::wstring& name) {
        if (at(r).pos >= at(r).size) return false;
        inflateFirst(r);
        const Cursor c = at(r);
        Item item;
        // The header is enough here, so an item of unknown type still yields its name.
        if (!ParseHeader(c.data, LiteVariantAccess::ItemLimit(r, c.pos), c.pos, item)) return false;
        name = storedName(c.data, item);
        return true;
    }

    // Inflates, then takes the item under the cursor if it is one of the two types.
    static bool currentOf(CZxLiteVariantR& r, Item& item, unsigned char a, unsigned char b) {
        inflateFirst(r);
        const Cursor c = at(r);
        if (c.pos >= c.size || !current(r, item)) return false;
        return item.type == a || item.type == b;
    }

    static bool currentText(CZxLiteVariantR& r, std::wstring& text) {
        Item item;
        if (!currentOf(r, item, kText, kText)) return false;
        // The payload includes the NUL and is therefore at least 1, so the subtraction cannot
        // wrap.
        text = decodeUnits(at(r).data + item.value, static_cast<size_t>(item.payload) - 1);
        return true;
    }

    // Copies the value: width 8, 4 or 1 as one value, 0 the value's address,
    // any other width that many bytes (never past the item's limit).
    static int copyValue(const CZxLiteVariantR& r, const Item& item, void* destination,
                         unsigned long long width) {
        const Cursor c = at(r);
        const size_t valueAt = itemValueAddressOffset(item);
        // The caller gets a pointer into the buffer itself, which ends with the block.
        if (width == 0) {
            const void* address = c.data + valueAt;
            std::memcpy(destination, &address, sizeof address);
            return 0;
        }
        const size_t limit = LiteVariantAccess::ItemLimit(r, item.offset);
        // The first test keeps the subtraction in the second from wrapping.
        if (valueAt > limit || width > limit - valueAt) return -9;
        std::memcpy(destination, c.data + valueAt, static_cast<size_t>(width));
        return 0;
    }

    // T must be as wide as the values of types a and b, because currentOf has checked the bounds
    // for that width. memcpy copes with values at odd offsets.
    template <typename T>
    static T currentScalar(CZxLiteVariantR& r, T fallback, unsigned char a, unsigned char b) {
        Item item;
        if (!currentOf(r, item, a, b)) return fallback;
        T value;
        std::memcpy(&value, at(r).data + item.value, sizeof value);
        return value;
    }

    // Gives the fallback when the name is missing or the type does not fit. On success Read has
    // already moved the cursor on.
    template <typename T>
    static T byName(CZxLiteVariantR& r, const wchar_t* name, T fallback, unsigned char type) {
        T value = fallback;
        return r.Read(type, name, &value, sizeof value) == 0 ? value : fallback;
    }

    // Find by name and put the cursor on the item.
    static bool seek(CZxLiteVariantR& r, const wchar_t* name) {
        unsigned long long offset = 0;
        return r.Find(name, offset) == 0 && r.SetCurrentOffset(static_cast<size_t>(offset)) == 0;
    }

    static int byteArrayInto(CZxLiteVariantR& r, CZxByteArray& result) {
        Item item;
        if (!currentOf(r, item, kBytes, kBytes)) return -9;
        // SetData with length 0 would leave the old size of result in place, so an empty array is
        // passed on by freeing it.
        if (item.payload == 0) {
            result.FreeData();
            return 0;
        }
        const unsigned char* bytes = at(r).data + item.value + 8;
        return result.SetData(bytes, static_cast<size_t>(item.payload)) == 0 ? 0 : -9;
    }

    static int byteArrayCopy(CZxLiteVariantR& r, void* destination, unsigned long long capacity) {
        Item item;
        if (!currentOf(r, item, kBytes, kBytes)) return -9;
        // A longer array is cut without a sign of it in the return value: 10 stored bytes and a
        // capacity of 4 copy 4 bytes and give 0.
        const size_t n = static_cast<size_t>(std::min<unsigned long long>(capacity, item.payload));
        if (n) std::memcpy(destination, at(r).data + item.value + 8, n);
        return 0;
    }

    // An empty array gives a non-null address and a count of 0. Null means that there is no
    // readable byte array under the cursor, and count is then left untouched.
    static const void* byteArrayAddress(CZxLiteVariantR& r, unsigned long long* count) {
        Item item;
        if (!currentOf(r, item, kBytes, kBytes)) return nullptr;
        if (count) *count = item.payload;
        return at(r).data + item.value + 8;
    }
};

}  // namespace

// ---------------------------------------------------------------------------
// Construction and state

CZxLiteVariantR::CZxLiteVariantR() = default;

// The base copy starts with cursor 0 although the entered levels are taken over; FirstValue moves
// the cursor to the first member of the current level. The stack holds offsets, so its entries fit
// the copied block as well.
CZxLiteVariantR::CZxLiteVariantR(const CZxLiteVariantR& other) : CZxByteArray(other) {
    copyLevelsFrom(other);
}

CZxLiteVariantR& CZxLiteVariantR::operator=(const CZxLiteVariantR& other) {
    if (&other == this) return *this;
    CZxByteArray::operator=(other);
    // Must come before copyLevelsFrom, which overwrites m_levelStack without freeing it.
    freeLevels();
    copyLevelsFrom(other);
    return *this;
}

CZxLiteVariantR::~CZxLiteVariantR() {
    freeLevels();
}

// Index -1 stands for the root, outside any level.
void CZxLiteVariantR::freeLevels() {
    CZxAlloc::Free(m_levelStack);
    m_levelStack = nullptr;
    m_levelIndex = -1;
    m_levelCapacity = 0;
}

void CZxLiteVariantR::copyLevelsFrom(const CZxLiteVariantR& other) {
    if (other.m_levelStack == nullptr || other.m_levelCapacity == 0) return;
    const size_t bytes = size_t{other.m_levelCapacity} * sizeof(unsigned long long);
    m_levelStack = static_cast<unsigned long long*>(CZxAlloc::Alloc(CZxAlloc::kZeroFill, bytes, kAlignment));
    // Without memory for the stack the copy stays at the root.
    if (m_levelStack == nullptr) return;
    std::memcpy(m_levelStack, other.m_levelStack, bytes);
    m_levelCapacity = other.m_levelCapacity;
    m_levelIndex = other.m_levelIndex;
}

int CZxLiteVariantR::Clear() {
    FreeData();
    freeLevels();
    return 0;
}

// Returns to the root's first item and, unlike Clear, keeps the bytes.
int CZxLiteVariantR::Reset() {
    freeLevels();
    SetCurrentOffset(0);
    return 0;
}

// Takes ownership of block, which must come from CZxAlloc because FreeData gives it back there.
// The old block is freed first, so the reader's own block must not be passed in. A size above
// allocated is cut down to it.
int CZxLiteVariantR::SetPointer(void* block, size_t size, size_t allocated) {
    FreeData();
    m_data = block;
    m_allocated = block ? allocated : 0;
    m_size = std::min(size, m_allocated);
    m_currentOffset = 0;
    freeLevels();
    return 0;
}

// Items keep their positions during conversion, so the cursor and the entered levels remain valid.
int CZxLiteVariantR::ConvertLV31toLV32() {
    if (GetData() == nullptr || GetSize() == 0) return 0;
    return OffsetIndicesToRelative(GetData(), GetSize(), 0);
}

// Replaces compressed content by what it inflates to. The result 0 also covers a buffer without
// the marker and one with a stored size of 0; both stay unchanged.
int CZxLiteVariantR::Decompress() {
    const auto* data = static_cast<const unsigned char*>(GetData());
    const size_t size = GetSize();
    if (size < kCompressedHeader + 1 || std::memcmp(data, kCompressedMarker, 4) != 0) return 0;
    const uint64_t stored = Load64(data + 4);
    if (stored == 0) return 0;
    const uint64_t streamBytes = size - kCompressedHeader;
    // The stored size is only a claim: bound it by what the stream can hold,
    // and on any failure leave the reader empty so that every access fails.
    if (stored > streamBytes * kMaxInflateRatio + kInflateSlack || stored > SIZE_MAX) {
        Clear();
        return -9;
    }
    auto* out = static_cast<unsigned char*>(CZxAlloc::Alloc(0, static_cast<size_t>(stored), kAlignment));
    if (out == nullptr) {
        Clear();
        return -9;
    }
    uLongf produced = static_cast<uLongf>(stored);
    // Inflates from the old block, which therefore must live until this has succeeded. A stream
    // that holds more than the claimed size fails; one that holds less is accepted, and m_size
    // then takes the real count.
    const int rc = uncompress(out, &produced, data + kCompressedHeader, static_cast<uLong>(streamBytes));
    if (rc != Z_OK) {
        // zlib allocates its own working memory, so CZxAlloc has not counted this failure.
        if (rc == Z_MEM_ERROR) detail::noteAllocationFailure();
        CZxAlloc::Free(out);
        Clear();
        return -9;
    }
    // The entered levels are left as they are; the cursor goes to the new start.
    CZxAlloc::Free(m_data);
    m_data = out;
    m_allocated = static_cast<size_t>(stored);
    m_size = static_cast<size_t>(produced);
    m_currentOffset = 0;
    return 0;
}

// ---------------------------------------------------------------------------
// Navigation

int CZxLiteVariantR::Find(const wchar_t* name, unsigned long long& offset) {
    if (name == nullptr) return -9;
    // Without a leading backslash the name is looked up whole, so a backslash further on does not
    // separate levels.
    if (name[0] != L'\\') return findPlain(name, offset);
    // An absolute path starts at the root and enters the levels on its way: \a\b\c enters a, then
    // b, and looks up c there. Levels entered so far stay entered, also after a failure, until
    // LevelEnd, Reset or the next absolute path.
    Reset();
    std::wstring rest(name + 1);
    for (;;) {
        const size_t slash = rest.find(L'\\');
        if (rest.empty() || slash == std::wstring::npos || slash == 0) break;
        unsigned long long found = 0;
        if (findPlain(rest.substr(0, slash).c_str(), found) != 0) return -9;
        SetCurrentOffset(static_cast<size_t>(found));
        if (CurrentLevelBegin(nullptr) != 0) return -9;
        rest.erase(0, slash + 1);
    }
    return findPlain(rest.c_str(), offset);
}

// Tries the item under the cursor, then a binary search in the entered level's offset table. At
// the root there is no such table, so nothing but the item under the cursor can match. The
// position found is reported in offset; moving the cursor there is left to the caller.
int CZxLiteVariantR::findPlain(const wchar_t* name, unsigned long long& offset) {
    const std::u16string units = Tov::StringConversions::wstring_to_utf16(name);
    const char16_t* key = units.c_str();
    const size_t n = units.size();
    ReaderOps::inflateFirst(*this);
    // Fetched after inflating, which may have replaced the block.
    const auto* data = static_cast<const unsigned char*>(GetData());
    const size_t size = GetSize();
    const size_t cursor = GetCurrentOffset();

    Item level;
    const bool inLevel = LiteVariantAccess::InLevel(*this);
    const bool levelOk = inLevel && ReaderOps::entered(*this, level);
    // The item under the cursor first: reading members in writing order finds
    // each one without a search.
    if (cursor < size && size - cursor > 4 &&
        (!inLevel || (levelOk && cursor < level.offset + level.levelSize))) {
        Item item;
        if (ReaderOps::current(*this, item) && CompareWithName(data, item, key, n) == 0) {
            offset = cursor;
            return 0;
        }
    }
    if (!levelOk || level.count == 0) return -9;

    const size_t start = level.offset;
    const size_t end = start + static_cast<size_t>(level.levelSize);
    const size_t firstChild = level.value + 12 - start;
    // An entry counts from the level's start and must point between the first member and the
    // table; one that does not ends the search with -9.
    auto child = [&](uint32_t i, Item& item) {
        const uint64_t rel = Load64(data + end + 8 * size_t{i});
        return rel >= firstChild && rel < level.levelSize && ParseHeader(data, end, start + rel, item);
    };
    // With members a, c, e and the key e: mid 1 is smaller, so lo becomes 1; mid is 1 again, so lo
    // becomes 2; mid 2 matches. For the key b, hi becomes 1, then lo goes from 0 to 1 and meets
    // it, which gives -9.
    uint32_t lo = 0;
    uint32_t hi = level.count - 1;
    // The steps below meet or cross within about two comparisons per halving;
    // the cap only guards against a table that is not sorted.
    for (int guard = 0; guard < 256; ++guard) {
        const uint32_t mid = lo + (hi - lo) / 2;
        Item item;
        if (!child(mid, item)) return -9;
        const int order = CompareWithName(data, item, key, n);
        if (order == 0) {
            offset = item.offset;
            return 0;
        }
        if (order < 0) {
            lo = lo == mid ? mid + 1 : mid;
        } else {
            // mid reaches hi only when lo has reached it too, so this was the last candidate.
            if (hi == mid) return -9;
            hi = mid;
        }
        // Once hi has been lowered, its entry has been compared, and meeting it ends the search.
        // The last index is excepted because it may not have been compared yet.
        if (lo != level.count - 1 && lo >= hi) return -9;
    }
    return -9;
}

// Shares the side effects of Find: an absolute path resets the reader and leaves it inside the
// levels it entered.
bool CZxLiteVariantR::IsValueSet(const wchar_t* name) {
    unsigned long long offset = 0;
    return Find(name, offset) == 0;
}

// When the name exists but is not a level, the cursor stays on that item.
int CZxLiteVariantR::LevelBegin(const wchar_t* name, unsigned int* count) {
    if (!ReaderOps::seek(*this, name)) return -9;
    return CurrentLevelBegin(count);
}

// Pushes the start of the level under the cursor and moves to its first member. Type, bounds and
// stack memory are checked before the push, so an item that is refused does not change the stack.
int CZxLiteVariantR::CurrentLevelBegin(unsigned int* count) {
    if (GetData() == nullptr || GetCurrentOffset() >= GetSize()) return -9;
    ReaderOps::inflateFirst(*this);
    if (!ReaderOps::convertIfOld(*this)) return -9;
    if (GetCurrentOffset() >= GetSize()) return -9;
    ReaderOps::inflateFirst(*this);
    Item level;
    if (!ReaderOps::current(*this, level) || level.type != kLevel) return -9;

    // Room for m_levelIndex + 2 entries, rounded up to a multiple of 8: index -1 and index 6 give
    // 8, index 7 gives 16. The stack can shrink here as well, after deeper levels have been left.
    const unsigned int wanted = static_cast<unsigned int>((m_levelIndex + 9) / 8 * 8);
    if (wanted != m_levelCapacity) {
        void* grown = CZxAlloc::ReAlloc(m_levelStack, size_t{wanted} * sizeof(unsigned long long),
                                        CZxAlloc::kZeroFill, kAlignment);
        if (grown == nullptr) return -9;
        m_levelStack = static_cast<unsigned long long*>(grown);
        m_levelCapacity = wanted;
    }
    m_levelStack[++m_levelIndex] = level.offset;
    if (count) *count = level.count;
    SetCurrentOffset(level.value + 12);
    return 0;
}

// Puts the cursor back on the level item itself, so that NextValue then steps over the whole
// level. At the root it does nothing and returns 0.
int CZxLiteVariantR::LevelEnd() {
    if (m_levelIndex < 0) return 0;
    SetCurrentOffset(static_cast<size_t>(m_levelStack[m_levelIndex]));
    if (m_levelIndex == 0) {
        freeLevels();
    } else {
        --m_levelIndex;
    }
    return 0;
}

// An empty level gives 0 too; IsNextValue tells whether a member is there.
int CZxLiteVariantR::FirstValue() {
    if (m_levelIndex < 0) return SetCurrentOffset(0) == 0 ? 0 : -9;
    Item level;
    if (!ReaderOps::entered(*this, level)) return -9;
    SetCurrentOffset(level.value + 12);
    return 0;
}

int CZxLiteVariantR::NextValue() {
    // An item starting within the last 4 bytes is never stepped over.
    if (GetCurrentOffset() >= GetSize() || GetSize() - GetCurrentOffset() <= 4) return -9;
    ReaderOps::inflateFirst(*this);
    if (m_levelIndex >= 0) {
        Item level;
        if (!ReaderOps::entered(*this, level) || GetCurrentOffset() >= level.offset + level.levelSize)
            return -9;
    }
    Item item;
    // An old-form level is converted in this step, since without a length it could not be stepped
    // over.
    if (!ReaderOps::measure(*this, item)) return -9;
    // After a level's last member the cursor rests on the offset table, where IsNextValue reports
    // false.
    return SetCurrentOffset(item.offset + item.length) == 0 ? 0 : -9;
}

// Tests the position and not the item, which may still be malformed. A loop must therefore also
// check the result of NextValue, or it would stay on the same item.
bool CZxLiteVariantR::IsNextValue() {
    ReaderOps::inflateFirst(*this);
    const size_t cursor = GetCurrentOffset();
    if (cursor >= GetSize() || GetSize() - cursor <= 4) return false;
    if (m_levelIndex < 0) return true;
    Item level;
    return ReaderOps::entered(*this, level) && cursor < level.offset + level.levelSize;
}

// Gives the raw type byte, which can be kLevelOld or a value that ParseItem does not know; 0 is
// returned at the end of the buffer.
int CZxLiteVariantR::GetCurrentType() {
    ReaderOps::inflateFirst(*this);
    const size_t cursor = GetCurrentOffset();
    if (cursor >= GetSize()) return 0;
    return static_cast<const unsigned char*>(GetData())[cursor];
}

// ---------------------------------------------------------------------------
// Names

int CZxLiteVariantR::GetCurrentName(wchar_t* buffer, unsigned int capacity) {
    if (buffer == nullptr || capacity == 0) return -9;
    std::wstring name;
    if (!ReaderOps::currentName(*this, name)) return -9;
    // One place is kept for the NUL, so capacity 4 turns abcdef into abc. When the name cannot be
    // read, the buffer is left untouched.
    const size_t n = std::min<size_t>(name.size(), capacity - 1);
    std::copy_n(name.data(), n, buffer);
    std::fill(buffer + n, buffer + capacity, L'\0');
    return 0;
}

// An unreadable name and an empty one look the same to the caller here; the overload with a buffer
// tells them apart.
CZxStringW CZxLiteVariantR::GetCurrentName() {
    CZxStringW result;
    std::wstring name;
    if (ReaderOps::currentName(*this, name)) result = name;
    return result;
}

// ---------------------------------------------------------------------------
// Extraction

int CZxLiteVariantR::ExtractCurrent(CZxLiteVariantR& target) {
    if (GetCurrentOffset() >= GetSize()) return -9;
    ReaderOps::inflateFirst(*this);
    Item item;
    if (!ReaderOps::measure(*this, item)) return -9;
    // Copied first, so that a reader can extract into itself.
    void* copy = CZxAlloc::Alloc(0, item.length, kAlignment);
    if (copy == nullptr) return -9;
    // Table entries of a converted level count from its own start, so the copied bytes are valid
    // at offset 0 of target without changes.
    std::memcpy(copy, static_cast<const unsigned char*>(GetData()) + item.offset, item.length);
    // target owns the copy from here on and is left at its root with cursor 0.
    target.SetPointer(copy, item.length, item.length);
    return 0;
}

int CZxLiteVariantR::Extract(const wchar_t* name, CZxLiteVariantR& target) {
    if (!ReaderOps::seek(*this, name)) return -9;
    if (ExtractCurrent(target) != 0) return -9;
    // Stepping on lets the next lookup match under the cursor when members are read in stored
    // order. The result is ignored because the value has already been taken.
    NextValue();
    return 0;
}

// ---------------------------------------------------------------------------
// Values

int CZxLiteVariantR::Read(unsigned char type, const wchar_t* name, void* destination,
                          unsigned long long width) {
    // On failure destination is not written, but the cursor may already stand on the named item.
    if (!ReaderOps::seek(*this, name)) return -9;
    ReaderOps::inflateFirst(*this);
    if (GetCurrentOffset() >= GetSize()) return -9;
    Item item;
    if (!ReaderOps::current(*this, item) || !sameKind(item.type, type)) return -9;
    if (ReaderOps::copyValue(*this, item, destination, width) != 0) return -9;
    NextValue();
    return 0;
}

// The cursor stays where it is. For a byte array the copy starts behind the 8-byte count.
int CZxLiteVariantR::ReadCurrentValue(void* destination, unsigned long long width) {
    ReaderOps::inflateFirst(*this);
    const size_t cursor = GetCurrentOffset();
    if (cursor >= GetSize()) return -9;
    Item item;
    // No type test: only the name and the copied bytes must lie in bounds.
    if (!ParseHeader(static_cast<const unsigned char*>(GetData()),
                     LiteVariantAccess::ItemLimit(*this, cursor), cursor, item)) {
        return -9;
    }
    return ReaderOps::copyValue(*this, item, destination, width);
}

bool CZxLiteVariantR::Get(const wchar_t* name, bool defaultValue) {
    // Read into a byte and then compared, since a stored value other than 0 or 1 must not be
    // copied into a bool.
    unsigned char stored = 0;
    return Read(kBool, name, &stored, 1) == 0 ? stored != 0 : defaultValue;
}
int CZxLiteVariantR::Get(const wchar_t* name, int defaultValue) {
    return ReaderOps::byName(*this, name, defaultValue, kInt32);
}
unsigned int CZxLiteVariantR::Get(const wchar_t* name, unsigned int defaultValue) {
    return ReaderOps::byName(*this, name, defaultValue, kUInt32);
}
long long CZxLiteVariantR::Get(const wchar_t* name, long long defaultValue) {
    return ReaderOps::byName(*this, name, defaultValue, kInt64);
}
unsigned long long CZxLiteVariantR::Get(const wchar_t* name, unsigned long long defaultValue) {
    return ReaderOps::byName(*this, name, defaultValue, kUInt64);
}
double CZxLiteVariantR::Get(const wchar_t* name, double defaultValue) {
    return ReaderOps::byName(*this, name, defaultValue, kDouble);
}
void* CZxLiteVariantR::Get(const wchar_t* name, void* defaultValue) {
    return ReaderOps::byName(*this, name, defaultValue, kPointer);
}
const char16_t* CZxLiteVariantR::Get(const wchar_t* name, const char16_t* defaultValue) {
    const char16_t* address = defaultValue;
    // Width 0 asks for the address, so the result points into the buffer and lasts as long as the
    // block. ParseItem has checked that a NUL follows within bounds.
    return Read(kText, name, &address, 0) == 0 ? address : defaultValue;
}

bool CZxLiteVariantR::GetCurrentValue(bool defaultValue) {
    Item item;
    if (!ReaderOps::currentOf(*this, item, kBool, kBool)) return defaultValue;
    return static_cast<const unsigned char*>(GetData())[item.value] != 0;
}
// Both 32-bit types are accepted here, with the bits taken over unchanged.
int CZxLiteVariantR::GetCurrentValue(int defaultValue) {
    return ReaderOps::currentScalar(*this, defaultValue, kInt32, kUInt32);
}
unsigned int CZxLiteVariantR::GetCurrentValue(unsigned int defaultValue) {
    return ReaderOps::currentScalar(*this, defaultValue, kInt32, kUInt32);
}
// Accepts kInt64 alone: a kUInt64 item gives the default here, although Get by name would take it.
long long CZxLiteVariantR::GetCurrentValue(long long defaultValue) {
    return ReaderOps::currentScalar(*this, defaultValue, kInt64, kInt64);
}
unsigned long long CZxLiteVariantR::GetCurrentValue(unsigned long long defaultValue) {
    return ReaderOps::currentScalar(*this, defaultValue, kUInt64, kUInt64);
}
double CZxLiteVariantR::GetCurrentValue(double defaultValue) {
    return ReaderOps::currentScalar(*this, defaultValue, kDouble, kDouble);
}
void* CZxLiteVariantR::GetCurrentValue(void* defaultValue) {
    return ReaderOps::currentScalar(*this, defaultValue, kPointer, kPointer);
}
const char16_t* CZxLiteVariantR::GetCurrentValue(const char16_t* defaultValue) {
    Item item;
    if (!ReaderOps::currentOf(*this, item, kText, kText)) return defaultValue;
    // Points into the buffer, so the text must be used or copied before the block is replaced.
    return reinterpret_cast<const char16_t*>(static_cast<const unsigned char*>(GetData()) + item.value);
}

// ---------------------------------------------------------------------------
// Texts

CZxStringW& CZxLiteVariantR::GetCZxStringW(CZxStringW& result, const wchar_t* name,
                                           const wchar_t* defaultText) {
    std::wstring text;
    // A stored empty text counts as found and wins over the default. If the item is not a text,
    // the cursor stays on it.
    if (ReaderOps::seek(*this, name) && ReaderOps::currentText(*this, text)) {
        result = text;
        NextValue();
    } else {
        result = std::wstring(defaultText ? defaultText : L"");
    }
    return result;
}

int CZxLiteVariantR::GetStringIntoBuffer(wchar_t* buffer, int capacity, const wchar_t* name,
                                         const wchar_t* defaultText) {
    std::wstring text;
    if (ReaderOps::seek(*this, name) && ReaderOps::currentText(*this, text)) {
        NextValue();
    } else {
        text = defaultText ? defaultText : L"";
    }
    // A text that fills the whole capacity gets no terminator, and the result 0 does not tell a
    // stored text from the default.
    copyLikeWcsncpy(buffer, capacity, text);
    return 0;
}

CZxStringW& CZxLiteVariantR::GetCurrentValueCZxStringW(CZxStringW& result, const wchar_t* defaultText) {
    std::wstring text;
    if (!ReaderOps::currentText(*this, text)) text = defaultText ? defaultText : L"";
    result = text;
    return result;
}

int CZxLiteVariantR::GetCurrentValueIntoBuffer(wchar_t* buffer, int capacity, const wchar_t* defaultText) {
    std::wstring text;
    if (!ReaderOps::currentText(*this, text)) text = defaultText ? defaultText : L"";
    copyLikeWcsncpy(buffer, capacity, text);
    return 0;
}

// ---------------------------------------------------------------------------
// Byte arrays

int CZxLiteVariantR::Get(const wchar_t* name, CZxByteArray& result) {
    // The cursor steps past the item on success; if the named item is not a byte array, it stays
    // there.
    if (!ReaderOps::seek(*this, name) || ReaderOps::byteArrayInto(*this, result) != 0) return -9;
    NextValue();
    return 0;
}

int CZxLiteVariantR::GetCurrentValue(CZxByteArray& result) {
    return ReaderOps::byteArrayInto(*this, result);
}

int CZxLiteVariantR::Get(const wchar_t* name, void* destination, unsigned long long capacity) {
    if (!ReaderOps::seek(*this, name) || ReaderOps::byteArrayCopy(*this, destination, capacity) != 0)
        return -9;
    NextValue();
    return 0;
}

// The number of bytes copied is not reported; the overload that returns the address gives the
// stored count without moving the cursor.
int CZxLiteVariantR::GetCurrentValue(void* destination, unsigned long long capacity) {
    return ReaderOps::byteArrayCopy(*this, destination, capacity);
}

const void* CZxLiteVariantR::Get(const wchar_t* name, unsigned long long* count) {
    if (!ReaderOps::seek(*this, name)) return nullptr;
    const void* address = ReaderOps::byteArrayAddress(*this, count);
    // An empty array is stepped over too, because its address is not null.
    if (address) NextValue();
    return address;
}

// The address points into the reader's block and must not be used after Clear, SetPointer or
// anything else that frees or replaces it.
const void* CZxLiteVariantR::GetCurrentValue(unsigned long long* count) {
    return ReaderOps::byteArrayAddress(*this, count);
}

}  // namespace TovLegacy
