// Regression: a Qx5 frame whose significant bits fall in a smaller size class
// than its stored bits (8 of 16) came out wrong from the float and planar
// transfers, which took the element size from the bits used. Every
// whole-frame road gives the samples of the mapped plane.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using TovTest::Qx5Example;
using TovTest::TempDir;

// The stored size is not a field because example() fixes it at 16 bits. The name doubles as the
// gtest test name, so it may hold only letters, digits and underscores.
struct BitsCase {
    const char* name;
    unsigned bitsSignificant;
    unsigned channels;
    bool lossless;
};

// Found by gtest through argument-dependent lookup, so a failing case is shown by its name instead
// of a byte dump of the struct.
void PrintTo(const BitsCase& c, std::ostream* os) {
    *os << c.name;
}

class Qx5StoredBitsRoads : public ::testing::TestWithParam<BitsCase> {
protected:
    // Compression is an argument rather than taken from GetParam(), since the test needs the same
    // frames twice, once as the case asks and once uncompressed for mapping.
    static Qx5Example example(bool lossless) {
        Qx5Example e;
        e.timePoints = 1;
        e.zPlanes = 2;
        e.width = 7;  // odd, so 16-bit rows are padded
        e.height = 3;
        e.channels = GetParam().channels;
        e.bitsInMemory = 16;
        e.bitsSignificant = GetParam().bitsSignificant;
        e.lossless = lossless;
        return e;
    }
    static std::unique_ptr<Tov::Qx5FileDevice> opened(const std::string& path) {
        auto device = std::make_unique<Tov::Qx5FileDevice>(path);
        int error = 0;
        // ADD_FAILURE is used because fatal assertions cannot stand in a function that returns a
        // value. The failure is recorded and the device is still returned.
        if (!device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error)) ADD_FAILURE() << path;
        return device;
    }
    // Sample k of pixel (x, y) of a plane in the frame's own 16-bit rows.
    static std::uint16_t at(const char* plane, long long rowSize, long long x, long long y, long long k) {
        std::uint16_t v;
        std::memcpy(&v, plane + y * rowSize + (x * GetParam().channels + k) * 2, 2);
        return v;
    }
};

TEST_P(Qx5StoredBitsRoads, EveryWholeFrameRoadGivesTheMappedSamples) {
    TempDir dir;
    const Qx5Example e = example(GetParam().lossless);
    TovTest::writeExampleQx5(dir.file("frames.qx5"), e);
    // The reference: the plane of an uncompressed copy, mapped from the file.
    TovTest::writeExampleQx5(dir.file("mapped.qx5"), example(false));
    // Two devices on two files stay open side by side, so each sequence is compared while its
    // reference is still mapped.
    auto reference = opened(dir.file("mapped.qx5"));
    auto device = opened(dir.file("frames.qx5"));
    const long long C = e.channels, w = e.width, h = e.height;

    for (unsigned seq = 0; seq < e.sequenceCount(); ++seq) {
        SCOPED_TRACE("seq " + std::to_string(seq));
        auto mappedFrame = reference->imageData(seq);
        ASSERT_TRUE(mappedFrame->open(IoImageDataDevice::Read | IoImageDataDevice::Map));
        const auto* mapped = static_cast<const char*>(mappedFrame->memoryMappedPlane());
        // Fatal on purpose, as all comparisons below read through this pointer.
        ASSERT_NE(mapped, nullptr);
        // The row size with 4-byte alignment serves both the mapped plane and the packed
        // destination: 42 bytes become 44 for three channels.
        const long long rowSize = mappedFrame->packedLineSize(4);

        auto frame = device->imageData(seq);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        // Confirms that the file really carries the bit counts of the case. If both came back as
        // 16, the 8 of 16 cases would no longer test sizes that differ.
        EXPECT_EQ(frame->bitsPerComponentUsed(), GetParam().bitsSignificant);
        EXPECT_EQ(frame->bitsPerComponentStored(), 16);

        std::vector<char> packed(static_cast<size_t>(rowSize * h));
        frame->packedImage(packed.data(), rowSize);
        std::vector<float> floats(static_cast<size_t>(w * C * h));
        // Strides are in bytes while the vector counts floats: three channels give 21 floats, or
        // 84 bytes, per row without padding.
        frame->packedImageToFloat(floats.data(), w * C * 4);
        // Columns 2 to 5 of rows 1 and 2, away from the origin, so an ignored rectangle offset
        // gives wrong samples.
        const Tov::Rectangle rect{2, 1, 4, 2};
        std::vector<float> rectFloats(static_cast<size_t>(rect.width * C * rect.height));
        frame->packedImageRectToFloat(rectFloats.data(), rect.width * C * 4, rect);
        // One component of a row is 14 bytes, aligned to 16, and the buffer holds h such rows for
        // each component in turn.
        const long long planarStride = IoImageDataDevice::align(w * 2, 4);
        std::vector<char> planar(static_cast<size_t>(planarStride * h * C));
        frame->planarImage(planar.data(), planarStride);

        for (long long y = 0; y < h; ++y)
            for (long long x = 0; x < w; ++x)
                for (long long k = 0; k < C; ++k) {
                    const std::uint16_t want = at(mapped, rowSize, x, y, k);
                    // The reference itself is checked against the generator first, so an error
                    // shared by the mapping and the other roads cannot pass.
                    ASSERT_EQ(want, e.sample(seq, x, y, k));
                    ASSERT_EQ(at(packed.data(), rowSize, x, y, k), want) << "packedImage " << x << "," << y;
                    // The comparison can be exact, since a float represents every 16-bit integer.
                    ASSERT_EQ(floats[static_cast<size_t>((y * w + x) * C + k)], want)
                        << "packedImageToFloat " << x << "," << y << " component " << k;
                    std::uint16_t planarValue;
                    // Component blocks are h rows apart: component 1 at x = 3, y = 2 lies at (1 *
                    // 3 + 2) * 16 + 6 = 86.
                    std::memcpy(&planarValue, planar.data() + (k * h + y) * planarStride + x * 2, 2);
                    ASSERT_EQ(planarValue, want) << "planarImage " << x << "," << y << " component " << k;
                    // The rectangle's floats are tightly packed and counted from its own corner.
                    // With three channels, component 1 of (3, 2) is element ((2 - 1) * 4 + 3 - 2)
                    // * 3 + 1 = 16.
                    if (x >= rect.x && x < rect.x + rect.width && y >= rect.y && y < rect.y + rect.height) {
                        ASSERT_EQ(
                            rectFloats[static_cast<size_t>(((y - rect.y) * rect.width + x - rect.x) * C + k)],
                            want)
                            << "packedImageRectToFloat " << x << "," << y << " component " << k;
                    }
                }
    }
}

INSTANTIATE_TEST_SUITE_P(SixteenBitStorage, Qx5StoredBitsRoads,
                         ::testing::Values(BitsCase{"used8_oneChannel_raw", 8, 1, false},
                                           BitsCase{"used8_threeChannels_raw", 8, 3, false},
                                           BitsCase{"used8_threeChannels_lossless", 8, 3, true},
                                           BitsCase{"used12_oneChannel_raw", 12, 1, false},
                                           BitsCase{"used12_threeChannels_lossless", 12, 3, true},
                                           BitsCase{"used16_oneChannel_lossless", 16, 1, true},
                                           BitsCase{"used16_threeChannels_raw", 16, 3, false}),
                         [](const ::testing::TestParamInfo<BitsCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
