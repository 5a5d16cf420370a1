// The image-file facade: which device a name gets, records through each
// device, and the file operations of every format.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "core/Expect.h"
#include "jsonset/SetFixture.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/facade/IoImageFile.h"
#include "tov/facade/detail/ImageFileFormats.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFile;
using TovTest::expectThrowText;
using Type = IoImageFile::ExperimentLoopType;

// Shared by the facade and by the devices opened directly beside it, so that two answers compared
// below never differ because of their options.
constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;

// Only names are given and no file is created here, so the choice has to rest on the name alone.
// Each name is tried as a narrow and as a wide string, since the facade has a constructor for
// both.
TEST(ImageFileFacade, DeviceChoiceByName) {
    struct Case {
        const char* name;
        // A pointer, because std::type_info cannot be copied and the rows without a device need a
        // null.
        const std::type_info* device;  // null: none
    };
    // Case does not matter, and only the last extension counts: "d.qx5.json" is a set although it
    // contains ".qx5", and "a.json.bak" gets no device although it contains ".json".
    const Case cases[] = {
        {"a.qx5", &typeid(Tov::Qx5FileDevice)},
        {"A.QX5", &typeid(Tov::Qx5FileDevice)},
        {"a.tif", &typeid(Tov::TifFileDevice)},
        {"b.TIFF", &typeid(Tov::TifFileDevice)},
        {"c.stk", &typeid(Tov::TifFileDevice)},
        {"a.json", &typeid(Tov::JsonFileDevice)},
        {"d.qx5.json", &typeid(Tov::JsonFileDevice)},
        {"a.txt", nullptr},
        {"a.json.bak", nullptr},
    };
    for (const auto& c : cases) {
        for (const bool wide : {false, true}) {
            const std::string name = c.name;
            // The wide name is made by widening one char at a time, which is right only for ASCII.
            // A row with other characters would need a real conversion.
            const IoImageFile file =
                wide ? IoImageFile(std::wstring(name.begin(), name.end())) : IoImageFile(name);
            EXPECT_EQ(file.isNull(), c.device == nullptr) << c.name;
            EXPECT_EQ(file.isValid(), c.device != nullptr) << c.name;
            const auto device = IoImageFile::createIoImageFileDevice(name);
            if (c.device) {
                // ASSERT and not EXPECT, because the next line dereferences the device.
                ASSERT_TRUE(device) << c.name;
                // typeid of a reference to a polymorphic class gives the type of the object behind
                // it, so the concrete device is compared and not the interface.
                const Tov::IoImageFileDevice& chosen = *device;
                EXPECT_EQ(typeid(chosen), *c.device) << c.name;
                // Asked only in this branch: without a device filename() throws std::logic_error.
                EXPECT_EQ(file.filename(), name);
            } else {
                EXPECT_FALSE(device) << c.name;
            }
        }
    }
    // A name without an extension fails in the constructor. An unknown extension such as ".txt"
    // still constructs and gives a null file.
    EXPECT_THROW(IoImageFile(std::string("noext")), std::out_of_range);
}

// Regression: every member but open dereferenced the missing device.
// One table of formats serves the facade and the C interface: the facade opens
// a file of every row, the C interface one of every row but the set's.
TEST(ImageFileFormats, TheCInterfacePassesOnlyTheSetRowOver) {
    TovTest::TempDir dir;
    const std::string qx5 = dir.file("a.qx5"), tif = dir.file("b.tif"), set = dir.file("c.json");
    TovTest::writeExampleQx5(qx5);
    TovTest::writeTiff(tif, TovTest::TiffSpec{});
    // The set names the TIFF written one line above, so its frame exists in the same folder.
    TovTest::writeText(set, TovTest::setDocument(1, 1, {{"b.tif"}}).dump());
    const auto formats = Tov::detail::imageFileFormats();
    // The loop below has one path for each of the three rows. A format added to the table fails
    // here until it gets a path of its own there.
    ASSERT_EQ(formats.size(), 3u);
    for (const std::string& path : {qx5, tif, set}) {
        SCOPED_TRACE(path);
        const Tov::detail::ImageFileFormat* format = Tov::detail::formatFor(formats, path);
        ASSERT_NE(format, nullptr);
        const auto device = format->make(path);
        const Tov::IoImageFileDevice& made = *device;
        // The flag must agree with the device the row makes: true for the JSON device and false
        // for the other two.
        EXPECT_EQ(format->isSet, typeid(made) == typeid(Tov::JsonFileDevice));
        IoImageFile file(path);
        EXPECT_TRUE(file.open(IoDevice::Read, kOptions, nullptr));
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        EXPECT_EQ(handle != nullptr, !format->isSet);
        // For the set the handle is null, so this line also relies on the C interface accepting a
        // null handle in its close.
        Tov_FileClose(handle);
    }
}

