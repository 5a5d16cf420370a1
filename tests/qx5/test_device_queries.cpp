// Queries of an open Qx5 device: file names, state checks, loop coordinates,
// frame objects, frame times, component ranges and custom data.

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Qx5Fixture.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"
#include "tov/qx5/detail/Qx5ImageData.h"

namespace {

using nlohmann::json;
using Tov::ByteBuffer;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Chunks;
using TovTest::Qx5Example;

// An open device over a memory image, with its implementation at hand.
struct Opened {
    // Not owned: it points into the implementation that device holds, and is valid as long as
    // device is.
    Qx5FileDevice::Impl* impl;
    std::unique_ptr<Qx5FileDevice> device;

    // The implementation is built first and its address taken before ownership moves into the
    // device; after the move, owned is null. Tests use impl for calls they make on the
    // implementation directly, such as frameTimes or componentMinima.
    explicit Opened(const std::vector<char>& image) {
        auto owned = std::make_unique<Qx5FileDevice::Impl>(
            std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data()));
        impl = owned.get();
        device = Tov::DeviceOverImpl<Qx5FileDevice>::make(std::move(owned));
        // Throwing here ends the test with a clear message instead of letting it run against a
        // closed device.
        if (!device->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr))
            throw std::runtime_error("test image does not open");
    }
};

// Builds the attributes alone; the frame count is a claim that needs no frame chunks behind it.
// The bits in memory are the significant bits rounded up to 8, 16 or 32, so 12 significant bits
// are stored in 16.
json attributesRecord(unsigned width, unsigned height, unsigned components, unsigned bits, unsigned frames) {
    return {{"uiWidth_u32", width},         {"uiHeight_u32", height},
            {"uiComp_u32", components},     {"uiBpcInMemory_u32", bits <= 8 ? 8 : bits <= 16 ? 16 : 32},
            {"uiBpcSignificant_u32", bits}, {"uiSequenceCount_u32", frames},
            {"eCompression_i32", 2}};
}

// A single loop of type 1 with count steps. Callers pass the same number as the frame count in the
// attributes, so that loop table and attributes agree.
json timeLoop(unsigned count) {
    return {{"eType_u32", 1}, {"uLoopPars_dic", {{"uiCount_u32", count}}}};
}

// Describes count channels named c0, c1 and so on, with componentsEach components apiece. The keys
// are ten digits long, nine fixed zeros and the index, so count must not exceed 10. The list
// starts as an object so that a count of zero gives an empty object, not null.
json planes(unsigned count, unsigned componentsEach) {
    json list = json::object();
    for (unsigned c = 0; c < count; ++c)
        list["i000000000" + std::to_string(c) + "_dic"] = {{"sDescription_str", "c" + std::to_string(c)},
                                                           {"uiCompCount_u32", componentsEach}};
    return {{"sPicturePlanes_dic", {{"uiCount_u32", count}, {"sPlaneNew_dic", list}}}};
}

// All four records; an experiment of an unknown loop kind yields no loops.
json rawWith(const json& attributes,
             const json& experiment = {{"eType_u32", 0}, {"uLoopPars_dic", {{"uiCount_u32", 1}}}},
             const json& pictures = planes(1, 1)) {
    return {{"Attributes_dic", attributes},
            {"Experiment_dic", experiment},
            {"Metadata_dic", pictures},
            {"TextInfo_dic", {{"TextInfoItem_0_str", "id"}}}};
}

// The chunk that Metadata_dic is read from. Tests remove or overwrite it to get a file without a
// usable picture record.
const char* const kPictureChunk = "ImageMetadataSeqLV|0!";

