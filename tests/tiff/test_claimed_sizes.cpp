// Small TIFF files whose directories claim frames their stored bytes cannot
// fill: huge widths, heights, strips, tiles, sample planes and pages, under
// every codec libtiff decodes. A strict read (the C++ frame with property 3,
// the C interface) refuses each before it allocates or touches a frame
// buffer: the C++ frame is handed a buffer of the claimed size that faults at
// the first touch, and both roads answer at once within a small memory
// budget. Regression: the C interface took 41 s and 9.5 GB for a 1 kB
// deflate file claiming 100000 x 100000 pixels before it answered.

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <tiffio.h>

#include "support/PeakMemory.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

using TovTest::RawEntry;

constexpr uint32_t kHuge = 100000;

// `count` strips of `bytes` bytes each (a little pattern, which no codec need
// decode: the claim is refused before).
std::vector<std::vector<char>> strips(size_t count, size_t bytes) {
    std::vector<std::vector<char>> out(count, std::vector<char>(bytes));
    for (std::vector<char>& strip : out)
        for (size_t i = 0; i < bytes; ++i) strip[i] = static_cast<char>(i * 37 + 11);
    return out;
}

// One strip of 1 kB claiming kHuge x kHuge pixels of the layout.
std::vector<char> oneStrip(uint16_t compression, uint16_t bits, uint16_t samples, uint16_t photometric,
                           std::vector<RawEntry> more = {}) {
    std::vector<RawEntry> entries =
        TovTest::rawStripEntries(kHuge, kHuge, bits, samples, photometric, compression, kHuge);
    entries.insert(entries.end(), more.begin(), more.end());
    return TovTest::rawTiff(entries, strips(1, 1024));
}

// A small file of the fixture writer whose size tags then claim more.
std::vector<char> patched(const TovTest::TiffSpec& spec,
                          const std::vector<std::pair<uint16_t, uint32_t>>& claims) {
    std::vector<char> bytes = TovTest::tiffBytes(spec);
    for (const auto& [tag, value] : claims) TovTest::patchTag(bytes, tag, TIFF_LONG, value);
    return bytes;
}

TovTest::TiffSpec tiledSpec() {
    TovTest::TiffSpec spec;
    spec.compression = COMPRESSION_ADOBE_DEFLATE;
    spec.rowsPerStrip = 0;
    spec.tileWidth = spec.tileLength = 16;
    spec.width = 40;
    spec.height = 24;
    return spec;
}

// Two frames of two pages (one per channel) with the private tags, whose
// pages then claim kHuge x kHuge pixels in one strip each.
std::vector<char> pages() {
    TovTest::RecordTags tags;
    tags.compPlanes = 2;
    tags.extraData = {{"Note", TovTest::Bytes(8, 'x')}};  // a blob makes it a private-tag file
    std::vector<TovTest::Page> list(4);
    for (TovTest::Page& page : list) {
        page.width = 16;
        page.height = 16;
        page.tags = tags.tags();
    }
    const TovTest::Bytes image = TovTest::tiffImage(list);
    std::vector<char> bytes(image.begin(), image.end());
    TovTest::patchTag(bytes, TIFFTAG_IMAGEWIDTH, TIFF_LONG, kHuge);
    TovTest::patchTag(bytes, TIFFTAG_IMAGELENGTH, TIFF_LONG, kHuge);
    TovTest::patchTag(bytes, TIFFTAG_ROWSPERSTRIP, TIFF_LONG, kHuge);
    return bytes;
}

constexpr const char* kStripRefusal = "TIFF strip stores too few bytes for its rows (at row 0, column 0)";
constexpr const char* kTileRefusal = "TIFF tile stores too few bytes for its rows (at row 0, column 0)";

struct Claim {
    const char* name;
    std::function<std::vector<char>()> bytes;
    // What refuses the frame: its first piece's claim.
    const char* refusal = kStripRefusal;
};