TEST(ImageFileFacade, WithoutDeviceMembersRaiseLogicError) {
    IoImageFile file(std::string("a.txt"));
    // Opening is the one call here that reports the missing device by its answer; the calls listed
    // below throw instead.
    EXPECT_FALSE(file.open(IoDevice::Read, kOptions, nullptr));
    // Each call is wrapped in its own closure, so that one throwing does not keep the next from
    // being tried.
    const std::vector<std::function<void()>> calls = {
        [&] { file.close(); },
        [&] { file.openMode(); },
        [&] { file.isOpen(); },
        [&] { file.filename(); },
        [&] { file.sequenceCount(); },
        [&] { file.loopIndexes(0); },
        [&] { file.allLoopIndexes(); },
        [&] { file.imageData(0); },
        [&] { file.attributes(); },
        [&] { file.metadata(); },
        [&] { file.frameMetadata(0); },
        [&] { file.experiment(); },
        [&] { file.textInfo(); },
        [&] { file.setTextInfo({}); },
        [&] { file.sequenceIndex({}, nullptr); },
    };
    for (const auto& call : calls) expectThrowText<std::logic_error>(call, "no image-file device");
}

TEST(ImageFileFacade, OpenModeQueries) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    struct Case {
        // Raw bits, cast to OpenMode at the call. 0x101 is 0x100 with the read bit 0x001 and so
        // counts as reading and writing; 0x102 is 0x100 with 0x002, has no read bit and counts as
        // writing only.
        unsigned mode;
        bool read, write;
    };
    // Reading is the read bit alone; the update modes of a set read without it.
    for (const Case& c : {Case{0x001, true, false}, Case{0x002, false, true}, Case{0x100, false, true},
                          Case{0x101, true, true}, Case{0x102, false, true}}) {
        // The writing modes leave an empty document, which does not open.
        TovTest::writeText(path, "{}");
        // Constructed anew in each round, so the file object of one mode is destroyed before the
        // document is rewritten for the next.
        IoImageFile file(path);
        EXPECT_FALSE(file.isOpen());
        ASSERT_TRUE(file.open(static_cast<IoDevice::OpenMode>(c.mode), kOptions, nullptr));
        EXPECT_TRUE(file.isOpen());
        EXPECT_EQ(file.isOpenForRead(), c.read) << c.mode;
        EXPECT_EQ(file.isOpenForWrite(), c.write) << c.mode;
    }
}

// The two channels fill different fields and leave the rest at their defaults, so swapped
// channels, or a value carried from one into the other, show up in the comparison.
IoImageFile::Metadata twoChannels() {
    IoImageFile::Metadata metadata;
    metadata.frameCount = 2;
    metadata.channels.resize(2);
    metadata.channels[0].channel.name = "dapi";
    metadata.channels[0].channel.colorRGB = 0xFF0000;
    metadata.channels[0].loops = {{"TimeLoop", 0}};
    metadata.channels[0].microscope.modalityFlags = {"fluorescence"};
    metadata.channels[0].volume.voxelCount = {4, 3, 1};
    metadata.channels[1].channel.name = "gfp";
    metadata.channels[1].channel.emissionLambdaNm = 510.0;
    metadata.channels[1].volume.axesCalibrated = {true, true, false};
    return metadata;
}

