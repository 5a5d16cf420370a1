// Opening a Qx5 device: every result code, the version check, and the state
// a device keeps across close and reopen.

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Qx5Example;
using ChunkedDevice = Qx5FileDevice::ChunkedDevice;

// The version text starts at this byte of the image. withVersionText clears 64 bytes from here, so
// an image passed to it must hold at least 112 bytes.
constexpr size_t kVersionOffset = 48;

Qx5Example smallExample() {
    Qx5Example e;
    e.width = 8;
    e.height = 4;
    return e;
}

// Works on its own copy of the image. The area is zeroed first because the text is copied without
// its terminator: what follows a shorter text must be zeros, not the rest of the old one. An empty
// text leaves the whole area zero.
std::vector<char> withVersionText(std::vector<char> image, const char* text) {
    std::memset(image.data() + kVersionOffset, 0, 64);
    std::memcpy(image.data() + kVersionOffset, text, std::strlen(text));
    return image;
}

// The name becomes the last part of the test's name, so it must be unique and made of letters,
// digits or underscores.
struct OpenCase {
    const char* name;
    std::vector<char> image;
    bool opens;
    int error;
};

// The damaged images start from one valid image and differ from it in one place, so the code that
// open reports can be traced to that place.
std::vector<OpenCase> openCases() {
    const std::vector<char> valid = TovTest::exampleQx5Image(smallExample());
    std::vector<char> jpeg2000(valid);
    // This and badMagic both change the start of the file, yet must give different codes: these
    // eight bytes are recognised, an arbitrary change is not.
    const unsigned char box[] = {0x00, 0x00, 0x00, 0x0C, 0x6A, 0x50, 0x20, 0x20};
    std::memcpy(jpeg2000.data(), box, sizeof box);
    std::vector<char> badMagic(valid);
    // XOR with a nonzero value changes the byte whatever it held; assigning a constant might not.
    badMagic[0] ^= 0x55;
    std::vector<char> badLocator(valid);
    // Signature and version stay intact, so open gets past those checks and fails at the chunk
    // map.
    badLocator[badLocator.size() - 40] ^= 0x55;
    std::vector<char> mapPastEnd(valid);
    // The last eight bytes are overwritten with a position 4096 bytes beyond the image's end.
    const long long past = static_cast<long long>(valid.size()) + 4096;
    std::memcpy(mapPastEnd.data() + mapPastEnd.size() - 8, &past, 8);
    return {
        {"Valid", valid, true, ChunkedDevice::Opened},
        {"Version2", withVersionText(valid, "Ver2.1"), true, ChunkedDevice::Opened},
        // The three leading characters are not checked.
        {"OtherPrefix", withVersionText(valid, "Xyz3.7"), true, ChunkedDevice::Opened},
        // An empty version area keeps the default 3.0.
        {"NoVersionText", withVersionText(valid, ""), true, ChunkedDevice::Opened},
        {"Version1", withVersionText(valid, "Ver1.0"), false, ChunkedDevice::UnsupportedVersion},
        {"Version4", withVersionText(valid, "Ver4.0"), false, ChunkedDevice::UnsupportedVersion},
        {"VersionZero", withVersionText(valid, "Ver0.9"), false, ChunkedDevice::NotQx5},
        {"OlderJpeg2000Form", jpeg2000, false, ChunkedDevice::OlderJpeg2000Form},
        {"WrongMagic", badMagic, false, ChunkedDevice::NotQx5},
        {"ShortFile", std::vector<char>(valid.begin(), valid.begin() + 100), false, ChunkedDevice::NotQx5},
        {"Empty", {}, false, ChunkedDevice::NotQx5},
        {"NoMapLocator", badLocator, false, ChunkedDevice::ChunkMapUnreadable},
        {"MapPastTheEnd", mapPastEnd, false, ChunkedDevice::ChunkMapUnreadable},
    };
}

class DeviceOpen : public ::testing::TestWithParam<OpenCase> {};

