// The loop-index table computed from the loop counts: every row, the search
// from coordinates back to the sequence index, and the limits on its size.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tov/metadata/LoopIndexTable.h"

namespace {

using Tov::JsonMetadata::LoopIndexTable;
using Row = LoopIndexTable::Row;

// The table written out by nested loops, the last one fastest: what the
// computed rows must agree with.
LoopIndexTable::Rows nestedLoops(const std::vector<std::uint32_t>& counts) {
    LoopIndexTable::Rows rows;
    Row row(counts.size());
    const auto walk = [&](auto&& self, std::size_t depth) -> void {
        if (depth == counts.size()) {
            rows.push_back(row);
            return;
        }
        for (std::uint32_t i = 0; i < counts[depth]; ++i) {
            row[depth] = i;
            self(self, depth + 1);
        }
    };
    walk(walk, 0);
    return rows;
}

struct Shape {
    const char* name;
    std::vector<std::uint32_t> counts;
};

class LoopTableShapes : public ::testing::TestWithParam<Shape> {};

TEST_P(LoopTableShapes, RowsAndSearchAgreeWithNestedLoops) {
    const LoopIndexTable table(GetParam().counts);
    const LoopIndexTable::Rows expected = nestedLoops(GetParam().counts);
    ASSERT_EQ(table.size(), expected.size());
    LoopIndexTable::Rows listed;
    table.appendRows(listed);
    EXPECT_EQ(listed, expected);
    for (std::uint32_t seq = 0; seq < expected.size(); ++seq) {
        EXPECT_EQ(table.row(seq), expected[seq]) << seq;
        EXPECT_EQ(table.loopIndexes(seq), expected[seq]) << seq;
        std::uint32_t found = ~0u;
        EXPECT_TRUE(table.find(expected[seq], &found));
        EXPECT_EQ(found, seq);
    }
    EXPECT_THROW(table.row(table.size()), std::out_of_range);
    EXPECT_EQ(table.loopIndexes(table.size()), Row{});
}

INSTANTIATE_TEST_SUITE_P(Counts, LoopTableShapes,
                         ::testing::Values(Shape{"OneLoop", {5}}, Shape{"ThreeTwoFour", {3, 2, 4}},
                                           Shape{"SingleIterations", {1, 1, 1}},
                                           Shape{"OnesAroundALoop", {1, 6, 1}},
                                           Shape{"FourLoops", {2, 3, 1, 2}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LoopTable, CoordinatesThatAreNoRow) {
    const LoopIndexTable table({3, 2, 4});
    struct Case {
        const char* name;
        Row coords;
    };
    const Case cases[] = {
        {"Shorter", {1, 1}},          {"Longer", {1, 1, 1, 0}},      {"Empty", {}},
        {"LastPastCount", {0, 0, 4}}, {"FirstPastCount", {3, 0, 0}}, {"Huge", {0xFFFFFFFFu, 0, 0}},
    };
    for (const Case& c : cases) {
        std::uint32_t seq = 77;
        EXPECT_FALSE(table.find(c.coords, &seq)) << c.name;
        EXPECT_EQ(seq, 77u) << c.name;  // untouched
    }
    std::uint32_t seq = 0;
    EXPECT_TRUE(table.find({1, 1, 1}, &seq));
    EXPECT_EQ(seq, 13u);
    EXPECT_TRUE(table.find({2, 1, 3}, nullptr));
}

TEST(LoopTable, WithoutLoopsOneEmptyRowAndAZeroCountNoRow) {
    const LoopIndexTable none;
    EXPECT_EQ(none.size(), 1u);
    EXPECT_EQ(none.row(0), Row{});
    EXPECT_TRUE(none.find({}, nullptr));
    EXPECT_FALSE(none.find({0}, nullptr));

    const LoopIndexTable zero({4, 0, 2});
    EXPECT_TRUE(zero.empty());
    EXPECT_FALSE(zero.find({0, 0, 0}, nullptr));
    EXPECT_THROW(zero.row(0), std::out_of_range);
    EXPECT_EQ(zero.loopIndexes(0), Row{});
    LoopIndexTable::Rows rows;
    zero.appendRows(rows);
    EXPECT_TRUE(rows.empty());
}

TEST(LoopTable, SizeLimits) {
    // The limit itself is a table, one row more is not; products that overflow
    // 32 bits must not wrap into an acceptable size.
    EXPECT_EQ(LoopIndexTable({4096, 4096}).size(), LoopIndexTable::kMaxRows);
    for (const std::vector<std::uint32_t>& counts : std::vector<std::vector<std::uint32_t>>{
             {4096, 4097}, {65536, 65536}, {0xFFFFFFFFu, 2}, {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu}}) {
        try {
            LoopIndexTable table(counts);
            ADD_FAILURE() << "accepted " << counts[0] << " x " << counts[1];
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Experiment loops give too many frames");
        }
    }
    // The rows of a table of any size are computed without listing them.
    const LoopIndexTable large({4096, 4096});
    EXPECT_EQ(large.row(LoopIndexTable::kMaxRows - 1), (Row{4095, 4095}));

    // Listing is refused only past the floor and past the frames a file holds.
    struct Case {
        std::vector<std::uint32_t> counts;
        std::uint64_t capacity;
        bool listable;
    };
    const Case cases[] = {
        {{1024, 1024}, 0, true},   // at the floor
        {{1025, 1024}, 0, false},  // past it, in a file without room
        {{1025, 1024}, 1u << 21, true}, {{4096, 4096}, 1u << 24, true}, {{4096, 4096}, (1u << 24) - 1, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(LoopIndexTable(c.counts).listable(c.capacity), c.listable)
            << c.counts[0] << " x " << c.counts[1] << " in " << c.capacity;
}

}  // namespace
