// TIFF files with private metadata tags through the TIFF device: the same
// documents and pixels as a Qx5 file with the same records, pages per frame
// and plane addressing, the blobs' layouts and their damage, and the faults
// mended on the way.

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fuzz/TiffDeviceExercise.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"
#include "tov/tiff/detail/TifBaseFormat.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"
#include "tov/tiff/detail/TifTovFormat.h"

namespace {

using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using Tov::TifFileDevice;
using TovTest::Bytes;
using TovTest::byteTag;
using TovTest::doubleTag;
using TovTest::errorText;
using TovTest::NamedData;
using TovTest::Page;
using TovTest::Qx5Example;
using TovTest::RecordTags;
using TovTest::SequenceData;
using TovTest::TagValue;
namespace TovTag = TovTest::TovTag;

// --- Fixtures ---------------------------------------------------------------------

// Qx5Example's acquisition as the acquisition software exports it: each
// frame one page holding every channel as a sample, or one page per channel.
struct TovTiffExample {
    Qx5Example acquisition;
    bool pagePerChannel = false;
    bool xml = false;
    bool tagsOnEveryPage = true;  // else on the last page only
    std::function<void(json& records)> editRecords;

    unsigned pagesPerFrame() const { return pagePerChannel ? acquisition.channels : 1; }

    // The records of the blobs: everything but the attributes, which the
    // device derives from the pages.
    json records() const {
        json raw = acquisition.rawMetadata();
        raw.erase("Attributes_dic");
        // A fixed start, so that files written at different moments agree.
        raw["Metadata_dic"]["dTimeAbsolute_dbl"] = 2459000.5;
        if (editRecords) editRecords(raw);
        return raw;
    }

    // The same records for a Qx5 file, with the attribute record the TIFF
    // device derives from the pages.
    json qx5RawMetadata(const json& tiffAttributes) const {
        json raw = records();
        raw["Attributes_dic"] = tiffAttributes;
        return raw;
    }

    std::vector<TagValue> tags() const {
        RecordTags tags;
        tags.records = records();
        tags.xml = xml;
        for (unsigned seq = 0; seq < acquisition.sequenceCount(); ++seq)
            tags.frameTimes.push_back(acquisition.frameTimeMs(seq));
        tags.compPlanes = pagesPerFrame();
        return tags.tags();
    }

    std::vector<Page> pages() const {
        const Qx5Example& a = acquisition;
        const unsigned bytes = a.bitsInMemory <= 8 ? 1 : 2;
        const unsigned samples = pagePerChannel ? 1 : a.channels;
        std::vector<Page> pages;
        for (unsigned seq = 0; seq < a.sequenceCount(); ++seq)
            for (unsigned first = 0; first < a.channels; first += samples) {
                Page page;
                page.width = a.width;
                page.height = a.height;
                page.bitsPerSample = static_cast<std::uint16_t>(8 * bytes);
                page.samplesPerPixel = static_cast<std::uint16_t>(samples);
                page.rowsPerStrip = 5;
                page.pixels.resize(page.pixelBytes());
                char* p = page.pixels.data();
                for (unsigned y = 0; y < a.height; ++y)
                    for (unsigned x = 0; x < a.width; ++x)
                        for (unsigned c = first; c < first + samples; ++c, p += bytes) {
                            const auto value = static_cast<std::uint16_t>(a.sample(seq, x, y, c));
                            std::memcpy(p, &value, bytes);
                        }
                pages.push_back(std::move(page));
            }
        const std::vector<TagValue> privateTags = tags();
        for (Page& page : pages)
            if (tagsOnEveryPage || &page == &pages.back()) page.tags = privateTags;
        return pages;
    }

    Bytes image() const { return TovTest::tiffImage(pages()); }
};

// A device open for reading over a memory image.
std::unique_ptr<TifFileDevice> openTiff(const Bytes& image) {
    auto device = std::make_unique<TifFileDevice>(image.size(), image.data());
    if (!device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("TIFF image does not open");
    return device;
}

// `pages` pages of 8 x 4 pixels, 8 bits; every sample of page p, sample
// plane s holds 16 p + s + 1. The given tags go on every page.
std::vector<Page> numberedPages(unsigned pages, std::uint16_t samples, std::uint16_t planar,
                                const std::vector<TagValue>& tags,
                                const std::function<void(Page&)>& shape = {}) {
    std::vector<Page> out;
    for (unsigned p = 0; p < pages; ++p) {
        Page page;
        page.samplesPerPixel = samples;
        page.planarConfig = planar;
        if (shape) shape(page);
        page.pixels.resize(page.pixelBytes());
        for (size_t i = 0; i < page.pixels.size(); ++i) {
            const size_t sample = planar == PLANARCONFIG_SEPARATE ? i / page.planeBytes() : i % samples;
            page.pixels[i] = static_cast<char>(16 * p + sample + 1);
        }
        page.tags = tags;
        out.push_back(std::move(page));
    }
    return out;
}

// A blob that makes a file one with private tags and says nothing else.
TagValue emptyDataTag() {
    return byteTag(TovTag::Data, TovTest::namedBlob({}));
}

// The first byte of plane `plane` of frame `frame`.
int firstSample(TifFileDevice& device, unsigned frame, unsigned plane) {
    const auto data = device.imageData(frame);
    data->open(IoImageDataDevice::Read);
    std::vector<unsigned char> buffer(static_cast<size_t>(data->width() * data->height() * 4));
    data->setCurrentPlane(plane);
    data->readCurrentPlane(buffer.data(), data->width());
    return buffer[0];
}

long long planesOf(TifFileDevice& device) {
    return device.imageData(0)->planes();
}

unsigned frameCountOf(TifFileDevice& device) {
    return device.attributes().at("sequenceCount").get<unsigned>();
}

// The device's strategy, for what the device class does not expose.
struct Strategy {
    TifFileDevice::Impl impl;

    explicit Strategy(const Bytes& image)
        : impl(std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data())) {
        if (!impl.open(IoDevice::Read)) throw std::runtime_error("TIFF image does not open");
    }
    TifFileDevice::BaseFormat& format() const { return impl.strategy(); }
};

// --- The same acquisition as a Qx5 file ---------------------------------------------

// Channel ranges come from the Qx5 file's range caches; the TIFF device keeps none.
json withoutComponentRanges(json document) {
    if (!document.contains("channels")) return document;
    for (json& channel : document["channels"])
        if (channel.contains("volume") && channel["volume"].is_object()) {
            channel["volume"].erase("componentMinima");
            channel["volume"].erase("componentMaxima");
        }
    return document;
}

struct DifferentialCase {
    const char* name;
    bool pagePerChannel;
    bool xml;
    bool tagsOnEveryPage;
};

class SameRecordsAsQx5 : public ::testing::TestWithParam<DifferentialCase> {};

// The TIFF file and a Qx5 file holding the same records (and the attribute
// record the TIFF device derives) answer every document, every frame's
// metadata and every frame's pixels alike.
TEST_P(SameRecordsAsQx5, EveryDocumentAndFrameMatches) {
    const DifferentialCase& c = GetParam();
    TovTiffExample example;
    example.pagePerChannel = c.pagePerChannel;
    example.xml = c.xml;
    example.tagsOnEveryPage = c.tagsOnEveryPage;
    const auto tiff = openTiff(example.image());

    const json raw = tiff->rawMetadata();
    for (const char* record : {"Experiment_dic", "Metadata_dic", "TextInfo_dic"})
        EXPECT_EQ(raw.at(record), example.records().at(record)) << record;
    const std::vector<char> qx5Image =
        TovTest::qx5Image(example.qx5RawMetadata(raw.at("Attributes_dic")), example.acquisition.frames(),
                          example.acquisition.chunks());
    Qx5FileDevice qx5(qx5Image.size(), qx5Image.data());
    ASSERT_TRUE(qx5.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));

