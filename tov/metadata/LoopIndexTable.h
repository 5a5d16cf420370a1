#pragma once
// The loop-index table of an experiment: for every sequence index, its position within each
// loop, outermost loop first and the last loop varying fastest. The table keeps only the loop
// counts and computes a row when asked, so that a file claiming millions of frames costs a few
// words until somebody lists every row.
#include <cstdint>
#include <vector>

#include "tov/core/Export.h"

namespace Tov::JsonMetadata {

class TOV_EXPORT LoopIndexTable {
public:
    using Row = std::vector<std::uint32_t>;
    using Rows = std::vector<Row>;

    // The most rows a table may have: 2^24 frames of one 4 KiB chunk each would already fill
    // 68 GB, and their listed rows (about 56 bytes each) a gigabyte.
    static constexpr std::uint64_t kMaxRows = std::uint64_t{1} << 24;
    // Rows that may be listed whatever a file holds: about 60 MB of listed rows.
    static constexpr std::uint64_t kListedRowsFloor = std::uint64_t{1} << 20;

    // No loops: one row without indexes.
    LoopIndexTable() = default;
    // One loop per count, outermost first; a count of 0 leaves the table without rows.
    // std::runtime_error "Experiment loops give too many frames" past kMaxRows.
    explicit LoopIndexTable(std::vector<std::uint32_t> counts);

    std::uint64_t size() const { return m_rows; }
    bool empty() const { return m_rows == 0; }
    const std::vector<std::uint32_t>& counts() const { return m_counts; }

    // Row `seq`; std::out_of_range when `seq` is not below size().
    Row row(std::uint64_t seq) const;
    // True when `coords` is a row (as many indexes as loops, each below its loop's count); then
    // its sequence index goes to *seq when that is not null, else *seq is left alone.
    bool find(const Row& coords, std::uint32_t* seq) const;
    // Row `seq`, or no indexes past the last row. Every device answers its `loopIndexes(seq)`
    // with this and its `sequenceIndex(coords, seq)` with find: a table without rows names no
    // frame, so it gives no indexes for any sequence index and no sequence index for any
    // coordinates.
    Row loopIndexes(std::uint64_t seq) const { return seq < m_rows ? row(seq) : Row(); }
    // Every row in sequence order, appended to `rows`.
    void appendRows(Rows& rows) const;
    // Whether listing every row is in proportion to a file that can hold `capacity` frames:
    // loops claiming more frames than that would cost memory for frames that are not there.
    bool listable(std::uint64_t capacity) const { return m_rows <= kListedRowsFloor || m_rows <= capacity; }

private:
    std::vector<std::uint32_t> m_counts;
    std::uint64_t m_rows = 1;
};

}  // namespace Tov::JsonMetadata
