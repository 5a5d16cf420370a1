#pragma once
// A failed allocation under a legacy call is std::bad_alloc here. The legacy library never
// throws its own: it reports a failed growth by its result code -3 where it has one, and
// otherwise answers with less (an empty name, a missing member, an empty record), which must
// not pass for the answer. Internal to tov/metadata.
#include <cstdint>
#include <new>

#include "tov/legacy/detail/AllocationFailures.h"

namespace Tov::JsonMetadata::detail {

// The legacy library's code for a failed growth.
inline constexpr int kLegacyGrowthFailed = -3;

inline void throwOnLegacyGrowthFailure(int code) {
    if (code == kLegacyGrowthFailed) throw std::bad_alloc();
}

// Taken before legacy calls; check() throws std::bad_alloc when one of them met an allocation
// failure since.
class LegacyAllocationCheck {
public:
    LegacyAllocationCheck() noexcept : m_before(TovLegacy::detail::allocationFailures()) {}
    void check() const {
        if (TovLegacy::detail::allocationFailures() != m_before) throw std::bad_alloc();
    }

private:
    std::uint64_t m_before;
};

}  // namespace Tov::JsonMetadata::detail
