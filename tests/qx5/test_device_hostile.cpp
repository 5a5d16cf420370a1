// Hostile Qx5 files through the device: damaged metadata and frame chunks,
// claims of sizes the file cannot back, and random damage anywhere. Every
// case must end in an exception of ours or of the JSON library, never in a
// crash, an out-of-bounds access or a huge allocation (run under the
// sanitizer build); the shared exercise lets any other exception out.

#include <cstring>
#include <memory>
#include <new>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/Qx5DeviceExercise.h"
#include "support/PeakMemory.h"
#include "support/Qx5Fixture.h"
#include "tov/metadata/LoopIndexTable.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using nlohmann::json;
using Qx5DeviceExercise::Outcome;
using Tov::ByteBuffer;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Qx5Example;

Qx5Example small(bool lossless) {
    Qx5Example e;
    e.width = 9;
    e.height = 5;
    e.lossless = lossless;
    return e;
}

Outcome exercise(const std::vector<char>& image) {
    return Qx5DeviceExercise::exercise(image.data(), image.size());
}

// The image of `example` with `chunk` stored again under its name.
std::vector<char> replaced(const Qx5Example& example, const std::string& chunk, const ByteBuffer& data) {
    TovTest::Chunks chunks = example.chunks();
    chunks.emplace_back(chunk, data);
    return TovTest::qx5Image(example.rawMetadata(), example.frames(), chunks);
}

std::unique_ptr<Qx5FileDevice> opened(const std::vector<char>& image) {
    auto device = std::make_unique<Qx5FileDevice>(image.size(), image.data());
    if (!device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("test image does not open");
    return device;
}

TEST(DeviceHostile, ValidImagesPassEveryStep) {
    for (bool lossless : {false, true}) {
        const Outcome o = exercise(TovTest::exampleQx5Image(small(lossless)));
        EXPECT_TRUE(o.opened && o.allAnswered()) << lossless;
        EXPECT_EQ(o.frames, 6u);
        EXPECT_EQ(o.read, 6u);
        EXPECT_EQ(o.mapped, 6u);
    }
}

// Only std::bad_alloc, std::length_error and other foreign exceptions leave
// the exercise; they are what a size taken on the file's word produces.
TEST(DeviceHostile, ExerciseLetsForeignExceptionsOut) {
    using Qx5DeviceExercise::attempt;
    EXPECT_THROW(attempt([] { throw std::bad_alloc(); }), std::bad_alloc);
    EXPECT_THROW(attempt([] { std::vector<char>().reserve(~size_t{0}); }), std::length_error);
    EXPECT_FALSE(attempt([] { throw std::out_of_range("ours"); }));
    EXPECT_FALSE(attempt([] { json().at("missing"); }));
}

// Garbage in one metadata chunk: what reads that chunk may fail, everything
// else must still answer, and the frames must still read when their geometry
// is intact.
TEST(DeviceHostile, DamagedMetadataChunks) {
    using namespace Qx5DeviceExercise;
    struct Case {
        const char* chunk;
        std::vector<Query> stillAnswered;
        bool framesRead;
    };
    const Case cases[] = {
        {"ImageAttributesLV!", {RawMetadata, TextInfo, CustomMetadata}, false},
        // The experiment record gives the sequence count, so no frame is tried.
        {"ImageMetadataLV!", {RawMetadata, Attributes, TextInfo, CustomMetadata}, false},
        {"ImageMetadataSeqLV|0!",
         {RawMetadata, Attributes, Experiment, TextInfo, LoopTable, Coordinates, CustomMetadata},
         true},
        {"ImageTextInfoLV!",
         {RawMetadata, Attributes, Experiment, Metadata, LoopTable, FrameMetadata, Coordinates,
          CustomMetadata},
         true},
    };
    const Qx5Example e = small(false);
    for (const Case& c : cases)
        for (const ByteBuffer& garbage :
             {ByteBuffer{'\x01'}, ByteBuffer(64, '\xFF'), ByteBuffer(5000, '\x07')}) {
            const Outcome o = exercise(replaced(e, c.chunk, garbage));
            ASSERT_TRUE(o.opened) << c.chunk;
            for (Query q : c.stillAnswered) EXPECT_TRUE(o.answered[q]) << c.chunk << " query " << q;
            if (c.framesRead) {
                EXPECT_EQ(o.frames, 6u) << c.chunk;
                EXPECT_EQ(o.read, 6u) << c.chunk;
                EXPECT_EQ(o.mapped, 6u) << c.chunk;
            }
        }
    EXPECT_FALSE(exercise(replaced(e, "ImageAttributesLV!", ByteBuffer(64, '\xFF'))).answered[Attributes]);
    // Without an attributes record nothing can be derived.
    const auto device = opened(TovTest::withoutChunks(TovTest::exampleQx5Image(e), {"ImageAttributesLV!"}));
    try {
        device->attributes();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot parse image attributes");
    }
}

TEST(DeviceHostile, DamagedFrameChunks) {
    const Qx5Example raw = small(false);
    // A raw frame chunk shorter than the plane serves the rows it holds and
    // refuses the others.
    const auto shortRaw = opened(replaced(raw, "ImageDataSeq|1!", ByteBuffer(8 + raw.rowSize() * 2, '\x01')));
    EXPECT_THROW(TovTest::readFrame(*shortRaw, 1), std::runtime_error);
    EXPECT_THROW(TovTest::readFrame(*shortRaw, 1, IoImageDataDevice::Read | IoImageDataDevice::Map),
                 std::runtime_error);
    EXPECT_EQ(TovTest::readFrame(*shortRaw, 0), raw.frames()[0]);

    const Qx5Example lossless = small(true);
    for (const ByteBuffer& stream : {ByteBuffer(4, '\0'), ByteBuffer(100, '\x55')}) {
        const auto device = opened(replaced(lossless, "ImageDataSeq|2!", stream));
        try {
            TovTest::readFrame(*device, 2);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& error) {
            EXPECT_STREQ(error.what(), "QX5 ImageData: zlib uncompress failed");
        }
    }
}

// Sizes the file merely claims must not size an allocation.
TEST(DeviceHostile, ClaimsTheFileCannotBack) {
    for (bool lossless : {false, true}) {
        json raw = small(lossless).rawMetadata();
        raw["Attributes_dic"]["uiWidth_u32"] = 2000000000u;
        raw["Attributes_dic"]["uiHeight_u32"] = 2000000000u;
        const std::vector<char> image =
            TovTest::qx5Image(raw, {}, {{"ImageDataSeq|0!", ByteBuffer(64, '\0')}});
        EXPECT_THROW(TovTest::readFrame(*opened(image), 0), std::runtime_error) << lossless;
        // The whole exercise too: every query answers or refuses, no frame reads,
        // and no bad_alloc or length_error comes out of it.
        const Outcome o = exercise(image);
        EXPECT_TRUE(o.answered[Qx5DeviceExercise::Attributes]) << lossless;
        EXPECT_EQ(o.read + o.mapped, 0u) << lossless;
    }

    json raw = small(false).rawMetadata();
    raw["Attributes_dic"]["uiComp_u32"] = 2000000000u;
    const auto device = opened(TovTest::qx5Image(raw, {}));
    try {
        device->metadata();
        FAIL() << "no exception";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Qx5FileDevice: component count exceeds the file");
    }

    // Loops whose product no table could hold.
    raw = small(false).rawMetadata();
    raw["Experiment_dic"]["uLoopPars_dic"]["uiCount_u32"] = 4000000000u;
    raw["Experiment_dic"]["ppNextLevelEx_dic"]["i0000000000_dic"]["uLoopPars_dic"]["uiCount_u32"] =
        4000000000u;
    const auto loops = opened(TovTest::qx5Image(raw, {}));
    EXPECT_THROW(loops->sequenceCount(), std::runtime_error);
}

TEST(DeviceHostile, FrameTimesOfAnOddSize) {
    const Qx5Example e = small(false);
    const auto device = opened(replaced(e, "CustomData|AcqTimesCache!", ByteBuffer(13, '\0')));
    EXPECT_EQ(device->frameMetadata(0, "/channels/0/time/relativeTimeMs"), 0.0);
    EXPECT_NO_THROW(device->frameMetadata(5, ""));
}

// The sequence count a damaged image claims; 0 when it gives none.
unsigned claimedFrames(const std::vector<char>& image) {
    Qx5FileDevice device(image.size(), image.data());
    unsigned count = 0;
    Qx5DeviceExercise::attempt([&] {
        if (device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr))
            count = device.sequenceCount();
    });
    return count;
}

