#pragma once
// CZxAlloc: the aligned heap allocator of the legacy library. Every block of the
// legacy strings, byte arrays and lite variants comes from here and goes back here.
//
// A block is handed out at the first multiple of the alignment strictly above the
// start of a system block of size + alignment bytes; the two machine words below
// it hold the system block's start and the requested size. The alignment is a
// power of two of at least 16. Flag 8 asks for zero-filled bytes (on reallocation:
// the bytes beyond the old size). Size 0 gives null; ReAlloc always moves.
// Nothing throws; failures are null results.

#include <cstddef>
#include <cstdint>

#include "tov/core/Export.h"

namespace TovLegacy {

class TOV_EXPORT CZxAlloc {
public:
    // The flag bit that asks for zero-filled memory; no other bit has an effect.
    static constexpr uint32_t kZeroFill = 8;

    // Null for size 0, for a size or alignment too large to represent, or when
    // the system allocator fails.
    static void* Alloc(uint32_t flags, size_t size, size_t alignment);
    // Null block: as Alloc. Size 0: frees the block, null. Otherwise a new block
    // with min(old, new) bytes copied; on failure null and the old block stays
    // valid and owned by the caller.
    static void* ReAlloc(void* block, size_t size, uint32_t flags, size_t alignment);
    static void Free(void* block);
    // The requested size recorded in the header; 0 for null. The second argument
    // is not used.
    static size_t Size(void* block, size_t unused = 0);
    static void FreeAndSetNull(void** place);
    // True when the recorded size (0 for null) differs from the expected size.
    static bool IsBadPtr(void* block, size_t expectedSize);
    static int CheckAllMemory() { return 1; }
    static int CheckAllMemoryInAllHeaps() { return 1; }
};

}  // namespace TovLegacy