// Copies the floats in the host's byte layout. Callers pass a minimum and a maximum for each frame
// in turn: {-1, 5, 2, 7} means -1 to 5 in frame 0 and 2 to 7 in frame 1. An odd number of values
// is not caught here.
ByteBuffer floatPairs(const std::vector<float>& values) {
    ByteBuffer bytes(values.size() * sizeof(float));
    std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

TEST(DeviceQueries, AcceptableFilenames) {
    // Case does not matter, and the text after the last dot decides: a dot in a directory name or
    // earlier in the file name has no effect.
    for (const char* name : {"a.QX5", "a.b.qx5", "/data.old/x.Qx5"}) {
        EXPECT_TRUE(Qx5FileDevice::isAcceptableFilename(std::string(name))) << name;
        EXPECT_TRUE(Qx5FileDevice::isAcceptableFilename(std::wstring(name, name + std::strlen(name))))
            << name;
    }
    for (const char* name : {"a.qx5.bak", "x.qx", "a.qx55", ".qx"})
        EXPECT_FALSE(Qx5FileDevice::isAcceptableFilename(std::string(name))) << name;
    // A name without a dot throws instead of returning false, so callers with arbitrary names must
    // expect both outcomes.
    EXPECT_THROW(Qx5FileDevice::isAcceptableFilename(std::string("noext")), std::out_of_range);
    EXPECT_THROW(Qx5FileDevice::isAcceptableFilename(std::wstring(L"noext")), std::out_of_range);
}

TEST(DeviceQueries, ClosedDeviceRefusesEveryQuery) {
    // This implementation has no byte device and is not opened. A reference is taken before the
    // move because customData is called on the implementation.
    auto owned = std::make_unique<Qx5FileDevice::Impl>();
    Qx5FileDevice::Impl& impl = *owned;
    const auto made = Tov::DeviceOverImpl<Qx5FileDevice>::make(std::move(owned));
    Qx5FileDevice& device = *made;
    unsigned seq = 0;
    // setImageData and setRawMetadata belong in this list because they check the state first,
    // unlike the setters further down, which throw their own text even here.
    const std::vector<std::function<void()>> queries = {
        [&] { device.sequenceCount(); },
        [&] { device.sequenceIndex({}, &seq); },
        [&] { device.loopIndexes(0); },
        [&] { device.allLoopIndexes(); },
        [&] { device.rawMetadata(); },
        [&] { device.attributes(); },
        [&] { device.metadata(); },
        [&] { device.frameMetadata(0, ""); },
        [&] { device.experiment(); },
        [&] { device.textInfo(); },
        [&] { device.imageData(0); },
        [&] { device.customMetadata("x"); },
        [&] { device.customMetadata("x", 1); },
        [&] { impl.customData("x"); },
        [&] { impl.customData("x", 1); },
        [&] { device.setImageData(ByteBuffer(4), 0); },
        [&] { device.setRawMetadata(json::object()); },
    };
    for (const auto& query : queries) EXPECT_EQ(TovTest::errorText(query), "device is not open");
    // The name is checked before the state.
    EXPECT_EQ(TovTest::errorText([&] { impl.customData(""); }), "name is empty");
    // The empty name wins here too, with a sequence index given and the device closed.
    EXPECT_EQ(TovTest::errorText([&] { device.customMetadata("", 3); }), "name is empty");
    // The setters throw whatever the state.
    EXPECT_EQ(TovTest::errorText([&] { device.setAttributes({}); }),
              "Qx5FileDevice::setAttributed not implemented");
    EXPECT_EQ(TovTest::errorText([&] { device.setMetadata({}); }),
              "Qx5FileDevice::setMetadata not implemented");
    EXPECT_EQ(TovTest::errorText([&] { device.setFrameMetadata(0, {}); }),
              "Qx5FileDevice::setFrameMetadata not implemented");
    EXPECT_EQ(TovTest::errorText([&] { device.setExperiment({}); }),
              "Qx5FileDevice::setExperiment not implemented");
    EXPECT_EQ(TovTest::errorText([&] { device.setTextInfo({}); }),
              "Qx5FileDevice::setTextInfo not implemented");
}

TEST(DeviceQueries, MemoryImageHasNoFileName) {
    // No frames are stored: name, mode and metadata are answered from the records alone.
    Opened f(TovTest::qx5Image(rawWith(attributesRecord(4, 2, 1, 8, 1)), {}));
    EXPECT_EQ(f.device->filename(), "");
    EXPECT_EQ(f.device->openMode(), IoDevice::Read);
    // A memory image reports no file creation time.
    EXPECT_EQ(f.device->metadata()["channels"][0]["time"], json(nullptr));
}

TEST(DeviceQueries, WithoutLoopsOneEmptyRow) {
    Opened f(TovTest::qx5Image(rawWith(attributesRecord(4, 2, 1, 8, 1)), {}));
    // No loops means one frame at no coordinates, not zero frames. The empty coordinate list
    // therefore finds frame 0, while a list with one coordinate is too long and finds nothing.
    EXPECT_EQ(f.device->sequenceCount(), 1u);
    unsigned seq = 99;
    EXPECT_TRUE(f.device->sequenceIndex({}, &seq));
    EXPECT_EQ(seq, 0u);
    EXPECT_FALSE(f.device->sequenceIndex({0}, &seq));
    EXPECT_EQ(f.device->experiment(), json(nullptr));
}

// An implementation that shows only the first frame of every time point.
class FirstPlanesOnly : public Qx5FileDevice::Impl {
public:
    using Impl::Impl;
    // Keeps the rows whose last coordinate is 0. For 2 time points and 3 Z planes, the six rows
    // shrink to {0, 0} and {1, 0}. Reading row.back() needs a row that is not empty, so this class
    // must not be used on a file without loops, whose table is one empty row.
    std::vector<std::vector<unsigned>> allLoopIndexes() override {
        std::vector<std::vector<unsigned>> rows;
        for (const auto& row : Impl::allLoopIndexes())
            if (row.back() == 0) rows.push_back(row);
        return rows;
    }
    // Counts the filtered list, so the count and the table of this implementation cannot disagree.
    unsigned sequenceCount() override { return static_cast<unsigned>(allLoopIndexes().size()); }
};

// Regression: the public sequence count read the base implementation's own
// table, so a derived implementation's frame list was not counted.
TEST(DeviceQueries, SequenceCountIsTheImplementationsFrameList) {
    const std::vector<char> image = TovTest::exampleQx5Image(Qx5Example{});  // 2 time points x 3 Z planes
    const auto owned = Tov::DeviceOverImpl<Qx5FileDevice>::make(
        std::make_unique<FirstPlanesOnly>(std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data())));
    Qx5FileDevice& device = *owned;
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    // The base table has six rows, so a count of 6 below would mean that the override was
    // bypassed.
    EXPECT_EQ(device.allLoopIndexes().size(), 2u);
    EXPECT_EQ(device.sequenceCount(), 2u);
    device.close();
    EXPECT_EQ(TovTest::errorText([&] { device.sequenceCount(); }), "device is not open");
}

