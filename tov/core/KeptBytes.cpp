#include "tov/core/detail/KeptBytes.h"

#include <utility>

#include "tov/core/detail/ThreadOwned.h"

namespace Tov::detail {
namespace {

// The blocks a thread keeps: as many as the write roads of one thread hold
// at once (a set's document and its frame file, each gathering, a strip's
// work buffer, a copy's pieces).
struct Keep {
    static constexpr int kSlots = 4;
    std::unique_ptr<char[]> bytes[kSlots];
    size_t sizes[kSlots] = {};
};

using ThreadKeep = ThreadOwned<Keep>;

}  // namespace

KeptBytes::KeptBytes(size_t size) {
    Keep& keep = ThreadKeep::get();
    // The smallest kept block that holds `size`.
    int best = -1;
    for (int slot = 0; slot < Keep::kSlots; ++slot)
        if (keep.bytes[slot] && keep.sizes[slot] >= size && (best < 0 || keep.sizes[slot] < keep.sizes[best]))
            best = slot;
    if (best >= 0) {
        m_bytes = std::move(keep.bytes[best]);
        m_size = std::exchange(keep.sizes[best], 0);
        return;
    }
    m_bytes = std::make_unique_for_overwrite<char[]>(size);
    m_size = size;
}

KeptBytes::KeptBytes(KeptBytes&& other) noexcept
    : m_bytes(std::move(other.m_bytes)), m_size(std::exchange(other.m_size, 0)) {}

KeptBytes& KeptBytes::operator=(KeptBytes&& other) noexcept {
    if (this != &other) {
        giveBack();
        m_bytes = std::move(other.m_bytes);
        m_size = std::exchange(other.m_size, 0);
    }
    return *this;
}

void KeptBytes::giveBack() noexcept {
    if (!m_bytes) return;
    Keep* const keep = ThreadKeep::ifMade();
    if (keep != nullptr && m_size <= kKeptLimit) {
        // An empty slot, else the smallest block if this one is larger: the
        // thread keeps the blocks that serve the most takers.
        int slot = 0;
        for (int s = 0; s < Keep::kSlots; ++s) {
            if (!keep->bytes[s]) {
                slot = s;
                break;
            }
            if (keep->sizes[s] < keep->sizes[slot]) slot = s;
        }
        if (!keep->bytes[slot] || keep->sizes[slot] < m_size) {
            keep->bytes[slot] = std::move(m_bytes);
            keep->sizes[slot] = m_size;
        }
    }
    m_bytes.reset();
    m_size = 0;
}

}  // namespace Tov::detail
