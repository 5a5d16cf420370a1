// Hostile TIFF images: cut, with flipped bits, and with absurd sizes and
// counts in their directory. They must open or be refused, and read or
// throw an exception of ours, without any fault the sanitizers see and
// without an allocation sized by what the file merely claims (the device
// exercise lets std::bad_alloc and std::length_error out).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <functional>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <tiffio.h>

#include "fuzz/TiffDeviceExercise.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

using TovTest::TiffSpec;

DeviceExercise::Outcome exercise(const std::vector<char>& bytes) {
    return TiffDeviceExercise::exercise(bytes.data(), bytes.size());
}

std::vector<TiffSpec> baseSpecs() {
    std::vector<TiffSpec> specs;
    TiffSpec s;
    s.width = 40;
    s.height = 20;
    s.bits = 16;
    s.compression = COMPRESSION_LZW;
    specs.push_back(s);  // striped, compressed
    s.compression = COMPRESSION_NONE;
    s.bits = 12;
    s.rowsPerStrip = 0;
    s.tileWidth = s.tileLength = 16;
    specs.push_back(s);  // tiled, packed samples
    s.bits = 8;
    s.photometric = PHOTOMETRIC_PALETTE;
    specs.push_back(s);  // tiled palette
    s.photometric = PHOTOMETRIC_SEPARATED;
    s.samples = 4;
    specs.push_back(s);  // tiled RGBA path
    s.photometric = PHOTOMETRIC_RGB;
    s.samples = 3;
    s.planar = 2;
    s.tileWidth = s.tileLength = 0;
    s.rowsPerStrip = 7;
    specs.push_back(s);  // separate planes
    return specs;
}

std::string fileOf(const std::vector<char>& bytes, const TovTest::TempDir& dir) {
    const std::string path = dir.file("hostile.tif");
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

// The frame as the C interface reads it (the Python module's road), in
// packed rows without padding as expectedFrame gives them; nothing when the
// open or the read refuses.
std::optional<std::vector<char>> readThroughC(const std::vector<char>& bytes, const TovTest::TempDir& dir) {
    void* handle = Tov_FileOpenForReadUtf8(fileOf(bytes, dir).c_str());
    if (handle == nullptr) return std::nullopt;
    TovPicture picture = {};
    std::optional<std::vector<char>> rows;
    if (Tov_FileGetImageData(handle, 0, &picture) == TOV_OK) {
        const size_t row =
            picture.width * static_cast<size_t>(picture.components) * ((picture.bitsPerComponent + 7) / 8);
        rows.emplace();
        for (uint32_t y = 0; y < picture.height; ++y) {
            const char* from = static_cast<const char*>(picture.buffer) + y * picture.widthBytes;
            rows->insert(rows->end(), from, from + row);
        }
    }
    Tov_DestroyPicture(&picture);
    Tov_FileClose(handle);
    return rows;
}

// Whether the device refuses frame 0 as strict reads do, without taking the
// memory a claimed frame would need: the device does not open, or the frame
// does not read whole into `capacity` bytes.
bool refusedByDevice(const std::vector<char>& bytes, size_t capacity) {
    Tov::TifFileDevice device(bytes.size(), bytes.data());
    bool read = false;
    DeviceExercise::attempt([&] {
        if (!device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr)) return;
        const auto frame = device.imageData(0);
        frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
        std::vector<char> buffer(capacity);
        read = frame->readPackedFrame(buffer.data(), buffer.size());
    });
    return !read;
}

// A strip or tile of an intact image: its bytes in the file and the rows of
// the frame it holds.
struct Block {
    uint64_t offset, size;
    uint32_t firstRow, endRow;
};

std::vector<Block> blocksOf(const std::vector<char>& image, const TovTest::TempDir& dir) {
    TIFF* tif = TIFFOpen(fileOf(image, dir).c_str(), "r");
    if (tif == nullptr) throw std::runtime_error("intact image does not open");
    uint32_t width = 0, height = 0, rowsPerBlock = 0, blockWidth = 0;
    uint16_t planar = 1, samples = 1;
    TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &width);
    TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &height);
    TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
    TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &samples);
    const bool tiled = TIFFIsTiled(tif);
    if (tiled) {
        TIFFGetField(tif, TIFFTAG_TILEWIDTH, &blockWidth);
        TIFFGetField(tif, TIFFTAG_TILELENGTH, &rowsPerBlock);
    } else {
        TIFFGetFieldDefaulted(tif, TIFFTAG_ROWSPERSTRIP, &rowsPerBlock);
        blockWidth = width;
    }
    const uint32_t count = tiled ? TIFFNumberOfTiles(tif) : TIFFNumberOfStrips(tif);
    uint64_t* offsets = nullptr;
    uint64_t* sizes = nullptr;
    TIFFGetField(tif, tiled ? TIFFTAG_TILEOFFSETS : TIFFTAG_STRIPOFFSETS, &offsets);
    TIFFGetField(tif, tiled ? TIFFTAG_TILEBYTECOUNTS : TIFFTAG_STRIPBYTECOUNTS, &sizes);
    const uint32_t across = (width + blockWidth - 1) / blockWidth;
    const uint32_t perPlane = planar == PLANARCONFIG_SEPARATE ? count / samples : count;
    std::vector<Block> blocks;
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t first = (i % perPlane) / across * rowsPerBlock;
        blocks.push_back({offsets[i], sizes[i], first, std::min(height, first + rowsPerBlock)});
    }
    TIFFClose(tif);
    return blocks;
}