TEST(ImageFileFacade, RecordsRoundTripThroughASet) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    IoImageFile::Attributes attributes{
        16, 12, 2,  0.0, IoImageFile::CompressionType::None, 3, IoImageFile::PixelDataFormat::Unsigned, 2,
        0,  0,  16, 4};
    // One time loop of two steps, 250 ms apart. It is what makes the loop indexes at the end of
    // the test {0} and {1}.
    const std::vector<IoImageFile::ExperimentLoop> experiment = {
        {Type::TimeLoop, 2, 0, {{"periodMs", 250.0}, {"startMs", 0}}}};
    IoImageFile::TextInfo text;
    text.author = "me";
    text.description = "two channels";
    IoImageFile::FrameMetadata frame;
    frame.channels.resize(2);
    frame.channels[0].time.relativeTimeMs = 12.5;
    frame.channels[1].position.stagePositionUm = {1.0, 2.0, 3.0};
    {
        // The writer has no close() call: the block ends its life, and everything set must be in
        // the files by then, because the reader below is a new object.
        IoImageFile file(path);
        ASSERT_TRUE(file.open(IoDevice::Write, kOptions, nullptr));
        file.setAttributes(attributes);
        file.setExperiment(experiment);
        file.setMetadata(twoChannels());
        file.setTextInfo(text);
        // Only frame 1 gets a record. Frame 0 is left without one on purpose, for the check of the
        // fallback below.
        file.setFrameMetadata(1, frame);
    }
    IoImageFile file(path);
    ASSERT_TRUE(file.open(IoDevice::Read, kOptions, nullptr));
    EXPECT_EQ(file.attributes(), attributes);
    EXPECT_EQ(file.experiment(), experiment);
    // Compared as documents: a colour's text form drops its top byte.
    EXPECT_EQ(json(file.metadata()), json(twoChannels()));
    EXPECT_EQ(file.textInfo(), text);
    EXPECT_EQ(file.frameMetadata(1), frame);
    EXPECT_EQ(file.sequenceCount(), 2u);
    // Frame 0 has no metadata of its own: the loop's period gives its time.
    EXPECT_EQ(file.frameMetadata(0).channels.size(), 2u);
    EXPECT_EQ(file.allLoopIndexes(), (std::vector<std::vector<unsigned>>{{0}, {1}}));
}

// The facade's records are the device's documents read into records: the
// same answer whichever device stands behind it.
void expectRecordsOfDevice(IoImageFile& file, Tov::IoImageFileDevice& device) {
    using TovTest::errorText;
    // Each callable runs twice, once for its error text and once for its value, so only repeatable
    // queries may be passed.
    auto same = [](auto facade, auto direct) {
        // Failures are compared first: if only one side throws, or the texts differ, the test
        // fails here.
        EXPECT_EQ(errorText(facade), errorText(direct));
        // When both sides throw alike there are no values to compare. The exception caught here
        // has already been judged by the line above.
        try {
            EXPECT_EQ(facade(), direct());
        } catch (const std::exception&) {
        }
    };
    // The conversion from JSON to the record is inside the direct callable, so an error raised by
    // the conversion is compared as well.
    same([&] { return file.attributes(); },
         [&] { return device.attributes().get<IoImageFile::Attributes>(); });
    same([&] { return file.metadata(); }, [&] { return device.metadata().get<IoImageFile::Metadata>(); });
    same([&] { return file.experiment(); },
         [&] { return device.experiment().get<std::vector<IoImageFile::ExperimentLoop>>(); });
    same([&] { return file.textInfo(); }, [&] { return device.textInfo().get<IoImageFile::TextInfo>(); });
    same([&] { return file.frameMetadata(0); },
         [&] { return device.frameMetadata(0, "").get<IoImageFile::FrameMetadata>(); });
    // Compared without the helper: an exception from either side fails the test, even if both
    // would throw the same.
    EXPECT_EQ(file.sequenceCount(), device.sequenceCount());
    EXPECT_EQ(file.allLoopIndexes(), device.allLoopIndexes());
}

