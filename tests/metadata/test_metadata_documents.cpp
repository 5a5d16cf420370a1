// The documents a device derives from its raw metadata: the same as the translation gives,
// each source asked once, a failed derivation tried again.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/MetadataDocuments.h"

namespace {

using nlohmann::json;
namespace JM = Tov::JsonMetadata;
using Tov::ByteBuffer;

// The comparisons are exact, so this same constant goes to the creation-time source and to the
// direct translation. It differs from 0.0, the value that applies when that source is left out.
constexpr double kCreated = 2459000.5;

// One colour plane, three frames of a time loop.
json rawDocument() {
    const json plane = {{"sDescription_str", "GFP"}, {"uiColor_u32", 0xFF00u}, {"uiCompCount_u32", 1u}};
    const json pictures = {{"uiCount_u32", 1u}, {"sPlaneNew_dic", {{"i0000000000_dic", plane}}}};
    // The figures agree with one another: 4 pixels of one 16-bit component make the 8 bytes of a
    // row, and the sequence count of 3 matches the loop count below, which gives a loop table of
    // three rows.
    const json attributes = {
        {"uiWidth_u32", 4u},        {"uiHeight_u32", 2u},          {"uiComp_u32", 1u},
        {"uiBpcInMemory_u32", 16u}, {"uiBpcSignificant_u32", 12u}, {"uiSequenceCount_u32", 3u},
        {"uiWidthBytes_u32", 8u},   {"eCompression_i32", 2}};
    return {{"Attributes_dic", attributes},
            {"Experiment_dic", {{"eType_u32", 1}, {"uLoopPars_dic", {{"uiCount_u32", 3}}}}},
            {"Metadata_dic", {{"sPicturePlanes_dic", pictures}}}};
}

// Packs the values as raw native doubles, so two values become 16 bytes. An empty vector may have
// a null data pointer, which memcpy must not be given even for a length of 0, hence the check.
ByteBuffer doubles(const std::vector<double>& values) {
    ByteBuffer bytes(values.size() * sizeof(double));
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

// Counts how often the documents ask each source.
struct Counted {
    int raw = 0, created = 0, ranges = 0, times = 0;
    int rawFailures = 0;  // throws of the raw source still to come
    std::vector<double> storedTimes;

    // The callbacks hold this object's address, so it has to outlive the documents that use them
    // and stay where it is. Each of them counts first, so a call that throws is counted too.
    JM::Documents::Sources sources() {
        JM::Documents::Sources s;
        s.rawMetadata = [this] {
            ++raw;
            if (rawFailures > 0) {
                --rawFailures;
                throw std::runtime_error("not readable yet");
            }
            return rawDocument();
        };
        s.fileCreationTime = [this] {
            ++created;
            return kCreated;
        };
        s.componentRanges = [this](std::vector<float>& minima, std::vector<float>& maxima) {
            ++ranges;
            minima = {-1.0f};
            maxima = {9.0f};
        };
        s.frameTimes = [this] {
            ++times;
            return doubles(storedTimes);
        };
        return s;
    }
};

TEST(MetadataDocuments, GivesTheTranslationsDocumentsAskingEverySourceOnce) {
    Counted counted;
    counted.storedTimes = {0.0, 100.0};
    JM::Documents documents("Device", counted.sources());

    const json raw = rawDocument();
    const json attributes = JM::attributes(raw);
    // Filled by JM::experiment as a second result: one row of loop indexes per frame, compared
    // below with loopIndexes() and used to build the expected frame metadata.
    std::vector<std::vector<std::uint32_t>> table;
    const json experiment = JM::experiment(raw, attributes, table);
    const json text = JM::textInfo(raw);
    const json global = JM::globalMetadata(raw, experiment, text, kCreated);
    const json channels = JM::metadata(raw, global, {-1.0f}, {9.0f});

    // The second round asks for the same documents again, so a source that is not remembered would
    // push its counter above 1.
    for (int round = 0; round < 2; ++round) {
        EXPECT_EQ(documents.rawMetadata(), raw);
        EXPECT_EQ(documents.attributes(), attributes);
        EXPECT_EQ(documents.experiment(), experiment);
        EXPECT_EQ(documents.loopIndexes(), table);
        EXPECT_EQ(documents.textInfo(), text);
        EXPECT_EQ(documents.globalMetadata(), global);
        EXPECT_EQ(documents.metadata(), channels);
        EXPECT_EQ(documents.componentMinima(), std::vector<float>{-1.0f});
        EXPECT_EQ(documents.componentMaxima(), std::vector<float>{9.0f});
        for (unsigned seq = 0; seq < 3; ++seq) {
            // Frames 0 and 1 take 0.0 and 100.0, frame 2 takes NaN. A JSON number that is NaN is
            // unequal even to itself, so the comparison for frame 2 can hold only if no NaN number
            // ends up in the document.
            const double time = seq < 2 ? counted.storedTimes[seq] : std::nan("");
            EXPECT_EQ(documents.frameMetadata(seq, ""),
                      JM::frameMetadata(global, channels, experiment, time, table[seq], ""));
        }
    }
    ASSERT_EQ(table.size(), 3u);
    EXPECT_EQ(counted.raw, 1);
    EXPECT_EQ(counted.created, 1);
    EXPECT_EQ(counted.ranges, 1);
    EXPECT_EQ(counted.times, 1);
    // The stored times, then NaN up to the table's rows.
    const auto& times = documents.frameTimes();
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times[1], 100.0);
    EXPECT_TRUE(std::isnan(times[2]));
}

// The first call uses up the one failure. loopIndexes() then asks again and succeeds, and its
// repeat uses the kept result, so the count is 2 and not 1 or 3.
TEST(MetadataDocuments, AFailedRawSourceIsAskedAgainOnTheNextNeed) {
    Counted counted;
    counted.rawFailures = 1;
    JM::Documents documents("Device", counted.sources());
    EXPECT_THROW(documents.experiment(), std::runtime_error);
    EXPECT_EQ(documents.loopIndexes().size(), 3u);
    EXPECT_EQ(documents.loopIndexes().size(), 3u);
    EXPECT_EQ(counted.raw, 2);
}

// A source that fills half of its ranges and then fails leaves nothing behind: the next need
// gets what one whole call gives, not the half kept and the whole appended to it.
TEST(MetadataDocuments, ARangeSourceThatFailsHalfWayLeavesNoPartOfItsRanges) {
    int calls = 0;
    JM::Documents::Sources s;
    s.rawMetadata = [] { return rawDocument(); };
    // Appends, where the source in Counted assigns, so values left from a failed call would show:
    // the minima would then be {-1, -1}. The counter is captured by reference so that copies of
    // the callback share it.
    s.componentRanges = [&calls](std::vector<float>& minima, std::vector<float>& maxima) {
        minima.push_back(-1.0f);
        if (++calls == 1) throw std::bad_alloc();
        maxima.push_back(9.0f);
    };
    JM::Documents documents("Device", s);
    EXPECT_THROW(documents.componentMinima(), std::bad_alloc);
    EXPECT_EQ(documents.componentMinima(), std::vector<float>{-1.0f});
    EXPECT_EQ(documents.componentMaxima(), std::vector<float>{9.0f});
}

TEST(MetadataDocuments, SourcesLeftOutGiveNoRangesNoTimesAndDayZero) {
    JM::Documents::Sources sources;
    sources.rawMetadata = rawDocument;
    JM::Documents documents("Device", sources);
    EXPECT_TRUE(documents.componentMinima().empty());
    EXPECT_TRUE(documents.componentMaxima().empty());
    const json raw = rawDocument();
    std::vector<std::vector<std::uint32_t>> table;
    const json experiment = JM::experiment(raw, JM::attributes(raw), table);
    EXPECT_EQ(documents.globalMetadata(), JM::globalMetadata(raw, experiment, JM::textInfo(raw), 0.0));
    EXPECT_EQ(documents.metadata(), JM::metadata(raw, documents.globalMetadata(), {}, {}));
    const auto& times = documents.frameTimes();
    ASSERT_EQ(times.size(), 3u);
    // Without stored times the list still has one entry per row of the table. NaN equals nothing,
    // so isnan has to test it.
    for (double t : times) EXPECT_TRUE(std::isnan(t));
}

// The table has rows 0 to 2, so 3 is the first index refused. The exception is caught by hand
// because its message is checked too: the prefix is the name given to the constructor.
TEST(MetadataDocuments, ASequencePastTheTableIsOutOfRangeNamingTheOwner) {
    Counted counted;
    JM::Documents documents("Device", counted.sources());
    try {
        documents.frameMetadata(3, "");
        FAIL() << "no exception";
    } catch (const std::out_of_range& e) {
        EXPECT_STREQ(e.what(), "Device::frameMetadata: sequence index out of range");
    }
}

}  // namespace
