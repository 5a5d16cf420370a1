// TIFF files through the exported C interface: opened by name, their
// documents as JSON text, and frames into pictures with padded rows.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <tiffio.h>
#include <zlib.h>
#include <nlohmann/json.hpp>

#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

// Takes over a string the C interface returned: the text is parsed first and freed after, since
// the parsed value keeps its own copies. A null string becomes JSON null, on which a later `at()`
// throws and `is_object()` is false, so a missing document fails the calling test instead of
// crashing it.
nlohmann::json takeJson(char* text) {
    if (text == nullptr) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(text);
    Tov_FileFreeString(text);
    return parsed;
}

// Runs the whole C road for one colour frame: open by name, count, both documents, picture, and a
// read past the last frame. The handle is closed and the picture destroyed in each round, because
// every name gets a fresh file.
TEST(TiffApi, OpensTiffNamesAndReadsTheFrame) {
    TovTest::TiffSpec s;
    s.width = 37;  // rows of 37 x 3 bytes are padded to 112
    s.height = 11;
    s.samples = 3;
    s.photometric = 2;
    TovTest::TempDir dir;
    // The same image is written under each name, so only the suffix and its letter case differ
    // between the rounds.
    for (const char* name : {"rgb.tif", "RGB.TIFF", "rgb.stk"}) {
        const std::string path = dir.file(name);
        TovTest::writeTiff(path, s);
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(handle, nullptr) << name;
        EXPECT_EQ(Tov_FileGetSeqCount(handle), 1u);
        const nlohmann::json attributes = takeJson(Tov_FileGetAttributes(handle));
        EXPECT_EQ(attributes.at("widthPx"), 37);
        EXPECT_EQ(attributes.at("componentCount"), 3);
        EXPECT_TRUE(takeJson(Tov_FileGetMetadata(handle)).is_object());

        TovPicture picture{};
        ASSERT_EQ(Tov_FileGetImageData(handle, 0, &picture), TOV_OK);
        // An assertion that stops the test, because the row loop below steps through the buffer by
        // this width.
        ASSERT_EQ(picture.widthBytes, 112u);
        const std::vector<char> expected = TovTest::expectedFrame(s);
        // Rows are compared one at a time because the strides differ: row 2 starts at byte 224 in
        // the picture but at byte 222 in the expected frame, which has no padding. The padding
        // byte itself is not looked at here.
        for (uint32_t y = 0; y < s.height; ++y)
            EXPECT_EQ(std::memcmp(static_cast<char*>(picture.buffer) + y * picture.widthBytes,
                                  expected.data() + y * 37 * 3, 37 * 3),
                      0)
                << name << " row " << y;
        // The file holds one frame, so index 1 is the first one out of range. The call gets the
        // picture already filled by the good read, which is still destroyed afterwards.
        EXPECT_EQ(Tov_FileGetImageData(handle, 1, &picture), TOV_ERR_FAIL);
        Tov_DestroyPicture(&picture);
        Tov_FileClose(handle);
    }
}

TEST(TiffApi, BrokenTiffGivesNull) {
    TovTest::TempDir dir;
    std::vector<char> bytes = TovTest::tiffBytes(TovTest::TiffSpec{});
    // A classic TIFF header takes 8 bytes, the last four being the offset of the first directory.
    // Six bytes keep the byte order mark and the version but cut that offset in half.
    bytes.resize(6);
    const std::string path = dir.file("cut.tif");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    EXPECT_EQ(Tov_FileOpenForReadUtf8(path.c_str()), nullptr);
    EXPECT_EQ(Tov_FileOpenForReadUtf8(dir.file("missing.tif").c_str()), nullptr);
}

// --- Frames that cannot be decoded -----------------------------------------------------------

using TovTest::RawEntry;

// Gives repeatable bytes that differ along the strip and between seeds. The last term keeps the
// pattern from repeating every 256 bytes: with seed 0, byte 0 is 0 and byte 256 is 1792 + 8, which
// the cast cuts to 8.
std::vector<char> rampBytes(size_t n, unsigned seed) {
    std::vector<char> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + seed * 31 + (i >> 5));
    return out;
}

