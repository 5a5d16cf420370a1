/*
 * Keeps its bytes in one heap block and tracks beside it the bytes in use, the bytes allocated and
 * a cursor. Writes go through SetData, which picks the start offset, grows the block if the mode
 * allows it, copies, and then records the new size; copy construction and assignment are built on
 * it. The size stays at or below the allocation, so SetData can subtract one from the other
 * without wrapping. Freeing the block resets the cursor, while writing leaves it alone.
 */
#include "tov/legacy/CZxByteArray.h"

#include <cstring>

#include "tov/legacy/CZxAlloc.h"

namespace TovLegacy {

namespace {
constexpr size_t kAlignment = 16;
// An increment of 0 becomes 1, because SetData divides by it.
size_t validIncrement(size_t increment) {
    return increment == 0 ? 1 : increment;
}
}  // namespace

CZxByteArray::CZxByteArray() = default;

CZxByteArray::CZxByteArray(size_t increment) : m_increment(validIncrement(increment)) {}

CZxByteArray::CZxByteArray(const void* source, size_t length, size_t increment)
    : m_increment(validIncrement(increment)) {
    if (length == 0) return;
    m_data = CZxAlloc::Alloc(0, length, kAlignment);
    // A failed allocation leaves a valid empty array and is not reported; a caller can tell by
    // GetAllocated.
    if (m_data == nullptr) return;
    m_allocated = length;
    if (source != nullptr) {
        std::memcpy(m_data, source, length);
        m_size = length;
    }
}

CZxByteArray::CZxByteArray(const CZxByteArray& other) : m_increment(validIncrement(other.m_increment)) {
    // Through the virtual slots, as an assignment would.
    SetData(other.GetData(), other.GetSize(), eZxByteArrayModeOpReplace, eZxByteArrayModeAllocExact);
}

CZxByteArray::~CZxByteArray() {
    CZxAlloc::Free(m_data);
}

void CZxByteArray::Init(size_t increment) {
    m_data = nullptr;
    m_currentOffset = 0;
    m_size = 0;
    m_allocated = 0;
    m_increment = validIncrement(increment);
}

CZxByteArray& CZxByteArray::operator=(const CZxByteArray& other) {
    if (&other == this) return *this;
    // Freed first because SetData with length 0 returns before it sets the size; without this,
    // assigning an empty array would keep the old bytes.
    FreeData();
    SetData(other.GetData(), other.GetSize(), eZxByteArrayModeOpReplace, eZxByteArrayModeAllocExact);
    return *this;
}

bool CZxByteArray::operator==(const CZxByteArray& other) const {
    if (m_size != other.m_size) return false;
    // Two empty arrays are equal without a memcmp, since their data pointers may be null.
    return m_size == 0 || std::memcmp(m_data, other.m_data, m_size) == 0;
}

bool CZxByteArray::operator!=(const CZxByteArray& other) const {
    return !(*this == other);
}

int CZxByteArray::SetData(const void* source, size_t length, EZxByteArrayModeOp op,
                          EZxByteArrayModeAlloc alloc) {
    const size_t base = op == eZxByteArrayModeOpAppend ? m_size : 0;
    int result = 0;
    size_t room = m_allocated - base;
    if (room < length && alloc != eZxByteArrayModeAllocFixed) {
        size_t newSize = 0;
        bool overflow = false;
        if (alloc == eZxByteArrayModeAllocIncrement) {
            // One increment more than the shortfall needs, also when it divides evenly.
            const size_t shortfall = base + length - m_allocated;
            // With increment 1024 and an empty array, 1000 bytes give 1 step (1024 allocated) and
            // 1024 bytes give 2 steps (2048 allocated).
            const size_t steps = shortfall / m_increment + 1;
            overflow = steps > (SIZE_MAX - m_allocated) / m_increment;
            newSize = m_allocated + steps * m_increment;
        } else {
            overflow = length > SIZE_MAX - base;
            newSize = base + length;
        }
        void* grown = overflow ? nullptr : CZxAlloc::ReAlloc(m_data, newSize, 0, kAlignment);
        if (grown != nullptr) {
            m_data = grown;
            m_allocated = newSize;
        } else {
            // The old block and its size are still valid here, so the copy below goes on with
            // whatever room is left.
            result = -3;
        }
    }
    if (source == nullptr) return result;
    room = m_allocated - base;
    const size_t n = room < length ? room : length;
    if (n == 0) return length == 0 ? result : -9;
    // memmove, because without growth the source may overlap this array's own block.
    std::memmove(static_cast<unsigned char*>(m_data) + base, source, n);
    m_size = base + n;
    return room < length ? -8 : result;
}

void CZxByteArray::FreeData() {
    CZxAlloc::Free(m_data);
    m_data = nullptr;
    m_currentOffset = 0;
    m_size = 0;
    m_allocated = 0;
    m_increment = validIncrement(m_increment);
}

void CZxByteArray::SetIncrement(size_t increment) {
    m_increment = validIncrement(increment);
}

int CZxByteArray::SetCurrentOffset(size_t offset) {
    if (offset > m_allocated) return -4;
    m_currentOffset = offset;
    return 0;
}

int CZxByteArray::SetCurrentOffsetPtr(void* position) {
    if (position == nullptr || m_data == nullptr || position < m_data) return -4;
    // A position behind the block is refused by SetCurrentOffset, which knows the allocated size.
    return SetCurrentOffset(
        static_cast<size_t>(static_cast<unsigned char*>(position) - static_cast<unsigned char*>(m_data)));
}

size_t CZxByteArray::GetCurrentOffset() const {
    return m_currentOffset > m_allocated ? 0 : m_currentOffset;
}

void* CZxByteArray::GetCurrentOffsetPtr() const {
    return static_cast<unsigned char*>(m_data) + GetCurrentOffset();
}

void* CZxByteArray::GetData() const {
    return m_data;
}

void* CZxByteArray::GetData(size_t n) {
    if (n != 0 && n <= m_allocated) m_size = n;
    return m_data;
}

size_t CZxByteArray::GetSize() const {
    return m_size;
}

void CZxByteArray::SetSize(size_t n) {
    if (n <= m_allocated) m_size = n;
}

size_t CZxByteArray::GetAllocated() const {
    return m_allocated;
}

}  // namespace TovLegacy