TEST(DeviceQueries, LoopCoordinates) {
    Opened f(TovTest::exampleQx5Image(Qx5Example{}));  // 2 time points x 3 Z planes
    // The last loop runs fastest: row 4 is {1, 1}, since 1 * 3 + 1 = 4. The loop below checks that
    // loopIndexes and sequenceIndex are inverse to each other over the whole table.
    const std::vector<std::vector<unsigned>> table = {{0, 0}, {0, 1}, {0, 2}, {1, 0}, {1, 1}, {1, 2}};
    EXPECT_EQ(f.device->allLoopIndexes(), table);
    EXPECT_EQ(f.device->sequenceCount(), 6u);
    for (unsigned seq = 0; seq < table.size(); ++seq) {
        EXPECT_EQ(f.device->loopIndexes(seq), table[seq]);
        unsigned found = 99;
        EXPECT_TRUE(f.device->sequenceIndex(table[seq], &found));
        EXPECT_EQ(found, seq);
    }
    // A failed lookup must leave the output as it was. The misses are a time point too high, a
    // list too short, a Z plane too high, a list too long and an empty list.
    unsigned untouched = 77;
    for (const std::vector<unsigned>& miss :
         std::vector<std::vector<unsigned>>{{2, 0}, {1}, {0, 3}, {0, 1, 0}, {}}) {
        EXPECT_FALSE(f.device->sequenceIndex(miss, &untouched));
        EXPECT_EQ(untouched, 77u);
    }
    // One past the last frame gives an empty row and no exception, whereas frameMetadata throws
    // for the same index.
    EXPECT_TRUE(f.device->loopIndexes(6).empty());
    // The loops are listed from the outermost inwards, in the same order as the coordinates of a
    // row.
    const json experiment = f.device->experiment();
    ASSERT_EQ(experiment.size(), 2u);
    EXPECT_EQ(experiment[0]["type"], "TimeLoop");
    EXPECT_EQ(experiment[1]["type"], "ZStackLoop");
    EXPECT_EQ(experiment[1]["count"], 3);
}