// A 16 x 8 grey image of `bits` bits in two strips of four rows.
std::vector<char> greyTiff(uint16_t bits, uint16_t compression, std::vector<RawEntry> more = {},
                           const std::function<std::vector<char>(std::vector<char>)>& encode = nullptr) {
    std::vector<RawEntry> entries =
        TovTest::rawStripEntries(16, 8, bits, 1, PHOTOMETRIC_MINISBLACK, compression, 4);
    entries.insert(entries.end(), more.begin(), more.end());
    // Rows are packed to whole bytes before they are multiplied by the four rows of a strip. At 9
    // bits a row is (144 + 7) / 8 = 18 bytes and the strip 72; at 16 bits they are 32 and 128.
    const size_t stripBytes = (16 * size_t(bits) + 7) / 8 * 4;
    std::vector<std::vector<char>> strips;
    for (unsigned k = 0; k < 2; ++k) {
        // The strip number is the seed, so the second strip starts with 31 where the first starts
        // with 0, and mixing them up would show.
        std::vector<char> strip = rampBytes(stripBytes, k);
        // Without an encoder the ramp is stored as it is, whatever the compression tag says. That
        // suits the cases that name a codec the build lacks, where the content does not matter.
        strips.push_back(encode ? encode(strip) : strip);
    }
    return TovTest::rawTiff(entries, strips);
}

// Makes a zlib stream, the form in which Adobe deflate strips are stored. `size` goes in as the
// room available, the worst case from `compressBound`, and comes back as the bytes written, to
// which the buffer is then cut.
std::vector<char> deflated(const std::vector<char>& raw) {
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::vector<char> out(size);
    compress2(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
              static_cast<uLong>(raw.size()), 6);
    out.resize(size);
    return out;
}

// One file that must not yield a frame. The image is built by a function on demand, so each test
// that walks the table gets its own fresh bytes, and the name labels failures as well as the file
// on disk.
struct Undecodable {
    const char* name;
    std::function<std::vector<char>()> bytes;
    bool refusedAtOpen = false;  // the file's samples cannot be read at all
};

// Files whose frame this build cannot give: codecs it lacks, pixel data cut
// short or damaged, and sample layouts the conversion does not serve.
const std::vector<Undecodable>& undecodable() {
    // Built once, on the first call, and shared by the test of the C interface and the test of the
    // C++ frame, so a case added here is checked on both.
    static const std::vector<Undecodable> cases = {
        {"compression_9999", [] { return greyTiff(8, 9999); }},
        {"compression_34712", [] { return greyTiff(8, 34712); }},
        {"truncated_pixels",
         [] {
             std::vector<char> bytes = greyTiff(16, COMPRESSION_NONE);
             // The pixels take two strips of 128 bytes, so the 100 bytes cut off are less than one
             // strip.
             bytes.resize(bytes.size() - 100);
             return bytes;
         }},
        {"deflate_flipped_bytes",
         [] {
             return greyTiff(8, COMPRESSION_ADOBE_DEFLATE, {}, [](std::vector<char> strip) {
                 std::vector<char> z = deflated(strip);
                 // Inversion starts at byte 2 to leave the two-byte zlib header intact. The stream
                 // is therefore accepted as deflate at first, and the damage lies in the
                 // compressed data.
                 for (size_t i = 2; i < z.size(); i += 3) z[i] = static_cast<char>(~z[i]);
                 return z;
             });
         }},
        {"grey_9_bit", [] { return greyTiff(9, COMPRESSION_NONE); }},
        {"palette_1_bit",
         [] {
             // One strip holds all 8 rows here, at 16 pixels of one bit, so 2 bytes a row and 16
             // bytes in total.
             std::vector<RawEntry> entries = TovTest::rawStripEntries(16, 8, 1, 1, PHOTOMETRIC_PALETTE, 1, 8);
             // A colour map lists all reds, then all greens, then all blues, with 2 to the power
             // of the bit depth values each. One bit gives two of each, six in total: index 0 is
             // black and index 1 white.
             entries.push_back({TIFFTAG_COLORMAP, TIFF_SHORT, {0, 0xFFFF, 0, 0xFFFF, 0, 0xFFFF}});
             return TovTest::rawTiff(entries, {rampBytes(16, 0)});
         }},
        {"float_16_bit",
         [] {
             return greyTiff(16, COMPRESSION_NONE,
                             {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_IEEEFP}}});
         }},
        {"float_64_bit",
         [] {
             return greyTiff(64, COMPRESSION_NONE,
                             {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_IEEEFP}}});
         },
         true},
        // Regression: signed samples read as unsigned (-1 as 255) with success.
        {"signed_8_bit",
         [] {
             return greyTiff(8, COMPRESSION_NONE, {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_INT}}});
         },
         true},
        {"signed_16_bit",
         [] {
             return greyTiff(16, COMPRESSION_NONE, {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_INT}}});
         },
         true},
        {"signed_32_bit",
         [] {
             return greyTiff(32, COMPRESSION_NONE, {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_INT}}});
         },
         true},
        // Regression: the file's header came out as the strip's pixels.
        {"strip_offset_0",
         [] {
             std::vector<char> bytes = greyTiff(8, COMPRESSION_NONE);
             TovTest::patchArray(bytes, TIFFTAG_STRIPOFFSETS, 2, 1, 0);
             return bytes;
         }},
        {"strip_offsets_short_of_the_strips",
         [] {
             std::vector<char> bytes = greyTiff(8, COMPRESSION_NONE);
             // The image has two strips, so an offset array of one entry leaves rows 4 to 7
             // without a place in the file.
             TovTest::patchArray(bytes, TIFFTAG_STRIPOFFSETS, 1, 1, 0);
             return bytes;
         }},
    };
    return cases;
}

