// Regression: the whole-frame transfers took their element size from the bits
// used, so a frame with 8 significant bits in 16-bit storage came out as
// every other byte (10, 20, 30, 40 read as 10, 0, 20, 0). Rows hold elements
// of the stored size on every road.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "support/FakeFrame.h"
#include "tov/core/IoImageDataDevice.h"

namespace {

using Tov::IoImageDataDevice;
using TovTest::FakeFrame;
using TovTest::FakeShape;

// One frame layout to test. In each listed case at most one of components and planes is above one;
// packedComponents(), expected() and the planar block count rely on that.
struct StoredCase {
    const char* name;
    long long bitsUsed;
    long long components;
    long long planes;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StoredCase. Failures then show the case name instead of a dump of raw bytes.
void PrintTo(const StoredCase& c, std::ostream* os) {
    *os << c.name;
}

// The static helpers read GetParam(), which is valid only while a parameterised test runs, so call
// them from TEST_P bodies.
class StoredElementSize : public ::testing::TestWithParam<StoredCase> {
protected:
    static FakeShape shape() {
        FakeShape s;
        s.storage = TovTest::Storage::Planes;
        s.width = 5;  // odd, so rows of 16-bit samples are padded
        s.height = 3;
        s.bitsUsed = GetParam().bitsUsed;
        // Fixed at 16 while bitsUsed varies, so an element is two bytes in every case, even where
        // only 8 bits are significant.
        s.bitsStored = 16;
        s.components = GetParam().components;
        s.planes = GetParam().planes;
        return s;
    }
    // Packed component count: planes of a multi-plane frame, else components.
    static long long packedComponents() {
        return GetParam().planes > 1 ? GetParam().planes : GetParam().components;
    }
    // The factor 5 is the frame width, so every pixel gets its own multiple of 10, and a component
    // step of 3 stays below the next pixel. The mask keeps the value within the used bits: with 8
    // bits, plane 2, x 4, y 2 gives 150 + 202 = 352, stored as 96. Samples within one case stay
    // distinct, so a misplaced one shows up.
    static std::uint16_t value(long long p, long long x, long long y, long long c) {
        const unsigned mask = (1u << GetParam().bitsUsed) - 1;
        return static_cast<std::uint16_t>((10 * (1 + x + 5 * y) + 3 * c + 101 * p) & mask);
    }
    // Writes through sample() rather than through a transfer, so the input does not depend on the
    // code under test.
    static void fill(FakeFrame& f) {
        for (long long p = 0; p < f.planes(); ++p)
            for (long long y = 0; y < f.height(); ++y)
                for (long long x = 0; x < f.width(); ++x)
                    for (long long c = 0; c < f.componentsPerPixel(); ++c)
                        f.sample<std::uint16_t>(p, x, y, c) = value(p, x, y, c);
    }
    // The stored sample that packed component k of pixel (x, y) must hold.
    static std::uint16_t expected(long long x, long long y, long long k) {
        // Planes become the packed components of a multi-plane frame, so k selects the plane there
        // and the component otherwise.
        return GetParam().planes > 1 ? value(k, x, y, 0) : value(0, x, y, k);
    }
};

TEST_P(StoredElementSize, PackedImageGivesStoredSamples) {
    FakeFrame f(shape(), IoImageDataDevice::NotOpen);
    fill(f);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read));
    const long long C = packedComponents(), stride = f.packedLineSize(4);
    std::vector<char> out(static_cast<size_t>(stride * f.height()));
    f.packedImage(out.data(), stride);
    for (long long y = 0; y < f.height(); ++y)
        for (long long x = 0; x < f.width(); ++x)
            for (long long k = 0; k < C; ++k) {
                std::uint16_t got;
                // Copied because a char buffer promises no alignment for 16-bit reads. With three
                // components, x 1 and k 2 lie (3 + 2) * 2 = 10 bytes into the row and must hold
                // 26.
                std::memcpy(&got, out.data() + y * stride + (x * C + k) * 2, 2);
                ASSERT_EQ(got, expected(x, y, k)) << "x " << x << " y " << y << " k " << k;
            }
}