// The net itself: a step that fails with anything but an exception of ours
// or of the JSON library leaves the exercise, wherever it is asked; a frame
// the extras forbid is not opened; a frame larger than the harness's own
// files is a finding where the extras say so.
TEST(TiffHostile, ExerciseLetsForeignExceptionsOut) {
    const std::vector<char> image = TovTest::tiffBytes(baseSpecs().front());
    const auto run = [&](const DeviceExercise::Extras& extras, DeviceExercise::Limits limits = {}) {
        Tov::TifFileDevice device(image.size(), image.data());
        return DeviceExercise::exercise(device, extras, limits);
    };
    DeviceExercise::Extras extras;
    EXPECT_TRUE(run(extras).allRead());

    extras.moreAboutFile = [] { throw std::bad_alloc(); };
    EXPECT_THROW(run(extras), std::bad_alloc);
    extras.moreAboutFile = [] { throw std::runtime_error("ours"); };
    EXPECT_NO_THROW(run(extras));
    extras.moreAboutFrame = [](unsigned) { std::vector<char>().reserve(~size_t{0}); };
    EXPECT_THROW(run(extras), std::length_error);
    extras.moreAboutFrame = {};

    extras.mayOpen = [](unsigned) { return false; };
    const DeviceExercise::Outcome none = run(extras);
    EXPECT_EQ(none.frames, 1u);
    EXPECT_EQ(none.whole, std::vector<unsigned>{0});
    extras.mayOpen = {};

    const DeviceExercise::Limits tiny{1, 16};
    EXPECT_EQ(run(extras, tiny).whole, std::vector<unsigned>{0});  // opened, not read
    extras.largerFrameIsFinding = true;
    EXPECT_THROW(run(extras, tiny), DeviceExercise::FrameTooLarge);
}

TEST(TiffHostile, CutImages) {
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        const DeviceExercise::Outcome o = exercise(whole);
        ASSERT_TRUE(o.opened);
        EXPECT_TRUE(o.allAnswered());
        EXPECT_EQ(o.frames, 1u);
        EXPECT_TRUE(o.allRead());
        const size_t step = std::max<size_t>(1, whole.size() / 97);
        for (size_t n = 0; n < whole.size(); n += step) {
            // A block of exactly the cut size, so reads past it are seen.
            std::vector<char> cut(whole.begin(), whole.begin() + static_cast<long>(n));
            exercise(cut);
        }
    }
}

TEST(TiffHostile, FlippedBits) {
    uint32_t state = 0x9E3779B9u;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    TovTest::TempDir dir;
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        const std::vector<Block> blocks = blocksOf(whole, dir);
        const std::vector<char> expected = TovTest::expectedFrame(spec);
        const size_t row = expected.size() / spec.height;
        const size_t padded = (row + 3) / 4 * 4;
        for (int round = 0; round < 150; ++round) {
            SCOPED_TRACE(round);
            std::vector<char> bytes = whole;
            // The directory sits at the end of libtiff's files: aim half the
            // flips there, or, every other round, every flip into the pixels.
            std::set<uint32_t> damagedRows;
            bool pixelsOnly = true;
            for (int k = 0; k < 4; ++k) {
                size_t at = 0;
                if (round % 2 == 1) {
                    const Block& b = blocks[next() % blocks.size()];
                    at = static_cast<size_t>(b.offset + next() % b.size);
                } else {
                    const size_t from = (k % 2 == 0) ? 0 : bytes.size() * 3 / 4;
                    at = from + next() % (bytes.size() - from);
                }
                bytes[at] = static_cast<char>(bytes[at] ^ (1u << (next() % 8)));
                bool inPixels = false;
                for (const Block& b : blocks)
                    if (at >= b.offset && at < b.offset + b.size) {
                        inPixels = true;
                        for (uint32_t y = b.firstRow; y < b.endRow; ++y) damagedRows.insert(y);
                    }
                pixelsOnly = pixelsOnly && inPixels;
            }
            // Refused or read, whatever was hit (the exercise's rule).
            exercise(bytes);
            if (!pixelsOnly) continue;
            // With the directory intact the frame reads, and every strip or
            // tile the flips missed gives the written pixels (a damaged one
            // may decode to anything, or to zeros).
            Tov::TifFileDevice device(bytes.size(), bytes.data());
            ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr));
            std::vector<char> frame(padded * spec.height);
            ASSERT_TRUE(device.imageData(0)->readPackedFrame(frame.data(), frame.size()));
            for (uint32_t y = 0; y < spec.height; ++y)
                if (damagedRows.count(y) == 0) {
                    EXPECT_EQ(std::memcmp(frame.data() + y * padded, expected.data() + y * row, row), 0)
                        << "row " << y;
                }
        }
    }
}