// Binary mode keeps bytes that look like line ends from being translated on platforms that do so.
// The stream closes on return, so the file is complete when the caller opens it.
void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Regression: these frames came back as zeros (or zeros where the damage
// was) with TOV_OK.
TEST(TiffApi, UndecodableFrameIsAFailedRead) {
    TovTest::TempDir dir;
    for (const Undecodable& c : undecodable()) {
        const std::string path = dir.file(std::string(c.name) + ".tif");
        writeBytes(path, c.bytes());
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        // Samples that cannot be read at all are reported by the open itself, as a null handle.
        // The other cases must open, so that the failure can only come from the read.
        if (c.refusedAtOpen) {
            EXPECT_EQ(handle, nullptr) << c.name;
            Tov_FileClose(handle);
            continue;
        }
        ASSERT_NE(handle, nullptr) << c.name;
        TovPicture picture{};
        EXPECT_EQ(Tov_FileGetImageData(handle, 0, &picture), TOV_ERR_FAIL) << c.name;
        Tov_DestroyPicture(&picture);
        Tov_FileClose(handle);
    }
}

// The C++ frame keeps its default (property 3 at 0: the read returns), and
// throws with property 3 set; 64-bit floats are refused when the file opens.
TEST(TiffApi, UndecodableFrameThrowsWhenStrict) {
    for (const Undecodable& c : undecodable()) {
        const std::vector<char> bytes = c.bytes();
        Tov::TifFileDevice device(bytes.size(), bytes.data());
        // The same cases for which the C interface returns null make the C++ open throw.
        if (c.refusedAtOpen) {
            EXPECT_THROW(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr),
                         std::runtime_error);
            continue;
        }
        ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
            << c.name;
        auto frame = device.imageData(0);
        ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Read));
        const long long stride = frame->packedLineSize(1);
        std::vector<char> buffer(static_cast<size_t>(stride * frame->height()));
        // The lenient read comes first and the strict one second, on the same open frame. This
        // also shows that the property takes effect between two reads, and that an earlier lenient
        // read does not hide the failure from a later strict one.
        EXPECT_NO_THROW(frame->packedImage(buffer.data(), stride)) << c.name;
        frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
        EXPECT_THROW(frame->packedImage(buffer.data(), stride), std::runtime_error) << c.name;
    }
}

