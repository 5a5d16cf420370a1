/*
 * Treats a sequence index as a mixed-radix number whose digits are the loop positions. The
 * constructor fixes the row count, row() splits an index into digits, and find() puts them
 * together again. appendRows() counts through all rows without dividing.
 */
#include "tov/metadata/LoopIndexTable.h"

#include <stdexcept>
#include <utility>

namespace Tov::JsonMetadata {

LoopIndexTable::LoopIndexTable(std::vector<std::uint32_t> counts) : m_counts(std::move(counts)) {
    std::uint64_t rows = 1;
    for (const std::uint32_t count : m_counts) {
        rows *= count;  // at most 2^24 * (2^32 - 1) before the check: no overflow in 64 bits
        if (rows > kMaxRows) throw std::runtime_error("Experiment loops give too many frames");
    }
    m_rows = rows;
}

LoopIndexTable::Row LoopIndexTable::row(std::uint64_t seq) const {
    if (seq >= m_rows) throw std::out_of_range("loop-index table: sequence index out of range");
    Row indexes(m_counts.size());
    // Peels off digits from the last loop. With counts {2, 3}, index 4 gives 4 % 3 = 1, then 4 / 3
    // = 1, so the row is {1, 1}.
    for (std::size_t p = m_counts.size(); p-- > 0;) {
        indexes[p] = static_cast<std::uint32_t>(seq % m_counts[p]);
        seq /= m_counts[p];
    }
    return indexes;
}

bool LoopIndexTable::find(const Row& coords, std::uint32_t* seq) const {
    if (coords.size() != m_counts.size() || m_rows == 0) return false;
    std::uint64_t index = 0;
    for (std::size_t p = 0; p < m_counts.size(); ++p) {
        if (coords[p] >= m_counts[p]) return false;
        // Inverse of row(): {1, 1} with counts {2, 3} gives 1 * 3 + 1 = 4. It stays below
        // kMaxRows, so the cast loses nothing.
        index = index * m_counts[p] + coords[p];
    }
    if (seq != nullptr) *seq = static_cast<std::uint32_t>(index);
    return true;
}

void LoopIndexTable::appendRows(Rows& rows) const {
    if (m_rows == 0) return;
    rows.reserve(rows.size() + m_rows);
    // Odometer, last loop fastest.
    Row index(m_counts.size(), 0);
    for (std::uint64_t r = 0; r < m_rows; ++r) {
        rows.push_back(index);
        // A position that reaches its count returns to 0 and carries into the loop before it.
        for (std::size_t p = index.size(); p-- > 0;) {
            if (++index[p] < m_counts[p]) break;
            index[p] = 0;
        }
    }
}

}  // namespace Tov::JsonMetadata
