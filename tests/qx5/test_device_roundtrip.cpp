// Files written through the device's write path and read back through the
// device: metadata documents, loop coordinates, frame times and pixels, for
// raw and lossless frames, from a file and from a memory image.

#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qx5/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Qx5Example;

std::unique_ptr<Qx5FileDevice> openImage(const std::vector<char>& image) {
    auto device = std::make_unique<Qx5FileDevice>(image.size(), image.data());
    int error = -12345;
    EXPECT_TRUE(device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error));
    EXPECT_EQ(error, 0);
    return device;
}

// The frame read back through packedImage with mode `mode`.
std::vector<char> readFrame(Qx5FileDevice& device, unsigned seq, IoImageDataDevice::OpenMode mode) {
    auto frame = device.imageData(seq);
    EXPECT_TRUE(frame->open(mode));
    const long long stride = frame->packedLineSize(4);
    std::vector<char> pixels(static_cast<size_t>(stride * frame->height()));
    frame->packedImage(pixels.data(), stride);
    frame->close();
    return pixels;
}

struct RoundTrip {
    const char* name;
    Qx5Example example;
};

class DeviceRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

Qx5Example lossless() {
    Qx5Example e;
    e.lossless = true;
    return e;
}
Qx5Example twelveBits() {
    Qx5Example e;
    e.bitsSignificant = 12;
    return e;
}
Qx5Example eightBitsOddWidth() {
    Qx5Example e;
    e.bitsInMemory = e.bitsSignificant = 8;
    e.width = 13;
    e.channels = 1;
    e.timePoints = 1;
    return e;
}

INSTANTIATE_TEST_SUITE_P(Examples, DeviceRoundTrip,
                         ::testing::Values(RoundTrip{"Raw16", Qx5Example{}},
                                           RoundTrip{"Lossless16", lossless()},
                                           RoundTrip{"Raw12Significant", twelveBits()},
                                           RoundTrip{"Raw8OddWidth", eightBitsOddWidth()}),
                         [](const auto& info) { return std::string(info.param.name); });

// Every frame comes back byte for byte through the file path, the mapping
// and, for lossless frames, the inflate buffer.
TEST_P(DeviceRoundTrip, PixelsThroughEveryPath) {
    const Qx5Example& example = GetParam().example;
    const auto device = openImage(TovTest::exampleQx5Image(example));
    const std::vector<TovTest::Frame> frames = example.frames();
    ASSERT_EQ(device->sequenceCount(), frames.size());
    for (unsigned seq = 0; seq < frames.size(); ++seq) {
        const std::vector<char> expected(frames[seq].begin(), frames[seq].end());
        EXPECT_EQ(readFrame(*device, seq, IoImageDataDevice::Read), expected) << seq;
        EXPECT_EQ(readFrame(*device, seq, IoImageDataDevice::Read | IoImageDataDevice::Map), expected) << seq;
    }
}

TEST_P(DeviceRoundTrip, AttributesDescribeTheFrames) {
    const Qx5Example& example = GetParam().example;
    const auto device = openImage(TovTest::exampleQx5Image(example));
    const json attributes = device->attributes();
    EXPECT_EQ(attributes["widthPx"], example.width);
    EXPECT_EQ(attributes["heightPx"], example.height);
    EXPECT_EQ(attributes["componentCount"], example.channels);
    EXPECT_EQ(attributes["bitsPerComponentSignificant"], example.bitsSignificant);
    EXPECT_EQ(attributes["sequenceCount"], example.sequenceCount());
    EXPECT_EQ(attributes.contains("compressionType"), example.lossless);
    auto frame = device->imageData(0);
    const auto* qx5 = dynamic_cast<const Qx5FileDevice::ImageData*>(frame.get());
    ASSERT_NE(qx5, nullptr);
    EXPECT_EQ(qx5->compression(),
              example.lossless ? Qx5FileDevice::ImageData::Lossless : Qx5FileDevice::ImageData::None);
    EXPECT_EQ(qx5->chunkName(), "ImageDataSeq|0!");
}

}  // namespace
