/*
 * Builds one growing byte buffer of typed, optionally named items, next to a stack of open levels
 * that remembers where each level and its children start. Write, LevelBegin and Append follow one
 * order: convert or parse the input, secure room in the buffer and in the open level's child
 * table, and only then register the child and copy bytes. The helpers registerChild and put
 * therefore check nothing themselves. Closing a level completes the header left blank at its
 * opening and appends its sorted offset table. Finalize closes what is still open, passes the
 * bytes to a reader and resets the writer for further use.
 */
#include "tov/legacy/CZxLiteVariantW.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tov/core/StringConversions.h"
#include "tov/legacy/CZxAlloc.h"
#include "tov/legacy/CZxByteArray.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/detail/AllocationFailures.h"
#include "tov/legacy/detail/CZxLiteVariantEncoding.h"

namespace TovLegacy {

using namespace LiteVariantEncoding;

namespace {

constexpr size_t kAlignment = 16;
constexpr unsigned long long kFirstCapacity = 4096;
constexpr unsigned kChildStep = 32;
constexpr int kGrowthFailed = -3;

// A name as stored: its L and its L units (with the NUL when it fits).
struct StoredName {
    std::u16string units;
    // Counts the NUL when there is one: "ab" gives 3, and a nameless item has 0.
    unsigned length = 0;  // L
};

bool isHighSurrogate(char16_t u) {
    return u >= 0xD800 && u <= 0xDBFF;
}

// Converted before anything is written, so a bad character leaves no half item.
StoredName storedName(const wchar_t* name) {
    StoredName s;
    if (name == nullptr || name[0] == L'\0') return s;
    s.units = Tov::StringConversions::wstring_to_utf16(name);
    // The length must fit the single byte it is stored in. A name of 254 units still gets its NUL
    // and length 255; one of exactly 255 units is stored whole but without a NUL.
    if (s.units.size() < kMaxNameUnits) {
        s.length = static_cast<unsigned>(s.units.size()) + 1;
        s.units.push_back(u'\0');
    } else if (isHighSurrogate(s.units[kMaxNameUnits - 1])) {
        // Cutting at 255 would keep half a pair: keep 254 units and the NUL.
        s.units.resize(kMaxNameUnits - 1);
        s.units.push_back(u'\0');
        s.length = kMaxNameUnits;
    } else {
        // No NUL is stored here, so the end of such a name is known from its length alone.
        s.units.resize(kMaxNameUnits);
        s.length = kMaxNameUnits;
    }
    return s;
}

}  // namespace

CZxLiteVariantW::CZxLiteVariantW() = default;

CZxLiteVariantW::~CZxLiteVariantW() {
    resetAll();
}

void CZxLiteVariantW::resetAll() {
    CZxAlloc::Free(m_buffer);
    // Runs over the whole capacity, not just the open levels, so every entry must hold either null
    // or a table it owns. LevelEnd clears its entry for this reason.
    for (unsigned i = 0; i < m_levelCapacity; ++i) CZxAlloc::Free(m_levels[i].childOffsets);
    CZxAlloc::Free(m_levels);
    m_buffer = nullptr;
    m_capacity = 0;
    m_length = 0;
    m_top = -1;
    m_levelCapacity = 0;
    m_levels = nullptr;
}

// Ensures space for count bytes after m_length without changing m_length. Capacity starts at 4096
// and doubles: a need of 10000 leads through 8192 to 16384. The buffer may move, so pointers into
// it taken before a call must not be used afterwards.
bool CZxLiteVariantW::makeRoom(unsigned long long count) {
    if (count > ~0ull - m_length) return false;
    const unsigned long long need = m_length + count;
    if (need <= m_capacity) return true;
    unsigned long long capacity = m_capacity ? m_capacity : kFirstCapacity;
    while (capacity < need) {
        // Doubling a value above half the range would wrap around, and the loop might never reach
        // need.
        if (capacity > (~0ull >> 1)) return false;
        capacity *= 2;
    }
    if (capacity > SIZE_MAX) return false;
    void* grown = CZxAlloc::ReAlloc(m_buffer, static_cast<size_t>(capacity), CZxAlloc::kZeroFill, kAlignment);
    if (grown == nullptr) return false;
    m_buffer = static_cast<unsigned char*>(grown);
    m_capacity = capacity;
    return true;
}

bool CZxLiteVariantW::makeChildRoom() {
    // An item outside any level has no parent table to grow.
    if (m_top < 0) return true;
    LevelEntry& e = m_levels[m_top];
    if (e.count < e.childCapacity) return true;
    const unsigned capacity = e.childCapacity + kChildStep;
    void* grown = CZxAlloc::ReAlloc(e.childOffsets, size_t{capacity} * sizeof(unsigned long long),
                                    CZxAlloc::kZeroFill, kAlignment);
    if (grown == nullptr) return false;
    e.childOffsets = static_cast<unsigned long long*>(grown);
    e.childCapacity = capacity;
    return true;
}

// Must run before the item's first byte is put, while m_length is still the item's start, and
// after makeChildRoom, since the index is not checked. Offsets count from the level's own type
// byte, which keeps them valid when the whole level is copied elsewhere.
void CZxLiteVariantW::registerChild() {
    if (m_top < 0) return;
    LevelEntry& e = m_levels[m_top];
    e.childOffsets[e.count++] = m_length - e.start;
}

void CZxLiteVariantW::put(const void* bytes, size_t count) {
    // An item without a value may pass a null pointer with count 0, which must not reach memcpy.
    if (count) std::memcpy(m_buffer + m_length, bytes, count);
    m_length += count;
}

// Lays an item out as type byte, name length byte, name units, an 8-byte width for kBytes only,
// then the value. An int named "ab" takes 2 + 6 + 4 = 12 bytes.
int CZxLiteVariantW::Write(unsigned char type, const wchar_t* name, const void* value,
                           unsigned long long width) {
    const StoredName stored = storedName(name);
    if (value == nullptr && width != 0) return -9;
    const unsigned long long head = 2 + 2ull * stored.length + (type == kBytes ? 8 : 0);
    // The first test keeps head + width from wrapping. If only the child table fails to grow, the
    // buffer may already be larger, but its length and content are unchanged.
    if (width > ~0ull - head || !makeRoom(head + width) || !makeChildRoom()) return kGrowthFailed;
    registerChild();
    const unsigned char fixed[2] = {type, static_cast<unsigned char>(stored.length)};
    put(fixed, 2);
    put(stored.units.data(), 2 * size_t{stored.length});
    if (type == kBytes) put(&width, 8);
    put(value, static_cast<size_t>(width));
    return 0;
}

int CZxLiteVariantW::LevelBegin(const wchar_t* name) {
    if (m_top < 0 && m_length != 0) return -9;
    const StoredName stored = storedName(name);
    const unsigned long long head = kLevelHeaderFixed + 2ull * stored.length;
    if (!makeRoom(head) || !makeChildRoom()) return kGrowthFailed;
    // Rounds the stack to blocks of eight entries: m_top -1 to 6 gives 8, and 7 gives 16, as the
    // new level takes index m_top + 1. The result can also be smaller than the present capacity
    // after levels were closed, and the stack then shrinks.
    const unsigned wanted = static_cast<unsigned>((m_top + 9) / 8 * 8);
    if (wanted != m_levelCapacity) {
        void* grown =
            CZxAlloc::ReAlloc(m_levels, size_t{wanted} * sizeof(LevelEntry), CZxAlloc::kZeroFill, kAlignment);
        if (grown == nullptr) return kGrowthFailed;
        m_levels = static_cast<LevelEntry*>(grown);
        m_levelCapacity = wanted;
    }
    // Allocated before anything is registered or written, so a failure here leaves no half-opened
    // level.
    void* children =
        CZxAlloc::Alloc(CZxAlloc::kZeroFill, kChildStep * sizeof(unsigned long long), kAlignment);
    if (children == nullptr) return kGrowthFailed;
    // Comes before m_top moves, so the new level is recorded as a child of its parent and not of
    // itself.
    registerChild();
    LevelEntry& e = m_levels[++m_top];
    e.childOffsets = static_cast<unsigned long long*>(children);
    e.start = m_length;
    e.count = 0;
    e.childCapacity = kChildStep;
    const unsigned char fixed[2] = {kLevel, static_cast<unsigned char>(stored.length)};
    put(fixed, 2);
    put(stored.units.data(), 2 * size_t{stored.length});
    // Holds the place of the 4-byte child count and the 8-byte size, which are known only when
    // LevelEnd runs.
    const unsigned char zeros[12] = {};
    put(zeros, sizeof zeros);
    return 0;
}

int CZxLiteVariantW::LevelEnd() {
    if (m_top < 0) return -9;
    LevelEntry& e = m_levels[m_top];
    // Room for the whole table is made before any pointer into the buffer is taken. The put calls
    // below then cannot move the buffer, and level and children stay valid while the table is
    // written.
    if (!makeRoom(8ull * e.count)) return kGrowthFailed;
    unsigned char* level = m_buffer + e.start;
    const size_t nameBytes = 2 * size_t{level[1]};
    Store32(level + 2 + nameBytes, e.count);
    // Taken before the table is appended, so the size covers header and children but not the
    // table. A nameless level with one nameless int has size 14 + 6 = 20 and a single table entry
    // of 14; with the table it occupies 28 bytes.
    Store64(level + 6 + nameBytes, m_length - e.start);

    std::vector<const unsigned char*> children(e.count);
    for (unsigned i = 0; i < e.count; ++i) children[i] = level + e.childOffsets[i];
    // Only the pointers are sorted; the items keep their writing order in the buffer. The order
    // among children with equal names is unspecified, because std::sort is not stable.
    std::sort(children.begin(), children.end(),
              [](const unsigned char* a, const unsigned char* b) { return CompareItems(&a, &b) < 0; });
    for (const unsigned char* child : children) {
        const unsigned long long offset = static_cast<unsigned long long>(child - level);
        put(&offset, 8);
    }

    CZxAlloc::Free(e.childOffsets);
    // Drops the freed table's address, so resetAll cannot free it a second time.
    e = LevelEntry{};
    if (m_top == 0) {
        CZxAlloc::Free(m_levels);
        m_levels = nullptr;
        m_levelCapacity = 0;
    }
    --m_top;
    return 0;
}

int CZxLiteVariantW::Append(const CZxLiteVariantR& source) {
    const auto* data = static_cast<const unsigned char*>(source.GetData());
    const size_t size = source.GetSize();
    const size_t cursor = source.GetCurrentOffset();
    if (data == nullptr || cursor >= size) return -9;
    const unsigned char type = data[cursor];
    if (type == 0 || type > kLevel) return -9;

    Item item;
    CZxLiteVariantR converted;  // only for an old-form level
    if (type == kLevelOld) {
        // Converted in a copy, so the source stays as it is. The conversion starts
        // at the tree at offset 0; an old level it does not reach is refused rather
        // than replaced by whatever lies at offset 0.
        if (converted.SetData(data, size) != 0 || converted.ConvertLV31toLV32() != 0) return -9;
        data = static_cast<const unsigned char*>(converted.GetData());
        // Parsed again because the conversion may have changed the bytes at the cursor; the item
        // there must now be a level in the current form.
        if (!ParseItem(data, size, cursor, item) || item.type != kLevel) return -9;
    } else if (!ParseItem(data, LiteVariantAccess::ItemLimit(source, cursor), cursor, item)) {
        return -9;
    }
    if (!makeRoom(item.length) || !makeChildRoom()) return kGrowthFailed;
    registerChild();
    // A level can be copied as plain bytes, since its offsets are relative to its own start.
    put(data + item.offset, item.length);
    return 0;
}

int CZxLiteVariantW::Reserve(unsigned long long count) {
    return makeRoom(count) ? 0 : kGrowthFailed;
}

std::uintptr_t CZxLiteVariantW::Finalize(CZxLiteVariantR& target, int mode) {
    // The innermost level closes first, because an outer level's size includes the offset tables
    // of the levels inside it.
    while (m_top >= 0) {
        if (LevelEnd() != 0) return 0;  // the buffer cannot grow: hand nothing over
    }
    if (mode == 1) {
        // In size_t throughout: the block must really hold the output room given to zlib.
        const size_t length = static_cast<size_t>(m_length);
        // Keeps the sum below from overflowing: blockSize is about six fifths of length plus 24,
        // so 1000 bytes give 1224.
        if (length > (SIZE_MAX - 24) / 6 * 5) return 0;
        const size_t blockSize = length + length / 5 + 24;
        auto* block = static_cast<unsigned char*>(CZxAlloc::Alloc(0, blockSize, kAlignment));
        if (block == nullptr) return 0;
        std::memcpy(block, kCompressedMarker, 4);
        Store64(block + 4, m_length);
        // Goes in as the output room and comes back as the number of compressed bytes.
        uLongf packed = static_cast<uLongf>(length);
        const int rc = compress2(block + kCompressedHeader, &packed, m_buffer, static_cast<uLong>(length), 6);
        if (rc != Z_OK) {
            if (rc == Z_MEM_ERROR) detail::noteAllocationFailure();
            CZxAlloc::Free(block);
            return 0;
        }
        CZxAlloc::Free(m_buffer);
        m_buffer = nullptr;
        target.SetPointer(block, kCompressedHeader + packed, blockSize);
    } else {
        target.SetPointer(m_buffer, static_cast<size_t>(m_length), static_cast<size_t>(m_capacity));
        // The target now has this block, so the pointer is cleared before resetAll would free it.
        m_buffer = nullptr;
    }
    resetAll();
    return reinterpret_cast<std::uintptr_t>(target.GetData(0));
}

// Takes pointers to pointers, as a sort over an array of item addresses supplies them; LevelEnd's
// comparison passes the addresses of its two arguments for that reason.
int CZxLiteVariantW::CompareItems(const void* a, const void* b) {
    return CompareStoredNames(*static_cast<const unsigned char* const*>(a),
                              *static_cast<const unsigned char* const*>(b));
}

int CZxLiteVariantW::Set(bool value, const wchar_t* name) {
    // Stored as exactly 0 or 1 in one byte, whatever size bool has.
    const unsigned char byte = value ? 1 : 0;
    return Write(kBool, name, &byte, 1);
}
int CZxLiteVariantW::Set(int value, const wchar_t* name) {
    return Write(kInt32, name, &value, 4);
}
int CZxLiteVariantW::Set(unsigned int value, const wchar_t* name) {
    return Write(kUInt32, name, &value, 4);
}
int CZxLiteVariantW::Set(long long value, const wchar_t* name) {
    return Write(kInt64, name, &value, 8);
}
int CZxLiteVariantW::Set(unsigned long long value, const wchar_t* name) {
    return Write(kUInt64, name, &value, 8);
}
int CZxLiteVariantW::Set(double value, const wchar_t* name) {
    return Write(kDouble, name, &value, 8);
}
// Stores the address itself, not what it points to.
int CZxLiteVariantW::Set(void* value, const wchar_t* name) {
    return Write(kPointer, name, &value, 8);
}

int CZxLiteVariantW::Set(const wchar_t* text, const wchar_t* name) {
    if (text == nullptr) return -9;
    const std::u16string units = Tov::StringConversions::wstring_to_utf16(text);
    // The count includes the NUL, so "ab" takes 6 bytes and an empty text 2.
    return Write(kText, name, units.c_str(), 2 * (units.size() + 1));
}

int CZxLiteVariantW::Set(const CZxByteArray& bytes, const wchar_t* name) {
    return Write(kBytes, name, bytes.GetData(), bytes.GetSize());
}

// Null bytes are accepted only with a count of 0; Write refuses any other count with -9.
int CZxLiteVariantW::Set(const void* bytes, const unsigned long long& count, const wchar_t* name) {
    return Write(kBytes, name, bytes, count);
}

}  // namespace TovLegacy
