// Sample unpacking, the basic fields of a directory and the private tags.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>

#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/tiff/detail/TifBaseFormat.h"
#include "tov/tiff/detail/TifFields.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"
#include "tov/tiff/detail/TifPixelConversion.h"

namespace {

// One packed source row and the values it must decode to. The test takes its sample count from
// samples.size(), so row needs at least count * bits / 8 bytes, rounded up: four 14-bit samples
// are 56 bits, hence seven bytes.
struct UnpackCase {
    const char* name;
    unsigned bits;
    // With fill, a sample moves to the top of its output width and the bits below it become ones:
    // 12-bit 0x123 gives 0x123F. One-bit samples are the exception, since both settings give 0x00
    // or 0xFF and a zero stays zero.
    bool fill;
    std::vector<uint8_t> row;
    std::vector<uint32_t> samples;  // expected values, in the output sample width
};

// GoogleTest finds this by argument-dependent lookup and prints the name when a case fails,
// instead of a dump of the struct's bytes.
void PrintTo(const UnpackCase& c, std::ostream* os) {
    *os << c.name;
}

// Depths below 16 bits are packed from the highest bit down, across byte borders: FF C0 15 56 AA
// splits into the 10-bit values 0x3FF, 0x001, 0x155, 0x2AA. From 16 bits up the lowest byte comes
// first, so 34 12 is 0x1234.
const UnpackCase unpackCases[] = {
    {"OneBit", 1, true, {0xB0}, {0xFF, 0x00, 0xFF, 0xFF}},
    {"OneBitWithoutFill", 1, false, {0xB0}, {0xFF, 0x00, 0xFF, 0xFF}},
    {"TwoBitsFilled", 2, true, {0xC6}, {0xFF, 0x3F, 0x7F, 0xBF}},
    {"TwoBits", 2, false, {0xC6}, {3, 0, 1, 2}},
    {"FourBitsFilled", 4, true, {0xA5}, {0xAF, 0x5F}},
    {"SixBitsFilled", 6, true, {0xFC, 0x05, 0x6A}, {0xFF, 0x03, 0x57, 0xAB}},
    {"SixBits", 6, false, {0xFC, 0x05, 0x6A}, {63, 0, 21, 42}},
    {"EightBits", 8, true, {1, 2, 250}, {1, 2, 250}},
    {"TenBits", 10, false, {0xFF, 0xC0, 0x15, 0x56, 0xAA}, {0x3FF, 0x001, 0x155, 0x2AA}},
    {"TenBitsFilled", 10, true, {0xFF, 0xC0, 0x15, 0x56, 0xAA}, {0xFFFF, 0x007F, 0x557F, 0xAABF}},
    {"TwelveBits", 12, false, {0xAB, 0xC1, 0x23}, {0x0ABC, 0x0123}},
    {"TwelveBitsFilled", 12, true, {0xAB, 0xC1, 0x23}, {0xABCF, 0x123F}},
    {"FourteenBits", 14, false, {0xFF, 0xFC, 0x00, 0x1A, 0xAA, 0x95, 0x55}, {0x3FFF, 0x0001, 0x2AAA, 0x1555}},
    {"SixteenBits", 16, false, {0x34, 0x12, 0xFF, 0x00}, {0x1234, 0x00FF}},
    // Regression: a 24-bit sample came out as its value times 256.
    {"TwentyFourBitsKeepTheirValue", 24, false, {0x01, 0x02, 0x03, 0xFF, 0xFF, 0x7F}, {0x030201, 0x7FFFFF}},
    {"TwentyFourBitsFilled", 24, true, {0x01, 0x02, 0x03}, {0x030201FF}},
    {"ThirtyTwoBits", 32, false, {0x78, 0x56, 0x34, 0x12}, {0x12345678}},
};

class UnpackLine : public ::testing::TestWithParam<UnpackCase> {};

// Each row is the only thing in its heap block, so a read past its last
// byte is seen by the sanitizers.
TEST_P(UnpackLine, Samples) {
    const UnpackCase& c = GetParam();
    // Samples come out in 1, 2 or 4 bytes, never 3: a 10-bit sample takes two bytes and a 24-bit
    // one takes four.
    const size_t width = c.bits <= 8 ? 1 : c.bits <= 16 ? 2 : 4;
    auto src = std::make_unique<uint8_t[]>(c.row.size());
    std::memcpy(src.get(), c.row.data(), c.row.size());
    // The 0xEE bytes make a sample that was never written stand out from a decoded zero.
    std::vector<uint8_t> dst(c.samples.size() * width, 0xEE);
    bool called = false;
    Tov::unpackLine(dst.data(), 0, src.get(), c.row.size(), 0, c.bits,
                    static_cast<unsigned>(c.samples.size()), c.fill, [&](const char*) { called = true; });
    // The callback carries error texts, so a row that decodes must not reach it.
    EXPECT_FALSE(called);
    for (size_t i = 0; i < c.samples.size(); ++i) {
        // Only width bytes are copied over a zeroed value, which gives the sample itself on a
        // little-endian machine.
        uint32_t v = 0;
        std::memcpy(&v, dst.data() + i * width, width);
        EXPECT_EQ(v, c.samples[i]) << "sample " << i;
    }
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique,
// which limits what UnpackCase::name can hold.
INSTANTIATE_TEST_SUITE_P(Depths, UnpackLine, ::testing::ValuesIn(unpackCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Regression: rows of 10- to 16-bit data started at offsets rounded down to
// even numbers, so odd rows were read one byte early and odd destination
// strides overlapped.
TEST(UnpackLineRows, OddStridesUseExactOffsets) {
    // Two 12-bit samples fill three bytes, so row 1 starts at byte 3 and 45 67 89 gives 0x456 and
    // 0x789. Starting at byte 2 instead would give 0x234 and 0x567.
    const uint8_t src[] = {0xAB, 0xC1, 0x23, 0x45, 0x67, 0x89};
    // Nine bytes are exactly row 1's offset of 5 plus its two 16-bit samples.
    uint8_t dst[9] = {};
    for (size_t row = 0; row < 2; ++row) Tov::unpackLine(dst, 5, src, 3, row, 12, 2, false, nullptr);
    uint16_t v[2];
    std::memcpy(v, dst + 5, 4);
    EXPECT_EQ(v[0], 0x0456);
    EXPECT_EQ(v[1], 0x0789);
    // Row 0 is checked after row 1 has been written, so damage done to it by the second call would
    // show too.
    std::memcpy(v, dst, 4);
    EXPECT_EQ(v[0], 0x0ABC);
}

TEST(UnpackLineRows, RefusalsWriteNothing) {
    // The last case asks for 3 * 12 = 36 bits from a row of 4 bytes, which holds 32.
    const struct {
        const char* name;
        unsigned bits;
        unsigned count;
        const char* error;  // null: no call
    } cases[] = {
        {"nine bits", 9, 1, "unexpected bits per sample"},
        {"depth 0", 0, 1, "unexpected bits per sample"},
        {"above 32 bits", 40, 1, nullptr},
        // Regression: samples past the source row were read.
        {"more samples than the row holds", 12, 3, "samples past the end of the row"},
    };
    for (const auto& c : cases) {
        auto src = std::make_unique<uint8_t[]>(4);
        std::memset(src.get(), 0x11, 4);
        std::vector<uint8_t> dst(16, 0xEE);
        std::string error;
        Tov::unpackLine(dst.data(), 0, src.get(), 4, 0, c.bits, c.count, false,
                        [&](const char* text) { error = text; });
        EXPECT_EQ(error, c.error ? c.error : "") << c.name;
        // The whole destination is compared, so samples that would have fitted must not be written
        // before the refusal either.
        EXPECT_EQ(dst, std::vector<uint8_t>(16, 0xEE)) << c.name;
    }
}

// The in-place colour swap of every sample width, over pixel counts around
// the steps of the vectorised loop (and its tail), each buffer its own heap
// block: no byte outside the pixels is read or written.
TEST(SwapFirstAndThirdInPlace, EveryWidthAndCount) {
    for (const unsigned bytes : {1u, 2u, 4u}) {
        // Zero pixels is a case of its own: nothing may be touched, and the guard byte keeps the
        // block from being empty.
        for (size_t count = 0; count < 48; ++count) {
            const size_t n = count * 3 * bytes;
            std::vector<uint8_t> pixels(n);
            // Bytes made with a step of 7 repeat only after 256 positions, so a swap with the
            // wrong neighbour changes the result.
            for (size_t i = 0; i < n; ++i) pixels[i] = static_cast<uint8_t>(i * 7 + 1);
            std::vector<uint8_t> expected = pixels;
            // The reference swap exchanges samples 0 and 2 but keeps the byte order inside each.
            // With 2-byte samples, pixel 1 swaps bytes 6 and 7 with bytes 10 and 11.
            for (size_t p = 0; p < count; ++p)
                for (size_t b = 0; b < bytes; ++b)
                    std::swap(expected[(p * 3) * bytes + b], expected[(p * 3 + 2) * bytes + b]);
            // The extra byte behind the pixels is a guard: a write one past the end changes its
            // 0xEE, and an access further out leaves the heap block.
            auto block = std::make_unique<uint8_t[]>(n + 1);
            std::copy(pixels.begin(), pixels.end(), block.get());
            block[n] = 0xEE;
            Tov::swapFirstAndThirdInPlace(block.get(), count, bytes);
            EXPECT_EQ(std::vector<uint8_t>(block.get(), block.get() + n), expected)
                << bytes << " x " << count;
            EXPECT_EQ(block[n], 0xEE) << bytes << " x " << count;
        }
    }
}

// Three planes into pixels, for every sample width, over pixel counts that
// take each vectorised loop, both together and the tail.
TEST(InterleaveThree, EveryWidthAndCount) {
    for (const unsigned bytes : {1u, 2u, 4u}) {
        for (unsigned count = 0; count < 80; ++count) {
            const size_t n = size_t(count) * bytes;
            std::vector<std::unique_ptr<uint8_t[]>> planes;
            for (unsigned q = 0; q < 3; ++q) {
                planes.push_back(std::make_unique<uint8_t[]>(n + 1));
                // At the same index the planes differ by 71 or 142, so taking a sample from the
                // wrong plane is noticed.
                for (size_t i = 0; i < n; ++i) planes[q][i] = static_cast<uint8_t>(i * 5 + q * 71 + 3);
            }
            // Sample q of pixel p belongs at byte (p * 3 + q) * bytes: with 2-byte samples, the
            // third sample of pixel 1 starts at byte 10.
            std::vector<uint8_t> expected(3 * n);
            for (unsigned p = 0; p < count; ++p)
                for (unsigned q = 0; q < 3; ++q)
                    std::memcpy(&expected[(size_t(p) * 3 + q) * bytes], &planes[q][size_t(p) * bytes], bytes);
            const char* const from[3] = {reinterpret_cast<const char*>(planes[0].get()),
                                         reinterpret_cast<const char*>(planes[1].get()),
                                         reinterpret_cast<const char*>(planes[2].get())};
            auto out = std::make_unique<uint8_t[]>(3 * n + 1);
            out[3 * n] = 0xEE;
            Tov::interleaveThree(from, n, out.get(), 3 * n, count, 1, bytes);
            EXPECT_EQ(std::vector<uint8_t>(out.get(), out.get() + 3 * n), expected)
                << bytes << " x " << count;
            EXPECT_EQ(out[3 * n], 0xEE) << bytes << " x " << count;
        }
    }
}

// A decoded buffer that does not hold the rows asked for is refused before
// anything is read, and says so (regression: it was called a null buffer).
TEST(CurrentData, RefusesMissingAndShortSources) {
    const std::vector<char> image = TovTest::tiffBytes(TovTest::TiffSpec{});
    Tov::TifFileDevice::Impl impl(std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data()));
    ASSERT_TRUE(impl.open(Tov::IoDevice::Read));
    Tov::TifFileDevice::BaseFormat& format = impl.strategy();
    // Both buffers hold exactly four rows of 16 bytes, so a source length of 63 is the smallest
    // shortfall.
    std::vector<char> src(16 * 4), dst(16 * 4);
    const struct {
        const char* name;
        void* dst;
        void* src;
        size_t srcLength;
        const char* error;
    } cases[] = {
        {"no destination", nullptr, src.data(), src.size(),
         "TifFileDevice::BaseFormat::currentData got null dst argument"},
        {"no source", dst.data(), nullptr, src.size(),
         "TifFileDevice::BaseFormat::currentData got null src argument"},
        {"one byte short", dst.data(), src.data(), src.size() - 1,
         "TifFileDevice::BaseFormat::currentData got a src buffer shorter than its rows"},
    };
    for (const auto& c : cases) {
        try {
            format.currentData(c.dst, 16, c.src, c.srcLength, 16, 16, 4, 0);
            // Reached only when the call returns normally. An exception of another type is not
            // caught here and fails the test as well.
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), c.error) << c.name;
        }
    }
}

// --- Fields ------------------------------------------------------------------------------------

struct FieldsCase {
    const char* name;
    TovTest::TiffSpec spec;
    // The value expected after reading, which can differ from spec.rowsPerStrip, the value given
    // to the writer.
    uint32_t rowsPerStrip;
    // Also the value after reading: a 16-bit float file is expected to report 32.
    uint32_t bitsPerSample;
    // True in the table for palette, RGB and CMYK, false for grey.
    bool interpretation;
    bool rgba;
};

void PrintTo(const FieldsCase& c, std::ostream* os) {
    *os << c.name;
}

// The defaults describe 8-bit unsigned integers, and sample format 3 is IEEE floating point. Width
// and height keep the TiffSpec defaults.
TovTest::TiffSpec fieldsSpec(uint16_t photometric, uint16_t samples, uint32_t rows, uint16_t bits = 8,
                             uint16_t format = 1) {
    TovTest::TiffSpec s;
    s.photometric = photometric;
    s.samples = samples;
    s.rowsPerStrip = rows;
    s.bits = bits;
    s.sampleFormat = format;
    return s;
}

// In TIFF, 0xFFFFFFFF rows per strip means the whole image is one strip. Both that marker and 100
// must read as 8, the image height.
const FieldsCase fieldsCases[] = {
    {"OneStripMarkerIsTheHeight", fieldsSpec(1, 1, 0xFFFFFFFF), 8, 8, false, false},
    // Regression: a RowsPerStrip above the height was kept.
    {"RowsPerStripClampedToTheHeight", fieldsSpec(1, 1, 100), 8, 8, false, false},
    {"HalfFloatReadsAs32Bits", fieldsSpec(1, 1, 4, 16, 3), 4, 32, false, false},
    {"PaletteIsColourNotRgba", fieldsSpec(3, 1, 4), 4, 8, true, false},
    {"RgbIsColourNotRgba", fieldsSpec(2, 3, 4), 4, 8, true, false},
    {"CmykIsRgba", fieldsSpec(5, 4, 4), 4, 8, true, true},
};

class TiffFields : public ::testing::TestWithParam<FieldsCase> {};

TEST_P(TiffFields, ReadFromTheDirectory) {
    const FieldsCase& c = GetParam();
    TovTest::TempDir dir;
    const std::string path = dir.file("f.tif");
    TovTest::writeTiff(path, c.spec);
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    // The fields are compared after the handle is closed, so Fields has to take its values during
    // construction and not go back to tif.
    const Tov::TifFileDevice::Fields f(tif);
    TIFFClose(tif);
    EXPECT_EQ(f.width, c.spec.width);
    EXPECT_EQ(f.height, c.spec.height);
    EXPECT_EQ(f.rowsPerStrip, c.rowsPerStrip);
    EXPECT_EQ(f.bitsPerSample, c.bitsPerSample);
    EXPECT_EQ(f.samplesPerPixel, c.spec.samples);
    EXPECT_EQ(f.photometric, c.spec.photometric);
    EXPECT_EQ(f.interpretation, c.interpretation);
    EXPECT_EQ(f.rgba, c.rgba);
    // A tile width of zero is how a file stored in strips reads.
    EXPECT_EQ(f.tileWidth, 0u);
    EXPECT_FALSE(f.modified);
}

INSTANTIATE_TEST_SUITE_P(Directories, TiffFields, ::testing::ValuesIn(fieldsCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TiffFieldsTiled, TilesAndNoStrips) {
    TovTest::TiffSpec s;
    // Neither side is a multiple of the 16-pixel tile, so the image needs 3 x 2 tiles with the
    // last column and row only partly covered.
    s.width = 40;
    s.height = 20;
    s.rowsPerStrip = 0;
    s.tileWidth = s.tileLength = 16;
    s.bits = 16;
    // Lower than the 65535 that 16 bits allow, so the check shows that the stored tag is read and
    // not a maximum derived from the depth.
    s.maxSampleValue = 4095;
    TovTest::TempDir dir;
    TovTest::writeTiff(dir.file("t.tif"), s);
    TIFF* tif = TIFFOpen(dir.file("t.tif").c_str(), "r");
    ASSERT_NE(tif, nullptr);
    const Tov::TifFileDevice::Fields f(tif);
    TIFFClose(tif);
    EXPECT_EQ(f.tileWidth, 16u);
    EXPECT_EQ(f.tileLength, 16u);
    EXPECT_EQ(f.rowsPerStrip, 0u);
    EXPECT_EQ(f.maxSampleValue, 4095u);
}

// Regression: blob tags registered with 16-bit counts gave counts modulo
// 65536 for blobs above 65535 bytes. (libtiff forgets merged definitions at
// every new directory, so each page being written registers them again;
// pages read later carry definitions libtiff makes itself.)
TEST(TiffPrivateTags, LargeBlobsKeepTheirCount) {
    TovTest::TempDir dir;
    const std::string path = dir.file("blob.tif");
    // Cut to 16 bits, this count would read as 70000 - 65536 = 4464.
    std::vector<uint8_t> blob(70000);
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<uint8_t>(i * 7);
    {
        TIFF* tif = TIFFOpen(path.c_str(), "w");
        ASSERT_NE(tif, nullptr);
        for (int page = 0; page < 2; ++page) {
            // Has to come before the private tag is set, because libtiff refuses a tag it has no
            // definition for.
            Tov::registerTifPrivateTags(tif);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, 4u);
            // The page is a single row, so the one scanline written below completes it.
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, 1u);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            // TIFFSetField is variadic and converts nothing, so the count must be passed in
            // exactly the 32-bit type the tag's definition reads.
            ASSERT_EQ(TIFFSetField(tif, Tov::TifTags::data, static_cast<uint32_t>(blob.size()), blob.data()),
                      1);
            uint32_t count = 0;
            const uint8_t* data = nullptr;
            // This reads the tag back from the directory still in memory; the loop after reopening
            // checks what reached the file.
            ASSERT_EQ(TIFFGetField(tif, Tov::TifTags::data, &count, &data), 1);
            EXPECT_EQ(count, blob.size());
            const uint8_t row[4] = {1, 2, 3, 4};
            TIFFWriteScanline(tif, const_cast<uint8_t*>(row), 0, 0);
            TIFFWriteDirectory(tif);
        }
        TIFFClose(tif);
    }
    TIFF* tif = TIFFOpen(path.c_str(), "r");
    ASSERT_NE(tif, nullptr);
    Tov::registerTifPrivateTags(tif);
    // The pages never set this tag, so finding it by number and name shows that the registration
    // reached this handle.
    const TIFFField* field = TIFFFindField(tif, Tov::TifTags::compPlanes, TIFF_ANY);
    ASSERT_NE(field, nullptr);
    EXPECT_STREQ(TIFFFieldName(field), "TOVCompPlanes");
    for (int page = 0; page < 2; ++page) {
        uint32_t count = 0;
        // Points into memory owned by libtiff: it is not freed here and is compared before the
        // next directory is read.
        const uint8_t* data = nullptr;
        ASSERT_EQ(TIFFGetField(tif, Tov::TifTags::data, &count, &data), 1) << page;
        // Stops the test on a wrong count, because the memcmp below reads blob.size() bytes
        // through data.
        ASSERT_EQ(count, blob.size()) << page;
        EXPECT_EQ(std::memcmp(data, blob.data(), blob.size()), 0) << page;
        // Only page 0 has a directory after it; a further read after page 1 would fail.
        if (page == 0) {
            ASSERT_EQ(TIFFReadDirectory(tif), 1);
        }
    }
    TIFFClose(tif);
}

}  // namespace
