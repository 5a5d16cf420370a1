// The write path: raw metadata chunks, whole frames and rectangles written
// and added through frame objects, Tov::addData, and the checks that keep a
// caller's short buffer or an odd rectangle from being read out of bounds.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"
#include "tov/qx5/detail/Qx5ImageData.h"

namespace {

using nlohmann::json;
using Tov::ByteBuffer;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using Tov::Rectangle;
using TovTest::Qx5Example;

// 6 x 4 pixels, one 16-bit component: rows of 12 bytes.
Qx5Example tiny(bool lossless) {
    Qx5Example e;
    e.width = 6;
    e.height = 4;
    e.channels = 1;
    e.timePoints = 1;
    e.zPlanes = 2;
    e.lossless = lossless;
    return e;
}

unsigned short sampleAt(const ByteBuffer& frame, const Qx5Example& e, unsigned x, unsigned y) {
    unsigned short v;
    std::memcpy(&v, frame.data() + y * e.rowSize() + x * 2, 2);
    return v;
}

ByteBuffer filled(size_t size, unsigned short value) {
    ByteBuffer b(size);
    for (size_t i = 0; i + 1 < size; i += 2) std::memcpy(b.data() + i, &value, 2);
    if (size % 2) b[size - 1] = 0;
    return b;
}

// A device writing a new file image in memory, with its raw metadata stored.
struct Writer {
    Tov::IoMemoryBuffer* bytes;
    std::unique_ptr<Qx5FileDevice> device;

    explicit Writer(const Qx5Example& e) {
        auto memory = std::make_unique<Tov::IoMemoryBuffer>();
        bytes = memory.get();
        device = Tov::DeviceOverImpl<Qx5FileDevice>::make(
            std::make_unique<Qx5FileDevice::Impl>(std::move(memory)));
        if (!device->open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr))
            throw std::runtime_error("writer does not open");
        device->setRawMetadata(e.rawMetadata());
    }
    ByteBuffer frame(unsigned seq) { return TovTest::readFrame(*device, seq); }
};

TEST(AddData, ElementTypesWrapAsStored) {
    unsigned char a8[] = {200, 1, 255}, b8[] = {100, 2, 1};
    Tov::addData(a8, b8, 8, 3, 1);
    EXPECT_EQ(std::vector<int>(b8, b8 + 3), (std::vector<int>{44, 3, 0}));

    unsigned short a16[] = {65535, 7}, b16[] = {2, 8};
    Tov::addData(a16, b16, 12, 4, 1);
    EXPECT_EQ(b16[0], 1);
    EXPECT_EQ(b16[1], 15);

    float af[] = {1.5f, -1.f, 2.f, 4.f}, bf[] = {2.25f, 1.f, 3.f, 5.f};
    Tov::addData(af, bf, 32, 8, 2);  // two rows of two floats
    EXPECT_EQ(std::vector<float>(bf, bf + 4), (std::vector<float>{3.75f, 0.f, 5.f, 9.f}));

    unsigned char keep[] = {9};
    Tov::addData(a8, keep, 8, 1, 0);
    EXPECT_EQ(keep[0], 9);
    EXPECT_EQ(TovTest::errorText([&] { Tov::addData(a8, keep, 33, 1, 1); }),
              "copyComponentToplane: unsupported bitdepth for conversion");
}

TEST(DeviceWrite, RawMetadataChunksAndTheCacheLeftAlone) {
    Qx5Example e = tiny(false);
    Writer w(e);
    const auto names = w.device->chunkedDevice().chunkNames();
    EXPECT_EQ(names, (std::vector<std::string>{"ImageAttributesLV!", "ImageMetadataLV!", "ImageTextInfoLV!",
                                               "ImageMetadataSeqLV|0!"}));
    // Never asked before: decoded from the new chunks.
    const json first = w.device->rawMetadata();
    EXPECT_EQ(first["Attributes_dic"]["uiWidth_u32"], e.width);
    // Asked before: a later write does not refresh it.
    e.width = 99;
    EXPECT_TRUE(w.device->setRawMetadata(e.rawMetadata()));
    EXPECT_EQ(w.device->rawMetadata(), first);
    EXPECT_EQ(w.device->chunkedDevice().chunkNames().size(), 4u);
}

TEST(DeviceWrite, RefusedWhenNotWritable) {
    const std::vector<char> image = TovTest::exampleQx5Image(tiny(false));
    Qx5FileDevice device(image.size(), image.data());
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    const ByteBuffer frame = tiny(false).frames()[0];
    EXPECT_EQ(TovTest::errorText([&] { device.setImageData(frame, 0); }), "device is not writable");
    EXPECT_EQ(TovTest::errorText([&] {
                  device.addImageDataRect(frame, 0, {0, 0, 1, 1});
              }),
              "device is not writable");
    EXPECT_EQ(TovTest::errorText([&] { device.setChunkedData("X!", frame); }), "device is not writable");
    EXPECT_EQ(TovTest::errorText([&] { device.setRawMetadata(json::object()); }), "device is not writable");
}