// Regression: the facade opened an empty set document, and its first query
// threw the JSON parser's "unexpected end of input".
TEST(ImageFileFacade, SetDocumentThatDoesNotParseRefusesTheOpen) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    // An empty document, and one cut off after its first key.
    for (const char* text : {"", "{\"attributes\""}) {
        TovTest::writeText(path, text);
        IoImageFile set(path);
        // A document that cannot be parsed makes open throw, whereas a name without a device makes
        // it answer false. Callers have to handle both.
        EXPECT_THROW(set.open(IoDevice::Read, kOptions, nullptr), std::runtime_error) << text;
        EXPECT_FALSE(set.isOpen()) << text;
    }
    // The loop left the cut-off text in the file, so it is emptied again for the check of the
    // exact message.
    TovTest::writeText(path, "");
    expectThrowText<std::runtime_error>([&] { IoImageFile(path).open(IoDevice::Read, kOptions, nullptr); },
                                        "JsonFileDevice: document is empty: " + path);
}

TEST(ImageFileFacade, RecordsOfQx5AndTiffDevices) {
    TovTest::TempDir dir;
    const std::string qx5 = dir.file("a.qx5");
    TovTest::writeExampleQx5(qx5);
    {
        IoImageFile file(qx5);
        ASSERT_TRUE(file.open(IoDevice::Read, kOptions, nullptr));
        Tov::Qx5FileDevice device(qx5);
        ASSERT_TRUE(device.open(IoDevice::Read, kOptions, nullptr));
        // The facade and the device have the same file open for reading at the same time.
        expectRecordsOfDevice(file, device);
        // Fixed numbers beside the comparison: facade and device could agree and both be wrong.
        EXPECT_EQ(file.attributes().componentCount, 2);
        EXPECT_EQ(file.experiment().size(), 2u);
        // The Qx5 device writes through its own write path, not the setters.
        EXPECT_THROW(file.setTextInfo({}), std::logic_error);
    }

    const std::string tif = dir.file("b.tif");
    {
        IoImageFile file(tif);
        ASSERT_TRUE(file.open(IoDevice::Write, kOptions, nullptr));
        EXPECT_TRUE(file.isOpenForWrite());
        // Set before the first frame is asked for. They describe a 4 by 3 image with one 16-bit
        // component, which the pixel buffer below has to match.
        file.setAttributes({16, 16, 1, 0.0, IoImageFile::CompressionType::None, 3,
                            IoImageFile::PixelDataFormat::Unsigned, 1, 0, 0, 0, 4});
        auto frame = file.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        // 4 * 3 = 12 pixels of one component.
        const std::vector<std::uint16_t> pixels(12, 7);
        // The row stride is in bytes: 4 pixels * 2 bytes = 8.
        frame->writeCurrentPlane(pixels.data(), 8);
        // The frame is closed before its file, and both before the file is opened again for
        // reading.
        frame->close();
        file.close();
    }
    IoImageFile file(tif);
    ASSERT_TRUE(file.open(IoDevice::Read, kOptions, nullptr));
    Tov::TifFileDevice device(tif);
    ASSERT_TRUE(device.open(IoDevice::Read, kOptions, nullptr));
    expectRecordsOfDevice(file, device);
    const IoImageFile::Attributes attributes = file.attributes();
    EXPECT_EQ(attributes.widthPx, 4);
    EXPECT_EQ(attributes.heightPx, 3);
    EXPECT_EQ(attributes.bitsPerComponentInMemory, 16);
    // No text was written, so the answer is a default record and not an error.
    EXPECT_EQ(file.textInfo(), IoImageFile::TextInfo{});
}

