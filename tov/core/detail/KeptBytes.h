#pragma once
// A block of bytes that the thread giving it back keeps for its next taker:
// the write roads need one for each file (the gather buffer of a file
// device, a TIFF strip's work buffer, the pieces of a copy), and a fresh
// block each time costs its pages anew, which the allocator hands back to
// the system between files (dearest on a virtual machine). A thread keeps a
// few blocks of a bounded size; they are freed at its end.

#include <cstddef>
#include <memory>

#include "tov/core/Export.h"

namespace Tov::detail {

class TOV_INTERNAL KeptBytes {
public:
    // Blocks larger than this are freed, not kept.
    static constexpr size_t kKeptLimit = size_t(8) << 20;

    KeptBytes() noexcept = default;
    // At least `size` bytes, not initialised: a block the calling thread
    // keeps, or a fresh one. std::bad_alloc when none can be had.
    explicit KeptBytes(size_t size);
    KeptBytes(KeptBytes&& other) noexcept;
    KeptBytes& operator=(KeptBytes&& other) noexcept;
    ~KeptBytes() { giveBack(); }

    char* data() const noexcept { return m_bytes.get(); }
    size_t size() const noexcept { return m_size; }
    explicit operator bool() const noexcept { return m_bytes != nullptr; }

    // The block goes to the calling thread's keep (or is freed); empty after.
    // Never allocates: a thread that never took a block keeps none.
    void giveBack() noexcept;

private:
    std::unique_ptr<char[]> m_bytes;
    size_t m_size = 0;
};

}  // namespace Tov::detail
