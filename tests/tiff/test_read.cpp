// Pixels of generic TIFF files through the device and its frame objects:
// every depth, sample layout and photometric interpretation the conversion
// serves, striped and tiled, against the frame bytes the fixture predicts.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include <tiffio.h>

#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

using TovTest::TiffSpec;

struct ReadCase {
    const char* name;
    TiffSpec spec;
    long long planes;
    long long components;
    long long bitsUsed;
};

TiffSpec spec(uint32_t w, uint32_t h, uint16_t bits, uint16_t samples, uint16_t photometric, uint16_t planar,
              uint32_t rowsPerStrip, uint32_t tile = 0) {
    TiffSpec s;
    s.width = w;
    s.height = h;
    s.bits = bits;
    s.samples = samples;
    s.photometric = photometric;
    s.planar = planar;
    s.rowsPerStrip = tile ? 0 : rowsPerStrip;
    s.tileWidth = s.tileLength = tile;
    return s;
}

TiffSpec with(TiffSpec s, void (*change)(TiffSpec&)) {
    change(s);
    return s;
}

const ReadCase readCases[] = {
    {"Grey8FourStripsLastOfTwoRows", spec(100, 50, 8, 1, 1, 1, 16), 1, 1, 8},
    {"Grey16OneStrip", spec(33, 7, 16, 1, 1, 1, 0xFFFFFFFF), 1, 1, 16},
    {"Grey16Lzw", with(spec(40, 30, 16, 1, 1, 1, 8), [](TiffSpec& s) { s.compression = COMPRESSION_LZW; }), 1,
     1, 16},
    {"Grey16Deflate",
     with(spec(40, 30, 16, 1, 1, 1, 8), [](TiffSpec& s) { s.compression = COMPRESSION_ADOBE_DEFLATE; }), 1, 1,
     16},
    {"Grey12TilesClippedAtEdges", spec(40, 20, 12, 1, 1, 1, 0, 16), 1, 1, 12},
    {"Grey12OddRowsPerStrip", spec(7, 5, 12, 1, 1, 1, 3), 1, 1, 12},
    {"Grey16MaxSampleValue", with(spec(9, 4, 16, 1, 1, 1, 2), [](TiffSpec& s) { s.maxSampleValue = 4095; }),
     1, 1, 12},
    {"Grey1Strips", spec(21, 9, 1, 1, 1, 1, 4), 1, 1, 8},
    {"Grey4MinIsWhite", spec(13, 6, 4, 1, 0, 1, 4), 1, 1, 8},
    {"Grey16MinIsWhite", spec(13, 6, 16, 1, 0, 1, 4), 1, 1, 16},
    {"Grey1MinIsWhiteTiles", spec(40, 20, 1, 1, 0, 1, 0, 16), 1, 1, 8},
    // Regression: MinIsWhite complemented the extra samples too (alpha 154
    // came back as 101).
    {"Grey8AlphaMinIsWhiteKeepsAlpha",
     with(spec(10, 6, 8, 2, 0, 1, 4), [](TiffSpec& s) { s.extraSamples = 1; }), 1, 2, 8},
    {"Grey4TwoExtrasMinIsWhiteKeepsThem",
     with(spec(11, 6, 4, 3, 0, 1, 4), [](TiffSpec& s) { s.extraSamples = 2; }), 1, 3, 8},
    {"Grey16AlphaPlanarMinIsWhiteKeepsAlpha",
     with(spec(10, 6, 16, 2, 0, 2, 4), [](TiffSpec& s) { s.extraSamples = 1; }), 2, 1, 16},
    {"Grey12AlphaMinIsWhiteTilesKeepAlpha",
     with(spec(40, 20, 12, 2, 0, 1, 0, 16), [](TiffSpec& s) { s.extraSamples = 1; }), 1, 2, 12},
    {"Grey32Float", with(spec(10, 6, 32, 1, 1, 1, 4), [](TiffSpec& s) { s.sampleFormat = 3; }), 1, 1, 32},
    {"GreyWithAlphaContiguous", with(spec(10, 6, 8, 2, 1, 1, 4), [](TiffSpec& s) { s.extraSamples = 1; }), 1,
     2, 8},
    {"Grey16TwoSamplesPlanar", with(spec(10, 6, 16, 2, 1, 2, 4), [](TiffSpec& s) { s.extraSamples = 1; }), 2,
     1, 16},
    {"Rgb8ContiguousTiles", spec(40, 20, 8, 3, 2, 1, 0, 16), 1, 3, 8},
    {"Rgb8PlanarStrips", spec(19, 11, 8, 3, 2, 2, 4), 3, 1, 8},
    {"Rgb8PlanarTiles", spec(40, 20, 8, 3, 2, 2, 0, 16), 3, 1, 8},
    // Rows of whole 16-byte steps and rows that end between steps, through
    // the byte-shuffle roads of both sample widths.
    {"Rgb8PlanarRowOfWholeSteps", spec(32, 5, 8, 3, 2, 2, 2), 3, 1, 8},
    {"Rgb16PlanarStrips", spec(21, 7, 16, 3, 2, 2, 3), 3, 1, 16},
    // Read for the first time, pixels come in bands of rows; the last band is short.
    {"Rgb8PlanarSeveralBandsOfRows", spec(1024, 300, 8, 3, 2, 2, 64), 3, 1, 8},
    {"Rgb8ContiguousSeveralBandsOfRows", spec(1024, 100, 8, 3, 2, 1, 16), 1, 3, 8},
    {"Rgb8ContiguousRowOfWholeSteps", spec(35, 3, 8, 3, 2, 1, 2), 1, 3, 8},
    {"Rgb16ContiguousNarrowRows", spec(3, 4, 16, 3, 2, 1, 4), 1, 3, 16},
    {"Rgb16ContiguousStrips", spec(19, 11, 16, 3, 2, 1, 5), 1, 3, 16},
    {"Rgb4Contiguous", spec(10, 4, 4, 3, 2, 1, 2), 1, 3, 8},
    {"RgbaContiguousDropsAlpha", with(spec(9, 5, 8, 4, 2, 1, 2), [](TiffSpec& s) { s.extraSamples = 1; }), 1,
     3, 8},
    // Regression: pixels of files with two extra samples were taken three samples apart.
    {"RgbWithTwoExtraSamplesStepsByPixel",
     with(spec(9, 5, 8, 5, 2, 1, 2), [](TiffSpec& s) { s.extraSamples = 2; }), 1, 3, 8},
    {"Palette8Contiguous", spec(17, 9, 8, 1, 3, 1, 4), 1, 3, 8},
    {"Palette4Tiles", spec(40, 20, 4, 1, 3, 1, 0, 16), 1, 3, 8},
    {"Palette16", spec(9, 5, 16, 1, 3, 1, 2), 1, 3, 16},
    // Regression: colour maps of 8-bit values (all entries below 256) came out black.
    {"Palette8EightBitColormap",
     with(spec(17, 9, 8, 1, 3, 1, 4), [](TiffSpec& s) { s.eightBitColormap = true; }), 1, 3, 8},
    {"Palette4EightBitColormapTiles",
     with(spec(40, 20, 4, 1, 3, 1, 0, 16), [](TiffSpec& s) { s.eightBitColormap = true; }), 1, 3, 8},
    {"Palette16EightBitColormap",
     with(spec(9, 5, 16, 1, 3, 1, 2), [](TiffSpec& s) { s.eightBitColormap = true; }), 1, 3, 16},
    // Regression: planes 1 and 2 read the first strip's indices and plane 0 gave blue.
    {"Palette8PlanarPlanesAreColours", spec(17, 9, 8, 1, 3, 2, 4), 3, 1, 8},
    {"CmykStripsTopDown", spec(11, 13, 8, 4, 5, 1, 4), 1, 3, 8},
    {"CmykTilesClippedTopDown", spec(40, 20, 8, 4, 5, 1, 0, 16), 1, 3, 8},
    {"CmykOneStripTopDown", spec(11, 13, 8, 4, 5, 1, 0xFFFFFFFF), 1, 3, 8},
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class TiffRead : public ::testing::TestWithParam<ReadCase> {};

std::vector<char> readFrame(Tov::TifFileDevice& device, unsigned seq) {
    auto frame = device.imageData(seq);
    EXPECT_TRUE(frame->open(Tov::IoImageDataDevice::Read));
    frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
    const long long stride = frame->packedLineSize(1);
    std::vector<char> pixels(static_cast<size_t>(stride * frame->height()));
    frame->packedImage(pixels.data(), stride);
    return pixels;
}

TEST_P(TiffRead, FrameMatchesThePattern) {
    const ReadCase& c = GetParam();
    TovTest::TempDir dir;
    const std::string path = dir.file("image.tif");
    TovTest::writeTiff(path, c.spec);

    Tov::TifFileDevice device(path);
    ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_EQ(device.sequenceCount(), 1u);
    auto frame = device.imageData(0);
    EXPECT_EQ(frame->planes(), c.planes);
    EXPECT_EQ(frame->componentsPerPixel(), c.components);
    EXPECT_EQ(frame->bitsPerComponentUsed(), c.bitsUsed);
    EXPECT_EQ(frame->width(), c.spec.width);
    EXPECT_EQ(frame->height(), c.spec.height);

    const std::vector<char> expected = TovTest::expectedFrame(c.spec);
    // Read twice: a plane read again takes another road (the mapped file).
    for (int pass = 0; pass < 2; ++pass) {
        const std::vector<char> got = readFrame(device, 0);
        ASSERT_EQ(got.size(), expected.size());
        EXPECT_TRUE(got == expected) << "pass " << pass << ", first difference at byte "
                                     << std::mismatch(got.begin(), got.end(), expected.begin()).first -
                                            got.begin();
    }

    // The whole packed frame at once (rows padded to 4 bytes) holds the same
    // rows.
    {
        auto whole = device.imageData(0);
        whole->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
        const size_t row = expected.size() / c.spec.height;
        const size_t padded = (row + 3) / 4 * 4;
        std::vector<char> packed(padded * c.spec.height);
        ASSERT_TRUE(whole->readPackedFrame(packed.data(), packed.size()));
        for (uint32_t y = 0; y < c.spec.height; ++y)
            ASSERT_EQ(std::memcmp(packed.data() + y * padded, expected.data() + y * row, row), 0)
                << "row " << y;
    }

    // A file image in memory reads the same.
    const std::vector<char> bytes = TovTest::tiffBytes(c.spec);
    Tov::TifFileDevice memory(bytes.size(), bytes.data());
    ASSERT_TRUE(memory.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_TRUE(readFrame(memory, 0) == expected);
}

INSTANTIATE_TEST_SUITE_P(Layouts, TiffRead, ::testing::ValuesIn(readCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Regression: the bits of MinIsWhite floats were complemented (3.5377 read as
// -1.2311); a float has no maximum to take it from, so such a file does not
// open.
TEST(TiffReadRefused, MinIsWhiteFloatsAtOpen) {
    TovTest::TempDir dir;
    const std::string path = dir.file("white.tif");
    TovTest::writeTiff(path, with(spec(10, 6, 32, 1, 0, 1, 4), [](TiffSpec& s) { s.sampleFormat = 3; }));
    Tov::TifFileDevice device(path);
    try {
        device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr);
        ADD_FAILURE() << "opened";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MinIsWhite floating-point samples are not supported");
    }
}

}  // namespace