// A lenient read of 16-bit float grey gives zeros, never the file's raw
// bytes, whether the whole frame or the plane is read first.
TEST(TiffApi, LenientReadOfUnservedFloatsIsZerosNotTheFilesBytes) {
    const std::vector<char> bytes =
        greyTiff(16, COMPRESSION_NONE, {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_IEEEFP}}});
    Tov::TifFileDevice device(bytes.size(), bytes.data());
    ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    auto frame = device.imageData(0);
    ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Read));
    const long long stride = frame->packedLineSize(1);
    // The filler is not zero, so a read that leaves the buffer alone fails the count below just as
    // one that copies the file's bytes does.
    std::vector<char> buffer(static_cast<size_t>(stride * frame->height()), '\x5a');
    frame->packedImage(buffer.data(), stride);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), static_cast<long>(buffer.size()));
    // A second frame object makes the plane the first thing read from it, so nothing kept by the
    // whole-frame read above can supply the zeros.
    auto plane = device.imageData(0);
    ASSERT_TRUE(plane->open(Tov::IoImageDataDevice::Read));
    std::fill(buffer.begin(), buffer.end(), '\x5a');
    plane->readCurrentPlane(buffer.data(), stride);
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0), static_cast<long>(buffer.size()));
}

// Regression: tile sizes whose 32-bit product is 0 made the file neither
// striped nor tiled, and the read succeeded with the buffer untouched.
TEST(TiffApi, TileSizesWhoseProductWrapsFailTheRead) {
    // Each pair multiplies to 2 to the power 32, which is 0 in 32 bits: 65536 x 65536, and 16 x
    // 268435456 in both orders, so that either side can be the large one.
    const uint32_t sizes[][2] = {{65536, 65536}, {16, 1u << 28}, {1u << 28, 16}};
    TovTest::TiffSpec spec;
    spec.width = 30;
    spec.height = 20;
    spec.rowsPerStrip = 0;
    spec.tileWidth = 16;
    spec.tileLength = 16;
    TovTest::TempDir dir;
    for (const auto& size : sizes) {
        std::vector<char> bytes = TovTest::tiffBytes(spec);
        // The file is written with honest 16 x 16 tiles and only then are its size tags changed,
        // so the stored tiles stay those of the small image.
        TovTest::patchTag(bytes, TIFFTAG_TILEWIDTH, TIFF_LONG, size[0]);
        TovTest::patchTag(bytes, TIFFTAG_TILELENGTH, TIFF_LONG, size[1]);
        const std::string path = dir.file("tiles.tif");
        writeBytes(path, bytes);
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        if (handle == nullptr) continue;  // refused at open is as good
        TovPicture picture{};
        EXPECT_EQ(Tov_FileGetImageData(handle, 0, &picture), TOV_ERR_FAIL) << size[0] << " x " << size[1];
        Tov_DestroyPicture(&picture);
        Tov_FileClose(handle);

        Tov::TifFileDevice device(bytes.size(), bytes.data());
        ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
        auto frame = device.imageData(0);
        ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Read));
        std::vector<char> buffer(30 * 20, 0x5A);
        // Both settings must throw here. A lenient read gives zeros for pixels it cannot decode,
        // but not for a tile layout that makes no sense.
        for (int strict : {0, 1}) {
            frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, strict);
            EXPECT_THROW(frame->packedImage(buffer.data(), 30), std::runtime_error) << strict;
        }
    }
}