TEST(DeviceWrite, ChunkedDataUnderAnyName) {
    Writer w(tiny(false));
    EXPECT_EQ(w.device->setChunkedData("My chunk!", ByteBuffer{'a', 'b', 'c'}), 3u);
    EXPECT_EQ(w.device->chunkedData("My chunk!"), (ByteBuffer{'a', 'b', 'c'}));
    EXPECT_EQ(TovTest::errorText([&] { w.device->setChunkedData("Empty!", ByteBuffer()); }), "size is zero");
}

class DeviceWriteFrames : public ::testing::TestWithParam<bool> {};

INSTANTIATE_TEST_SUITE_P(Compression, DeviceWriteFrames, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Lossless" : "Raw"); });

// Regression: a buffer shorter than the frame was read past its end.
TEST_P(DeviceWriteFrames, ShortBufferRefused) {
    const Qx5Example e = tiny(GetParam());
    Writer w(e);
    ByteBuffer frame = e.frames()[0];
    frame.pop_back();
    EXPECT_FALSE(w.device->setImageData(frame, 0));
    EXPECT_FALSE(w.device->chunkedDevice().hasChunk("ImageDataSeq|0!", nullptr));
    EXPECT_FALSE(w.device->setImageDataRect(ByteBuffer(8 * 3 - 1), 0, {1, 1, 4, 3}));
    EXPECT_FALSE(w.device->chunkedDevice().hasChunk("ImageDataSeq|0!", nullptr));
}

TEST_P(DeviceWriteFrames, AddToMissingFrameSetsIt) {
    const Qx5Example e = tiny(GetParam());
    Writer w(e);
    const ByteBuffer frame = e.frames()[1];
    EXPECT_TRUE(w.device->addImageData(frame, 1));
    EXPECT_EQ(w.frame(1), frame);

    // Sums wrap at 16 bits; the stored frame changes only when sizes match.
    EXPECT_TRUE(w.device->addImageData(filled(frame.size(), 65535), 1));
    EXPECT_EQ(sampleAt(w.frame(1), e, 3, 2), static_cast<unsigned short>(e.sample(1, 3, 2, 0) - 1));
    const ByteBuffer before = w.frame(1);
    EXPECT_FALSE(w.device->addImageData(ByteBuffer(frame.size() - 1), 1));
    EXPECT_FALSE(w.device->addImageData(ByteBuffer(frame.size() + 4), 1));
    EXPECT_EQ(w.frame(1), before);
}

// Regression: a rectangle written into a lossless frame opened it write-only,
// so every pixel outside the rectangle came back as zero.
TEST_P(DeviceWriteFrames, RectangleKeepsThePixelsAroundIt) {
    const Qx5Example e = tiny(GetParam());
    Writer w(e);
    ASSERT_TRUE(w.device->setImageData(e.frames()[0], 0));
    const Rectangle rect{1, 1, 4, 2};  // rows of 8 bytes: no padding
    ASSERT_TRUE(w.device->setImageDataRect(filled(8 * 2, 1000), 0, rect));
    const ByteBuffer frame = w.frame(0);
    for (unsigned y = 0; y < e.height; ++y)
        for (unsigned x = 0; x < e.width; ++x) {
            const bool inside = x >= 1 && x < 5 && y >= 1 && y < 3;
            EXPECT_EQ(sampleAt(frame, e, x, y), inside ? 1000 : e.sample(0, x, y, 0)) << x << "," << y;
        }

    ASSERT_TRUE(w.device->addImageDataRect(filled(8 * 2, 5), 0, rect));
    EXPECT_EQ(sampleAt(w.frame(0), e, 2, 2), 1005);
    EXPECT_EQ(sampleAt(w.frame(0), e, 0, 0), e.sample(0, 0, 0, 0));
    // The add takes unpadded rows of exactly the rectangle's size.
    EXPECT_FALSE(w.device->addImageDataRect(filled(8 * 2 + 2, 5), 0, rect));
}

// Regression: a rectangle with a negative origin makes the frame move the
// whole plane, which overran a buffer sized for the rectangle.
TEST_P(DeviceWriteFrames, NegativeOriginNeedsTheWholePlane) {
    const Qx5Example e = tiny(GetParam());
    Writer w(e);
    ASSERT_TRUE(w.device->setImageData(e.frames()[0], 0));
    const Rectangle rect{-1, 0, 2, 2};  // stride 4 bytes
    EXPECT_FALSE(w.device->setImageDataRect(filled(4 * 2, 7), 0, rect));
    EXPECT_FALSE(w.device->addImageDataRect(filled(4 * 2, 7), 0, rect));
    EXPECT_EQ(w.frame(0), e.frames()[0]);
    // With every row of the plane at hand, the first `stride` bytes of each row are written.
    ASSERT_TRUE(w.device->setImageDataRect(filled(4 * e.height, 7), 0, rect));
    const ByteBuffer frame = w.frame(0);
    EXPECT_EQ(sampleAt(frame, e, 1, 3), 7);
    EXPECT_EQ(sampleAt(frame, e, 2, 3), e.sample(0, 2, 3, 0));
}

// A frame whose final close fails, as a failed compression would.
class FailingClose : public Qx5FileDevice::ImageData {
public:
    using ImageData::ImageData;
    void close() override { throw std::runtime_error("zlib compress2 failed"); }
};

class FailingFrames : public Qx5FileDevice::Impl {
public:
    using Impl::Impl;
    std::unique_ptr<IoImageDataDevice> imageData(unsigned seq) override {
        auto real = Impl::imageData(seq);
        return std::make_unique<FailingClose>(
            container(), "ImageDataSeq|" + std::to_string(seq) + "!", real->width(), real->height(),
            real->bitsPerComponentUsed(), real->bitsPerComponentStored(), real->componentsPerPixel(),
            real->interpretation(), real->dataFormat(), Qx5FileDevice::ImageData::Lossless, 0);
    }
};

// Regression: the frame was closed by its destructor, which swallowed a
// failed compression and reported success.
TEST(DeviceWrite, FailedCloseIsReported) {
    const Qx5Example e = tiny(true);
    const auto owned = Tov::DeviceOverImpl<Qx5FileDevice>::make(
        std::make_unique<FailingFrames>(std::make_unique<Tov::IoMemoryBuffer>()));
    Qx5FileDevice& device = *owned;
    ASSERT_TRUE(device.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    device.setRawMetadata(e.rawMetadata());
    EXPECT_EQ(TovTest::errorText([&] { device.setImageData(e.frames()[0], 0); }), "zlib compress2 failed");
    EXPECT_EQ(TovTest::errorText([&] {
                  device.setImageDataRect(filled(8, 1), 0, {0, 0, 4, 1});
              }),
              "zlib compress2 failed");
}

// A lossless frame's chunk holds, after its 8-byte prefix, the stream that
// zlib's compress2 makes of the plane at level 0, byte for byte (files
// written before stay what they were), for planes of a few bytes and of
// one, two and many stored blocks, full or not.
TEST(DeviceWrite, LosslessStreamIsZlibsOwnAtLevelZero) {
    const unsigned sizes[][2] = {{2, 1}, {4, 16383}, {128, 256}, {2, 65535}, {130, 1009}, {1024, 1024}};
    for (const auto& [width, height] : sizes) {
        SCOPED_TRACE(std::to_string(width) + " x " + std::to_string(height));
        Qx5Example e;
        e.width = width;
        e.height = height;
        e.channels = 1;
        e.timePoints = 1;
        e.zPlanes = 1;
        e.lossless = true;
        const std::vector<char> image = TovTest::qx5Image(e.rawMetadata(), e.frames());
        const ByteBuffer chunk = TovTest::chunkOf(image, "ImageDataSeq|0!");
        const ByteBuffer plane = e.frames()[0];
        uLongf size = compressBound(static_cast<uLong>(plane.size()));
        std::vector<char> expected(size);
        ASSERT_EQ(
            compress2(reinterpret_cast<Bytef*>(expected.data()), &size,
                      reinterpret_cast<const Bytef*>(plane.data()), static_cast<uLong>(plane.size()), 0),
            Z_OK);
        expected.resize(size);
        ASSERT_GE(chunk.size(), 8u);
        EXPECT_TRUE(std::vector<char>(chunk.begin() + 8, chunk.end()) == expected);
    }
}

// An update that writes nothing stores no map: the file stays as it was.
TEST(DeviceWrite, AnUpdateCloseThatChangedNothingAppendsNoMap) {
    TovTest::TempDir dir;
    const std::string path = dir.file("update.qx5");
    TovTest::writeExampleQx5(path, tiny(false));
    std::vector<long long> sizes;
    for (int round = 0; round < 2; ++round) {
        Qx5FileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
        sizes.push_back(device.chunkedDevice().device()->size());
        device.close();
    }
    Qx5FileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    const long long last = device.chunkedDevice().device()->size();
    EXPECT_EQ(sizes[1], sizes[0]);
    EXPECT_EQ(last, sizes[1]);
    EXPECT_EQ(TovTest::readFrame(device, 1), tiny(false).frames()[1]);
}

}  // namespace
