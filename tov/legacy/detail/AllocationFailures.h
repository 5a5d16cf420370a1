#pragma once
// The allocation failures the legacy library met on the calling thread: every request that
// CZxAlloc could not meet, and every failure of memory that zlib, expat or the standard library
// reported to legacy code that goes on without it. The library answers them as its interfaces
// say (a result code, a string that keeps its text, a name that reads empty) and throws
// nothing; where an interface has no code, this count is the only trace. A caller that must
// tell an answer from a failure reads it before and after a call.
#include <cstdint>

namespace TovLegacy::detail {

void noteAllocationFailure() noexcept;
std::uint64_t allocationFailures() noexcept;

}  // namespace TovLegacy::detail