// Regression: the picture's buffer comes from malloc, and the padding of
// its rows was old heap content. A record that does not describe the frame
// (one row more), and a read that fails, leave the buffer as it was.
TEST(TiffApi, PictureBytesTheReadDoesNotWriteAreZero) {
    TovTest::TiffSpec spec;
    spec.width = 37;  // 37 bytes a row, padded to 40
    spec.height = 11;
    TovTest::TempDir dir;
    const std::string path = dir.file("grey.tif");
    TovTest::writeTiff(path, spec);
    const std::string broken = dir.file("broken.tif");
    writeBytes(broken, greyTiff(8, 9999));
    const std::vector<char> expected = TovTest::expectedFrame(spec);
    const auto bytesOf = [](const TovPicture& picture) {
        return std::vector<char>(static_cast<char*>(picture.buffer),
                                 static_cast<char*>(picture.buffer) + picture.size);
    };
    // The frame's record, and one a row larger: both hold the frame's rows at
    // its stride, so both are read into and then describe the frame.
    for (TOVUINT height : {11u, 12u}) {
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(handle, nullptr);
        TovPicture picture{};
        ASSERT_EQ(Tov_InitPicture(&picture, 37, height, 8, 1), size_t(40) * height);
        // Stands in for old heap content, so that any byte the read neither writes nor clears can
        // be told from a zero.
        std::memset(picture.buffer, 0xA5, picture.size);
        ASSERT_EQ(Tov_FileGetImageData(handle, 0, &picture), TOV_OK);
        EXPECT_EQ(picture.height, 11u);
        // The height now describes the frame, while the size stays that of the buffer given: a
        // record made for 12 rows reports 11 rows and still 480 bytes.
        EXPECT_EQ(picture.size, size_t(40) * height);
        const char* bytes = static_cast<const char*>(picture.buffer);
        for (uint32_t y = 0; y < 11; ++y) {
            const std::vector<char> row(bytes + y * 40, bytes + (y + 1) * 40);
            // The expected row is 37 pixel bytes followed by three zeros, so the filler must be
            // gone from the padding too.
            std::vector<char> want(40, 0);
            std::copy_n(expected.begin() + y * 37, 37, want.begin());
            EXPECT_EQ(row, want) << "row " << y;
        }
        Tov_FileClose(handle);

        handle = Tov_FileOpenForReadUtf8(broken.c_str());
        ASSERT_NE(handle, nullptr);
        TovPicture failed{};
        // This record fits the broken file's 16 x 8 frame exactly, so the read fails on the codec
        // and not on the picture's shape.
        ASSERT_EQ(Tov_InitPicture(&failed, 16, 8, 8, 1), 128u);
        std::memset(failed.buffer, 0xA5, failed.size);
        EXPECT_EQ(Tov_FileGetImageData(handle, 0, &failed), TOV_ERR_FAIL);
        EXPECT_EQ(bytesOf(failed), std::vector<char>(128, '\xA5'));
        Tov_DestroyPicture(&failed);
        Tov_DestroyPicture(&picture);
        Tov_FileClose(handle);
    }
}

// Regression: libtiff's RGBA reader turned each strip to the Orientation on
// its own (flipped or mirrored inside the strip), and a single strip came
// out in display order. Every Orientation gives the stored order, as
// Orientation 1 does.
TEST(TiffApi, RgbaPagesComeInStoredOrderWhateverTheirOrientation) {
    const auto cmyk = [](uint32_t rowsPerStrip, uint32_t orientation) {
        std::vector<RawEntry> entries =
            TovTest::rawStripEntries(12, 8, 8, 4, PHOTOMETRIC_SEPARATED, COMPRESSION_NONE, rowsPerStrip);
        entries.push_back({TIFFTAG_ORIENTATION, TIFF_SHORT, {orientation}});
        std::vector<std::vector<char>> strips;
        // Strips of 3 rows cover the 8 rows as 3, 3 and 2, so the last one holds 96 bytes instead
        // of 144. Seeding with the first row makes the strips differ from each other.
        for (uint32_t row = 0; row < 8; row += rowsPerStrip)
            strips.push_back(rampBytes(size_t(12) * 4 * std::min(rowsPerStrip, 8 - row), row));
        return TovTest::rawTiff(entries, strips);
    };
    const auto frame = [](const std::vector<char>& bytes) {
        Tov::TifFileDevice device(bytes.size(), bytes.data());
        // Expectations are used in place of assertions because this lambda returns a value, and a
        // fatal assertion can only return from a void function.
        EXPECT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
        auto data = device.imageData(0);
        // Strict, so a failed decode throws. Lenient zeros would be equal for every orientation
        // and let the comparison pass.
        data->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
        // The four stored samples of a pixel come out as three bytes, so a row is 36 bytes and the
        // frame 288.
        std::vector<char> buffer(12 * 3 * 8);
        EXPECT_TRUE(data->readPackedFrame(buffer.data(), buffer.size()));
        return buffer;
    };
    // Three rows a strip shows a flip made inside each strip, and eight puts the whole image in
    // one strip, where a flip would turn the entire frame.
    for (uint32_t rowsPerStrip : {3u, 8u}) {
        const std::vector<char> stored = frame(cmyk(rowsPerStrip, ORIENTATION_TOPLEFT));
        // Rows differ from each other, so a flip shows.
        ASSERT_NE(std::vector<char>(stored.begin(), stored.begin() + 36),
                  std::vector<char>(stored.begin() + 36, stored.begin() + 72));
        for (uint32_t orientation = ORIENTATION_TOPRIGHT; orientation <= ORIENTATION_LEFTBOT; ++orientation)
            EXPECT_EQ(frame(cmyk(rowsPerStrip, orientation)), stored)
                << rowsPerStrip << " rows a strip, orientation " << orientation;
    }
}

