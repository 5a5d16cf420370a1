// The experiment document and the loop-index table.
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "metadata/test_codec_helpers.h"
#include "tov/metadata/JsonMetadata.h"

namespace {

using nlohmann::json;
using tov_test::J;
using Table = std::vector<std::vector<std::uint32_t>>;
namespace JM = Tov::JsonMetadata;

// Legacy loop kinds used here.
constexpr int kTime = 1, kXYPos = 3 /* discrete XY: no parameters */, kZStack = 4, kPolar = 5, kSpect = 6;

// The count is a signed 64-bit value, so tests can also pass one that no real loop has, such as
// -1.
json loop(int kind, std::int64_t count) {
    return {{"eType_u32", kind}, {"uLoopPars_dic", {{"uiCount_u32", count}}}};
}

// `record` with `inner` as its next level, under the generated names of positions 0, 1, ...
json withInner(json record, const std::vector<json>& inner) {
    // Starting from an object keeps the next level an empty record, not null, when there are no
    // inner loops.
    json next = json::object();
    for (std::size_t i = 0; i < inner.size(); ++i) {
        next[JM::makeJsonItemName(JM::makeJsonArrayNameFromIndex(static_cast<int>(i)), "dic")] = inner[i];
    }
    record["ppNextLevelEx_dic"] = next;
    return record;
}

// The empty attributes record has to be there: an experiment without one is refused with "Cannot
// parse image attributes".
json raw(const json& experiment) {
    return {{"Attributes_dic", json::object()}, {"Experiment_dic", experiment}};
}

using Summary = std::vector<std::tuple<std::string, std::int64_t, std::int64_t>>;

// (type, count, nesting level) of every loop of a document.
Summary summary(const json& document) {
    // A null document has no elements, so it gives an empty summary. A loop that lacks one of the
    // three fields makes at() throw, which fails the test.
    Summary out;
    for (const json& l : document) out.emplace_back(l.at("type"), l.at("count"), l.at("nestingLevel"));
    return out;
}

// An empty expected list stands for a null document and a table with one empty row.
struct WalkCase {
    const char* name;
    json experiment;
    Summary expected;
};

// The first loop entered at a level fixes its type there; a later sibling can only replace it with
// the same type and a larger count, as 7 replaces 5. In the last case XY 9 would qualify against
// XY 3, but is dropped once XY 3 has brought in a Z loop at level 2. Spectral loops are passed
// through without using up a level, so the Z loop inside one gets level 1.
std::vector<WalkCase> walkCases() {
    const json zero = loop(kTime, 0);
    const json unknown = loop(0, 3);
    const json broken = 5;  // not a record: reading it would fail
    return {
        {"UnknownOutermostHidesInner", withInner(unknown, {loop(kTime, 2)}), {}},
        {"ZeroCountOutermostHidesInner", withInner(zero, {broken}), {}},
        {"NoLoopOutermostHidesInner", withInner(json{{"eType_u32", 3}}, {broken}), {}},
        {"SpectralOutermostUsesNoLevel", withInner(loop(kSpect, 3), {loop(kTime, 4)}), {{"TimeLoop", 4, 0}}},
        {"SpectralInTheMiddle",
         withInner(loop(kTime, 2), {withInner(loop(kSpect, 3), {loop(kZStack, 5)})}),
         {{"TimeLoop", 2, 0}, {"ZStackLoop", 5, 1}}},
        {"SameTypeLargerCountReplaces",
         withInner(loop(kTime, 2), {loop(kZStack, 5), loop(kZStack, 7)}),
         {{"TimeLoop", 2, 0}, {"ZStackLoop", 7, 1}}},
        {"SameTypeSmallerCountIsDropped",
         withInner(loop(kTime, 2), {loop(kZStack, 7), loop(kZStack, 5)}),
         {{"TimeLoop", 2, 0}, {"ZStackLoop", 7, 1}}},
        {"OtherTypeAtSameLevelIsDropped",
         withInner(loop(kTime, 2), {loop(kXYPos, 5), loop(kZStack, 7)}),
         {{"TimeLoop", 2, 0}, {"XYDiscrLoop", 5, 1}}},
        {"SiblingAfterSubtreeIsDropped",
         withInner(loop(kTime, 2), {withInner(loop(kXYPos, 3), {loop(kZStack, 4)}), loop(kXYPos, 9)}),
         {{"TimeLoop", 2, 0}, {"XYDiscrLoop", 3, 1}, {"ZStackLoop", 4, 2}}},
    };
}

TEST(Experiment, WalkDecidesWhichLoopsEnter) {
    for (const WalkCase& c : walkCases()) {
        // The case name is added to any failure message inside the loop, which would otherwise not
        // show which case failed.
        SCOPED_TRACE(c.name);
        Table table;
        const json document = JM::experiment(raw(c.experiment), json::object(), table);
        if (c.expected.empty()) {
            EXPECT_TRUE(document.is_null());
            // This is one row without indices, not a table without rows: with no loops there is
            // still a single frame.
            EXPECT_EQ(table, Table{{}});
        } else {
            EXPECT_EQ(summary(document), c.expected);
        }
    }
}

TEST(Experiment, NextLevelCountVisitsGeneratedNamesBelowIt) {
    json record = loop(kTime, 2);
    record["ppNextLevelEx_dic"] = {{"i0000000000_dic", loop(kXYPos, 3)},
                                   {"i0000000002_dic", loop(kZStack, 4)}};
    Table table;

    // A count of 2 covers positions 0 and 1. Position 1 does not exist and is passed over, and the
    // Z loop at position 2 lies outside the count.
    record["uiNextLevelCount_u32"] = 2;
    EXPECT_EQ(summary(JM::experiment(raw(record), json::object(), table)),
              (Summary{{"TimeLoop", 2, 0}, {"XYDiscrLoop", 3, 1}}));

    // Without a count every member is visited, in key order.
    record.erase("uiNextLevelCount_u32");
    // The key a_dic sorts before the generated names, so the polar loop is entered first and takes
    // level 1. The XY and Z loops after it have other types and are dropped.
    record["ppNextLevelEx_dic"]["a_dic"] = loop(kPolar, 8);
    EXPECT_EQ(summary(JM::experiment(raw(record), json::object(), table)),
              (Summary{{"TimeLoop", 2, 0}, {"PolarLoop", 8, 1}}));

    // A count from the file costs a step per existing member, not per index.
    record["uiNextLevelCount_u32"] = 2147483647;
    // Only i0000000002_dic is a generated record name below the count. Of the others, one index is
    // larger than the count, one contains a letter, and one key has a suffix other than dic.
    record["ppNextLevelEx_dic"] = {{"i0000000002_dic", loop(kZStack, 4)},
                                   {"i9999999999_dic", loop(kXYPos, 1)},
                                   {"i000000000x_dic", loop(kXYPos, 1)},
                                   {"i0000000001_u32", loop(kXYPos, 1)}};
    EXPECT_EQ(summary(JM::experiment(raw(record), json::object(), table)),
              (Summary{{"TimeLoop", 2, 0}, {"ZStackLoop", 4, 1}}));
}

TEST(Experiment, TableIsTheOdometerOfTheCounts) {
    const json record = withInner(loop(kTime, 3), {withInner(loop(kXYPos, 2), {loop(kZStack, 4)})});
    Table expected;
    // The outermost loop changes slowest and the innermost fastest, so the expected rows are
    // pushed in exactly the order the table must have.
    for (std::uint32_t t = 0; t < 3; ++t)
        for (std::uint32_t xy = 0; xy < 2; ++xy)
            for (std::uint32_t z = 0; z < 4; ++z) expected.push_back({t, xy, z});

    // The loops give 3 * 2 * 4 = 24 rows. A sequence count that is absent, smaller, larger or as
    // large as 64 bits allow must not change that, nor be used as an amount of memory to reserve.
    for (const char* attributes : {"{}", R"({"sequenceCount": 20})", R"({"sequenceCount": 30})",
                                   R"({"sequenceCount": 18446744073709551615})"}) {
        SCOPED_TRACE(attributes);
        Table table;
        const json document = JM::experiment(raw(record), J(attributes), table);
        EXPECT_EQ(summary(document),
                  (Summary{{"TimeLoop", 3, 0}, {"XYDiscrLoop", 2, 1}, {"ZStackLoop", 4, 2}}));
        // A fatal assertion is needed here, because the next line reads row 13 and must not run on
        // a shorter table.
        ASSERT_EQ(table, expected);
        // Row 13 is 1 * 8 + 1 * 4 + 1, since one time step spans 2 * 4 rows and one XY step spans
        // 4.
        EXPECT_EQ(table[13], (std::vector<std::uint32_t>{1, 1, 1}));
    }

    Table single;
    JM::experiment(raw(loop(kPolar, 5)), json::object(), single);
    EXPECT_EQ(single, (Table{{0}, {1}, {2}, {3}, {4}}));
}

TEST(Experiment, WithoutExperimentRecordIsNullAndOneEmptyRow) {
    for (const char* rawText : {R"({"Attributes_dic": {}})", "{}", "null", "[1, 2]"}) {
        // The table starts with an old row to show that the result replaces its content and is not
        // appended. The sequence count of 4 adds no rows either.
        Table table{{7, 7}};
        EXPECT_TRUE(JM::experiment(J(rawText), J(R"({"sequenceCount": 4})"), table).is_null());
        EXPECT_EQ(table, Table{{}});
    }
}

TEST(Experiment, FailuresLeaveTheTableUntouched) {
    const Table before{{9}};
    // Each call works on its own copy of the old table, so the cases cannot affect one another.
    auto call = [&](const json& rawMetadata, const json& attributes) {
        Table table = before;
        try {
            JM::experiment(rawMetadata, attributes, table);
        } catch (...) {
            EXPECT_EQ(table, before);
            // Rethrowing without an operand keeps the exception's type, which the helpers around
            // this call need in order to check it.
            throw;
        }
    };
    tov_test::expectRuntimeError(
        [&] {
            call(json{{"Experiment_dic", loop(kTime, 2)}}, json::object());
        },
        "Cannot parse image attributes");
    // The inner member is a number where a record is expected. Looking up a field with a default
    // in it raises the library's error 306, which passes through unchanged.
    tov_test::expectJsonError<json::type_error>([&] { call(raw(withInner(loop(kTime, 2), {5})), json()); },
                                                306);
    tov_test::expectJsonError<json::type_error>(
        [&] {
            json record = loop(kTime, 2);
            record["uiNextLevelCount_u32"] = "2";
            call(raw(record), json());
        },
        302);
    tov_test::expectJsonError<json::type_error>(
        [&] { call(raw(loop(kTime, 2)), J(R"({"sequenceCount": "many"})")); }, 302);
    // A boolean is refused as well: the sequence count is read as a 64-bit number, and the library
    // does not convert true to one.
    tov_test::expectJsonError<json::type_error>(
        [&] { call(raw(loop(kTime, 2)), J(R"({"sequenceCount": true})")); }, 302);

    // Loop counts from the file must not make the table exhaust memory.
    tov_test::expectRuntimeError([&] { call(raw(loop(kPolar, -1)), json()); },
                                 "Experiment loops give too many frames");
    // The product is 2^32, which 32-bit arithmetic would turn into 0 and so let through; the limit
    // has to be checked in a wider type or before multiplying. The pair after it gives 4097 * 4096
    // = 16781312 rows, just 4096 above 2^24.
    tov_test::expectRuntimeError(
        [&] { call(raw(withInner(loop(kTime, 65536), {loop(kZStack, 65536)})), json()); },
        "Experiment loops give too many frames");
    // Just over 2^24 rows: refused before any row is built.
    tov_test::expectRuntimeError(
        [&] { call(raw(withInner(loop(kTime, 4097), {loop(kZStack, 4096)})), json()); },
        "Experiment loops give too many frames");

    // Nesting from a crafted record must not exhaust the stack.
    json deep = loop(kTime, 1);
    // The pointer moves down inside one tree, and each step creates the next level in place. All
    // counts are 1, so the number of frames stays 1 and it is the depth that must be refused.
    json* level = &deep;
    for (int i = 0; i < 400; ++i) {
        (*level)["ppNextLevelEx_dic"]["i0000000000_dic"] = loop(kTime, 1);
        level = &(*level)["ppNextLevelEx_dic"]["i0000000000_dic"];
    }
    tov_test::expectRuntimeError([&] { call(raw(deep), json()); }, "metadata nested too deeply");
}

}  // namespace