std::vector<Claim> claims() {
    const auto codec = [](const char* name, uint16_t compression, uint16_t bits = 8, uint16_t samples = 1,
                          uint16_t photometric = PHOTOMETRIC_MINISBLACK) {
        return Claim{name, [=] { return oneStrip(compression, bits, samples, photometric); }};
    };
    std::vector<uint32_t> colourMap(3 * 256, 0);
    return {
        // Every codec the library's libtiff decodes, one strip of 1 kB.
        codec("None", COMPRESSION_NONE),
        codec("Lzw", COMPRESSION_LZW),
        codec("PackBits", COMPRESSION_PACKBITS),
        codec("Deflate", COMPRESSION_DEFLATE),
        codec("AdobeDeflate", COMPRESSION_ADOBE_DEFLATE),
        codec("PixarLog", COMPRESSION_PIXARLOG),
        codec("Jpeg", COMPRESSION_JPEG),
        codec("JpegYCbCr", COMPRESSION_JPEG, 8, 3, PHOTOMETRIC_YCBCR),
        codec("OldJpeg", COMPRESSION_OJPEG),
        codec("CcittRle", COMPRESSION_CCITTRLE, 1, 1, PHOTOMETRIC_MINISWHITE),
        codec("CcittRleW", COMPRESSION_CCITTRLEW, 1, 1, PHOTOMETRIC_MINISWHITE),
        codec("CcittFax3", COMPRESSION_CCITTFAX3, 1, 1, PHOTOMETRIC_MINISWHITE),
        codec("CcittFax4", COMPRESSION_CCITTFAX4, 1, 1, PHOTOMETRIC_MINISWHITE),
        codec("Jbig", COMPRESSION_JBIG, 1, 1, PHOTOMETRIC_MINISWHITE),
        codec("Next", COMPRESSION_NEXT, 2),
        codec("ThunderScan", COMPRESSION_THUNDERSCAN, 4),
        codec("SgiLog", COMPRESSION_SGILOG, 16, 1, PHOTOMETRIC_LOGL),
        codec("SgiLog24", COMPRESSION_SGILOG24, 8, 3, PHOTOMETRIC_LOGLUV),
        codec("Lzma", COMPRESSION_LZMA),
        codec("Zstd", COMPRESSION_ZSTD),
        codec("Webp", COMPRESSION_WEBP, 8, 3, PHOTOMETRIC_RGB),
        codec("Lerc", COMPRESSION_LERC),
        // Geometry: a row of 2^31 pixels, 2^30 rows, in one strip each.
        {"Wide",
         [] {
             return TovTest::rawTiff(TovTest::rawStripEntries(1u << 31, 4, 8, 1, PHOTOMETRIC_MINISBLACK,
                                                              COMPRESSION_ADOBE_DEFLATE, 4),
                                     strips(1, 100));
         }},
        {"Tall",
         [] {
             return TovTest::rawTiff(TovTest::rawStripEntries(16, 1u << 30, 8, 1, PHOTOMETRIC_MINISBLACK,
                                                              COMPRESSION_ADOBE_DEFLATE, 1u << 30),
                                     strips(1, 100));
         }},
        // 60,000 tiny strips of a 60000 x 60000 16-bit frame, compressed and not.
        {"ManyStripsDeflate",
         [] {
             return TovTest::rawTiff(TovTest::rawStripEntries(60000, 60000, 16, 1, PHOTOMETRIC_MINISBLACK,
                                                              COMPRESSION_ADOBE_DEFLATE, 1),
                                     strips(60000, 8));
         }},
        {"ManyStripsUncompressed",
         [] {
             return TovTest::rawTiff(
                 TovTest::rawStripEntries(60000, 60000, 16, 1, PHOTOMETRIC_MINISBLACK, COMPRESSION_NONE, 1),
                 strips(60000, 8));
         }},
        // An uncompressed strip whose byte count reaches far past the file's end.
        {"ByteCountPastTheFile",
         [] {
             std::vector<char> bytes = oneStrip(COMPRESSION_NONE, 8, 1, PHOTOMETRIC_MINISBLACK);
             TovTest::patchArray(bytes, TIFFTAG_STRIPBYTECOUNTS, 1, 0, 0xFFFFFFF0u);
             return bytes;
         }},
        // Tiles: the small file's tiles under a huge image, and huge tiles.
        {"ManyTiles",
         [] {
             // 32 x 32 tiles of 16 x 16 pixels become tiles of 2048 x 2048.
             TovTest::TiffSpec spec = tiledSpec();
             spec.width = spec.height = 512;
             return patched(spec, {{TIFFTAG_IMAGEWIDTH, 1u << 16},
                                   {TIFFTAG_IMAGELENGTH, 1u << 16},
                                   {TIFFTAG_TILEWIDTH, 2048},
                                   {TIFFTAG_TILELENGTH, 2048}});
         },
         kTileRefusal},
        {"HugeTiles",
         [] {
             return patched(tiledSpec(), {{TIFFTAG_IMAGEWIDTH, kHuge},
                                          {TIFFTAG_IMAGELENGTH, kHuge},
                                          {TIFFTAG_TILEWIDTH, 1u << 16},
                                          {TIFFTAG_TILELENGTH, 1u << 16}});
         },
         kTileRefusal},
        // Separate colour planes, a palette, colour through the RGBA interface.
        {"SeparatePlanes",
         [] {
             std::vector<RawEntry> entries = TovTest::rawStripEntries(kHuge, kHuge, 8, 3, PHOTOMETRIC_RGB,
                                                                      COMPRESSION_ADOBE_DEFLATE, kHuge);
             entries.push_back({TIFFTAG_PLANARCONFIG, TIFF_SHORT, {PLANARCONFIG_SEPARATE}});
             return TovTest::rawTiff(entries, strips(3, 1024));
         }},
        {"Palette",
         [=] {
             return oneStrip(COMPRESSION_ADOBE_DEFLATE, 8, 1, PHOTOMETRIC_PALETTE,
                             {{TIFFTAG_COLORMAP, TIFF_SHORT, colourMap}});
         }},
        {"Cmyk", [] { return oneStrip(COMPRESSION_ADOBE_DEFLATE, 8, 4, PHOTOMETRIC_SEPARATED); }},
        // The pages of a private-tag frame.
        {"Pages", pages},
    };
}

