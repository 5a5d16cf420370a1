// What a small Qx5 file whose loops claim millions of frames costs: every
// query stays in proportion to the file's bytes, while the answers that need
// no per-frame storage (counts, coordinates, frame metadata) stay exact.

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/Qx5DeviceExercise.h"
#include "support/LoopCoordinates.h"
#include "support/PeakMemory.h"
#include "support/Qx5Fixture.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using Qx5DeviceExercise::Outcome;
using TovTest::Qx5Example;

// A file of one 4 x 4 frame whose time loop of `timePoints` holds a Z stack
// of `zPlanes`.
std::vector<char> claimingImage(unsigned timePoints, unsigned zPlanes) {
    Qx5Example claimed;
    claimed.timePoints = timePoints;
    claimed.zPlanes = zPlanes;
    claimed.width = 4;
    claimed.height = 4;
    Qx5Example stored = claimed;
    stored.timePoints = 1;
    stored.zPlanes = 1;
    return TovTest::qx5Image(claimed.rawMetadata(), stored.frames());
}

constexpr double kBudgetMb = 256;

struct Claim {
    const char* name;
    unsigned timePoints, zPlanes;
};

class ClaimedFrames : public ::testing::TestWithParam<Claim> {};

TEST_P(ClaimedFrames, EveryQueryStaysWithinTheMemoryBudget) {
    const Claim claim = GetParam();
    const std::vector<char> image = claimingImage(claim.timePoints, claim.zPlanes);
    Outcome outcome;
    const auto growth =
        TovTest::peakGrowthMb([&] { outcome = Qx5DeviceExercise::exercise(image.data(), image.size()); });
    if (!growth) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    EXPECT_LT(*growth, kBudgetMb) << claim.name;
    ASSERT_TRUE(outcome.opened);
    EXPECT_TRUE(outcome.answered[Qx5DeviceExercise::Experiment]);
    EXPECT_TRUE(outcome.answered[Qx5DeviceExercise::FrameMetadata]);
    EXPECT_TRUE(outcome.answered[Qx5DeviceExercise::Coordinates]);
    EXPECT_EQ(outcome.read, 1u);  // the one stored frame; the others are missing chunks
}

INSTANTIATE_TEST_SUITE_P(SmallFile, ClaimedFrames,
                         ::testing::Values(Claim{"TimeOf4096ZOf4096", 4096, 4096},
                                           Claim{"TimeOf2To23ZOf2", 1u << 23, 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// The answers computed from the loop counts agree with the rows the table
// lists, at both ends and inside.
TEST(ClaimedFrames, CoordinatesAndCountComeFromTheLoopCounts) {
    const std::vector<char> image = claimingImage(4096, 4096);
    Tov::Qx5FileDevice device(image.size(), image.data());
    ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    TovTest::expectCoordinatesOf4096By4096(device);
    EXPECT_EQ(device.loopIndexes(4096u * 4096u), std::vector<unsigned>());
    EXPECT_NO_THROW(device.frameMetadata(4096u * 4096u - 1, ""));
    EXPECT_THROW(device.frameMetadata(4096u * 4096u, ""), std::out_of_range);
    // Listing 16 million rows for a file of a few pages is refused.
    EXPECT_EQ(TovTest::errorText([&] { device.allLoopIndexes(); }),
              "Qx5FileDevice: experiment loops give more frames than the file holds");
}

// A chunk map entry can claim more bytes than the file has after the chunk:
// the size the container reports, from which frames size their buffers and
// their plausibility checks, is bounded by the file.
TEST(ClaimedFrames, ChunkSizesAreBoundedByTheFile) {
    Qx5Example example;
    example.width = 4;
    example.height = 4;
    example.lossless = true;
    const std::vector<char> image = TovTest::exampleQx5Image(example);
    Tov::Qx5FileDevice device(image.size(), image.data());
    ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    auto& container = device.chunkedDevice();
    const std::string frame = "ImageDataSeq|0!";
    long long position = 0;
    long long size = 0;
    ASSERT_TRUE(container.hasChunkInMap(frame, &position, &size));
    const long long fileSize = static_cast<long long>(image.size());
    for (const long long claimed : {1LL << 40, fileSize, size}) {
        container.setChunkIntoMap(frame, position, claimed);
        ASSERT_TRUE(container.hasChunk(frame, &size));
        EXPECT_EQ(size, std::min(claimed, fileSize - position)) << claimed;
    }
    EXPECT_EQ(TovTest::readFrame(device, 0), example.frames()[0]);
}

// A frame whose attributes claim more than its chunk can give is refused by
// checkBeforeRead, before a caller allocates the plane: the C interface
// allocated the picture of such a claim first (1,811,939,332 pixels wide),
// and met its allocation's failure instead of the file's refusal.
struct ChunkClaim {
    const char* name;
    bool lossless;
    const char* attribute;
    unsigned value;
    const char* chunk;  // the frame chunk's data; nullptr for none
    const char* refusal;
};

class ClaimedFrameChunks : public ::testing::TestWithParam<ChunkClaim> {};

TEST_P(ClaimedFrameChunks, AreRefusedBeforeTheRead) {
    const ChunkClaim claim = GetParam();
    Qx5Example example;
    example.timePoints = 1;
    example.zPlanes = 1;
    example.channels = 1;
    example.width = 4;
    example.height = 3;
    example.lossless = claim.lossless;
    nlohmann::json raw = example.rawMetadata();
    raw["Attributes_dic"][claim.attribute] = claim.value;
    TovTest::Chunks chunks;
    if (claim.chunk != nullptr) {
        const std::string data = claim.chunk;
        chunks.emplace_back("ImageDataSeq|0!", Tov::ByteBuffer(data.begin(), data.end()));
    }
    const std::vector<char> image = TovTest::qx5Image(raw, {}, chunks);
    Tov::Qx5FileDevice device(image.size(), image.data());
    ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    const auto frame = device.imageData(0);
    EXPECT_EQ(TovTest::errorText([&] { frame->checkBeforeRead(); }), claim.refusal);
}

INSTANTIATE_TEST_SUITE_P(
    SmallFile, ClaimedFrameChunks,
    ::testing::Values(ChunkClaim{"LosslessOfWidth1811939332", true, "uiWidth_u32", 1811939332u,
                                 "a stream far too short", "QX5 ImageData: zlib uncompress failed"},
                      ChunkClaim{"LosslessWithoutChunk", true, "uiWidth_u32", 1811939332u, nullptr,
                                 "Qx5FileDevice::ImageData::read: no frame chunk"},
                      ChunkClaim{"RawOf2To28Rows", false, "uiHeight_u32", 1u << 28, "a few rows",
                                 "Qx5FileDevice::ImageData::readCurrentPlane: could not read all data"},
                      ChunkClaim{"RawWithoutChunk", false, "uiHeight_u32", 1u << 28, nullptr,
                                 "Qx5FileDevice::ImageData::read: no frame chunk"},
                      // A chunk that holds the frame it claims passes.
                      ChunkClaim{"RawWhole", false, "uiHeight_u32", 1, "prefix..8 bytes.", "no exception"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