TEST(DeviceQueries, FrameTimesPaddedWithNaN) {
    // Five frames are claimed but three times are stored, so frames 3 and 4 have none.
    const json raw = rawWith(attributesRecord(4, 2, 1, 8, 5), timeLoop(5));
    Opened f(
        TovTest::qx5Image(raw, {}, {{"CustomData|AcqTimesCache!", TovTest::doubles({10.0, 20.0, 30.0})}}));
    // The list is as long as the sequence, not as the cache: entries 0 to 2 come from the chunk
    // and the last two are filled in.
    const auto& times = f.impl->frameTimes();
    ASSERT_EQ(times.size(), 5u);
    EXPECT_EQ(times[2], 30.0);
    EXPECT_TRUE(std::isnan(times[3]) && std::isnan(times[4]));
    // The second argument is a JSON pointer that selects one value; an empty string selects the
    // whole document.
    EXPECT_EQ(f.device->frameMetadata(1, "/channels/0/time/relativeTimeMs"), 20.0);
    // Without a recorded time the frame reports no relative time of its own.
    EXPECT_FALSE(f.device->frameMetadata(4, "")["channels"][0].contains("time") &&
                 f.device->frameMetadata(4, "")["channels"][0]["time"].contains("relativeTimeMs"));
}

// Regression: a cut or overwritten picture-metadata chunk gave a document of
// no channels; it reads as a missing record (one channel), and so does a
// record whose plane list lacks planes its count promises.
TEST(DeviceQueries, DamagedPictureRecordReadsAsMissing) {
    const json raw = rawWith(attributesRecord(4, 2, 1, 8, 2), timeLoop(2), planes(1, 1));
    const std::vector<char> intact = TovTest::qx5Image(raw, {});
    const ByteBuffer picture = TovTest::chunkOf(intact, kPictureChunk);
    // The first damaged image below keeps 20 bytes of this chunk; that is a cut only if the chunk
    // is longer.
    ASSERT_GT(picture.size(), 20u);
    // The list holds two planes while the count is raised to three, so the record is well formed
    // but contradicts itself.
    json counted = planes(2, 1);
    counted["sPicturePlanes_dic"]["uiCount_u32"] = 3;
    // The reference answer comes from the same file with the chunk taken out. The two assertions
    // after it make sure that it is the one-channel default, told apart from the intact record by
    // the name Mono instead of c0.
    const json missing = Opened(TovTest::withoutChunks(intact, {kPictureChunk})).device->metadata();
    ASSERT_EQ(missing["channels"].size(), 1u);
    ASSERT_EQ(missing["channels"][0]["channel"]["name"], "Mono");
    const struct {
        const char* what;
        std::vector<char> image;
    } rows[] = {
        {"cut",
         TovTest::qx5Image(raw, {}, {{kPictureChunk, ByteBuffer(picture.begin(), picture.begin() + 20)}})},
        {"garbage", TovTest::qx5Image(raw, {}, {{kPictureChunk, ByteBuffer(picture.size(), '\x3C')}})},
        {"planes the list lacks",
         TovTest::qx5Image(rawWith(attributesRecord(4, 2, 1, 8, 2), timeLoop(2), counted), {})},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        Opened f(row.image);
        // The damaged record is left out of the raw metadata altogether, so nothing built from
        // that document sees half of it.
        EXPECT_FALSE(f.device->rawMetadata().contains("Metadata_dic"));
        EXPECT_EQ(f.device->metadata(), missing);
    }
    // The intact record keeps its own channel.
    EXPECT_EQ(Opened(intact).device->metadata()["channels"][0]["channel"]["name"], "c0");
}