// Bytes of the packed frame the C++ road is handed for `frame`.
size_t claimedFrameBytes(const Tov::IoImageDataDevice& frame) {
    return static_cast<size_t>(frame.packedLineSize(4)) * static_cast<size_t>(frame.height());
}

// A mapping of `bytes` bytes that faults at the first touch, without memory
// behind it.
struct Untouchable {
    explicit Untouchable(size_t bytes) : size(bytes) {
        address = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    }
    ~Untouchable() {
        if (address != MAP_FAILED) ::munmap(address, size);
    }
    size_t size;
    void* address;
};

// What refused `read`, or nothing.
std::string refusalOf(const std::function<bool()>& read) {
    try {
        if (!read()) return "declined";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "";
}

// The C++ road: nothing, or what refused the claim, for each of the strict
// frame's reads: the packed frame, its first plane and the first strip or
// tile of that plane.
std::string cppRefusal(const std::vector<char>& bytes) {
    Tov::TifFileDevice device(bytes.size(), bytes.data());
    try {
        if (!device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
            return "open failed";
    } catch (const std::runtime_error& e) {
        return std::string("open: ") + e.what();
    }
    std::unique_ptr<Tov::IoImageDataDevice> frame = device.imageData(0);
    frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
    const Untouchable buffer(claimedFrameBytes(*frame));
    if (buffer.address == MAP_FAILED) {
        ADD_FAILURE() << "no address space for the claimed frame";
        return "no address space";
    }
    const std::string whole = refusalOf([&] { return frame->readPackedFrame(buffer.address, buffer.size); });
    if (whole.empty() || !frame->open(Tov::IoImageDataDevice::Read)) return "";
    const long long stride = frame->packedLineSize(4);
    const std::string plane = refusalOf([&] {
        frame->readCurrentPlane(buffer.address, stride);
        return true;
    });
    const std::string piece = refusalOf([&] {
        if (frame->isTiled(nullptr, nullptr))
            frame->readCurrentTile(buffer.address, stride);
        else
            frame->readCurrentStrip(buffer.address, stride);
        return true;
    });
    return plane.empty() || piece.empty() ? "" : whole;
}

void writeBytes(const std::string& path, const std::vector<char>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

double secondsOf(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Within 100 MB (not held under the sanitizers, whose shadow memory and
// quarantine weigh more), the measure of what a claim costs; the deadline,
// far above any honest answer on a loaded machine, only catches a walk of
// the claimed frame (the regression's tens of seconds).
void expectCheap(const std::function<void()>& work, const char* road, const char* name) {
    double seconds = 0;
    const std::optional<double> growth = TovTest::peakGrowthMb([&] { seconds = secondsOf(work); });
    if (!growth) seconds = secondsOf(work);
    EXPECT_LT(seconds, 30.0) << road << " " << name;
    if (growth && !TovTest::kSanitized) {
        EXPECT_LT(*growth, 100.0) << road << " " << name;
    }
}

TEST(TiffClaimedSizes, RefusedBeforeAFrameBufferOnEveryRoad) {
    TovTest::TempDir dir;
    for (const Claim& claim : claims()) {
        const std::vector<char> bytes = claim.bytes();
        ASSERT_LT(bytes.size(), size_t(1) << 20) << claim.name;

        std::string refusal;
        expectCheap([&] { refusal = cppRefusal(bytes); }, "C++", claim.name);
        // The claim's own refusal, not a broken fixture's ("open failed").
        EXPECT_EQ(refusal, claim.refusal) << claim.name;

        const std::string path = dir.file(std::string(claim.name) + ".tif");
        writeBytes(path, bytes);
        int code = TOV_ERR_FAIL;
        TovPicture picture{};
        expectCheap(
            [&] {
                // Opened, as on the C++ road: the read refuses the claim.
                void* handle = Tov_FileOpenForReadUtf8(path.c_str());
                EXPECT_NE(handle, nullptr) << claim.name;
                if (handle == nullptr) return;
                code = Tov_FileGetImageData(handle, 0, &picture);
                Tov_FileClose(handle);
            },
            "C", claim.name);
        EXPECT_EQ(code, TOV_ERR_FAIL) << claim.name;
        // The picture made for the failed read went back empty.
        EXPECT_EQ(picture.buffer, nullptr) << claim.name;
        Tov_DestroyPicture(&picture);
    }
}

// Regression: a legitimate wide bilevel frame of the fax codes, one set
// pixel in it, was refused as a claim (its strip decodes to 46,000 times
// its bytes). Every coded row takes a bit, which bounds their pieces: each
// reads on both roads.
TEST(TiffClaimedSizes, WideFaxFramesOfOneSetPixelAreRead) {
    constexpr uint32_t width = 64000, height = 256;
    TovTest::TempDir dir;
    for (const uint16_t compression :
         {COMPRESSION_CCITTRLE, COMPRESSION_CCITTRLEW, COMPRESSION_CCITTFAX3, COMPRESSION_CCITTFAX4}) {
        const std::string path = dir.file("fax" + std::to_string(compression) + ".tif");
        {
            TIFF* tif = TIFFOpen(path.c_str(), "w");
            ASSERT_NE(tif, nullptr);
            TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
            TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
            TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 1);
            TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
            TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
            TIFFSetField(tif, TIFFTAG_COMPRESSION, compression);
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
            std::vector<unsigned char> rows(size_t(width / 8) * height, 0);
            rows[size_t(width / 8) * (height / 2) + 1234] = 0x10;  // pixel (9875, 128)
            ASSERT_GT(TIFFWriteEncodedStrip(tif, 0, rows.data(), static_cast<tmsize_t>(rows.size())), 0);
            TIFFClose(tif);
        }
        std::vector<char> expected(size_t(width) * height, 0);
        expected[size_t(width) * (height / 2) + 1234 * 8 + 3] = static_cast<char>(0xFF);

        Tov::TifFileDevice device{std::string(path)};
        ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
        const auto frame = device.imageData(0);
        frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
        std::vector<char> packed(expected.size());
        ASSERT_TRUE(frame->readPackedFrame(packed.data(), packed.size())) << compression;
        EXPECT_TRUE(packed == expected) << compression;

        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(handle, nullptr) << compression;
        TovPicture picture{};
        EXPECT_EQ(Tov_FileGetImageData(handle, 0, &picture), TOV_OK) << compression;
        ASSERT_EQ(picture.size, expected.size()) << compression;
        EXPECT_EQ(std::memcmp(picture.buffer, expected.data(), expected.size()), 0) << compression;
        Tov_DestroyPicture(&picture);
        Tov_FileClose(handle);
    }
}

}  // namespace