TEST(ImageFileFacade, FileOperationsOfSingleFiles) {
    TovTest::TempDir dir;
    auto at = [&](const char* name) { return dir.file(name); };
    // Neither file exists, yet the call throws instead of answering false: the formats are
    // compared before the files are looked at, and the overwrite flag does not help.
    expectThrowText<std::runtime_error>([&] { IoImageFile::copyFile(at("a.qx5"), at("b.tif"), true); },
                                        "Unsupported format or from/to differ!");
    expectThrowText<std::runtime_error>([&] { IoImageFile::moveFile(at("a.tif"), at("b.json")); },
                                        "Unsupported format or from/to differ!");
    expectThrowText<std::runtime_error>([&] { IoImageFile::deleteFile(at("a.txt")); }, "Unsupported format!");

    // Plain text under an image name is enough, because copying a single file takes its bytes and
    // does not decode them.
    TovTest::writeText(at("a.tif"), "new");
    TovTest::writeText(at("b.tif"), "old");
    EXPECT_FALSE(IoImageFile::copyFile(at("a.tif"), at("b.tif"), false));
    EXPECT_EQ(TovTest::readText(at("b.tif")), "old");
    EXPECT_TRUE(IoImageFile::copyFile(at("a.tif"), at("b.tif"), true));
    EXPECT_EQ(TovTest::readText(at("b.tif")), "new");
    EXPECT_FALSE(IoImageFile::copyFile(at("missing.tif"), at("c.tif"), true));

    // Deleting is judged by the result: a name that nothing has counts as deleted. Copying or
    // moving a missing source answers false.
    EXPECT_TRUE(IoImageFile::deleteFile(at("missing.tif")));
    // Nor is a file whose folder is not there.
    EXPECT_TRUE(IoImageFile::deleteFile(at("no-folder/missing.tif")));
    EXPECT_FALSE(IoImageFile::moveFile(at("missing.qx5"), at("m.qx5")));
    TovTest::writeText(at("a.qx5"), "qx5");
    EXPECT_TRUE(IoImageFile::moveFile(at("a.qx5"), at("m.qx5")));
    EXPECT_EQ(TovTest::readText(at("m.qx5")), "qx5");
    EXPECT_TRUE(IoImageFile::deleteFile(at("m.qx5")));
    EXPECT_FALSE(fs::exists(at("m.qx5")));

    // Regression: an (empty) folder named like an image file was removed.
    for (const std::string extension : {".tif", ".qx5", ".json"}) {
        const std::string name = "folder" + extension;
        fs::create_directories(at(name.c_str()));
        // Unlike a missing name this answers false, because something still has the name
        // afterwards.
        EXPECT_FALSE(IoImageFile::deleteFile(at(name.c_str()))) << name;
        EXPECT_FALSE(IoImageFile::moveFile(at(name.c_str()), at(("moved" + extension).c_str()))) << name;
        EXPECT_TRUE(fs::is_directory(at(name.c_str()))) << name;
    }
}

TEST(ImageFileFacade, FileOperationsOfSets) {
    TovTest::TempDir dir;
    fs::create_directories(dir.path() / "b");
    const std::string from = dir.file("s.json");
    // In another folder, so that the frame file must travel with the document to be found beside
    // it.
    const std::string to = (dir.path() / "b" / "t.json").string();
    TovTest::writeText(from, TovTest::setDocument(1, 1, {{"seq001_c1.tif"}}).dump());
    // Not a real TIFF: the operations on a set carry its frames as bytes too.
    TovTest::writeText(dir.file("seq001_c1.tif"), "frame");
    EXPECT_TRUE(IoImageFile::copyFile(from, to, false));
    EXPECT_EQ(TovTest::readText(dir.path() / "b" / "seq001_c1.tif"), "frame");
    // Takes the copy's frame along and leaves folder b empty for the move below. The source's own
    // frame must survive this, or the move would have nothing to bring.
    EXPECT_TRUE(IoImageFile::deleteFile(to));
    EXPECT_FALSE(fs::exists(dir.path() / "b" / "seq001_c1.tif"));
    EXPECT_TRUE(IoImageFile::moveFile(from, to));
    EXPECT_TRUE(fs::exists(dir.path() / "b" / "seq001_c1.tif"));
    // A move must also clear the frame from the old folder, not just the document; otherwise it
    // would be a copy.
    EXPECT_FALSE(fs::exists(dir.file("seq001_c1.tif")));
}

}  // namespace