// Regression: the row of the loop-index table was read without a check.
TEST(DeviceQueries, FrameMetadataRefusesAnIndexPastTheTable) {
    // The example has six frames, so 5 is the last valid index and 6 the first that must be
    // refused.
    Opened f(TovTest::exampleQx5Image(Qx5Example{}));
    EXPECT_NO_THROW(f.device->frameMetadata(5, ""));
    EXPECT_EQ(TovTest::errorText([&] { f.device->frameMetadata(6, ""); }),
              "Qx5FileDevice::frameMetadata: sequence index out of range");
    // The largest unsigned value would wrap to 0 if a check added one to it, and would then pass.
    EXPECT_THROW(f.device->frameMetadata(std::numeric_limits<unsigned>::max(), ""), std::out_of_range);
}

TEST(DeviceQueries, ComponentRanges) {
    // Three components and two frames, so a usable range cache holds two pairs.
    const json raw = rawWith(attributesRecord(4, 2, 3, 32, 2));
    // Component 0 has its own cache, component 1 none: the whole-image range
    // is folded into all three, over what the first pass left.
    const Chunks partial = {{"CustomData|FloatCompRangeCache0!", floatPairs({-1.f, 5.f, 2.f, 7.f})},
                            {"CustomData|FloatCompRangeCache2!", floatPairs({-50.f, 50.f, 0.f, 0.f})},
                            {"CustomData|FloatRangeCache!", floatPairs({1.f, 4.f, 2.f, 10.f})}};
    // The first pass stops at component 1, so the -50 and 50 of component 2 are not used. It
    // leaves -1 to 7 for component 0 and 0 to 0 for the others. The whole-image range, 1 to 10
    // over both frames, is then folded in: component 0 becomes min(-1, 1) = -1 and max(7, 10) =
    // 10, and the others min(0, 1) = 0 and max(0, 10) = 10.
    Opened f(TovTest::qx5Image(raw, {}, partial));
    EXPECT_EQ(f.impl->componentMinima(), (std::vector<float>{-1.f, 0.f, 0.f}));
    EXPECT_EQ(f.impl->componentMaxima(), (std::vector<float>{10.f, 10.f, 10.f}));

    const Chunks all = {{"CustomData|FloatCompRangeCache0!", floatPairs({-5.f, -2.f, -4.f, -3.f})},
                        {"CustomData|FloatCompRangeCache1!", floatPairs({1.f, 2.f, 0.5f, 3.f})},
                        {"CustomData|FloatCompRangeCache2!", floatPairs({7.f, 8.f, 7.f, 9.f})}};
    // With a cache for every component, each range comes from its own pairs. Component 0 ends at
    // -5 to -2: a maximum below zero shows that the initial 0 is not folded in here.
    Opened g(TovTest::qx5Image(raw, {}, all));
    EXPECT_EQ(g.impl->componentMinima(), (std::vector<float>{-5.f, 0.5f, 7.f}));
    EXPECT_EQ(g.impl->componentMaxima(), (std::vector<float>{-2.f, 3.f, 9.f}));

    // A cache of another frame count is not used.
    Opened h(TovTest::qx5Image(raw, {}, {{"CustomData|FloatRangeCache!", floatPairs({1.f, 4.f})}}));
    // One pair for two frames is ignored as a whole; had it been used, the maxima would be 4.
    EXPECT_EQ(h.impl->componentMaxima(), (std::vector<float>{0.f, 0.f, 0.f}));
}