TEST_P(StoredElementSize, SetPackedImageWritesBackWhatWasRead) {
    FakeFrame source(shape(), IoImageDataDevice::NotOpen);
    fill(source);
    ASSERT_TRUE(source.open(IoImageDataDevice::Read));
    const long long stride = source.packedLineSize(4);
    std::vector<char> packed(static_cast<size_t>(stride * source.height()));
    source.packedImage(packed.data(), stride);

    // The target is never filled, so the pattern can reach it only through setPackedImage().
    FakeFrame target(shape(), IoImageDataDevice::NotOpen);
    ASSERT_TRUE(target.open(IoImageDataDevice::Write));
    target.setPackedImage(packed.data(), stride);
    // Compared with value() sample by sample, not with the source frame, so a change to the source
    // could not hide an error.
    for (long long p = 0; p < source.planes(); ++p)
        for (long long y = 0; y < source.height(); ++y)
            for (long long x = 0; x < source.width(); ++x)
                for (long long c = 0; c < source.componentsPerPixel(); ++c)
                    ASSERT_EQ(target.sample<std::uint16_t>(p, x, y, c), value(p, x, y, c))
                        << "p " << p << " x " << x << " y " << y << " c " << c;
}

TEST_P(StoredElementSize, FloatTransfersGiveStoredSamples) {
    FakeFrame f(shape(), IoImageDataDevice::NotOpen);
    fill(f);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read));
    const long long C = packedComponents(), rowFloats = f.width() * C;
    std::vector<float> whole(static_cast<size_t>(rowFloats * f.height()));
    // The stride is in bytes, four per float, and leaves no padding between rows.
    f.packedImageToFloat(whole.data(), rowFloats * 4);
    for (long long y = 0; y < f.height(); ++y)
        for (long long x = 0; x < f.width(); ++x)
            for (long long k = 0; k < C; ++k)
                ASSERT_EQ(whole[static_cast<size_t>(y * rowFloats + x * C + k)], expected(x, y, k))
                    << "whole frame, x " << x << " y " << y << " k " << k;

    if (f.planes() > 1) return;  // rectangles are single-plane only
    // Starts away from the origin and is smaller than the frame, so an ignored offset or a row
    // step taken from the wrong width gives wrong values. The first float must be 70, the sample
    // at x 1, y 1.
    const Tov::Rectangle rect{1, 1, 3, 2};
    const long long rectFloats = rect.width * C;
    std::vector<float> part(static_cast<size_t>(rectFloats * rect.height));
    f.packedImageRectToFloat(part.data(), rectFloats * 4, rect);
    for (long long y = 0; y < rect.height; ++y)
        for (long long x = 0; x < rect.width; ++x)
            for (long long k = 0; k < C; ++k)
                ASSERT_EQ(part[static_cast<size_t>(y * rectFloats + x * C + k)],
                          expected(rect.x + x, rect.y + y, k))
                    << "rectangle, x " << x << " y " << y << " k " << k;
}

TEST_P(StoredElementSize, PlanarImageGivesStoredSamples) {
    FakeFrame f(shape(), IoImageDataDevice::NotOpen);
    fill(f);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read));
    // One block per plane or per component; as one factor is always 1, b can serve as the k of
    // expected().
    const long long blocks = f.planes() * f.componentsPerPixel();
    const long long stride = IoImageDataDevice::align(f.width() * 2, 4);
    std::vector<char> out(static_cast<size_t>(blocks * f.height() * stride));
    f.planarImage(out.data(), stride);
    for (long long b = 0; b < blocks; ++b)
        for (long long y = 0; y < f.height(); ++y)
            for (long long x = 0; x < f.width(); ++x) {
                std::uint16_t got;
                // Blocks follow each other at height * stride bytes: 10 bytes of samples padded to
                // 12, times 3 rows, puts block 1 at byte 36.
                std::memcpy(&got, out.data() + (b * f.height() + y) * stride + x * 2, 2);
                ASSERT_EQ(got, expected(x, y, b)) << "block " << b << " x " << x << " y " << y;
            }
}

// Three used depths, each with one component, three components and three planes. The names become
// part of the test names, so they must be unique and hold only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    SixteenBitStorage, StoredElementSize,
    ::testing::Values(StoredCase{"used8_oneComponent", 8, 1, 1}, StoredCase{"used8_threeComponents", 8, 3, 1},
                      StoredCase{"used8_threePlanes", 8, 1, 3}, StoredCase{"used12_oneComponent", 12, 1, 1},
                      StoredCase{"used12_threeComponents", 12, 3, 1},
                      StoredCase{"used12_threePlanes", 12, 1, 3}, StoredCase{"used16_oneComponent", 16, 1, 1},
                      StoredCase{"used16_threeComponents", 16, 3, 1},
                      StoredCase{"used16_threePlanes", 16, 1, 3}),
    [](const ::testing::TestParamInfo<StoredCase>& info) { return std::string(info.param.name); });

}  // namespace