    EXPECT_EQ(tiff->attributes(), qx5.attributes());
    EXPECT_EQ(tiff->attributes().at("sequenceCount"), example.acquisition.sequenceCount());
    EXPECT_EQ(tiff->experiment(), qx5.experiment());
    EXPECT_EQ(tiff->textInfo(), qx5.textInfo());
    EXPECT_EQ(tiff->metadata(), withoutComponentRanges(qx5.metadata()));
    EXPECT_EQ(tiff->allLoopIndexes(), qx5.allLoopIndexes());
    ASSERT_EQ(tiff->sequenceCount(), example.acquisition.sequenceCount());
    for (unsigned seq = 0; seq < tiff->sequenceCount(); ++seq) {
        EXPECT_EQ(tiff->frameMetadata(seq, ""), withoutComponentRanges(qx5.frameMetadata(seq, ""))) << seq;
        EXPECT_EQ(TovTest::readFrame(*tiff, seq), TovTest::readFrame(qx5, seq)) << seq;
    }
    EXPECT_EQ(tiff->frameMetadata(1, "/channels/0/time/relativeTimeMs"), example.acquisition.frameTimeMs(1));
}

INSTANTIATE_TEST_SUITE_P(TovFormat, SameRecordsAsQx5,
                         ::testing::Values(DifferentialCase{"ChannelsAsSamples", false, false, true},
                                           DifferentialCase{"PagePerChannel", true, false, true},
                                           DifferentialCase{"RecordsAsXml", false, true, true},
                                           DifferentialCase{"TagsOnLastPageOnly", true, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The loop coordinates of a TIFF file and of a Qx5 file with the same
// records: the count, rows inside and past the end, the frames coordinates
// name, and the listing of every row, refused alike when the loops claim
// more frames than the file holds.
TEST(TovFormat, LoopCoordinatesAsQx5) {
    struct Case {
        const char* name;
        std::function<void(json& records)> loops;
    };
    const Case cases[] = {
        {"NoLoops", [](json& r) { r["Experiment_dic"]["uLoopPars_dic"]["uiCount_u32"] = 0; }},
        {"TimeAndZ", [](json&) {}},
        {"TimeOnly", [](json& r) { r["Experiment_dic"].erase("ppNextLevelEx_dic"); }},
        {"LoopsOf4096By4096",
         [](json& r) {
             json& time = r["Experiment_dic"];
             time["uLoopPars_dic"]["uiCount_u32"] = 4096;
             time["ppNextLevelEx_dic"]["i0000000000_dic"]["uLoopPars_dic"]["uiCount_u32"] = 4096;
         }},
    };
    using Rows = std::vector<std::vector<unsigned>>;
    const auto listing = [](IoImageFileDevice& device) -> std::optional<Rows> {
        try {
            return device.allLoopIndexes();
        } catch (const std::runtime_error&) {
            return std::nullopt;
        }
    };
    for (const Case& c : cases) {
        TovTiffExample example;
        example.editRecords = c.loops;
        const auto tiff = openTiff(example.image());
        const std::vector<char> qx5Image =
            TovTest::qx5Image(example.qx5RawMetadata(tiff->rawMetadata().at("Attributes_dic")),
                              example.acquisition.frames(), example.acquisition.chunks());
        Qx5FileDevice qx5(qx5Image.size(), qx5Image.data());
        ASSERT_TRUE(qx5.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) << c.name;

        const unsigned n = qx5.sequenceCount();
        EXPECT_EQ(tiff->sequenceCount(), n) << c.name;
        for (const unsigned seq : {0u, n / 2, n - 1, n, 0xFFFFFFFFu})
            EXPECT_EQ(tiff->loopIndexes(seq), qx5.loopIndexes(seq)) << c.name << " " << seq;
        Rows coordinates{{}, {0}, {1}, {0, 0}, {1, 2}, {4095, 4095}, {4096, 0}, {0, 0, 0}};
        coordinates.push_back(qx5.loopIndexes(n - 1));
        for (const std::vector<unsigned>& coords : coordinates) {
            unsigned fromTiff = 77, fromQx5 = 77;
            EXPECT_EQ(tiff->sequenceIndex(coords, &fromTiff), qx5.sequenceIndex(coords, &fromQx5))
                << c.name << " " << coords.size();
            EXPECT_EQ(fromTiff, fromQx5) << c.name << " " << coords.size();
        }
        EXPECT_EQ(listing(*tiff), listing(qx5)) << c.name;
    }
}

// The C interface (what the Python module calls) gives a private-tag TIFF
// file and its Qx5 twin, both opened by path, the same texts and pixels.
// The packed frame through the frame object's two roads: the planes one by
// one (packedImage) and the strategy's own packing (readPackedFrame), which
// must agree.
std::vector<unsigned char> packedBothWays(TifFileDevice& device, unsigned seq) {
    const auto frame = device.imageData(seq);
    frame->setPropertyInt(IoImageDataDevice::PropertyStrictTiff, 1);
    const long long stride = frame->packedLineSize(4);
    std::vector<unsigned char> planes(static_cast<size_t>(stride * frame->height()), 0xEE);
    std::vector<unsigned char> packed(planes.size(), 0xDD);
    EXPECT_TRUE(frame->open(IoImageDataDevice::Read));
    frame->packedImage(planes.data(), stride);
    frame->close();
    EXPECT_TRUE(frame->readPackedFrame(packed.data(), packed.size()));
    EXPECT_EQ(planes, packed);
    return packed;
}

TEST(TovFormat, SameAnswersThroughTheCInterface) {
    const TovTiffExample example;
    TovTest::TempDir dir;
    const std::string tiffPath = dir.file("acquisition.tif");
    const std::string qx5Path = dir.file("acquisition.qx5");
    TovTest::writeTiffFile(tiffPath, example.pages());
    const json attributes = openTiff(example.image())->rawMetadata().at("Attributes_dic");
    TovTest::writeQx5File(qx5Path, example.qx5RawMetadata(attributes), example.acquisition.frames(),
                          example.acquisition.chunks());
    void* tiff = Tov_FileOpenForReadUtf8(tiffPath.c_str());
    void* qx5 = Tov_FileOpenForReadUtf8(qx5Path.c_str());
    ASSERT_NE(tiff, nullptr);
    ASSERT_NE(qx5, nullptr);
    const auto text = [](char* s) {
        const json document = s == nullptr ? json("null text") : json::parse(s);
        Tov_FileFreeString(s);
        return withoutComponentRanges(document);
    };
    EXPECT_EQ(text(Tov_FileGetAttributes(tiff)), text(Tov_FileGetAttributes(qx5)));
    EXPECT_EQ(text(Tov_FileGetMetadata(tiff)), text(Tov_FileGetMetadata(qx5)));
    EXPECT_EQ(text(Tov_FileGetExperiment(tiff)), text(Tov_FileGetExperiment(qx5)));
    EXPECT_EQ(text(Tov_FileGetTextinfo(tiff)), text(Tov_FileGetTextinfo(qx5)));
    ASSERT_EQ(Tov_FileGetSeqCount(tiff), example.acquisition.sequenceCount());
    ASSERT_EQ(Tov_FileGetCoordSize(tiff), Tov_FileGetCoordSize(qx5));
    for (TOVUINT seq = 0; seq < Tov_FileGetSeqCount(tiff); ++seq) {
        EXPECT_EQ(text(Tov_FileGetFrameMetadata(tiff, seq)), text(Tov_FileGetFrameMetadata(qx5, seq))) << seq;
        TOVUINT coords[2] = {};
        ASSERT_EQ(Tov_FileGetCoordsFromSeqIndex(tiff, seq, coords, 2), 2u);
        TOVUINT found = 99;
        EXPECT_EQ(Tov_FileGetSeqIndexFromCoords(tiff, coords, 2, &found), 1);
        EXPECT_EQ(found, seq);
        TovPicture a{}, b{};
        ASSERT_EQ(Tov_FileGetImageData(tiff, seq, &a), TOV_OK) << seq;
        ASSERT_EQ(Tov_FileGetImageData(qx5, seq, &b), TOV_OK) << seq;
        ASSERT_EQ(a.size, b.size);
        EXPECT_EQ(std::memcmp(a.buffer, b.buffer, a.size), 0) << seq;
        Tov_DestroyPicture(&a);
        Tov_DestroyPicture(&b);
    }
    char* past = Tov_FileGetFrameMetadata(tiff, Tov_FileGetSeqCount(tiff));
    EXPECT_TRUE(past == nullptr || text(past).empty());
    Tov_FileClose(tiff);
    Tov_FileClose(qx5);
}

// --- Pages per frame and plane addressing ---------------------------------------------

struct AddressingCase {
    const char* name;
    unsigned pages;
    std::uint16_t samples;
    std::uint16_t planar;
    double compPlanes;  // 0: no tag
    unsigned frames;
    long long planes;
};

class PagesAndPlanes : public ::testing::TestWithParam<AddressingCase> {};

// Plane p of frame f is sample plane p mod k of page f x compPlanes + p / k
// (k sample planes per page); pages after the last whole frame are never
// addressed, and addressing past them is refused.
TEST_P(PagesAndPlanes, PlaneReadsItsPageAndSample) {
    const AddressingCase& c = GetParam();
    std::vector<TagValue> tags{emptyDataTag()};
    if (c.compPlanes != 0) tags.push_back(doubleTag(TovTag::CompPlanes, c.compPlanes));
    const auto device = openTiff(TovTest::tiffImage(numberedPages(c.pages, c.samples, c.planar, tags)));
    EXPECT_EQ(frameCountOf(*device), c.frames);
    ASSERT_EQ(planesOf(*device), c.planes);
    // Planes per page: its sample planes, or every sample of a page when a
    // frame has several pages.
    const unsigned k = c.planar == PLANARCONFIG_SEPARATE || c.compPlanes >= 2 ? c.samples : 1;
    const unsigned pagesPerFrame = static_cast<unsigned>(c.planes) / k;
    for (unsigned f = 0; f < c.frames; ++f)
        for (unsigned p = 0; p < c.planes; ++p)
            EXPECT_EQ(firstSample(*device, f, p), 16 * (f * pagesPerFrame + p / k) + p % k + 1)
                << "frame " << f << " plane " << p;
    EXPECT_THROW(firstSample(*device, c.frames + c.pages, 0), std::out_of_range);
    for (unsigned f = 0; f < c.frames; ++f) packedBothWays(*device, f);
}

INSTANTIATE_TEST_SUITE_P(
    TovFormat, PagesAndPlanes,
    ::testing::Values(AddressingCase{"TwoPagesPerFrame", 6, 1, PLANARCONFIG_CONTIG, 2, 3, 2},
                      AddressingCase{"NoCompPlanesTag", 6, 1, PLANARCONFIG_CONTIG, 0, 6, 1},
                      AddressingCase{"CompPlanesZero", 6, 1, PLANARCONFIG_CONTIG, 0.0, 6, 1},
                      AddressingCase{"PageAfterTheLastFrame", 5, 1, PLANARCONFIG_CONTIG, 2, 2, 2},
                      AddressingCase{"ContiguousSamples", 4, 2, PLANARCONFIG_CONTIG, 2, 2, 4},
                      AddressingCase{"SamplePlanesOfEveryPage", 6, 2, PLANARCONFIG_SEPARATE, 2, 3, 4},
                      AddressingCase{"SamplePlanesOfOnePage", 3, 3, PLANARCONFIG_SEPARATE, 1, 3, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// Pages are reached by where they start, in any order (frames read back and
// forth give their own pages, also after the last one and again).
TEST(TovFormat, FramesInAnyOrderReadTheirPages) {
    const auto device =
        openTiff(TovTest::tiffImage(numberedPages(10, 1, PLANARCONFIG_CONTIG, {emptyDataTag()})));
    for (const unsigned frame : {7u, 2u, 9u, 0u, 5u, 5u, 1u, 9u, 8u})
        EXPECT_EQ(firstSample(*device, frame, 0), 16 * frame + 1) << "frame " << frame;
}

// Regression: with several sample planes per page, plane 1 of frame 0 read
// the next frame's page and the last frame ran past the last page.
TEST(TovFormat, SamplePlanesOfAPageStayInTheirFrame) {
    const auto device = openTiff(TovTest::tiffImage(
        numberedPages(4, 2, PLANARCONFIG_SEPARATE, {emptyDataTag(), doubleTag(TovTag::CompPlanes, 2)})));
    EXPECT_EQ(firstSample(*device, 0, 1), 2);           // page 0, sample 1
    EXPECT_EQ(firstSample(*device, 1, 3), 16 * 3 + 2);  // page 3, sample 1
}

// Strips and tiles of a plane come from the plane's page and sample, the
// clipped edge tiles included.
TEST(TovFormat, StripsAndTilesOfAPlane) {
    const std::vector<TagValue> tags{emptyDataTag(), doubleTag(TovTag::CompPlanes, 2)};
    const struct {
        const char* name;
        std::function<void(Page&)> shape;
        std::function<void(IoImageDataDevice&)> select;
        std::function<void(IoImageDataDevice&, void*, long long)> read;
        long long rows;
        long long columns;
    } cases[] = {
        {"Strip", [](Page& p) { p.width = 20, p.height = 10, p.rowsPerStrip = 4; },
         [](IoImageDataDevice& f) { f.setCurrentStrip(9); },
         [](IoImageDataDevice& f, void* b, long long s) { f.readCurrentStrip(b, s); }, 2, 20},
        {"Tile", [](Page& p) { p.width = 20, p.height = 20, p.tileWidth = 16, p.tileLength = 16; },
         [](IoImageDataDevice& f) { f.setCurrentTile(17, 17); },
         [](IoImageDataDevice& f, void* b, long long s) { f.readCurrentTile(b, s); }, 4, 4},
    };
    for (const auto& c : cases) {
        const auto device =
            openTiff(TovTest::tiffImage(numberedPages(4, 2, PLANARCONFIG_SEPARATE, tags, c.shape)));
        const auto frame = device->imageData(1);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        frame->setCurrentPlane(3);  // page 3, sample 1
        c.select(*frame);
        std::vector<unsigned char> buffer(32 * 32, 0);
        c.read(*frame, buffer.data(), 32);
        for (long long y = 0; y < 32; ++y)
            for (long long x = 0; x < 32; ++x)
                ASSERT_EQ(buffer[y * 32 + x], y < c.rows && x < c.columns ? 16 * 3 + 2 : 0)
                    << c.name << " " << x << "," << y;
    }
}

// Each page stores its pixels in strips or tiles of its own (as writers do
// page by page); frames are read in the tag directory's (the last page's),
// whatever their pages store: every strip or tile of every plane, read on
// its own, gives the rows of the plane read whole, which are the page's
// samples, and the packed frame agrees.
TEST(TovFormat, PagesStoredInOtherStripsOrTilesGiveTheFramesPieces) {
    using Layout = std::function<void(Page&)>;
    const Layout strips1 = [](Page& p) { p.rowsPerStrip = 1; };
    const Layout strips7 = [](Page& p) { p.rowsPerStrip = 7; };
    const Layout oneStrip = [](Page& p) { p.rowsPerStrip = 0; };
    const Layout tiles16 = [](Page& p) { p.tileWidth = p.tileLength = 16; };
    const Layout tiles16x32 = [](Page& p) { p.tileWidth = 32, p.tileLength = 16; };
    const struct {
        const char* name;
        std::vector<Layout> layouts;  // one per page; the last is the frames'
        unsigned compPlanes;
        std::uint16_t samples;
    } cases[] = {
        {"StripsOfOtherHeights", {strips1, oneStrip, tiles16, strips7}, 1, 1},
        {"TilesOfOtherSizes", {strips7, tiles16x32, oneStrip, tiles16}, 1, 2},
        {"PagesOfOneFrame", {tiles16, strips1, strips7, tiles16x32}, 2, 2},
        {"OneStripForAll", {tiles16x32, strips7, tiles16, oneStrip}, 1, 1},
    };
    for (const auto& c : cases) {
        std::vector<TagValue> tags{emptyDataTag(), doubleTag(TovTag::CompPlanes, c.compPlanes)};
        std::vector<Page> pages;
        for (unsigned p = 0; p < c.layouts.size(); ++p) {
            Page page;
            page.width = 40;
            page.height = 35;
            page.samplesPerPixel = c.samples;
            c.layouts[p](page);
            page.pixels.resize(page.pixelBytes());
            for (size_t i = 0; i < page.pixels.size(); ++i)
                page.pixels[i] = static_cast<char>(i * 7 + p * 31);
            page.tags = tags;
            pages.push_back(std::move(page));
        }
        const auto device = openTiff(TovTest::tiffImage(pages));
        const Page& last = pages.back();
        for (unsigned f = 0; f < c.layouts.size() / c.compPlanes; ++f) {
            const auto frame = device->imageData(f);
            frame->setPropertyInt(IoImageDataDevice::PropertyStrictTiff, 1);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            long long tileWidth = 0, tileHeight = 0, rowsPerStrip = 0;
            const bool tiled = frame->isTiled(&tileWidth, &tileHeight);
            ASSERT_EQ(tiled, last.tileWidth != 0) << c.name;
            ASSERT_EQ(frame->isStriped(&rowsPerStrip), !tiled) << c.name;
            EXPECT_EQ(tiled ? tileWidth : rowsPerStrip, tiled                    ? last.tileWidth
                                                        : last.rowsPerStrip == 0 ? 35
                                                                                 : last.rowsPerStrip)
                << c.name;
            const long long pixel = frame->componentsPerPixel(), stride = 40 * pixel;
            for (long long plane = 0; plane < frame->planes(); ++plane) {
                frame->setCurrentPlane(plane);
                std::vector<unsigned char> whole(static_cast<size_t>(stride * 35), 0xEE);
                frame->readCurrentPlane(whole.data(), stride);
                // The page's own samples: page f x compPlanes + plane / samples
                // when a frame has several pages, else every sample of one page.
                const unsigned page = f * c.compPlanes + (c.compPlanes > 1 ? unsigned(plane) / c.samples : 0);
                for (size_t i = 0; i < whole.size(); ++i) {
                    const size_t sample = c.compPlanes > 1 ? i * c.samples + plane % c.samples : i;
                    ASSERT_EQ(whole[i], static_cast<unsigned char>(sample * 7 + page * 31))
                        << c.name << " frame " << f << " plane " << plane << " byte " << i;
                }
                std::vector<unsigned char> pieces(whole.size(), 0xDD);
                const long long across = tiled ? tileWidth : 40, down = tiled ? tileHeight : rowsPerStrip;
                // A piece buffer wider than the piece: nothing is written past it.
                for (long long y = 0; y < 35; y += down)
                    for (long long x = 0; x < 40; x += across) {
                        std::vector<unsigned char> piece(static_cast<size_t>((across + 3) * pixel * down),
                                                         0xCC);
                        const long long pieceStride = (across + 3) * pixel;
                        if (tiled) {
                            frame->setCurrentTile(x, y);
                            frame->readCurrentTile(piece.data(), pieceStride);
                        } else {
                            frame->setCurrentStrip(y);
                            frame->readCurrentStrip(piece.data(), pieceStride);
                        }
                        const long long columns = std::min(across, 40 - x), rows = std::min(down, 35 - y);
                        for (long long r = 0; r < down; ++r)
                            for (long long b = 0; b < pieceStride; ++b) {
                                const unsigned char got = piece[static_cast<size_t>(r * pieceStride + b)];
                                if (r < rows && b < columns * pixel)
                                    pieces[static_cast<size_t>((y + r) * stride + x * pixel + b)] = got;
                                else
                                    ASSERT_EQ(got, 0xCC)
                                        << c.name << " written past the piece at " << x << "," << y;
                            }
                    }
                EXPECT_EQ(pieces, whole) << c.name << " frame " << f << " plane " << plane;
            }
            frame->close();
            packedBothWays(*device, f);
        }
    }
}

struct InterpretationCase {
    const char* name;
    std::uint16_t samples;
    std::uint16_t planar;
    std::uint16_t photometric;
    unsigned pages;
    long long planes;
    IoImageDataDevice::Interpretation interpretation;
    const char* pixel;  // the bytes of every packed pixel of the frame
};

// Regression: colour order reversal with more planes than the three colour
// samples of one page made the reorder write before the pixel. Only the
// colour samples of one RGB page are reversed (blue, green, red); a frame of
// several pages gives each page's channels in that colour order, pages in
// order. (Page p, sample s holds 16 p + s + 1.)
TEST(TovFormat, ColourOrderOnlyForTheThreeSamplePlanesOfOnePage) {
    const InterpretationCase cases[] = {
        {"RgbPlanesOfOnePage", 3, PLANARCONFIG_SEPARATE, PHOTOMETRIC_RGB, 1, 3,
         IoImageDataDevice::InterpretationRgb, "3 2 1"},
        {"RgbPlanesOfTwoPages", 3, PLANARCONFIG_SEPARATE, PHOTOMETRIC_RGB, 2, 6,
         IoImageDataDevice::InterpretationNone, "3 2 1 19 18 17"},
        {"ContiguousRgbPages", 3, PLANARCONFIG_CONTIG, PHOTOMETRIC_RGB, 3, 9,
         IoImageDataDevice::InterpretationNone, "3 2 1 19 18 17 35 34 33"},
        {"ThreeGreyPlanes", 3, PLANARCONFIG_SEPARATE, PHOTOMETRIC_MINISBLACK, 1, 3,
         IoImageDataDevice::InterpretationNone, "1 2 3"},
    };
    for (const InterpretationCase& c : cases) {
        std::vector<int> pixel;
        std::istringstream bytes(c.pixel);
        for (int b; bytes >> b;) pixel.push_back(b);
        std::vector<Page> pages = numberedPages(c.pages, c.samples, c.planar,
                                                {emptyDataTag(), doubleTag(TovTag::CompPlanes, c.pages)});
        for (Page& page : pages) page.photometric = c.photometric;
        const auto device = openTiff(TovTest::tiffImage(pages));
        const auto frame = device->imageData(0);
        EXPECT_EQ(frame->planes(), c.planes) << c.name;
        EXPECT_EQ(frame->interpretation(), c.interpretation) << c.name;
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        const long long stride = frame->packedLineSize(4);
        ASSERT_EQ(stride, frame->width() * static_cast<long long>(pixel.size())) << c.name;
        // One pixel more than the frame: a write before or past it shows.
        std::vector<char> packed(static_cast<size_t>(stride * frame->height()) + 2 * pixel.size(), '\x55');
        char* const first = packed.data() + pixel.size();
        ASSERT_NO_THROW(frame->packedImage(first, stride)) << c.name;
        std::vector<int> expected;
        for (long long i = 0; i < frame->width() * frame->height(); ++i)
            expected.insert(expected.end(), pixel.begin(), pixel.end());
        EXPECT_EQ(std::vector<int>(first, first + expected.size()), expected) << c.name;
        const std::vector<char> guard(pixel.size(), '\x55');
        EXPECT_EQ(std::vector<char>(packed.data(), first), guard) << c.name;
        EXPECT_EQ(std::vector<char>(first + expected.size(), packed.data() + packed.size()), guard) << c.name;
    }
}

// Regression: pages of unsigned 32-bit samples were reported as floats in
// the attributes and in the channel and frame metadata.
TEST(TovFormat, UnsignedThirtyTwoBitPagesStayUnsigned) {
    const auto device = openTiff(TovTest::tiffImage(
        numberedPages(2, 1, PLANARCONFIG_CONTIG, {emptyDataTag()}, [](Page& p) { p.bitsPerSample = 32; })));
    EXPECT_EQ(device->attributes().at("pixelDataType"), "unsigned");
    EXPECT_EQ(device->metadata().at("channels").at(0).at("volume").at("componentDataType"), "unsigned");
    const json frame = device->frameMetadata(0, "");
    EXPECT_EQ(frame.at("channels").at(0).at("volume").at("componentDataType"), "unsigned");
    EXPECT_EQ(device->frameMetadata(0, "/channels/0/volume/componentDataType"), "unsigned");
}

// Regression: the six components of two RGB pages came out interleaved
// across the pages (B0, B1, G0, G1, R0, R1) for contiguous pages and in
// red, green, blue order for separate planes.
TEST(TovFormat, ColourPagesGiveEachPageInColourOrder) {
    for (const std::uint16_t planar : {PLANARCONFIG_CONTIG, PLANARCONFIG_SEPARATE}) {
        std::vector<Page> pages =
            numberedPages(4, 3, planar, {emptyDataTag(), doubleTag(TovTag::CompPlanes, 2)});
        for (Page& page : pages) page.photometric = PHOTOMETRIC_RGB;
        const auto device = openTiff(TovTest::tiffImage(pages));
        ASSERT_EQ(planesOf(*device), 6) << planar;
        for (unsigned frame = 0; frame < 2; ++frame) {
            const std::vector<unsigned char> packed = packedBothWays(*device, frame);
            // Sample s of page p holds 16 p + s + 1: red, green, blue.
            const unsigned p = 2 * frame;
            const std::vector<unsigned char> pixel = {
                static_cast<unsigned char>(16 * p + 3),       static_cast<unsigned char>(16 * p + 2),
                static_cast<unsigned char>(16 * p + 1),       static_cast<unsigned char>(16 * (p + 1) + 3),
                static_cast<unsigned char>(16 * (p + 1) + 2), static_cast<unsigned char>(16 * (p + 1) + 1)};
            EXPECT_EQ(std::vector<unsigned char>(packed.begin(), packed.begin() + 6), pixel)
                << "planar " << planar << " frame " << frame;
            EXPECT_EQ(std::vector<unsigned char>(packed.begin() + 42, packed.begin() + 48), pixel)
                << "planar " << planar << " frame " << frame << ", last pixel of the first row";
        }
    }
}

// Regression: "TOVCompPlanes" met in the first directory keeps the file's
// type; a SHORT read as a double over-read, and the first double was
// truncated to an integer whatever it held. Finite values 1 to 65535 count,
// everything else is one page per frame.
TEST(TovFormat, CompPlanesByItsTypeAndRange) {
    const struct {
        const char* name;
        TagValue tag;
        long long planes;
    } cases[] = {
        {"Short", TovTest::shortTag(TovTag::CompPlanes, 2), 2},
        {"Long", TagValue{TovTag::CompPlanes, TIFF_LONG, {3, 0, 0, 0}}, 3},
        {"Float", TagValue{TovTag::CompPlanes, TIFF_FLOAT, Bytes{0, 0, 0x40, 0x40}}, 3},  // 3.0f
        {"Fraction", doubleTag(TovTag::CompPlanes, 2.75), 2},
        {"Largest", doubleTag(TovTag::CompPlanes, 65535), 65535},
        {"TooLarge", doubleTag(TovTag::CompPlanes, 65537), 1},
        {"Huge", doubleTag(TovTag::CompPlanes, 1e300), 1},
        {"Negative", doubleTag(TovTag::CompPlanes, -2), 1},
        {"BelowOne", doubleTag(TovTag::CompPlanes, 0.5), 1},
        {"NotANumber", doubleTag(TovTag::CompPlanes, std::numeric_limits<double>::quiet_NaN()), 1},
        {"Infinite", doubleTag(TovTag::CompPlanes, std::numeric_limits<double>::infinity()), 1},
        {"NoValues", TagValue{TovTag::CompPlanes, TIFF_DOUBLE, {}}, 1},
    };
    for (const auto& c : cases) {
        std::vector<TagValue> tags{emptyDataTag()};
        if (!c.tag.bytes.empty()) tags.push_back(c.tag);
        const auto device = openTiff(TovTest::tiffImage(numberedPages(2, 1, PLANARCONFIG_CONTIG, tags)));
        EXPECT_EQ(planesOf(*device), c.planes) << c.name;
    }
}

// --- Recognition and the blobs ------------------------------------------------------------

TEST(TovFormat, AnEmptyDataBlobIsEnoughAndSaysNothing) {
    const auto device =
        openTiff(TovTest::tiffImage(numberedPages(3, 1, PLANARCONFIG_CONTIG, {emptyDataTag()})));
    const json raw = device->rawMetadata();
    EXPECT_EQ(raw.size(), 1u);
    EXPECT_TRUE(raw.contains("Attributes_dic"));
    EXPECT_TRUE(device->experiment().is_null());
    EXPECT_EQ(device->sequenceCount(), 1u);
    EXPECT_EQ(frameCountOf(*device), 3u);
    EXPECT_EQ(firstSample(*device, 2, 0), 16 * 2 + 1);
}

TEST(TovFormat, WithoutBlobsTheFileIsGeneric) {
    for (const std::vector<TagValue>& tags :
         {std::vector<TagValue>{}, std::vector<TagValue>{doubleTag(TovTag::CompPlanes, 2)}}) {
        const auto device = openTiff(TovTest::tiffImage(numberedPages(4, 1, PLANARCONFIG_CONTIG, tags)));
        EXPECT_EQ(frameCountOf(*device), 1u);
        EXPECT_EQ(planesOf(*device), 1);
    }
}

TEST(TovFormat, PagesOfAnotherSizeLeaveOneFrameOfTheFirstPage) {
    std::vector<Page> pages =
        numberedPages(4, 1, PLANARCONFIG_CONTIG, {emptyDataTag(), doubleTag(TovTag::CompPlanes, 2)});
    pages[2].width = 16;
    pages[2].pixels.assign(pages[2].pixelBytes(), 0);
    const auto device = openTiff(TovTest::tiffImage(pages));
    EXPECT_EQ(frameCountOf(*device), 1u);
    EXPECT_EQ(firstSample(*device, 0, 0), 1);
    EXPECT_THROW(firstSample(*device, 0, 1), std::out_of_range);
}

// A memory image that counts the device's read calls.
class CountingBuffer : public Tov::IoMemoryBuffer {
public:
    explicit CountingBuffer(const Bytes& image) : IoMemoryBuffer(image.size(), image.data()) {}
    size_t readData(void* dst, size_t n) override {
        ++reads;
        return IoMemoryBuffer::readData(dst, n);
    }
    size_t reads = 0;
};

struct Opened {
    TifFileDevice::Impl impl;
    CountingBuffer* buffer;

    explicit Opened(const Bytes& image)
        : impl(std::make_unique<CountingBuffer>(image)),
          buffer(static_cast<CountingBuffer*>(impl.device.get())) {
        if (!impl.open(IoDevice::Read)) throw std::runtime_error("TIFF image does not open");
    }
};

// The offset of the field that links the last directory of a classic
// little-endian file to the next.
size_t lastNextField(const Bytes& image) {
    const auto u = [&](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes; i-- > 0;) v = v << 8 | static_cast<unsigned char>(image.at(at + i));
        return v;
    };
    size_t field = 4;
    while (u(field, 4) != 0) {
        const size_t directory = u(field, 4);
        field = directory + 2 + 12 * u(directory, 2);
    }
    return field;
}

void setU32(Bytes& image, size_t at, uint32_t value) {
    for (int i = 0; i < 4; ++i) image.at(at + i) = static_cast<char>(value >> (8 * i));
}

// Which strategy serves a file is decided by the blob tags of the tag
// directory (the last page when all pages have the first one's size, else
// the first), also where a glance at the directory chain tells that no page
// has a blob tag, and where the chain is not plainly readable.
TEST(TovFormat, StrategyChoiceByTheTagDirectory) {
    struct Case {
        const char* name;
        std::function<Bytes()> image;
        bool privateTags;
        unsigned frames;
    };
    const auto pages = [](std::initializer_list<unsigned> blobPages, unsigned otherSize = 0) {
        std::vector<Page> out = numberedPages(5, 1, PLANARCONFIG_CONTIG, {});
        for (const unsigned p : blobPages) out[p].tags = {emptyDataTag()};
        if (otherSize != 0) {
            out[otherSize].width = 16;
            out[otherSize].pixels.assign(out[otherSize].pixelBytes(), 0);
        }
        return out;
    };
    const auto looped = [](Bytes image) {
        setU32(image, lastNextField(image), 8);  // the first directory follows the header
        return image;
    };
    const auto pastTheEnd = [](Bytes image) {
        setU32(image, lastNextField(image), static_cast<uint32_t>(image.size() + 64));
        return image;
    };
    const Case cases[] = {
        {"PlainPages", [&] { return TovTest::tiffImage(pages({})); }, false, 1},
        {"BlobsOnEveryPage",
         [&] {
             return TovTest::tiffImage(pages({0, 1, 2, 3, 4}));
         },
         true, 5},
        {"BlobOnTheLastPageOnly", [&] { return TovTest::tiffImage(pages({4})); }, true, 5},
        {"BlobOnTheFirstPageOnly", [&] { return TovTest::tiffImage(pages({0})); }, false, 1},
        {"BlobOnTheFirstPageThenAnotherSize", [&] { return TovTest::tiffImage(pages({0}, 3)); }, true, 1},
        {"BlobOnTheLastPageAfterAnotherSize", [&] { return TovTest::tiffImage(pages({4}, 2)); }, false, 1},
        {"BlobOnAMiddlePageOnly", [&] { return TovTest::tiffImage(pages({2})); }, false, 1},
        {"PlainPagesInALoop", [&] { return looped(TovTest::tiffImage(pages({}))); }, false, 1},
        {"BlobOnTheLastPageInALoop", [&] { return looped(TovTest::tiffImage(pages({4}))); }, true, 5},
        {"PlainPagesLinkedPastTheEnd", [&] { return pastTheEnd(TovTest::tiffImage(pages({}))); }, false, 1},
        {"BigTiffPlain", [&] { return TovTest::tiffImage(pages({}), "w8"); }, false, 1},
        {"BigTiffBlobOnTheLastPage", [&] { return TovTest::tiffImage(pages({4}), "w8"); }, true, 5},
        {"BigEndianPlain", [&] { return TovTest::tiffImage(pages({}), "wb"); }, false, 1},
        {"BigEndianBlobOnTheLastPage", [&] { return TovTest::tiffImage(pages({4}), "wb"); }, true, 5},
    };
    for (const Case& c : cases) {
        const Opened opened(c.image());
        TifFileDevice::BaseFormat& format = opened.impl.strategy();
        EXPECT_EQ(dynamic_cast<TifFileDevice::TovFormat*>(&format) != nullptr, c.privateTags) << c.name;
        EXPECT_EQ(format.attributes().at("sequenceCount"), c.frames) << c.name;
    }
}

// A file without private tags is told from its directory chain, many
// directories a read: opening one of 2,000 pages and reading its first
// frame takes a few dozen read calls, where libtiff reading every directory
// took calls for each.
TEST(TovFormat, PlainPagesAreNotReadOneByOneAtOpen) {
    const Opened opened(TovTest::tiffImage(numberedPages(2000, 1, PLANARCONFIG_CONTIG, {})));
    std::vector<char> frame(8 * 4);
    opened.impl.strategy().readPlane(0, 0, frame.data(), 8);
    EXPECT_EQ(frame[0], 1);
    EXPECT_LT(opened.buffer->reads, 50u);
}

TEST(TovFormat, RecordsAndCustomDataByName) {
    const Bytes note = TovTest::xmlRecord(L"Note", json{{"sText_str", "hello"}});
    const Bytes pictureXml =
        TovTest::xmlRecord(L"PictureMetadata", Qx5Example().rawMetadata()["Metadata_dic"]);
    const std::vector<TagValue> tags{
        byteTag(TovTag::Data, TovTest::namedBlob({{"Twice", {1, 2}}, {"Twice", {3}}, {"\xE9t\xE9", {4}}})),
        byteTag(TovTag::Variant, TovTest::namedBlob({{"Note", note}})),
        // The picture metadata for sequence 1 only: no record, and the XML
        // form of sequence 0 is not consulted.
        byteTag(TovTag::DataSeq, TovTest::sequenceBlob({{"MetadataTiffV1_0", {{1, {9}}}},
                                                        {"Seq", {{4, {5, 6}}, {4, {7}}, {2, {8}}}}})),
        byteTag(TovTag::VariantSeq,
                TovTest::sequenceBlob({{"MetadataTiffV1_0", {{0, pictureXml}}}, {"Note", {{3, note}}}})),
    };
    const Strategy s(TovTest::tiffImage(numberedPages(1, 1, PLANARCONFIG_CONTIG, tags)));
    Tov::TifFileDevice::BaseFormat& format = s.format();
    EXPECT_FALSE(format.rawMetadata().contains("Metadata_dic"));
    EXPECT_EQ(format.customMetadata("Note"), json({{"Note_dic", {{"sText_str", "hello"}}}}));
    EXPECT_EQ(format.customMetadata("Note", 3), format.customMetadata("Note"));
    EXPECT_TRUE(format.customMetadata("Note", 2).is_null());
    EXPECT_TRUE(format.customMetadata("Absent").is_null());

    EXPECT_EQ(format.customData("Twice"), (Bytes{1, 2}));   // the first entry of a name wins
    EXPECT_EQ(format.customData("\xE9t\xE9"), (Bytes{4}));  // unit 0x00E9 is the byte 0xE9
    EXPECT_EQ(format.customData("Seq", 4), (Bytes{5, 6}));
    EXPECT_EQ(format.customData("Seq", 2), (Bytes{8}));
    EXPECT_TRUE(format.customData("Seq", 3).empty());
    EXPECT_TRUE(format.customData("Seq").empty());
    EXPECT_TRUE(format.customData("Absent").empty());
}

// Regression: a name stored twice in a sequence blob took the sequences of
// its second entry that the first lacked; the first entry wins as a whole.
TEST(TovFormat, SequenceNameStoredTwiceKeepsItsFirstEntry) {
    const Bytes picture =
        TovTest::liteVariantRecord("SZxPictureMetadata", Qx5Example().rawMetadata()["Metadata_dic"]);
    const std::vector<TagValue> tags{
        byteTag(TovTag::DataSeq, TovTest::sequenceBlob({{"MetadataTiffV1_0", {{1, {9}}}},
                                                        {"Seq", {{4, {5, 6}}}},
                                                        {"MetadataTiffV1_0", {{0, picture}}},
                                                        {"Seq", {{7, {1}}, {4, {2}}}}})),
    };
    const Strategy s(TovTest::tiffImage(numberedPages(1, 1, PLANARCONFIG_CONTIG, tags)));
    Tov::TifFileDevice::BaseFormat& format = s.format();
    EXPECT_EQ(format.customData("Seq", 4), (Bytes{5, 6}));
    EXPECT_TRUE(format.customData("Seq", 7).empty());
    EXPECT_FALSE(format.rawMetadata().contains("Metadata_dic"));
}

// "AcqTimesCache" of 20 bytes holds two times; a frame without one reports
// what a file without times reports.
TEST(TovFormat, FrameTimesOfAnOddSize) {
    const TovTiffExample example;
    const auto withTimes = [&](const Bytes& times) {
        RecordTags tags;
        tags.records = example.records();
        if (!times.empty()) tags.extraData = {{"AcqTimesCache", times}};
        std::vector<Page> pages = example.pages();
        for (Page& page : pages) page.tags = tags.tags();
        return openTiff(TovTest::tiffImage(pages));
    };
    Bytes times = TovTest::doubleBytes({5.0, 7.0});
    times.insert(times.end(), {1, 2, 3, 4});
    const auto device = withTimes(times);
    const auto none = withTimes({});
    const char* time = "/channels/0/time/relativeTimeMs";
    EXPECT_EQ(device->frameMetadata(0, time), 5.0);
    EXPECT_EQ(device->frameMetadata(1, time), 7.0);
    EXPECT_EQ(device->frameMetadata(2, ""), none->frameMetadata(2, ""));
}

// Regression: a sequence index past the loop-index table indexed past it.
TEST(TovFormat, FrameMetadataPastTheTableIsRefused) {
    const auto device = openTiff(TovTiffExample().image());
    EXPECT_NO_THROW(device->frameMetadata(5, ""));
    EXPECT_THROW(device->frameMetadata(6, ""), std::out_of_range);
    EXPECT_THROW(device->frameMetadata(0xFFFFFFFFu, ""), std::out_of_range);
}

// --- Mended faults and hostile blobs ---------------------------------------------------

// Regression: pages whose sample layout differs from the directory the
// fields were read from were read with those fields.
TEST(TovFormat, PageOfAnotherLayoutIsRefused) {
    const struct {
        const char* name;
        std::function<void(Page&)> change;
    } cases[] = {
        {"BitsPerSample", [](Page& p) { p.bitsPerSample = 16; }},
        {"SamplesPerPixel", [](Page& p) { p.samplesPerPixel = 3; }},
        {"PlanarConfiguration", [](Page& p) { p.planarConfig = PLANARCONFIG_SEPARATE; }},
    };
    for (const auto& c : cases) {
        // The last page gives the fields: two contiguous 8-bit samples.
        std::vector<Page> pages = numberedPages(2, 2, PLANARCONFIG_CONTIG, {emptyDataTag()});
        c.change(pages[0]);
        pages[0].pixels.assign(pages[0].pixelBytes(), 0);
        const auto device = openTiff(TovTest::tiffImage(pages));
        EXPECT_EQ(errorText([&] { firstSample(*device, 0, 0); }),
                  std::string("TovFormat: page 0 has another sample layout than the file's frames (") +
                      c.name + ")")
            << c.name;
        EXPECT_EQ(firstSample(*device, 1, 0), 16 + 1) << c.name;
        EXPECT_THROW(firstSample(*device, 0, 0), std::runtime_error) << c.name;  // refused again
    }
}

// Blobs of more than 65535 bytes survive on any page (a definition with a
// 16-bit count would drop them), and a blob of a wider type than bytes
// counts elements, not bytes.
TEST(TovFormat, LargeAndWideBlobsSurvive) {
    Bytes big(70000);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
    for (const bool everyPage : {true, false}) {
        std::vector<Page> pages = numberedPages(2, 1, PLANARCONFIG_CONTIG, {});
        pages.back().tags = {byteTag(TovTag::Data, TovTest::namedBlob({{"Big", big}}))};
        if (everyPage) pages.front().tags = pages.back().tags;
        const Strategy s(TovTest::tiffImage(pages));
        EXPECT_EQ(s.format().customData("Big"), big) << everyPage;
    }
    Bytes wide = TovTest::namedBlob({{"Odd", {1, 2, 3}}});
    wide.push_back(0);  // whole 16-bit elements
    std::vector<Page> pages =
        numberedPages(2, 1, PLANARCONFIG_CONTIG, {TagValue{TovTag::Data, TIFF_SHORT, wide}});
    const Strategy s(TovTest::tiffImage(pages));
    EXPECT_EQ(s.format().customData("Odd"), (Bytes{1, 2, 3}));
}

// A name, then a data span of layout A.
void appendEntry(Bytes& blob, const std::string& name, std::uint32_t size, std::uint32_t offset) {
    TovTest::appendU32(blob, static_cast<std::uint32_t>(name.size()));
    for (const char ch : name) blob.insert(blob.end(), {ch, 0});
    TovTest::appendU32(blob, size);
    TovTest::appendU32(blob, offset);
}

Bytes header(std::uint32_t count) {
    Bytes blob;
    TovTest::appendU32(blob, count);
    return blob;
}

// Damaged blobs end their parsing at the first entry that reaches past the
// blob, checked in 64 bits; the entries before it stay.
TEST(TovFormat, DamagedBlobsKeepTheEntriesBefore) {
    const Bytes whole = TovTest::namedBlob({{"A", {1}}, {"B", {2, 3}}});
    const auto cut = [&](size_t n) { return Bytes(whole.begin(), whole.begin() + static_cast<long>(n)); };
    const size_t directory = whole.size() - 3;

    Bytes pastTheEnd = header(3);
    appendEntry(pastTheEnd, "A", 1, 0);
    appendEntry(pastTheEnd, "B", 1, 0xFFFFFFFFu);
    appendEntry(pastTheEnd, "C", 1, 0);
    Bytes wraps = header(2);
    appendEntry(wraps, "A", 4, 0);
    appendEntry(wraps, "B", 0x20, 0xFFFFFFF0u);  // offset + size wraps to 16 in 32 bits
    Bytes longName = header(2);
    appendEntry(longName, "A", 2, 0);
    TovTest::appendU32(longName, 0xFFFFFFFFu);
    Bytes absurdCount = header(0xFFFFFFFFu);
    appendEntry(absurdCount, "A", 4, 0);

    const struct {
        const char* name;
        Bytes blob;
        std::vector<std::pair<std::string, Bytes>> expected;
    } cases[] = {
        {"Whole", whole, {{"A", {1}}, {"B", {2, 3}}}},
        {"CutInTheLastData", cut(directory + 2), {{"A", {1}}, {"B", {}}}},
        {"CutInTheDirectory", cut(directory - 3), {{"A", {}}, {"B", {}}}},
        {"CutInTheCount", cut(2), {{"A", {}}}},
        {"OffsetPastTheEnd", pastTheEnd, {{"A", {3}}, {"B", {}}, {"C", {}}}},
        {"OffsetPlusSizeWraps", wraps, {{"A", {2, 0, 0, 0}}, {"B", {}}}},
        {"NameLongerThanTheBlob", longName, {{"A", {2, 0}}}},
        {"CountBeyondTheEntries", absurdCount, {{"A", {-1, -1, -1, -1}}}},
    };
    for (const auto& c : cases) {
        const Strategy s(
            TovTest::tiffImage(numberedPages(1, 1, PLANARCONFIG_CONTIG, {byteTag(TovTag::Data, c.blob)})));
        for (const auto& [name, data] : c.expected)
            EXPECT_EQ(s.format().customData(name), data) << c.name << " " << name;
    }
}

// The same for layout B, whose sequence counts can be absurd too.
TEST(TovFormat, DamagedSequenceBlobsKeepTheEntriesBefore) {
    Bytes blob = header(2);
    TovTest::appendU32(blob, 1);
    blob.insert(blob.end(), {'S', 0});
    TovTest::appendU32(blob, 0xFFFFFFFFu);                                   // sequences of "S"
    for (const std::uint32_t v : {7u, 1u, 0u}) TovTest::appendU32(blob, v);  // sequence 7: 1 byte at 0
    for (const std::uint32_t v : {8u, 1u, 0xFFFFFFFFu}) TovTest::appendU32(blob, v);
    const Strategy s(
        TovTest::tiffImage(numberedPages(1, 1, PLANARCONFIG_CONTIG, {byteTag(TovTag::DataSeq, blob)})));
    EXPECT_EQ(s.format().customData("S", 7), (Bytes{2}));
    EXPECT_TRUE(s.format().customData("S", 8).empty());
}

// A small blob may name the same large data many times: entries refer to
// their blob instead of each holding a copy.
TEST(TovFormat, ManyEntriesOnTheSameDataCostNoCopies) {
    Bytes blob = header(20000);
    for (int i = 0; i < 20000; ++i) appendEntry(blob, std::to_string(i), 60000, 0);
    blob.resize(std::max<size_t>(blob.size(), 60000));
    const Strategy s(
        TovTest::tiffImage(numberedPages(1, 1, PLANARCONFIG_CONTIG, {byteTag(TovTag::Data, blob)})));
    EXPECT_EQ(s.format().customData("19999").size(), 60000u);
}

// Regression: on a device open for reading the setters returned normally;
// the private-tag strategy refuses every write.
TEST(TovFormat, EveryWriteIsRefused) {
    const Strategy s(TovTiffExample().image());
    auto& format = s.format();
    char pixels[64] = {};
    const struct {
        const char* text;
        std::function<void()> call;
    } cases[] = {
        {"TovFormat::writePlane not implemented", [&] { format.writePlane(0, 0, pixels, 8); }},
        {"TovFormat::writeTile not implemented", [&] { format.writeTile(0, 0, 0, 0, pixels, 8); }},
        {"TovFormat::writeStrip not implemented", [&] { format.writeStrip(0, 0, 0, pixels, 8); }},
        {"TovFormat::setAttributes not implemented", [&] { format.setAttributes(json::object()); }},
        {"TovFormat::setMetadata not implemented", [&] { format.setMetadata(json::object()); }},
    };
    for (const auto& c : cases) EXPECT_EQ(errorText(c.call), c.text);

    const auto device = openTiff(TovTiffExample().image());
    EXPECT_THROW(device->setAttributes(device->attributes()), std::logic_error);
    EXPECT_THROW(device->setMetadata(device->metadata()), std::logic_error);
    const auto frame = device->imageData(0);
    ASSERT_TRUE(frame->open(
        static_cast<IoImageDataDevice::OpenMode>(IoImageDataDevice::Read | IoImageDataDevice::Write)));
    std::vector<char> plane(static_cast<size_t>(frame->packedLineSize(4) * frame->height()));
    EXPECT_EQ(errorText([&] { frame->writeCurrentPlane(plane.data(), frame->packedLineSize(4)); }),
              "TovFormat::writePlane not implemented");
    // Nothing was changed: the frame reads as before.
    EXPECT_EQ(TovTest::readFrame(*device, 0), TovTest::readFrame(*openTiff(TovTiffExample().image()), 0));
}

// Regression: page and frame counts were 16-bit and wrapped above 65535.
TEST(TovFormat, PageCountsAbove65535DoNotWrap) {
    std::vector<Page> pages(65537);
    for (size_t p = 0; p < pages.size(); ++p) {
        pages[p].width = 1;
        pages[p].height = 1;
        pages[p].pixels = {static_cast<char>(p % 251)};
    }
    pages.back().tags = {emptyDataTag()};
    const auto device = openTiff(TovTest::tiffImage(pages));
    EXPECT_EQ(frameCountOf(*device), 65537u);
    EXPECT_EQ(firstSample(*device, 65536, 0), 65536 % 251);
    EXPECT_EQ(firstSample(*device, 1, 0), 1);
    EXPECT_THROW(firstSample(*device, 65537, 0), std::out_of_range);
}

// The device exercise over a memory image: every document, the loop table,
// the blobs as variants and as bytes, and the first frames with their
// metadata, read leniently and strictly.
DeviceExercise::Outcome exercise(const Bytes& image) {
    return TiffDeviceExercise::exercise(image.data(), image.size());
}

// Cut files and random damage anywhere end in exceptions of ours or partial
// answers, never in a crash, an out-of-bounds access (sanitizer build) or an
// allocation sized by what the damaged file claims.
TEST(TovFormat, HostileFiles) {
    TovTiffExample example;
    example.acquisition.width = 9;
    example.acquisition.height = 5;
    example.pagePerChannel = true;
    const Bytes image = example.image();
    const DeviceExercise::Outcome whole = exercise(image);
    EXPECT_TRUE(whole.allAnswered());
    EXPECT_EQ(whole.frames, example.acquisition.sequenceCount());
    EXPECT_TRUE(whole.allRead());
    for (size_t n = 0; n < image.size(); n += 1 + n / 8)
        exercise(Bytes(image.begin(), image.begin() + static_cast<long>(n)));
    std::mt19937 random(17);
    for (int round = 0; round < 300; ++round) {
        Bytes damaged = image;
        const int flips = 1 + round % 8;
        for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<char>(random());
        exercise(damaged);
    }
}

}  // namespace