// A failed decode says what libtiff said about it, after the failed call.
TEST(TiffApi, FailedDecodeCarriesLibtiffsMessage) {
    const struct {
        const char* name;
        std::vector<char> bytes;
        const char* call;
        const char* libtiffSays;
    } cases[] = {
        {"codec this build lacks", greyTiff(8, 9999), "TIFFReadEncodedStrip failed: ", "9999"},
        {"damaged deflate stream",
         greyTiff(8, COMPRESSION_ADOBE_DEFLATE, {},
                  [](std::vector<char> strip) {
                      std::vector<char> z = deflated(strip);
                      for (size_t i = 2; i < z.size(); i += 3) z[i] = static_cast<char>(~z[i]);
                      return z;
                  }),
         "TIFFReadEncodedStrip failed: ", "ZIP"},
    };
    for (const auto& c : cases) {
        Tov::TifFileDevice device(c.bytes.size(), c.bytes.data());
        ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
            << c.name;
        auto frame = device.imageData(0);
        frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
        std::vector<char> buffer(16 * 8 * 4);
        // Caught by hand because the message has to be examined, not just the type of the
        // exception.
        try {
            frame->readPackedFrame(buffer.data(), buffer.size());
            ADD_FAILURE() << c.name << ": no exception";
        } catch (const std::runtime_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind(c.call, 0), 0u) << c.name << ": " << text;
            // The search starts behind the name of the failed call, so the match must lie in the
            // text that follows it.
            EXPECT_NE(text.find(c.libtiffSays, std::strlen(c.call)), std::string::npos)
                << c.name << ": " << text;
        }
    }
}

// Regression: unsigned 32-bit samples were reported as floats, because the
// type was derived from 32 significant bits alone.
TEST(TiffApi, SampleTypeIsTheFilesSampleFormat) {
    const struct {
        const char* name;
        uint16_t bits;
        std::vector<RawEntry> more;
        const char* type;
    } cases[] = {
        {"unsigned_32_bit", 32, {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_UINT}}}, "unsigned"},
        {"32_bit_without_sample_format", 32, {}, "unsigned"},
        {"float_32_bit", 32, {{TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, {SAMPLEFORMAT_IEEEFP}}}, "float"},
        {"unsigned_16_bit", 16, {}, "unsigned"},
    };
    TovTest::TempDir dir;
    for (const auto& c : cases) {
        const std::string path = dir.file(std::string(c.name) + ".tif");
        writeBytes(path, greyTiff(c.bits, COMPRESSION_NONE, c.more));
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(handle, nullptr) << c.name;
        // The type appears in both documents, the attributes and the first channel's metadata, and
        // they must agree.
        EXPECT_EQ(takeJson(Tov_FileGetAttributes(handle)).at("pixelDataType"), c.type) << c.name;
        const nlohmann::json metadata = takeJson(Tov_FileGetMetadata(handle));
        EXPECT_EQ(metadata.at("channels").at(0).at("volume").at("componentDataType"), c.type) << c.name;
        Tov_FileClose(handle);
    }
}

}  // namespace
