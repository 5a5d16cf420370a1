#pragma once
// Internal: the byte layout of the lite-variant encoding, shared by the reader
// and the writer. Not installed for callers.
//
// Item: type (1 byte), name length L (1 byte, UTF-16 units incl. NUL, 0 = no
// name), 2*L name bytes, then the value. Levels (type 11): u32 child count C,
// u64 size Z (from the type byte to the end of the last child), the children,
// then C u64 offsets (from the type byte) sorted by name. Integers are
// little-endian and nothing is aligned, so every field is read through memcpy.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace TovLegacy {

class CZxLiteVariantR;

namespace LiteVariantEncoding {

static_assert(std::endian::native == std::endian::little, "the encoding is read in host order");

enum Type : unsigned char {
    kBool = 1,
    kInt32 = 2,
    kUInt32 = 3,
    kInt64 = 4,
    kUInt64 = 5,
    kDouble = 6,
    kPointer = 7,
    kText = 8,
    kBytes = 9,
    kLevelOld = 10,  // absolute offsets; converted before use
    kLevel = 11,
};

constexpr unsigned char kCompressedMarker[4] = {'L', 'V', '0', 'Z'};
constexpr size_t kCompressedHeader = 12;  // marker + u64 uncompressed size
constexpr size_t kLevelHeaderFixed = 14;  // type, L, C, Z (without the name)
constexpr unsigned kMaxNameUnits = 255;

inline uint16_t Load16(const unsigned char* p) {
    uint16_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint32_t Load32(const unsigned char* p) {
    uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline uint64_t Load64(const unsigned char* p) {
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void Store32(unsigned char* p, uint32_t v) {
    std::memcpy(p, &v, sizeof v);
}
inline void Store64(unsigned char* p, uint64_t v) {
    std::memcpy(p, &v, sizeof v);
}

// One item as found in a buffer. Offsets count from the start of the buffer.
struct Item {
    size_t offset = 0;       // the type byte
    unsigned char type = 0;  // as stored
    unsigned nameUnits = 0;  // L
    size_t value = 0;        // first byte after the name
    size_t length = 0;       // the whole item (a level with its table); 0 for type 10
    uint32_t count = 0;      // levels: C
    uint64_t levelSize = 0;  // levels: Z
    uint64_t payload = 0;    // texts: units incl. NUL; byte arrays: N
};

// The name part only: type byte, L and 2*L name bytes inside [pos, limit). The
// type is not judged (names are read even where no valid item lies).
bool ParseHeader(const unsigned char* data, size_t limit, size_t pos, Item& item);

// The one bounds check of an item: the whole item at pos must lie inside
// [pos, limit), limit never above the buffer size. A level must cover its own
// header and hold its offset table inside limit; a text must end with its NUL
// inside limit; a byte count must fit in what is left. Type 10 is checked up to
// its C and Z fields only (its extent is known after conversion). Every item is
// at least 2 bytes long, so a walk by lengths always advances.
bool ParseItem(const unsigned char* data, size_t limit, size_t pos, Item& item);

// The name order of the offset tables, the stored child against a looked-up
// name of n UTF-16 units: < 0 the child orders before it, 0 a match, > 0 after.
int CompareWithName(const unsigned char* data, const Item& child, const char16_t* name, size_t n);

// The name order of two stored items whose names are known to be in bounds.
int CompareStoredNames(const unsigned char* a, const unsigned char* b);

}  // namespace LiteVariantEncoding

// Reader internals that the writer's Append needs as well.
struct LiteVariantAccess {
    // The end up to which the item at pos may extend: the entered level's end
    // when pos lies inside that level, else the buffer size; 0 when the entered
    // level no longer parses.
    static size_t ItemLimit(const CZxLiteVariantR& reader, size_t pos);
    // The innermost entered level, parsed again from the bytes (they may have
    // been replaced since it was entered); false at the root or when it no
    // longer parses as a level.
    static bool EnteredLevel(const CZxLiteVariantR& reader, LiteVariantEncoding::Item& level);
    static bool InLevel(const CZxLiteVariantR& reader);
};

}  // namespace TovLegacy