// Random damage anywhere in a valid image, including the chunk map: a
// deterministic sweep, the same on every run. The seeds make some damaged
// loop counts claim millions of frames, whose table must cost no more than
// the file.
TEST(DeviceHostile, RandomDamage) {
    for (bool lossless : {false, true}) {
        const std::vector<char> image = TovTest::exampleQx5Image(small(lossless));
        std::mt19937 random(9);
        int costly = 0;
        const auto growth = TovTest::peakGrowthMb([&] {
            for (int round = 0; round < 300; ++round) {
                std::vector<char> damaged = image;
                const int bytes = 1 + static_cast<int>(random() % 8);
                for (int k = 0; k < bytes; ++k)
                    damaged[random() % damaged.size()] = static_cast<char>(random());
                exercise(damaged);
                costly += claimedFrames(damaged) > Tov::JsonMetadata::LoopIndexTable::kListedRowsFloor;
            }
        });
        EXPECT_GT(costly, 0) << "no damage reached a large loop-index table";
        if (growth) {
            EXPECT_LT(*growth, 256.0) << "megabytes for images of " << image.size() << " bytes";
        }
        // Cut at every page boundary and at random offsets.
        for (size_t cut = 0; cut <= image.size(); cut += 4096)
            exercise(std::vector<char>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut)));
        for (int round = 0; round < 50; ++round) {
            const size_t cut = random() % image.size();
            exercise(std::vector<char>(image.begin(), image.begin() + static_cast<std::ptrdiff_t>(cut)));
        }
    }
}

}  // namespace