// Regression: a sequence count that reads as a negative int was taken as one
// frame, so a cache of a single pair was folded in for a file claiming
// billions of frames.
TEST(DeviceQueries, ComponentRangesOfANegativeSequenceCountMatchNoCache) {
    // 0xFFFFFFFF reads as -1 in a 32-bit int. Both caches hold one pair, which would fit if that
    // were taken as a single frame.
    const json raw = rawWith(attributesRecord(4, 2, 1, 32, 0xFFFFFFFFu));
    Opened f(TovTest::qx5Image(raw, {},
                               {{"CustomData|FloatCompRangeCache0!", floatPairs({-3.f, 6.f})},
                                {"CustomData|FloatRangeCache!", floatPairs({-9.f, 9.f})}}));
    // Zero is the initial value; -3 or -9 would mean that one of the caches had been folded in.
    EXPECT_EQ(f.impl->componentMinima(), (std::vector<float>{0.f}));
    EXPECT_EQ(f.impl->componentMaxima(), (std::vector<float>{0.f}));
}

TEST(DeviceQueries, CustomDataByName) {
    const json raw = rawWith(attributesRecord(4, 2, 1, 8, 1));
    Opened f(TovTest::qx5Image(raw, {},
                               {{"CustomData|Notes!", ByteBuffer{'a', 'b'}},
                                {"CustomDataSeq|X12!", ByteBuffer{'z'}},
                                {"Raw chunk!", ByteBuffer{'r'}}}));
    // customData puts the prefix and the closing mark around the name itself. With a sequence
    // index it uses the other prefix and appends the number directly to the name, so names that
    // end in a digit can collide.
    EXPECT_EQ(f.impl->customData("Notes"), (ByteBuffer{'a', 'b'}));
    EXPECT_EQ(f.impl->customData("X", 12), (ByteBuffer{'z'}));
    EXPECT_EQ(f.impl->customData("X1", 2), (ByteBuffer{'z'}));  // the same chunk name
    // A chunk that does not exist is not an error: the byte query returns an empty buffer and the
    // metadata query returns null.
    EXPECT_TRUE(f.impl->customData("Absent").empty());
    EXPECT_EQ(f.device->customMetadata("Absent"), json(nullptr));
    EXPECT_EQ(f.device->customMetadata("Absent", 4), json(nullptr));
    // chunkedData adds nothing to the name, so the caller passes the full chunk name with its
    // closing mark.
    EXPECT_EQ(f.device->chunkedData("Raw chunk!"), (ByteBuffer{'r'}));
    EXPECT_TRUE(f.device->chunkedData("Nothing!").empty());
}

TEST(DeviceQueries, CustomMetadataFromXml) {
    // The runtype attribute decides how an element is converted. The list becomes an object under
    // Note_dic, and the zx_int32 value becomes the number 7 under Count_i32.
    const std::string xml =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">"
        "<Note runtype=\"CZxListVariant\"><Count runtype=\"zx_int32\" value=\"7\"/></Note></variant>";
    const json raw = rawWith(attributesRecord(4, 2, 1, 8, 1));
    // The second chunk belongs to sequence index 3 and holds the start of a tag that is not
    // finished.
    Opened f(TovTest::qx5Image(raw, {},
                               {{"CustomDataVar|Note!", ByteBuffer(xml.begin(), xml.end())},
                                {"CustomDataVarSeq|Note3!", ByteBuffer{'<', 'x'}}}));
    const json note = f.device->customMetadata("Note");
    EXPECT_EQ(note, json({{"Note_dic", {{"Count_i32", 7}}}}));
    // Text that does not load gives null.
    EXPECT_EQ(f.device->customMetadata("Note", 3), json(nullptr));
}

// The component count alone does not settle the interpretation, so a case pairs it with a picture
// record.
struct FrameCase {
    const char* name;
    unsigned components;
    unsigned bits;
    json pictureMetadata;  // null: none
    IoImageDataDevice::Interpretation interpretation;
    IoImageDataDevice::DataFormat format;
};

class DeviceFrameObject : public ::testing::TestWithParam<FrameCase> {};

