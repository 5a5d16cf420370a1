/*
 * Exercises the base class IoImageDataDevice through FakeFrame. The first group covers state and
 * arithmetic: properties, open modes, size rounding and the abort flag. The second moves whole
 * frames between planes and packed, planar or float buffers. Expected samples are recomputed with
 * sampleValue() from the same coordinates that fillFrame() used, so no reference image is kept.
 * Tests of refused calls check the error text, and several also check that no plane was read,
 * which shows that the refusal came first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/Expect.h"
#include "support/FakeFrame.h"
#include "tov/core/Exception.h"
#include "tov/core/IoImageDataDevice.h"

namespace {

using TovTest::expectThrowText;

using Tov::IoImageDataDevice;
using TovTest::FakeFrame;
using TovTest::FakeShape;

// A pure function of the position. The multiplier is odd, so two positions with different sums
// below 2^bits never get the same value. For the first sample and 8 bits the result is 2654435761
// mod 256 = 177.
unsigned long long sampleValue(long long p, long long x, long long y, long long c, long long bits) {
    const unsigned long long v =
        static_cast<unsigned long long>(p * 97 + y * 31 + x * 7 + c * 3 + 1) * 2654435761u;
    // Shifting a 64-bit value by 64 is undefined, so full-width samples skip the mask.
    return bits >= 64 ? v : v & ((1ull << bits) - 1);
}

// T must match the stored width of the frame, while bits is the number of used bits that limits
// the values.
template <class T>
void fill(FakeFrame& f, long long bits) {
    for (long long p = 0; p < f.planes(); ++p)
        for (long long y = 0; y < f.height(); ++y)
            for (long long x = 0; x < f.width(); ++x)
                for (long long c = 0; c < f.componentsPerPixel(); ++c)
                    f.sample<T>(p, x, y, c) = static_cast<T>(sampleValue(p, x, y, c, bits));
}

void fillFrame(FakeFrame& f) {
    // The element type follows the stored bits and the value range the used ones, so a frame with
    // 12 bits in 16 gets 16-bit elements below 4096.
    switch (IoImageDataDevice::bytesPerComponent(f.bitsPerComponentStored())) {
        case 1:
            return fill<std::uint8_t>(f, f.bitsPerComponentUsed());
        case 2:
            return fill<std::uint16_t>(f, f.bitsPerComponentUsed());
        case 4:
            return fill<std::uint32_t>(f, f.bitsPerComponentUsed());
        default:
            return fill<std::uint64_t>(f, f.bitsPerComponentUsed());
    }
}

// Copies the bytes out because a byte offset into a char buffer need not be aligned for T. The
// offset is not checked against the buffer's size.
template <class T>
T elementAt(const std::vector<char>& buffer, long long byteOffset) {
    T value;
    std::memcpy(&value, buffer.data() + byteOffset, sizeof(T));
    return value;
}

// ---------------------------------------------------------------------------
// The model: defaults, properties, arithmetic, open and close, abort.

TEST(IoImageDataDevice, NewFrameDefaults) {
    FakeFrame f(FakeShape{}, IoImageDataDevice::NotOpen);
    EXPECT_EQ(f.openMode(), IoImageDataDevice::NotOpen);
    EXPECT_EQ(f.abortFlag(), nullptr);
    EXPECT_EQ(f.propertyInt(IoImageDataDevice::PropertyReserved), 0);
    // -1 is the default the thread-count tests of the downsampled reads also pass in explicitly.
    EXPECT_EQ(f.propertyInt(IoImageDataDevice::PropertyThreadCount), -1);
    EXPECT_EQ(f.propertyInt(IoImageDataDevice::PropertyStrictTiff), 0);
    // An unknown property throws on reading instead of giving a default; setting it is what makes
    // it readable, as the next two lines show.
    expectThrowText<std::logic_error>([&] { f.propertyInt(static_cast<IoImageDataDevice::Property>(4)); },
                                      "IoImageDataDevice::propertyInt: no such property");
    f.setPropertyInt(static_cast<IoImageDataDevice::Property>(4), 7);
    EXPECT_EQ(f.propertyInt(static_cast<IoImageDataDevice::Property>(4)), 7);
}

TEST(IoImageDataDevice, OpenAndClose) {
    FakeFrame f(FakeShape{});
    EXPECT_TRUE(f.open(IoImageDataDevice::Read));
    EXPECT_TRUE(f.open(IoImageDataDevice::Read | IoImageDataDevice::Write));  // the base does not refuse
    // Read and Write are bits that combine to 3, and the second open replaces the first mode.
    EXPECT_EQ(f.openMode(), 3u);
    f.close();
    EXPECT_EQ(f.openMode(), IoImageDataDevice::NotOpen);
    expectThrowText<std::logic_error>([&] { f.close(); }, "IoImageDataDevice::close: already closed");
}

TEST(IoImageDataDevice, SixteenBitOverflowMask) {
    // A mask is due when a 16-bit sample has unused high bits: 9 used bits give 2^9 - 1 = 0x01FF.
    // For 8, 16 and 32 bits the answer is false and the caller's mask must keep its 0xABCD.
    const struct {
        long long bits;
        bool fix;
        unsigned short mask;
    } cases[] = {{8, false, 0xABCD}, {9, true, 0x01FF},   {12, true, 0x0FFF},
                 {15, true, 0x7FFF}, {16, false, 0xABCD}, {32, false, 0xABCD}};
    for (const auto& c : cases) {
        FakeShape shape;
        shape.bitsUsed = c.bits;
        shape.bitsStored = c.bits <= 8 ? 8 : c.bits <= 16 ? 16 : 32;
        FakeFrame f(shape);
        unsigned short mask = 0xABCD;
        EXPECT_EQ(f.shouldFix16bitDataOverflow(&mask), c.fix) << c.bits;
        EXPECT_EQ(mask, c.mask) << c.bits;
        // The mask is optional; a caller may ask just for the yes or no.
        EXPECT_EQ(f.shouldFix16bitDataOverflow(nullptr), c.fix);
    }
}

TEST(IoImageDataDevice, SizeArithmetic) {
    // Bits are rounded up to an element of 1, 2, 4 or 8 bytes, so 17 bits take 4. Zero and
    // negative counts give 1, and more than 64 bits give 0, which is no usable size.
    const std::pair<long long, long long> bytes[] = {{0, 1},  {-3, 1}, {8, 1},  {9, 2},
                                                     {16, 2}, {17, 4}, {33, 8}, {65, 0}};
    for (const auto& [bits, expected] : bytes)
        EXPECT_EQ(IoImageDataDevice::bytesPerComponent(bits), expected) << bits;
    EXPECT_EQ(IoImageDataDevice::align(10, 4), 12);
    EXPECT_EQ(IoImageDataDevice::align(12, 4), 12);
    EXPECT_EQ(IoImageDataDevice::align(0, 4), 0);
    EXPECT_EQ(IoImageDataDevice::align(7, 1), 7);
    // align(v, 0) divided by zero.
    expectThrowText<std::invalid_argument>([] { IoImageDataDevice::align(10, 0); },
                                           "IoImageDataDevice::align: alignment must be positive");

    FakeShape shape;
    shape.width = 5;
    shape.components = 3;
    // Five pixels of three bytes are 15, rounded up to 16. With 16-bit samples below, 30 becomes
    // 32.
    EXPECT_EQ(FakeFrame(shape).packedLineSize(4), 16);
    shape.bitsUsed = shape.bitsStored = 16;
    EXPECT_EQ(FakeFrame(shape).packedLineSize(4), 32);
    shape.components = 1;
    shape.planes = 3;
    // Three planes of one component count as three channels, so the packed row is as long as that
    // of one plane with three components.
    EXPECT_EQ(FakeFrame(shape).channels(), 3);
    EXPECT_EQ(FakeFrame(shape).packedLineSize(4), 32);

    // Regression: the public row size wrapped where the library's checked one refuses.
    class WideRows : public FakeFrame {
    public:
        using FakeFrame::FakeFrame;
        // Three channels of 2 bytes for 2^62 pixels exceed a long long, so the multiplication
        // itself has to be checked before the alignment.
        long long width() const override { return 1LL << 62; }
    };
    expectThrowText<std::runtime_error>([&] { WideRows(shape).packedLineSize(4); },
                                        "IoImageDataDevice: invalid frame geometry");
    expectThrowText<std::invalid_argument>([&] { FakeFrame(shape).packedLineSize(0); },
                                           "IoImageDataDevice::align: alignment must be positive");
}

TEST(IoImageDataDevice, AbortFlag) {
    FakeFrame f(FakeShape{});
    // Without a flag the check does nothing.
    EXPECT_NO_THROW(f.checkAbort());
    bool flag = false;
    f.setAbortFlag(&flag);
    EXPECT_NO_THROW(f.checkAbort());
    // The frame keeps the pointer, so a later change of the variable is seen. The atomic store
    // sets it the way another thread would.
    std::atomic_ref<bool>(flag).store(true);
    expectThrowText<Tov::Exception::Aborted>([&] { f.checkAbort(); }, "aborted");
    EXPECT_TRUE(f.isAborted());
}

// ---------------------------------------------------------------------------
// Whole-frame transfers.

TEST(WholeFrameTransfers, SinglePlaneReadsStraightIntoTheCallersBuffer) {
    FakeShape shape;
    shape.width = 5;
    shape.height = 2;
    shape.components = 3;
    FakeFrame f(shape);
    fillFrame(f);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read));
    std::vector<char> packed(32, '\x55');
    f.packedImage(packed.data(), 16);
    // One single read, and its destination is the caller's own pointer, so no temporary was
    // involved.
    ASSERT_EQ(f.readDestinations, std::vector<const void*>{packed.data()});
    std::vector<char> direct(32, '\x55');
    f.readCurrentPlane(direct.data(), 16);
    // Both buffers started with the same filler, so the comparison also covers byte 15 of each
    // row, the one past the 15 bytes of samples.
    EXPECT_EQ(packed, direct);
}

// componentOfPlane holds one entry per plane: the position inside the packed pixel where that
// plane must end up.
struct PlaneOrderCase {
    const char* name;
    long long bits;
    long long planes;
    IoImageDataDevice::Interpretation interpretation;
    std::vector<long long> componentOfPlane;
};

// GoogleTest finds this function through the argument's type and prints the name in failure
// messages instead of the raw bytes of the case.
void PrintTo(const PlaneOrderCase& c, std::ostream* os) {
    *os << c.name;
}

class PackedPlanes : public ::testing::TestWithParam<PlaneOrderCase> {};

TEST_P(PackedPlanes, EachPlaneLandsInItsComponentAndWritesBack) {
    const PlaneOrderCase& c = GetParam();
    FakeShape shape;
    shape.width = 7;
    shape.height = 3;
    shape.bitsUsed = c.bits;
    // Picks the smallest of the three storage sizes that holds the used bits, so 12 bits are
    // stored in 16.
    shape.bitsStored = c.bits <= 8 ? 8 : c.bits <= 16 ? 16 : 32;
    shape.planes = c.planes;
    shape.interpretation = c.interpretation;
    FakeFrame f(shape);
    fillFrame(f);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read | IoImageDataDevice::Write));

    const long long element = f.bytesPerComponent();
    const long long stride = f.packedLineSize(4) + 8;  // room past the row must stay untouched
    std::vector<char> packed(static_cast<size_t>(stride * shape.height), '\x5A');
    f.packedImage(packed.data(), stride);
    for (long long p = 0; p < c.planes; ++p)
        for (long long y = 0; y < shape.height; ++y)
            for (long long x = 0; x < shape.width; ++x) {
                // For rgb16, plane 0 goes to component 2, so its sample at x = 1 in the first row
                // lies at byte (1 * 3 + 2) * 2 = 10.
                const long long at = y * stride + (x * c.planes + c.componentOfPlane[p]) * element;
                unsigned long long got = 0;
                // Copying fewer than 8 bytes into a zeroed integer gives the sample's value only
                // on a little-endian machine.
                std::memcpy(&got, packed.data() + at, static_cast<size_t>(element));
                ASSERT_EQ(got, sampleValue(p, x, y, 0, c.bits)) << "plane " << p << " x " << x << " y " << y;
            }
    // Covers the alignment padding as well as the extra 8 bytes: rgb16 has 42 bytes of samples in
    // a stride of 44 + 8, so bytes 42 to 51 must keep the filler.
    for (long long y = 0; y < shape.height; ++y)
        for (long long i = shape.width * c.planes * element; i < stride; ++i)
            ASSERT_EQ(packed[y * stride + i], '\x5A');

    // The way back: writing the packed buffer into an empty frame must restore every plane, which
    // also proves that both directions use the same component order. Write mode alone is enough
    // for it.
    FakeFrame copy(shape);
    ASSERT_TRUE(copy.open(IoImageDataDevice::Write));
    copy.setPackedImage(packed.data(), stride);
    for (long long p = 0; p < c.planes; ++p) EXPECT_EQ(copy.plane(p), f.plane(p)) << "plane " << p;
}

// The last argument turns each case into a test name. GoogleTest accepts only letters, digits and
// underscores there, and the names must differ.
INSTANTIATE_TEST_SUITE_P(
    Orders, PackedPlanes,
    ::testing::Values(PlaneOrderCase{"rgb16", 16, 3, IoImageDataDevice::InterpretationRgb, {2, 1, 0}},
                      PlaneOrderCase{"none16", 16, 3, IoImageDataDevice::InterpretationNone, {0, 1, 2}},
                      PlaneOrderCase{"rgba8", 8, 4, IoImageDataDevice::InterpretationRgba, {3, 2, 1, 0}},
                      PlaneOrderCase{"twoPlanes12", 12, 2, IoImageDataDevice::InterpretationNone, {0, 1}},
                      PlaneOrderCase{
                          "fivePlanes32", 32, 5, IoImageDataDevice::InterpretationNone, {0, 1, 2, 3, 4}}),
    [](const auto& info) { return std::string(info.param.name); });

// The reversed orders named a component outside the pixel (a negative one
// for the fourth plane of an RGB frame) and wrote outside the buffer.
TEST(WholeFrameTransfers, ReversedOrderNeedsItsPlaneCount) {
    // RGB goes with three planes and RGBA with four; the cases are one plane short or one too
    // many.
    const struct {
        long long planes;
        IoImageDataDevice::Interpretation interpretation;
    } cases[] = {{2, IoImageDataDevice::InterpretationRgb},
                 {4, IoImageDataDevice::InterpretationRgb},
                 {3, IoImageDataDevice::InterpretationRgba},
                 {5, IoImageDataDevice::InterpretationRgba}};
    for (const auto& c : cases) {
        FakeShape shape;
        shape.width = 4;
        shape.height = 2;
        shape.planes = c.planes;
        shape.interpretation = c.interpretation;
        FakeFrame f(shape);
        ASSERT_TRUE(f.open(IoImageDataDevice::Read | IoImageDataDevice::Write));
        std::vector<char> packed(static_cast<size_t>(f.packedLineSize(4) * 2), '\x11');
        const std::vector<char> before = packed;
        const std::string text = "IoImageDataDevice: the interpretation does not match the number of planes";
        expectThrowText<std::logic_error>([&] { f.packedImage(packed.data(), f.packedLineSize(4)); }, text);
        expectThrowText<std::logic_error>([&] { f.setPackedImage(packed.data(), f.packedLineSize(4)); },
                                          text);
        // Room for two rows of four pixels with one float per plane. The stride passed below is in
        // bytes, hence the further factor of 4.
        std::vector<float> floats(static_cast<size_t>(4 * c.planes * 2));
        expectThrowText<std::logic_error>([&] { f.packedImageToFloat(floats.data(), 4 * c.planes * 4); },
                                          text);
        // The mismatch has to be noticed before the first plane is moved, so neither the buffer
        // nor the list of reads may change.
        EXPECT_EQ(packed, before);
        EXPECT_TRUE(f.readDestinations.empty());
    }
}

TEST(WholeFrameTransfers, PlanarImage) {
    FakeShape shape;
    shape.width = 2;
    shape.height = 4;
    shape.components = 3;
    FakeFrame f(shape);
    fillFrame(f);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read));
    std::vector<char> planar(3 * 4 * 8, '\x77');
    f.planarImage(planar.data(), 8);
    // Component c forms a block of 4 rows with a stride of 8, so it starts at byte c * 32, and
    // each row holds two samples.
    for (long long c = 0; c < 3; ++c)
        for (long long y = 0; y < 4; ++y)
            for (long long x = 0; x < 2; ++x)
                EXPECT_EQ(static_cast<unsigned char>(planar[c * 32 + y * 8 + x]), sampleValue(0, x, y, c, 8));
    EXPECT_EQ(planar[2], '\x77');  // only width samples per row

    // The same picture as three planes of 10 bits in 16-bit storage. A row now takes 4 of its 8
    // bytes.
    shape.components = 1;
    shape.planes = 3;
    shape.bitsUsed = 10;
    shape.bitsStored = 16;
    FakeFrame planes(shape);
    fillFrame(planes);
    ASSERT_TRUE(planes.open(IoImageDataDevice::Read));
    std::vector<char> blocks(3 * 4 * 8);
    planes.planarImage(blocks.data(), 8);
    // Checks the last sample of each block: three rows down at 8 bytes each, then one 2-byte
    // sample in, which is x = 1, y = 3.
    for (long long p = 0; p < 3; ++p)
        EXPECT_EQ(elementAt<std::uint16_t>(blocks, p * 32 + 3 * 8 + 2), sampleValue(p, 1, 3, 0, 10));
}

TEST(WholeFrameTransfers, ToFloat) {
    FakeShape shape;
    shape.width = 3;
    shape.height = 2;
    shape.bitsUsed = 12;
    shape.bitsStored = 16;
    FakeFrame twelve(shape);
    twelve.sample<std::uint16_t>(0, 2, 1) = 4095;
    ASSERT_TRUE(twelve.open(IoImageDataDevice::Read));
    // Four floats per row for three pixels, so the fourth is padding. The stride of 16 is in
    // bytes.
    std::vector<float> out(2 * 4, -1.0f);
    twelve.packedImageToFloat(out.data(), 16);
    // The full 12-bit value comes out as 4095, not scaled to the range 0 to 1.
    EXPECT_EQ(out[4 + 2], 4095.0f);
    EXPECT_EQ(out[3], -1.0f);  // the stride padding stays

    // Only frames whose data format is float hold floats; a 32-bit unsigned
    // frame was handed out as if its integers were floats.
    shape.bitsUsed = shape.bitsStored = 32;
    FakeFrame integers(shape);
    // Above the largest signed 32-bit integer, so a conversion through a signed type would turn it
    // negative. It is 5859375 * 512 and therefore exact in a float, which allows the comparison
    // for equality.
    integers.sample<std::uint32_t>(0, 0, 0) = 3000000000u;
    integers.sample<std::uint32_t>(0, 1, 0) = 1u;
    ASSERT_TRUE(integers.open(IoImageDataDevice::Read));
    integers.packedImageToFloat(out.data(), 16);
    EXPECT_EQ(out[0], 3000000000.0f);
    EXPECT_EQ(out[1], 1.0f);
    // The rectangle starts at x = 1, so the first float is now the sample that was second before.
    integers.packedImageRectToFloat(out.data(), 16, Tov::Rectangle{1, 0, 2, 1});
    EXPECT_EQ(out[0], 1.0f);

    shape.dataFormat = IoImageDataDevice::DataFormatFloat;
    FakeFrame floats(shape);
    const float value = -2.5f;
    // Stores the bit pattern of the float in the 32-bit sample; an assignment would convert the
    // number to an integer.
    std::memcpy(&floats.sample<std::uint32_t>(0, 1, 1), &value, sizeof value);
    ASSERT_TRUE(floats.open(IoImageDataDevice::Read));
    floats.packedImageToFloat(out.data(), 16);
    EXPECT_EQ(out[4 + 1], -2.5f);
    // No conversion is needed for float data, so the last read must have gone straight to the
    // output.
    EXPECT_EQ(floats.readDestinations.back(), out.data());  // copied as they are

    shape = FakeShape{};
    shape.width = 2;
    shape.height = 1;
    shape.planes = 3;
    shape.interpretation = IoImageDataDevice::InterpretationRgb;
    FakeFrame rgb(shape);
    rgb.sample<std::uint8_t>(0, 1, 0) = 200;
    ASSERT_TRUE(rgb.open(IoImageDataDevice::Read));
    std::vector<float> pixels(6);
    rgb.packedImageToFloat(pixels.data(), 24);
    // The second pixel starts at float 3, and plane 0 of an RGB frame is component 2, so the
    // reversed order applies to floats too.
    EXPECT_EQ(pixels[3 + 2], 200.0f);
}

TEST(WholeFrameTransfers, Rectangles) {
    FakeShape shape;
    shape.width = 6;
    shape.height = 4;
    shape.components = 2;
    shape.bitsUsed = 9;
    shape.bitsStored = 16;
    FakeFrame f(shape);
    fillFrame(f);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read));
    std::vector<char> rect(2 * 12);
    f.packedImageRect(rect.data(), 12, Tov::Rectangle{2, 1, 3, 2});
    // The row is 3 * 2 * 2 = 12 bytes. Offset 12 + 4 + 2 is row 1, pixel 1, component 1 of the
    // rectangle, which is column 3, row 2 of the frame.
    EXPECT_EQ(elementAt<std::uint16_t>(rect, 12 + 2 * 2 + 1 * 2 + 0), sampleValue(0, 2 + 1, 1 + 1, 1, 9));

    std::vector<float> floats(2 * 6, -1.0f);
    f.packedImageRectToFloat(floats.data(), 24, Tov::Rectangle{2, 1, 3, 2});
    // Index 11 is the last float: pixel 2 of row 1, component 1, taken from column 4, row 2.
    EXPECT_EQ(floats[6 + 2 * 2 + 1], static_cast<float>(sampleValue(0, 4, 2, 1, 9)));

    // The temporary is sized from the rectangle; an empty, negative or
    // outside rectangle that a frame reads as something else overran it.
    for (const Tov::Rectangle& bad :
         {Tov::Rectangle{0, 0, 0, 0}, Tov::Rectangle{0, 0, -1, 2}, Tov::Rectangle{-1, 0, 2, 2},
          Tov::Rectangle{5, 0, 2, 1}, Tov::Rectangle{0, 3, 1, 2}, Tov::Rectangle{0, 0, 1, -4}}) {
        // The frame is 6 x 4, so besides the empty and negative ones this refuses columns 5 to 6
        // and rows 3 to 4, each one step over the edge.
        expectThrowText<std::invalid_argument>(
            [&] { f.packedImageRectToFloat(floats.data(), 24, bad); },
            "IoImageDataDevice::packedImageRectToFloat: rectangle outside the frame");
    }

    // With several planes both rectangle reads are refused, and the float version reports the text
    // of packedImageRect.
    shape.planes = 3;
    shape.components = 1;
    FakeFrame planes(shape);
    ASSERT_TRUE(planes.open(IoImageDataDevice::Read));
    const std::string text = "IoImageDataDevice::packedImageRect: not implemented for multiple plane images";
    expectThrowText<std::logic_error>([&] { planes.packedImageRect(rect.data(), 12, Tov::Rectangle{}); },
                                      text);
    expectThrowText<std::logic_error>(
        [&] { planes.packedImageRectToFloat(floats.data(), 24, Tov::Rectangle{}); }, text);
}

TEST(WholeFrameTransfers, UnsupportedBitDepths) {
    FakeShape shape;
    shape.width = 2;
    shape.height = 2;
    // 64-bit samples can be stored and read back, but not converted or moved between planes and
    // components.
    shape.bitsUsed = shape.bitsStored = 64;
    FakeFrame single(shape);
    fillFrame(single);
    ASSERT_TRUE(single.open(IoImageDataDevice::Read));
    std::vector<char> out(64);
    single.packedImage(out.data(), 16);  // a single plane needs no conversion
    EXPECT_EQ(elementAt<std::uint64_t>(out, 16 + 8), sampleValue(0, 1, 1, 0, 64));
    std::vector<float> floats(8);
    expectThrowText<std::logic_error>([&] { single.packedImageToFloat(floats.data(), 8); },
                                      "copyPlaneToComponent: unsupported bitdepth for conversion");

    shape.planes = 3;
    FakeFrame planes(shape);
    ASSERT_TRUE(planes.open(IoImageDataDevice::Read | IoImageDataDevice::Write));
    // Two rows of two pixels, each with three samples of 8 bytes.
    std::vector<char> packed(2 * 48);
    expectThrowText<std::logic_error>([&] { planes.packedImage(packed.data(), 48); },
                                      "copyPlaneToComponent: unsupported bitdepth for conversion");
    expectThrowText<std::logic_error>([&] { planes.setPackedImage(packed.data(), 48); },
                                      "copyComponentToPlane: unsupported bitdepth for conversion");

    shape.planes = 1;
    // One plane with two components, so that planarImage has to split the pixels, which is the
    // step that lacks 64-bit support.
    shape.components = 2;
    FakeFrame components(shape);
    ASSERT_TRUE(components.open(IoImageDataDevice::Read));
    expectThrowText<std::logic_error>([&] { components.planarImage(packed.data(), 16); },
                                      "copyComponentToPlane: unsupported bitdepth for conversion");
}

TEST(WholeFrameTransfers, ClosedFrameRefusesEveryTransfer) {
    FakeShape shape;
    shape.planes = 3;
    FakeFrame f(shape, IoImageDataDevice::NotOpen);
    std::vector<char> buffer(64);
    std::vector<float> floats(16);
    // Every read reports this one text. The frame has three planes, so the rectangle reads also
    // show that the open mode is checked before the number of planes.
    const std::string notReadible = "IoImageDataDevice::readImage: not readible";
    expectThrowText<std::logic_error>([&] { f.packedImage(buffer.data(), 4); }, notReadible);
    expectThrowText<std::logic_error>([&] { f.packedImageToFloat(floats.data(), 16); }, notReadible);
    expectThrowText<std::logic_error>([&] { f.packedImageRect(buffer.data(), 4, Tov::Rectangle{}); },
                                      notReadible);
    expectThrowText<std::logic_error>([&] { f.packedImageRectToFloat(floats.data(), 4, Tov::Rectangle{}); },
                                      notReadible);
    expectThrowText<std::logic_error>([&] { f.planarImage(buffer.data(), 4); }, notReadible);
    expectThrowText<std::logic_error>([&] { f.setPackedImage(buffer.data(), 4); },
                                      "IoImageDataDevice::readImage: not writable");
    // An open frame is not enough: write mode alone still refuses reads.
    ASSERT_TRUE(f.open(IoImageDataDevice::Write));
    expectThrowText<std::logic_error>([&] { f.packedImage(buffer.data(), 4); }, notReadible);
}

// readPackedFrame is one road for every frame class: rows of the packed rule
// at 4 bytes, a short buffer refused before the frame opens, and the frame
// open for reading around the class's own filling (packedImage unless it
// packs its storage itself) and closed again, also when the filling throws.
TEST(WholeFrameTransfers, ReadPackedFrameOpensAroundTheFrameClassesFilling) {
    class OwnPacking : public FakeFrame {
    public:
        using FakeFrame::FakeFrame;
        // Lets the test see from outside with which stride and in which mode the base class called
        // the filling.
        std::vector<std::pair<long long, OpenMode>> fills;  // stride, mode while filling
        bool fails = false;

    protected:
        void fillPackedFrame(void* dst, long long stride) override {
            fills.emplace_back(stride, openMode());
            if (fails) throw std::runtime_error("cannot decode");
            // Writes the padding too, so all 32 bytes of the output get the same value.
            std::memset(dst, 0x11, static_cast<size_t>(stride * height()));
        }
    };
    FakeShape shape;
    shape.width = 5;
    shape.height = 2;
    shape.components = 3;  // 15 bytes a row, 16 packed
    OwnPacking own(shape, IoImageDataDevice::NotOpen);
    std::vector<char> out(32);
    // Two rows of 16 bytes need 32. One byte less, or no buffer at all, gives false instead of an
    // exception, and the filling must not have been called.
    EXPECT_FALSE(own.readPackedFrame(out.data(), 31));
    EXPECT_FALSE(own.readPackedFrame(nullptr, 32));
    EXPECT_TRUE(own.fills.empty());
    ASSERT_TRUE(own.readPackedFrame(out.data(), out.size()));
    ASSERT_EQ(own.fills.size(), 1u);
    EXPECT_EQ(own.fills[0].first, 16);
    EXPECT_EQ(own.fills[0].second, IoImageDataDevice::Read);
    // The frame was closed before the call and must be closed after it.
    EXPECT_EQ(own.openMode(), IoImageDataDevice::NotOpen);
    EXPECT_EQ(out, std::vector<char>(32, 0x11));
    // The exception has to pass through unchanged while the frame is closed on the way; otherwise
    // it would stay open in read mode.
    own.fails = true;
    expectThrowText<std::runtime_error>([&] { own.readPackedFrame(out.data(), out.size()); },
                                        "cannot decode");
    EXPECT_EQ(own.openMode(), IoImageDataDevice::NotOpen);

    // This frame has no filling of its own, so the result must equal packedImage with the packed
    // stride of 16. Both buffers start zeroed, so padding bytes left alone compare equal.
    shape.components = 1;
    shape.planes = 3;
    FakeFrame planes(shape, IoImageDataDevice::NotOpen);
    fillFrame(planes);
    std::vector<char> packed(32), expected(32);
    ASSERT_TRUE(planes.readPackedFrame(packed.data(), packed.size()));
    ASSERT_TRUE(planes.open(IoImageDataDevice::Read));
    planes.packedImage(expected.data(), 16);
    EXPECT_EQ(packed, expected);
}

// Geometry read from a file can be hostile: sizes must not wrap around into a
// small temporary that the frame then overruns.
TEST(WholeFrameTransfers, ImpossibleGeometryIsRefusedBeforeAllocating) {
    class HugeFrame : public FakeFrame {
    public:
        using FakeFrame::FakeFrame;
        // Only the reported width is huge. Three planes of 2 bytes per sample multiply it past the
        // range of a long long, and the empty list of reads shows that the size was refused first.
        long long width() const override { return std::numeric_limits<long long>::max() / 2; }
    };
    FakeShape shape;
    shape.planes = 3;
    shape.bitsUsed = shape.bitsStored = 16;
    HugeFrame f(shape);
    ASSERT_TRUE(f.open(IoImageDataDevice::Read));
    std::vector<char> out(16);
    EXPECT_THROW(f.packedImage(out.data(), 16), std::runtime_error);
    EXPECT_TRUE(f.readDestinations.empty());

    shape.bitsUsed = 16;
    shape.bitsStored = 8;  // samples wider than their storage would read past the rows
    FakeFrame narrow(shape);
    ASSERT_TRUE(narrow.open(IoImageDataDevice::Read));
    expectThrowText<std::runtime_error>([&] { narrow.packedImage(out.data(), 16); },
                                        "IoImageDataDevice: more bits used than stored");
}

// The whole-frame transfers allowed any line alignment while the downsampled
// and picking reads capped it: a frame reporting a 2^41-byte alignment made
// packedImage ask for a temporary of 2^44 bytes. Every road now refuses the
// same geometry with the same error.
TEST(WholeFrameTransfers, EveryRoadRefusesTheSameImpossibleAlignment) {
    class HugeAlignment : public FakeFrame {
    public:
        using FakeFrame::FakeFrame;
        // 2^41 is a valid long long and nothing overflows by itself, so this is caught only by a
        // limit on the alignment, not by checked multiplication.
        long long lineAlignment() const override { return 1LL << 41; }
    };
    FakeShape shape;
    shape.planes = 3;
    HugeAlignment f(shape);
    std::vector<char> out(1024);
    std::vector<float> floats(256);
    const std::vector<IoImageDataDevice::Coordinates> one = {{1, 1}};
    const std::string text = "IoImageDataDevice: invalid frame geometry";
    // Four entry points, one error: type and text must be the same for packed, float, downsampled
    // and single-pixel reads, and none of them may have read a plane.
    expectThrowText<std::runtime_error>([&] { f.packedImage(out.data(), 24); }, text);
    expectThrowText<std::runtime_error>([&] { f.packedImageToFloat(floats.data(), 96); }, text);
    expectThrowText<std::runtime_error>([&] { f.packedDownsampledRect(4, 4, 0, 0, 4, 4, out.data(), 24); },
                                        text);
    expectThrowText<std::runtime_error>([&] { f.packedPixels(one, out.data(), 3); }, text);
    EXPECT_TRUE(f.readDestinations.empty());
}

}  // namespace
