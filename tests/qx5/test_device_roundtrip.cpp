// Files written through the device's write path and read back through the
// device: metadata documents, loop coordinates, frame times and pixels, for
// raw and lossless frames, from a file and from a memory image.

#include <array>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"
#include "tov/qx5/detail/Qx5ImageData.h"

namespace {

using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Qx5Example;

// Callers pass a temporary vector that is destroyed as soon as this call's full expression ends,
// yet they go on using the device, so the tests depend on the device not needing the caller's
// bytes after open returns.
std::unique_ptr<Qx5FileDevice> openImage(const std::vector<char>& image) {
    auto device = std::make_unique<Qx5FileDevice>(image.size(), image.data());
    // The odd start value makes the check for 0 meaningful: it passes only if open really stored a
    // result here.
    int error = -12345;
    // A fatal ASSERT expands to a plain return and cannot be used in a function that returns a
    // value, so after a failed open the test carries on with the device it gets.
    EXPECT_TRUE(device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error));
    EXPECT_EQ(error, 0);
    return device;
}

struct RoundTrip {
    // Becomes the suffix of the generated test name, so it must be unique in the suite and hold
    // only letters, digits and underscores.
    const char* name;
    Qx5Example example;
};

class DeviceRoundTrip : public ::testing::TestWithParam<RoundTrip> {};

Qx5Example lossless() {
    Qx5Example e;
    e.lossless = true;
    return e;
}
// Only the significant bits change; the bits in memory keep the fixture's default, so the two
// depths can differ.
Qx5Example twelveBits() {
    Qx5Example e;
    e.bitsSignificant = 12;
    return e;
}
// One 8-bit component at 13 pixels makes rows of 13 bytes, which rounding up to a multiple of four
// would turn into 16. A mix-up of packed and padded row lengths therefore shows in the pixels.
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
    // Fatal, because the loop below asks the device for every index in frames.
    ASSERT_EQ(device->sequenceCount(), frames.size());
    for (unsigned seq = 0; seq < frames.size(); ++seq) {
        EXPECT_EQ(TovTest::readFrame(*device, seq, IoImageDataDevice::Read), frames[seq]) << seq;
        EXPECT_EQ(TovTest::readFrame(*device, seq, IoImageDataDevice::Read | IoImageDataDevice::Map),
                  frames[seq])
            << seq;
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
    // The key itself must be absent for raw frames. Presence is asked with contains because
    // operator[] on a const json requires the key to exist.
    EXPECT_EQ(attributes.contains("compressionType"), example.lossless);
    auto frame = device->imageData(0);
    const auto* qx5 = dynamic_cast<const Qx5FileDevice::ImageData*>(frame.get());
    // Fatal, since the pointer is dereferenced next; the cast gives null if the frame is of
    // another class.
    ASSERT_NE(qx5, nullptr);
    EXPECT_EQ(qx5->compression(),
              example.lossless ? Qx5FileDevice::ImageData::Lossless : Qx5FileDevice::ImageData::None);
    EXPECT_EQ(qx5->chunkName(), "ImageDataSeq|0!");
}

}  // namespace

namespace {

TEST(DeviceRoundTripFile, MetadataDocumentsOfAWrittenFile) {
    // Declared before the device, so it is destroyed after it and the directory object outlives
    // the open file.
    TovTest::TempDir dir;
    const std::string path = dir.file("example.qx5");
    const Qx5Example example;
    TovTest::writeExampleQx5(path, example);
    Qx5FileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_EQ(device.filename(), path);
    const json metadata = device.metadata();
    EXPECT_EQ(metadata["contents"], json({{"channelCount", 2}, {"frameCount", 6}}));
    EXPECT_EQ(metadata["channels"][1]["channel"],
              json({{"colorRGB", 0x00FF00}, {"index", 1}, {"name", "GFP"}}));
    // A braced list whose elements are all pairs starting with a string becomes a json object, as
    // here; the plain numbers of voxelCount below become an array.
    EXPECT_EQ(metadata["channels"][0]["loops"], json({{"TimeLoop", 0}, {"ZStackLoop", 1}}));
    EXPECT_EQ(metadata["channels"][0]["volume"]["voxelCount"], json({64, 48, 3}));
    EXPECT_EQ(device.textInfo(), json({{"author", "fixture"}, {"description", "Qx5 example"}}));

    const json frame = device.frameMetadata(4, "");
    EXPECT_EQ(frame["channels"][1]["time"]["relativeTimeMs"], example.frameTimeMs(4));
    // A file reports its creation time as a Julian day number.
    EXPECT_GT(frame["channels"][0]["time"]["absoluteJulianDayNumber"].get<double>(), 2440587.5);
    // The second argument picks one value out of the frame's document by its path, so the result
    // is a bare string and not an object.
    EXPECT_EQ(device.frameMetadata(4, "/channels/0/channel/name"), "DAPI");

    for (unsigned seq = 0; seq < example.sequenceCount(); ++seq)
        EXPECT_EQ(TovTest::readFrame(device, seq), example.frames()[seq]) << seq;
}

}  // namespace