// Three components are RGB when there is no picture record or when one channel owns all three;
// split over three channels of one component, they have no interpretation. The 32-bit case must
// come out as float, the 8 and 16-bit cases as unsigned.
INSTANTIATE_TEST_SUITE_P(
    Kinds, DeviceFrameObject,
    ::testing::Values(FrameCase{"RgbWithoutPictures", 3, 8, nullptr, IoImageDataDevice::InterpretationRgb,
                                IoImageDataDevice::DataFormatUnsigned},
                      FrameCase{"RgbOneChannel", 3, 8, planes(1, 3), IoImageDataDevice::InterpretationRgb,
                                IoImageDataDevice::DataFormatUnsigned},
                      FrameCase{"ThreeChannels", 3, 16, planes(3, 1), IoImageDataDevice::InterpretationNone,
                                IoImageDataDevice::DataFormatUnsigned},
                      FrameCase{"Float", 1, 32, nullptr, IoImageDataDevice::InterpretationNone,
                                IoImageDataDevice::DataFormatFloat}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_P(DeviceFrameObject, GeometryInterpretationAndFormat) {
    const FrameCase& c = GetParam();
    // Eight frames are claimed so that index 7, used below, is the last one.
    json attributes = attributesRecord(5, 3, c.components, c.bits, 8);
    attributes["eCompression_i32"] = 0;  // lossless
    attributes["dCompressionParam_dbl"] = 0.0;
    // The default experiment is taken out of a throwaway document, because the picture record
    // comes after it in the argument list. For a case without pictures, planes(1, 1) is a
    // placeholder whose chunk is removed again below.
    const json raw = rawWith(attributes, rawWith({})["Experiment_dic"],
                             c.pictureMetadata.is_null() ? planes(1, 1) : c.pictureMetadata);
    const std::vector<char> image = TovTest::qx5Image(raw, {});
    Opened f(c.pictureMetadata.is_null() ? TovTest::withoutChunks(image, {kPictureChunk}) : image);
    const auto frame = f.device->imageData(7);
    // The chunk name and the compression are not part of the general frame interface, so the test
    // needs the concrete type.
    const auto* qx5 = dynamic_cast<const Qx5FileDevice::ImageData*>(frame.get());
    ASSERT_NE(qx5, nullptr);
    EXPECT_EQ(qx5->chunkName(), "ImageDataSeq|7!");
    EXPECT_EQ(qx5->compression(), Qx5FileDevice::ImageData::Lossless);
    EXPECT_EQ(frame->width(), 5);
    EXPECT_EQ(frame->height(), 3);
    EXPECT_EQ(frame->componentsPerPixel(), c.components);
    EXPECT_EQ(frame->bitsPerComponentUsed(), c.bits);
    EXPECT_EQ(frame->interpretation(), c.interpretation);
    EXPECT_EQ(frame->dataFormat(), c.format);
    // The chunk is looked for only when the frame opens.
    EXPECT_FALSE(frame->open(IoImageDataDevice::Read));
}

// Regression: geometry above INT_MAX wrapped when read as int.
TEST(DeviceQueries, GeometryThatDoesNotFitIsRefused) {
    // 4000000000 fits an unsigned 32-bit field but lies above INT_MAX, 2147483647. The record is
    // built afresh in every round, so one field at a time is out of range.
    for (const char* key : {"uiWidth_u32", "uiHeight_u32", "uiComp_u32", "uiBpcInMemory_u32"}) {
        json raw = rawWith(attributesRecord(4, 2, 1, 8, 1));
        raw["Attributes_dic"][key] = 4000000000u;
        // The file still opens; the refusal comes when the frame object is made from the
        // attributes.
        Opened f(TovTest::qx5Image(raw, {}));
        EXPECT_THROW(f.device->imageData(0), std::runtime_error) << key;
    }
}

TEST(DeviceQueries, VersionChangedAfterOpen) {
    // The raw metadata is first asked for after the version has changed, so the answer depends on
    // the version at the time of the query.
    Opened f(TovTest::qx5Image(rawWith(attributesRecord(4, 2, 1, 8, 1)), {}));
    f.device->chunkedDevice().setVersion({1, 0});
    EXPECT_EQ(TovTest::errorText([&] { f.device->rawMetadata(); }),
              "QX5 File interface ver 1.0 not implemented");
    // A version the reader does not know gives null, while 1.0 is known but refused with an
    // exception.
    f.device->chunkedDevice().setVersion({7, 0});
    EXPECT_EQ(f.device->rawMetadata(), json(nullptr));
}

}  // namespace