INSTANTIATE_TEST_SUITE_P(Codes, DeviceOpen, ::testing::ValuesIn(openCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeviceOpen, ResultAndCode) {
    const OpenCase& c = GetParam();
    Qx5FileDevice device(c.image.size(), c.image.data());
    // A start value that no case expects, so a match proves that open wrote the code, on success
    // too.
    int error = 12345;
    EXPECT_EQ(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error), c.opens);
    EXPECT_EQ(error, c.error);
    // A refused file leaves the device closed.
    EXPECT_EQ(device.openMode() != IoDevice::NotOpen, c.opens);
    // After a refusal the queries throw, and a second open of the same object is refused again. It
    // also shows that the error pointer may be null.
    if (!c.opens) {
        EXPECT_THROW(device.attributes(), std::logic_error);
        EXPECT_EQ(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr), false);
    }
}

// A byte device whose writes never arrive.
class LostWrites : public Tov::IoMemoryBuffer {
public:
    // Reporting zero bytes written makes the signature fail, while the rest of the byte device
    // still works as a memory buffer.
    size_t writeData(const void*, size_t) override { return 0; }
};

TEST(DeviceOpen, SignatureNotWritten) {
    // Building the device over a given Impl lets the test choose the byte device underneath.
    const auto owned = Tov::DeviceOverImpl<Qx5FileDevice>::make(
        std::make_unique<Qx5FileDevice::Impl>(std::make_unique<LostWrites>()));
    Qx5FileDevice& device = *owned;
    int error = 0;
    EXPECT_FALSE(device.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, &error));
    EXPECT_EQ(error, ChunkedDevice::SignatureNotWritten);
}

TEST(DeviceOpen, MissingFileAndNoByteDevice) {
    TovTest::TempDir dir;
    Qx5FileDevice missing(dir.file("absent.qx5"));
    int error = 12345;
    EXPECT_FALSE(missing.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error));
    EXPECT_EQ(error, 12345);  // the byte device refused: no code of ours

    // With no byte device at all, open returns false and filename is empty; neither throws.
    Qx5FileDevice none;
    EXPECT_FALSE(none.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &error));
    EXPECT_EQ(none.openMode(), IoDevice::NotOpen);
    EXPECT_EQ(none.filename(), "");
}

TEST(DeviceOpen, WrittenFileCarriesTheChosenVersion) {
    TovTest::TempDir dir;
    const std::string path = dir.file("v2.qx5");
    {
        // The inner scope ends the writing device before the same path is opened for reading.
        Qx5FileDevice device(path);
        // The version is set before open, which is when the signature is written.
        device.chunkedDevice().setVersion({2, 4});
        ASSERT_TRUE(device.open(IoDevice::WriteUpdate, IoImageFileDevice::DefaultOptions, nullptr));
        EXPECT_EQ(device.filename(), path);
        EXPECT_EQ(device.openMode(), IoDevice::WriteUpdate);
        // The inner handler checks the text and rethrows, so that EXPECT_THROW still sees the
        // exception.
        EXPECT_THROW(
            try { device.setRawMetadata(smallExample().rawMetadata()); } catch (const std::logic_error& e) {
                EXPECT_STREQ(e.what(), "QX5 output file interface ver 2.0 not implemented");
                throw;
            },
            std::logic_error);
        device.close();
    }
    // A new object starts without the version set above, so 2.4 can come from the file alone.
    Qx5FileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_EQ(device.chunkedDevice().version(), (std::array<int, 2>{2, 4}));
}

TEST(DeviceOpen, CachesSurviveCloseAndReopen) {
    const std::vector<char> image = TovTest::exampleQx5Image(smallExample());
    Qx5FileDevice device(image.size(), image.data());
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    // Both answers are kept as copies to compare after reopening. In between, the closed device
    // must refuse the query although it has answered it before.
    const nlohmann::json attributes = device.attributes();
    const unsigned count = device.sequenceCount();
    device.close();
    try {
        device.attributes();
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "device is not open");
    }
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_EQ(device.attributes(), attributes);
    EXPECT_EQ(device.sequenceCount(), count);
}

}  // namespace
