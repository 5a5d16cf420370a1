// The TIFF device: names, open modes, the closed state, coordinates, the
// refusals of a file open for reading, and new files written through frame
// objects and read back.

#include <gtest/gtest.h>
#include <sys/syscall.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::TifFileDevice;

template <class Call>
void expectThrowText(Call call, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no exception, expected " << text;
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

bool openDevice(TifFileDevice& device, IoDevice::OpenMode mode) {
    return device.open(mode, IoImageFileDevice::DefaultOptions, nullptr);
}

TEST(TiffNames, LastExtensionLowerCased) {
    const struct {
        const char* name;
        bool accepted;
    } cases[] = {{"A.TIF", true},
                 {"a.Tiff", true},
                 {"b.tif", true},
                 {"c.STK", true},
                 {"d.tiff.bak", false},
                 {"e.tf", false},
                 {"x.tiff.tif", true},
                 {"f.t\xC3\xAF"
                  "f",
                  false},
                 {"g.\xD4IF", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(TifFileDevice::isAcceptableFilename(std::string(c.name)), c.accepted) << c.name;
    }
    EXPECT_TRUE(TifFileDevice::isAcceptableFilename(std::wstring(L"W.TiF")));
    // Regression: characters past ASCII went through tolower as negative chars.
    EXPECT_FALSE(TifFileDevice::isAcceptableFilename(std::wstring(L"w.t\u0130f")));
    EXPECT_THROW(TifFileDevice::isAcceptableFilename(std::string("noext")), std::out_of_range);
}

TEST(TiffOpen, RefusedModesLeaveTheByteDeviceClosed) {
    TovTest::TempDir dir;
    const std::string path = dir.file("a.tif");
    TovTest::writeTiff(path, TovTest::TiffSpec{});
    // Regression: append mode reached libtiff, which could not read the header.
    for (IoDevice::OpenMode mode : {IoDevice::ReadUpdate, IoDevice::Append, IoDevice::AppendUpdate}) {
        TifFileDevice device(path);
        EXPECT_FALSE(openDevice(device, mode)) << mode;
        EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
        expectThrowText([&] { device.attributes(); }, "device is not open");
    }
    TifFileDevice device(path);
    EXPECT_TRUE(openDevice(device, IoDevice::Read));
    EXPECT_EQ(device.filename(), path);
    device.close();
    expectThrowText([&] { device.close(); }, "device is not open");
    EXPECT_EQ(device.filename(), path);
    EXPECT_TRUE(openDevice(device, IoDevice::Read));  // reopenable
}

TEST(TiffOpen, NotATiffFileStaysClosed) {
    const char text[] = "certainly not a TIFF header";
    TifFileDevice device(sizeof text, text);
    EXPECT_FALSE(openDevice(device, IoDevice::Read));
    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    EXPECT_EQ(device.filename(), "");
    expectThrowText([&] { device.attributes(); }, "device is not open");
    EXPECT_FALSE(TifFileDevice().open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
}

int processMessages = 0;
void countMessage(const char*, const char*, va_list) {
    ++processMessages;
}

// Regression: every open installed silent process-wide handlers, racing with
// other opens and silencing every other libtiff user of the process.
TEST(TiffOpen, MessagesStayOffTheProcessHandlers) {
    const TIFFErrorHandler errors = TIFFSetErrorHandler(countMessage);
    const TIFFErrorHandler warnings = TIFFSetWarningHandler(countMessage);
    processMessages = 0;
    std::vector<char> bytes = TovTest::tiffBytes(TovTest::TiffSpec{});
    bytes[2] = 0x2B;  // a BigTIFF version with a classic header: refused
    TifFileDevice refused(bytes.size(), bytes.data());
    EXPECT_FALSE(openDevice(refused, IoDevice::Read));
    bytes = TovTest::tiffBytes(TovTest::TiffSpec{});
    bytes.resize(bytes.size() - 20);  // a cut directory
    TifFileDevice cut(bytes.size(), bytes.data());
    openDevice(cut, IoDevice::Read);
    EXPECT_EQ(processMessages, 0);
    // Another user of libtiff keeps its handlers.
    EXPECT_EQ(TIFFOpen("/nonexistent/folder/x.tif", "r"), nullptr);
    EXPECT_GT(processMessages, 0);
    EXPECT_EQ(TIFFSetErrorHandler(errors), countMessage);
    EXPECT_EQ(TIFFSetWarningHandler(warnings), countMessage);
}

TEST(TiffOpen, GenericFileIsOneFrameWithoutLoops) {
    const std::vector<char> bytes = TovTest::tiffBytes(TovTest::TiffSpec{});
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(openDevice(device, IoDevice::Read));
    unsigned seq = 7;
    EXPECT_TRUE(device.sequenceIndex({}, &seq));
    EXPECT_EQ(seq, 0u);
    EXPECT_FALSE(device.sequenceIndex({0}, &seq));
    EXPECT_TRUE(device.loopIndexes(5).empty());
    EXPECT_EQ(device.allLoopIndexes(), std::vector<std::vector<unsigned>>{{}});
    EXPECT_TRUE(device.experiment().is_null());
    EXPECT_TRUE(device.textInfo().is_null());
    EXPECT_TRUE(device.frameMetadata(0, "").is_null());
    EXPECT_TRUE(device.customMetadata("x").is_null());
    const nlohmann::json a = device.attributes();
    EXPECT_EQ(a.at("widthPx"), 16);
    EXPECT_EQ(a.at("heightPx"), 8);
    EXPECT_EQ(a.at("componentCount"), 1);
    EXPECT_EQ(a.at("bitsPerComponentInMemory"), 8);
    EXPECT_EQ(device.rawMetadata().at("Attributes_dic").at("uiWidthBytes_u32"), 16);
    EXPECT_EQ(device.metadata().at("contents").at("frameCount"), 1);
}

TEST(TiffOpen, NotImplementedSettersEvenWhenClosed) {
    TifFileDevice device;
    expectThrowText([&] { device.setExperiment({}); }, "TifFileDevice::setExperiment not implemented");
    expectThrowText([&] { device.setTextInfo({}); }, "TifFileDevice::setTextInfo not implemented");
    expectThrowText([&] { device.setFrameMetadata(0, {}); },
                    "TifFileDevice::setFrameMetadata not implemented");
}

// Regression: setters on a file open for reading returned normally and
// changed the geometry later reads were sized from.
TEST(TiffOpen, SettersRefuseAFileOpenForReading) {
    const std::vector<char> bytes = TovTest::tiffBytes(TovTest::TiffSpec{});
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(openDevice(device, IoDevice::Read));
    EXPECT_THROW(device.setAttributes({{"widthPx", 4000}, {"heightPx", 4000}}), std::logic_error);
    EXPECT_THROW(device.setMetadata(nlohmann::json::object()), std::logic_error);
    EXPECT_EQ(device.attributes().at("widthPx"), 16);
}

// Regression: frame 1 of a one-frame file gave frame 0's pixels as success;
// plane, strip and tile coordinates outside the frame wrapped.
TEST(TiffFrame, CoordinatesOutsideTheFrameAreRefused) {
    TovTest::TiffSpec striped;
    striped.rowsPerStrip = 4;
    const std::vector<char> bytes = TovTest::tiffBytes(striped);
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(openDevice(device, IoDevice::Read));
    std::vector<char> buffer(16 * 8);
    auto past = device.imageData(1);
    past->open(IoImageDataDevice::Read);
    EXPECT_THROW(past->readCurrentPlane(buffer.data(), 16), std::out_of_range);

    auto frame = device.imageData(0);
    frame->open(IoImageDataDevice::Read);
    frame->setCurrentPlane(1);
    EXPECT_THROW(frame->readCurrentPlane(buffer.data(), 16), std::out_of_range);
    frame->setCurrentPlane(-1);
    EXPECT_THROW(frame->readCurrentPlane(buffer.data(), 16), std::out_of_range);
    frame->setCurrentPlane(0);
    frame->setCurrentStrip(8);
    EXPECT_THROW(frame->readCurrentStrip(buffer.data(), 16), std::out_of_range);
    frame->setCurrentStrip(5);
    EXPECT_EQ(frame->currentStrip(), 4);
    frame->readCurrentStrip(buffer.data(), 16);
    expectThrowText([&] { frame->currentTileX(); }, "Illegal call");
    expectThrowText([&] { frame->setCurrentTile(0, 0); }, "Illegal call");
    EXPECT_EQ(frame->lineAlignment(), 1);
    EXPECT_EQ(frame->memoryMappedPlane(), nullptr);
    expectThrowText(
        [&] {
            frame->readCurrentPlaneRect(buffer.data(), 16, Tov::Rectangle{0, 0, 1, 1});
        },
        "TifFileDevice::ImageData::readCurrentPlane: not implemented");

    // Every transfer of a closed frame, refused with the frame's kept text.
    auto closed = device.imageData(0);
    const std::pair<const char*, std::function<void()>> refusals[] = {
        {"readCurrentPlane: not radible", [&] { closed->readCurrentPlane(buffer.data(), 16); }},
        {"readCurrentTile: not radible", [&] { closed->readCurrentTile(buffer.data(), 16); }},
        {"readCurrentStrip: not radible", [&] { closed->readCurrentStrip(buffer.data(), 16); }},
        {"writeCurrentPlane: not writable", [&] { closed->writeCurrentPlane(buffer.data(), 16); }},
        {"writeCurrentTile: not writable", [&] { closed->writeCurrentTile(buffer.data(), 16); }},
        {"writeCurrentStrip: not writable", [&] { closed->writeCurrentStrip(buffer.data(), 16); }},
    };
    for (const auto& [text, call] : refusals)
        expectThrowText(call, (std::string("TifFileDevice::ImageData::") + text).c_str());
}

TEST(TiffFrame, TileOriginsAreTileAligned) {
    TovTest::TiffSpec tiled;
    tiled.width = 100;
    tiled.height = 40;
    tiled.rowsPerStrip = 0;
    tiled.tileWidth = tiled.tileLength = 32;
    const std::vector<char> bytes = TovTest::tiffBytes(tiled);
    TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(openDevice(device, IoDevice::Read));
    auto frame = device.imageData(0);
    frame->setCurrentTile(70, 5);
    EXPECT_EQ(frame->currentTileX(), 64);
    EXPECT_EQ(frame->currentTileY(), 0);
    expectThrowText([&] { frame->setCurrentStrip(0); }, "Illegal call");
    // The clipped tile at (96, 32) is 4 x 8 pixels; its rows start at the buffer.
    frame->open(IoImageDataDevice::Read);
    frame->setCurrentTile(99, 39);
    std::vector<char> tile(4 * 8, 0x55);
    frame->readCurrentTile(tile.data(), 4);
    const std::vector<char> whole = TovTest::expectedFrame(tiled);
    for (int r = 0; r < 8; ++r)
        EXPECT_EQ(std::memcmp(tile.data() + r * 4, whole.data() + (32 + r) * 100 + 96, 4), 0) << r;
}

// Property 3 off: a layout the conversion does not serve gives zeroed rows
// (regression: they were left as the caller's memory held them); on: an error.
TEST(TiffFrame, UnservedLayoutsZeroOrThrow) {
    const struct {
        const char* name;
        uint16_t bits, samples, photometric;
        const char* error;
    } cases[] = {
        {"9-bit grey", 9, 1, PHOTOMETRIC_MINISBLACK, "unexpected bits per sample"},
        {"9-bit RGB", 9, 3, PHOTOMETRIC_RGB, "unexpected bits per sample"},
        // Regression: RGB pixels of fewer than three samples were read past the row.
        {"RGB of two samples", 8, 2, PHOTOMETRIC_RGB, "unexpected samples per pixel (RGB contig)"},
        {"1-bit palette", 1, 1, PHOTOMETRIC_PALETTE, "unexpected bits per sample (palette)"},
    };
    for (const auto& c : cases) {
        TovTest::TiffSpec spec;
        spec.bits = c.bits;
        spec.samples = c.samples;
        spec.photometric = c.photometric;
        spec.rowsPerStrip = 3;
        const std::vector<char> bytes = TovTest::tiffBytes(spec);
        TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(openDevice(device, IoDevice::Read)) << c.name;
        auto frame = device.imageData(0);
        frame->open(IoImageDataDevice::Read);
        const long long stride = frame->packedLineSize(1);
        std::vector<char> buffer(static_cast<size_t>(stride * frame->height()), 0x5A);
        frame->packedImage(buffer.data(), stride);
        EXPECT_EQ(buffer, std::vector<char>(buffer.size(), 0)) << c.name;
        frame->setPropertyInt(IoImageDataDevice::PropertyStrictTiff, 1);
        expectThrowText([&] { frame->packedImage(buffer.data(), stride); }, c.error);
    }
}

// --- Writing -----------------------------------------------------------------------------------

struct WriteCase {
    const char* name;
    nlohmann::json attributes;
    uint16_t photometric;
    uint16_t compression;
    bool tiled;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

nlohmann::json attrs(int w, int h, int bits, int components, const char* compression = "none", int tile = 0) {
    return {{"widthPx", w},
            {"heightPx", h},
            {"bitsPerComponentInMemory", bits},
            {"bitsPerComponentSignificant", bits},
            {"componentCount", components},
            {"compressionType", compression},
            {"tileWidthPx", tile},
            {"tileHeightPx", tile}};
}

const WriteCase writeCases[] = {
    {"Grey8Strips", attrs(37, 11, 8, 1), PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false},
    {"Grey16Lzw", attrs(37, 11, 16, 1, "lossy"), PHOTOMETRIC_MINISBLACK, COMPRESSION_LZW, false},
    // Regression: the last row of a right-edge tile was copied from past the caller's buffer.
    {"Grey16TilesClippedAtEdges", attrs(37, 21, 16, 1, "none", 16), PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE,
     true},
    {"TileAsWideAsTheImageGivesStrips", attrs(37, 40, 8, 1, "none", 37), PHOTOMETRIC_MINISBLACK,
     COMPRESSION_NONE, false},
    {"Rgb8", attrs(13, 7, 8, 3), PHOTOMETRIC_RGB, COMPRESSION_NONE, false},
    {"Rgb16Tiles", attrs(35, 20, 16, 3, "lossless", 16), PHOTOMETRIC_RGB, COMPRESSION_LZW, true},
    {"Float32",
     [] {
         nlohmann::json a = attrs(9, 5, 32, 1);
         a["pixelDataType"] = "float";
         return a;
     }(),
     PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, false},
};

class TiffWrite : public ::testing::TestWithParam<WriteCase> {};

// A frame written through the device reads back the same, and libtiff sees
// the fields; colour frames are blue, green, red on both sides while the
// file holds red, green, blue. The caller's rows are written as given, at
// their own row stride or a wider one (the bytes between rows never reach
// the file), and stay as they were: uncompressed rows in the machine's
// order go to the file straight from the caller's buffer.
TEST_P(TiffWrite, RoundTrip) {
    const WriteCase& c = GetParam();
    const int w = c.attributes["widthPx"], h = c.attributes["heightPx"];
    const int bytes = int(c.attributes["bitsPerComponentInMemory"]) / 8;
    const int components = c.attributes["componentCount"];
    const long long row = static_cast<long long>(w) * bytes * components;
    for (const long long padding : {0, 6}) {
        SCOPED_TRACE("padding " + std::to_string(padding));
        TovTest::TempDir dir;
        const std::string path = dir.file("new.tif");
        const long long stride = row + padding;
        // Exactly the frame's bytes, so a copy past the right edge is seen by
        // the sanitizers.
        const auto size = static_cast<size_t>(stride * (h - 1) + row);
        auto pixels = std::make_unique<char[]>(size);
        for (size_t i = 0; i < size; ++i)
            pixels[i] = static_cast<long long>(i) % stride < row ? static_cast<char>(i * 31 + i / 7) : '\xAB';
        const std::vector<char> given(pixels.get(), pixels.get() + size);
        {
            TifFileDevice device(path);
            ASSERT_TRUE(openDevice(device, IoDevice::Write));
            EXPECT_EQ(device.attributes().value("widthPx", 0), 0);
            device.setAttributes(c.attributes);
            auto frame = device.imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            EXPECT_THROW(frame->readCurrentPlane(pixels.get(), stride), std::logic_error);
            frame->setPackedImage(pixels.get(), stride);
            device.close();
        }
        EXPECT_TRUE(std::equal(given.begin(), given.end(), pixels.get()));
        TIFF* tif = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tif, nullptr);
        uint16_t photometric = 0, compression = 0;
        TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric);
        TIFFGetField(tif, TIFFTAG_COMPRESSION, &compression);
        EXPECT_EQ(photometric, c.photometric);
        EXPECT_EQ(compression, c.compression);
        EXPECT_EQ(TIFFIsTiled(tif) != 0, c.tiled);
        if (c.tiled) {
            // Regression: the parts of edge tiles outside the image were
            // written from uninitialised memory. The right-edge tile of the
            // first row and the bottom-right one.
            uint32_t tileWidth = 0, tileLength = 0;
            TIFFGetField(tif, TIFFTAG_TILEWIDTH, &tileWidth);
            TIFFGetField(tif, TIFFTAG_TILELENGTH, &tileLength);
            const size_t inside = size_t(w % tileWidth) * bytes * components;
            const size_t tileRow = size_t(tileWidth) * bytes * components;
            const size_t rowsInside = h % tileLength == 0 ? tileLength : h % tileLength;
            for (const auto& [y, rows] : {std::pair<uint32_t, size_t>{0, tileLength}, {h - 1, rowsInside}}) {
                std::vector<uint8_t> tile(TIFFTileSize(tif), 0x77);
                ASSERT_GT(TIFFReadEncodedTile(tif, TIFFComputeTile(tif, w - 1, y, 0, 0), tile.data(), -1), 0);
                for (size_t at = 0; at < tile.size(); ++at) {
                    if (at % tileRow >= inside || at / tileRow >= rows) {
                        EXPECT_EQ(tile[at], 0) << y << " " << at;
                    }
                }
            }
        }
        if (components == 3 && bytes == 1) {
            // The file's first pixel is red, green, blue of the frame's blue, green, red.
            std::vector<uint8_t> strip(TIFFStripSize(tif));
            ASSERT_GT(TIFFReadEncodedStrip(tif, 0, strip.data(), -1), 0);
            EXPECT_EQ(strip[0], uint8_t(pixels[2]));
            EXPECT_EQ(strip[2], uint8_t(pixels[0]));
        }
        TIFFClose(tif);

        TifFileDevice device(path);
        ASSERT_TRUE(openDevice(device, IoDevice::Read));
        auto frame = device.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        frame->setPropertyInt(IoImageDataDevice::PropertyStrictTiff, 1);
        ASSERT_EQ(frame->packedLineSize(1), row);
        std::vector<char> back(size, '\xAB');
        frame->packedImage(back.data(), stride);
        for (int y = 0; y < h; ++y)
            EXPECT_EQ(std::memcmp(back.data() + y * stride, given.data() + y * stride, size_t(row)), 0) << y;
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffWrite, ::testing::ValuesIn(writeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Regression: a field libtiff refused was ignored and the file came out
// broken without an error. Such a field is now refused by setAttributes
// itself, and the device still closes.
TEST(TiffWrite, RefusedFieldThrows) {
    TovTest::TempDir dir;
    TifFileDevice device(dir.file("refused.tif"));
    ASSERT_TRUE(openDevice(device, IoDevice::Write));
    // No samples per pixel: refused before libtiff is given any field.
    expectThrowText([&] { device.setAttributes(attrs(8, 4, 8, 0)); },
                    "TifFileDevice::setAttributes: 0 components cannot be stored (1 to 65535)");
    try {
        device.close();
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(device.openMode(), IoDevice::NotOpen);
    expectThrowText([&] { device.close(); }, "device is not open");
}

TEST(TiffWrite, SecondFrameStartsTheNextDirectory) {
    TovTest::TempDir dir;
    const std::string path = dir.file("two.tif");
    std::vector<char> pixels(8 * 4, 3);
    {
        TifFileDevice device(path);
        ASSERT_TRUE(openDevice(device, IoDevice::Write));
        device.setAttributes(attrs(8, 4, 8, 1));
        for (unsigned f = 0; f < 2; ++f) {
            auto frame = device.imageData(f);
            frame->open(IoImageDataDevice::Write);
            frame->setPackedImage(pixels.data(), 8);
        }
        auto skipping = device.imageData(3);
        skipping->open(IoImageDataDevice::Write);
        expectThrowText([&] { skipping->setPackedImage(pixels.data(), 8); },
                        "TifFileDevice::setCurrentDirectory: must be set sequentially when writing");
        device.close();
    }
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    EXPECT_EQ(TIFFNumberOfDirectories(tif), 2);
    ASSERT_EQ(TIFFSetDirectory(tif, 1), 1);
    uint32_t width = 0;
    EXPECT_EQ(TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width), 1);
    EXPECT_EQ(width, 8u);
    TIFFClose(tif);
}

// Regression: the header's link to the first directory was written after
// the new file's sync, so the sync left a file that does not open. A writer
// killed as it syncs leaves what the sync would have put on the disk: the
// one file in the folder (under whatever name) is the whole frame.
TEST(TiffWrite, KilledAtItsSyncTheFileIsWhole) {
    TovTest::TempDir dir;
    std::vector<char> pixels(64 * 40);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<char>(i * 7 + i / 64);
    const int code = TovTest::inChild([&] {
        TovTest::failCallsOn({SYS_fsync, SYS_fdatasync}, TovTest::kAnyArgument, TovTest::kKillTheProcess);
        TifFileDevice device(dir.file("synced.tif"));
        if (!openDevice(device, IoDevice::Write)) return 1;
        device.setAttributes(attrs(64, 40, 8, 1));
        auto frame = device.imageData(0);
        if (!frame->open(IoImageDataDevice::Write)) return 1;
        frame->setPackedImage(pixels.data(), 64);
        device.close();
        return 2;  // never synced
    });
    ASSERT_EQ(code, TovTest::kChildCrashed);
    std::vector<std::string> files;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        files.push_back(entry.path().string());
    ASSERT_EQ(files.size(), 1u);
    TifFileDevice device(files[0]);
    ASSERT_TRUE(openDevice(device, IoDevice::Read));
    auto frame = device.imageData(0);
    ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
    std::vector<char> back(pixels.size());
    frame->packedImage(back.data(), 64);
    EXPECT_EQ(back, pixels);
}

}  // namespace
