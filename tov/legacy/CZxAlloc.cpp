#include "tov/legacy/CZxAlloc.h"

#include <cstdlib>
#include <cstring>
#include <limits>

#include "tov/legacy/detail/AllocationFailures.h"

namespace TovLegacy {

namespace detail {

namespace {
thread_local std::uint64_t tAllocationFailures = 0;
}  // namespace

void noteAllocationFailure() noexcept {
    ++tAllocationFailures;
}

std::uint64_t allocationFailures() noexcept {
    return tAllocationFailures;
}

}  // namespace detail

namespace {

constexpr size_t kMinAlignment = 16;

// The effective alignment, or 0 when no power of two of at least the request fits
// in size_t.
size_t effectiveAlignment(size_t alignment) {
    if (alignment <= kMinAlignment) return kMinAlignment;
    size_t a = kMinAlignment;
    while (a < alignment) {
        if (a > std::numeric_limits<size_t>::max() / 2) return 0;
        a <<= 1;
    }
    return a;
}

size_t* header(void* block) {
    return static_cast<size_t*>(block) - 2;
}

void* allocate(uint32_t flags, size_t size, size_t alignment) {
    if (size == 0) return nullptr;
    const size_t align = effectiveAlignment(alignment);
    // size + alignment must not wrap: a wrapped request would hand back a block
    // far smaller than asked for.
    if (align == 0 || size > std::numeric_limits<size_t>::max() - align) {
        detail::noteAllocationFailure();
        return nullptr;
    }
    void* raw = (flags & CZxAlloc::kZeroFill) ? std::calloc(1, size + align) : std::malloc(size + align);
    if (!raw) {
        detail::noteAllocationFailure();
        return nullptr;
    }
    // The first multiple of the alignment strictly above the start: at least one
    // alignment unit (>= 16 bytes) lies below, room for the two header words.
    const uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t user = (start + align) & ~static_cast<uintptr_t>(align - 1);
    void* block = reinterpret_cast<void*>(user);
    size_t* h = header(block);
    h[0] = static_cast<size_t>(start);
    h[1] = size;
    return block;
}

}  // namespace

void* CZxAlloc::Alloc(uint32_t flags, size_t size, size_t alignment) {
    return allocate(flags, size, alignment);
}

void* CZxAlloc::ReAlloc(void* block, size_t size, uint32_t flags, size_t alignment) {
    if (!block) return allocate(flags, size, alignment);
    if (size == 0) {
        Free(block);
        return nullptr;
    }
    void* moved = allocate(flags, size, alignment);
    if (!moved) return nullptr;
    const size_t oldSize = Size(block);
    std::memcpy(moved, block, oldSize < size ? oldSize : size);
    // The new block was made zero-filled already when flag 8 is given, so the
    // bytes beyond the old size read 0.
    Free(block);
    return moved;
}

void CZxAlloc::Free(void* block) {
    if (!block) return;
    std::free(reinterpret_cast<void*>(header(block)[0]));
}

size_t CZxAlloc::Size(void* block, size_t) {
    return block ? header(block)[1] : 0;
}

void CZxAlloc::FreeAndSetNull(void** place) {
    if (place && *place) {
        Free(*place);
        *place = nullptr;
    }
}

bool CZxAlloc::IsBadPtr(void* block, size_t expectedSize) {
    return Size(block) != expectedSize;
}

}  // namespace TovLegacy
