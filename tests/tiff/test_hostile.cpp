// Hostile TIFF images: cut, with flipped bits, and with absurd sizes and
// counts in their directory. They must open or be refused, and read or
// throw an exception of ours, without any fault the sanitizers see and
// without an allocation sized by what the file merely claims (the device
// exercise lets std::bad_alloc and std::length_error out).

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include <tiffio.h>

#include "fuzz/TiffDeviceExercise.h"
#include "support/Qx5Fixture.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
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
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        for (int round = 0; round < 150; ++round) {
            std::vector<char> bytes = whole;
            // The directory sits at the end of libtiff's files: aim half the
            // flips there.
            for (int k = 0; k < 4; ++k) {
                const size_t from = (k % 2 == 0) ? 0 : bytes.size() * 3 / 4;
                const size_t at = from + next() % (bytes.size() - from);
                bytes[at] = static_cast<char>(bytes[at] ^ (1u << (next() % 8)));
            }
            exercise(bytes);
        }
    }
}

TEST(TiffHostile, AbsurdSizesAndCounts) {
    struct Patch {
        uint16_t tag;
        uint16_t type;
        uint32_t value;
    };
    const Patch patches[] = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 0xFFFFFFFFu},
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 0},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 0x7FFFFFFFu},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1u << 20},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 0xFFFF},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 64},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 24},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 0xFFFF},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 2},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 0},
        {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 0xFFFFFFF0u},
        {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 0xFFFFFFF0u},
        {TIFFTAG_TILEWIDTH, TIFF_LONG, 0xFFFFFFF0u},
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
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        for (const Patch& p : patches) {
            std::vector<char> bytes = whole;
            TovTest::patchTag(bytes, p.tag, p.type, p.value);
            exercise(bytes);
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