TEST(TiffHostile, AbsurdSizesAndCounts) {
    struct Patch {
        uint16_t tag;
        uint16_t type;
        uint32_t value;
        // A claim the file cannot back: where the patch applies, the frame
        // is refused. Other claims may read as something else.
        enum Claim { Any, Refused, RefusedHuge } claim = Any;
    };
    // Claims of more memory than a test may take are refused by the device
    // (the C interface sizes its picture by the claim before reading).
    constexpr auto Refused = Patch::Refused;
    constexpr auto RefusedHuge = Patch::RefusedHuge;
    const Patch patches[] = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 0xFFFFFFFFu, RefusedHuge},
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 0, Refused},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 0x7FFFFFFFu, Refused},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1u << 20, Refused},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 0xFFFF, Refused},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 64, Refused},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 24},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 0xFFFF, Refused},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 2},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 0},
        {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 0xFFFFFFF0u},
        {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 0xFFFFFFF0u, Refused},
        {TIFFTAG_TILEWIDTH, TIFF_LONG, 0xFFFFFFF0u, Refused},
        {TIFFTAG_TILELENGTH, TIFF_LONG, 16},
        {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, 0x7FFFFFFFu},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_RGB},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_PALETTE},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_YCBCR},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_SEPARATED},
        {TIFFTAG_PLANARCONFIG, TIFF_SHORT, 2},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, COMPRESSION_ADOBE_DEFLATE},
        {TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, SAMPLEFORMAT_IEEEFP},
        {TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, 0xFFFF},
    };
    TovTest::TempDir dir;
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        for (const Patch& p : patches) {
            SCOPED_TRACE(std::to_string(p.tag) + " = " + std::to_string(p.value));
            std::vector<char> bytes = whole;
            TovTest::patchTag(bytes, p.tag, p.type, p.value);
            exercise(bytes);
            if (bytes == whole) {
                // The image has no such field: it reads as written.
                EXPECT_EQ(readThroughC(bytes, dir), TovTest::expectedFrame(spec));
            } else if (p.claim == Refused) {
                EXPECT_EQ(readThroughC(bytes, dir), std::nullopt);
            } else if (p.claim == RefusedHuge) {
                EXPECT_TRUE(refusedByDevice(bytes, TovTest::expectedFrame(spec).size() * 2));
            }
        }
    }
}

// An acquisition with the private tags (two frames of two pages, one per
// channel) whose records claim what no file could back: loop counts no
// table can hold, planes the list lacks, pages per frame the file lacks.
// The queries that need the claim refuse with an exception of ours; the
// exercise lets an allocation sized by the claim out as a failure.
TEST(TiffHostile, PrivateTagRecordsThatClaimTooMuch) {
    using nlohmann::json;
    struct Case {
        const char* name;
        std::function<void(json& records, TovTest::RecordTags& tags)> claim;
    };
    const Case cases[] = {
        {"LoopsNoTableCouldHold",
         [](json& r, TovTest::RecordTags&) {
             json& time = r["Experiment_dic"];
             time["uLoopPars_dic"]["uiCount_u32"] = 4000000000u;
             time["ppNextLevelEx_dic"]["i0000000000_dic"]["uLoopPars_dic"]["uiCount_u32"] = 4000000000u;
         }},
        {"OneLoopOfFourBillion",
         [](json& r, TovTest::RecordTags&) {
             r["Experiment_dic"]["uLoopPars_dic"]["uiCount_u32"] = 4000000000u;
         }},
        {"PlanesTheListLacks",
         [](json& r, TovTest::RecordTags&) {
             r["Metadata_dic"]["sPicturePlanes_dic"]["uiCount_u32"] = 4000000000u;
         }},
        {"ComponentsPerPlaneBeyondThePages",
         [](json& r, TovTest::RecordTags&) {
             r["Metadata_dic"]["sPicturePlanes_dic"]["sPlaneNew_dic"]["i0000000000_dic"]["uiCompCount_u32"] =
                 2000000000;
         }},
        {"PagesPerFrameBeyondThePages", [](json&, TovTest::RecordTags& t) { t.compPlanes = 65535; }},
    };
    for (const Case& c : cases) {
        TovTest::Qx5Example example;
        example.timePoints = 2;
        example.zPlanes = 1;
        TovTest::RecordTags tags;
        tags.records = example.rawMetadata();
        tags.records.erase("Attributes_dic");
        tags.compPlanes = example.channels;
        tags.frameTimes = {0.0, 100.0};
        c.claim(tags.records, tags);
        std::vector<TovTest::Page> pages(example.sequenceCount() * example.channels);
        for (TovTest::Page& page : pages) page.tags = tags.tags();
        const TovTest::Bytes image = TovTest::tiffImage(pages);
        const DeviceExercise::Outcome o = TiffDeviceExercise::exercise(image.data(), image.size());
        ASSERT_TRUE(o.opened) << c.name;
        EXPECT_TRUE(o.answered[DeviceExercise::Attributes]) << c.name;
        EXPECT_TRUE(o.answered[DeviceExercise::TextInfo]) << c.name;
    }
}

}  // namespace