namespace {

// The record is inserted without escaping, so it must already be well-formed XML.
std::string xmlDocument(const std::string& record) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">" + record + "</variant>";
}

// Copies the characters only; no terminating null ends up in the chunk.
Tov::ByteBuffer bytesOf(const std::string& text) {
    return Tov::ByteBuffer(text.begin(), text.end());
}

// Version-2 files keep their four records in the XML form of variants; their
// frames are the same chunks as in version 3.
TEST(DeviceRoundTripFile, Version2RecordsFromXml) {
    // Six 8-bit pixels take 6 bytes a row, but the frames below are stored with rows of 8, hence
    // buffers of 8 * 2 = 16 bytes. The sequence count of 3 agrees with the loop count in the
    // experiment and with the number of frames written.
    const std::string attributes = xmlDocument(
        "<SZxImageAttributes runtype=\"CZxListVariant\">"
        "<uiWidth runtype=\"zx_uint32\" value=\"6\"/><uiHeight runtype=\"zx_uint32\" value=\"2\"/>"
        "<uiComp runtype=\"zx_uint32\" value=\"1\"/><uiBpcInMemory runtype=\"zx_uint32\" value=\"8\"/>"
        "<uiBpcSignificant runtype=\"zx_uint32\" value=\"8\"/>"
        "<uiSequenceCount runtype=\"zx_uint32\" value=\"3\"/>"
        "<eCompression runtype=\"zx_int32\" value=\"2\"/></SZxImageAttributes>");
    const std::string experiment = xmlDocument(
        "<SZxExperiment runtype=\"CZxListVariant\"><eType runtype=\"zx_uint32\" value=\"1\"/>"
        "<uLoopPars runtype=\"CZxListVariant\"><uiCount runtype=\"zx_uint32\" value=\"3\"/></uLoopPars>"
        "</SZxExperiment>");
    const std::string text = xmlDocument(
        "<SZxImageTextInfo runtype=\"CZxListVariant\">"
        "<TextInfoItem_5 runtype=\"CZxStringW\" value=\"old file\"/></SZxImageTextInfo>");

    auto memory = std::make_unique<Tov::IoMemoryBuffer>();
    // Kept because ownership moves into the device below; the pointer is valid only as long as
    // that device lives.
    Tov::IoMemoryBuffer* bytes = memory.get();
    std::vector<char> image;
    {
        const auto owned = Tov::DeviceOverImpl<Qx5FileDevice>::make(
            std::make_unique<Qx5FileDevice::Impl>(std::move(memory)));
        Qx5FileDevice& writer = *owned;
        writer.chunkedDevice().setVersion({2, 0});
        ASSERT_TRUE(writer.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr));
        // The XML records go in as plain chunks under names without the LV that setRawMetadata
        // gives its chunks.
        writer.setChunkedData("ImageAttributes!", bytesOf(attributes));
        writer.setChunkedData("ImageMetadata!", bytesOf(experiment));
        writer.setChunkedData("ImageTextInfo!", bytesOf(text));
        // Each frame has its own fill byte, 'a', 'b' or 'c', so a frame returned for the wrong
        // index is noticed.
        for (unsigned seq = 0; seq < 3; ++seq)
            ASSERT_TRUE(writer.setImageData(Tov::ByteBuffer(8 * 2, static_cast<char>('a' + seq)), seq));
        writer.close();
        // Copied after close, so that whatever close writes is included, and inside the block,
        // because the buffer goes away with its device at the closing brace.
        image.assign(bytes->data(), bytes->data() + bytes->size());
    }
    const auto device = openImage(image);
    // The extra parentheses keep the comma in the template arguments from splitting the macro's
    // arguments.
    EXPECT_EQ(device->chunkedDevice().version(), (std::array<int, 2>{2, 0}));
    EXPECT_EQ(device->attributes()["widthPx"], 6);
    EXPECT_EQ(device->sequenceCount(), 3u);
    // With a single loop of three steps, the loop index equals the sequence index.
    EXPECT_EQ(device->loopIndexes(2), std::vector<unsigned>{2});
    EXPECT_EQ(device->textInfo(), json({{"description", "old file"}}));
    // The comparison covers all 16 bytes, including the two bytes after the 6 pixels of each row.
    EXPECT_EQ(TovTest::readFrame(*device, 2), Tov::ByteBuffer(8 * 2, 'c'));
}

}  // namespace
