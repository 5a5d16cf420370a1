// Frame objects of a set over real TIFF files: the write flow, one file per
// frame and one per component, and the states a frame object may be left in.
#include <sys/syscall.h>
#include <tiffio.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/Expect.h"
#include "jsonset/SetFixture.h"
#include "support/ChildProcess.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/JsonSetFrames.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::JsonFileDevice;
using TovTest::expectThrowText;

constexpr auto kOptions = IoImageFileDevice::DefaultOptions;
constexpr const char* kNotAvailable = "JsonFileDevice::ImageData::idd imageDataDevice not available";
constexpr int kWidth = 4, kHeight = 3;

std::uint16_t sample(unsigned frame, unsigned component, int x, int y) {
    return static_cast<std::uint16_t>(1000 * frame + 100 * component + 10 * y + x);
}

std::vector<std::uint16_t> plane(unsigned frame, unsigned component) {
    std::vector<std::uint16_t> out;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) out.push_back(sample(frame, component, x, y));
    return out;
}

// A one-component 16-bit TIFF of frame `frame`'s plane `component`.
void writeGreyTiff(const std::string& path, unsigned frame, unsigned component, int width = kWidth) {
    Tov::TifFileDevice tiff(path);
    ASSERT_TRUE(tiff.open(IoDevice::Write, kOptions, nullptr));
    tiff.setAttributes(TovTest::setAttributes(1, 1, width, kHeight));
    auto data = tiff.imageData(0);
    ASSERT_TRUE(data->open(IoImageDataDevice::Write));
    std::vector<std::uint16_t> pixels(static_cast<size_t>(width * kHeight));
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < width; ++x)
            pixels[static_cast<size_t>(y * width + x)] = sample(frame, component, x, y);
    data->writeCurrentPlane(pixels.data(), width * 2);
    data->close();
    tiff.close();
}

std::vector<std::uint16_t> packed(IoImageDataDevice& frame) {
    std::vector<std::uint16_t> pixels(static_cast<size_t>(frame.width() * frame.height() * frame.channels()));
    frame.packedImage(pixels.data(), frame.width() * frame.channels() * 2);
    return pixels;
}

std::vector<std::uint16_t> interleaved(unsigned frame, unsigned components) {
    std::vector<std::uint16_t> out;
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x)
            for (unsigned c = 0; c < components; ++c) out.push_back(sample(frame, c, x, y));
    return out;
}

TEST(JsonSetFrames, WriteFlowNamesFilesAndReadsBack) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    {
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Write, kOptions, nullptr));
        set.setAttributes(TovTest::setAttributes(2, 2, kWidth, kHeight));
        // Regression: the generated names did not mark the document changed.
        set.flush();
        for (unsigned s = 0; s < 2; ++s) {
            auto frame = set.imageData(s);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            EXPECT_EQ(frame->planes(), 2);
            for (unsigned c = 0; c < 2; ++c) {
                frame->setCurrentPlane(c);
                frame->writeCurrentPlane(plane(s, c).data(), kWidth * 2);
            }
            frame->close();
        }
        // Regression: a caller's index lengthened the frame list without bound.
        EXPECT_THROW(set.imageData(2), std::out_of_range);
        set.close();
    }
    const json document = json::parse(TovTest::readText(path));
    EXPECT_EQ(document["frames"][0]["files"], json({"seq001_c1.tif", "seq001_c2.tif"}));
    EXPECT_EQ(document["frames"][1]["files"], json({"seq002_c1.tif", "seq002_c2.tif"}));
    EXPECT_EQ(document["frames"].size(), 2u);

    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, kOptions, nullptr));
    for (unsigned s = 0; s < 2; ++s) {
        auto frame = set.imageData(s);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        EXPECT_EQ(frame->planes(), 2);
        EXPECT_EQ(frame->componentsPerPixel(), 1);
        EXPECT_EQ(packed(*frame), interleaved(s, 2)) << s;
        // Plane 1 is the second file.
        frame->setCurrentPlane(1);
        std::vector<std::uint16_t> second(kWidth * kHeight);
        frame->readCurrentPlane(second.data(), kWidth * 2);
        EXPECT_EQ(second, plane(s, 1));
        frame->close();
    }
    expectThrowText<std::runtime_error>([&] { set.imageData(5); }, "JsonFileDevice: seqIndex out of range");
}

TEST(JsonSetFrames, OneFilePerFrameAndFileCounts) {
    TovTest::TempDir dir;
    writeGreyTiff(dir.file("a.tif"), 0, 0);
    writeGreyTiff(dir.file("b.tif"), 0, 1);
    writeGreyTiff(dir.file("c.tif"), 0, 2);
    const std::string path = dir.file("set.json");
    TovTest::writeText(
        path,
        TovTest::setDocument(3, 3, {{"a.tif"}, {"a.tif", "b.tif"}, {"a.tif", "b.tif", "c.tif"}}).dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Read, kOptions, nullptr));

    auto one = set.imageData(0);
    expectThrowText<std::logic_error>([&] { one->width(); }, kNotAvailable);
    ASSERT_TRUE(one->open(IoImageDataDevice::Read));
    EXPECT_EQ(one->width(), kWidth);
    EXPECT_EQ(packed(*one), plane(0, 0));
    expectThrowText<std::runtime_error>([&] { set.imageData(1); },
                                        "JsonFileDevice: unexpected number of files for frame #1");
    auto three = set.imageData(2);
    ASSERT_TRUE(three->open(IoImageDataDevice::Read));
    EXPECT_EQ(three->planes(), 3);
    EXPECT_EQ(packed(*three), interleaved(0, 3));
    for (IoImageDataDevice* frame : {one.get(), three.get()}) {
        expectThrowText<std::logic_error>([&] { frame->readCurrentPlaneRect(nullptr, 0, {}); },
                                          "JsonFileDevice::ImageData::readCurrentPlane: not implemented");
        expectThrowText<std::logic_error>([&] { frame->writeCurrentPlaneRect(nullptr, 0, {}); },
                                          "JsonFileDevice::ImageData::writeCurrentPlane: not implemented");
    }
    // Planes past the last file are refused, not read from past the list.
    three->setCurrentPlane(3);
    EXPECT_THROW(three->width(), std::out_of_range);
}

// Regressions: a closed ImageData kept a frame object over the freed TIFF
// strategy, and a closed ImageDataN still called itself open.
TEST(JsonSetFrames, ClosedFramesRefuseEveryTransfer) {
    TovTest::TempDir dir;
    writeGreyTiff(dir.file("a.tif"), 0, 0);
    writeGreyTiff(dir.file("b.tif"), 0, 1);
    JsonFileDevice::ImageData one(dir.file("a.tif"), json(), json());
    ASSERT_TRUE(one.open(IoImageDataDevice::Read));
    one.close();
    for (const auto& call :
         std::vector<std::function<void()>>{[&] { one.width(); }, [&] { one.height(); },
                                            [&] { one.planes(); }, [&] { one.isTiled(nullptr, nullptr); }})
        expectThrowText<std::logic_error>(call, kNotAvailable);
    expectThrowText<std::logic_error>([&] { one.close(); }, "IoImageDataDevice::close: already closed");
    ASSERT_TRUE(one.open(IoImageDataDevice::Read));
    EXPECT_EQ(packed(one), plane(0, 0));
    one.close();

    JsonFileDevice::ImageDataN two({dir.file("a.tif"), dir.file("b.tif")}, json(), json());
    ASSERT_TRUE(two.open(IoImageDataDevice::Read));
    two.close();
    EXPECT_EQ(two.openMode(), IoImageDataDevice::NotOpen);
    std::vector<std::uint16_t> pixels(kWidth * kHeight * 2);
    expectThrowText<std::logic_error>([&] { two.packedImage(pixels.data(), kWidth * 4); },
                                      "IoImageDataDevice::readImage: not readible");
    expectThrowText<std::logic_error>([&] { two.width(); }, kNotAvailable);
}

TEST(JsonSetFrames, OpenFailuresLeaveFramesClosed) {
    TovTest::TempDir dir;
    writeGreyTiff(dir.file("a.tif"), 0, 0);
    writeGreyTiff(dir.file("w.tif"), 0, 1, kWidth + 1);
    const auto size = fs::file_size(dir.file("a.tif"));

    // Regression: read and write at once opened the TIFF "wb" and emptied it.
    JsonFileDevice::ImageData both(dir.file("a.tif"), json(), json());
    EXPECT_FALSE(both.open(IoImageDataDevice::Read | IoImageDataDevice::Write));
    EXPECT_EQ(both.openMode(), IoImageDataDevice::NotOpen);
    EXPECT_EQ(fs::file_size(dir.file("a.tif")), size);

    // Regression: a failed TIFF open left the frame marked open.
    JsonFileDevice::ImageData missing(dir.file("missing.tif"), json(), json());
    EXPECT_FALSE(missing.open(IoImageDataDevice::Read));
    EXPECT_EQ(missing.openMode(), IoImageDataDevice::NotOpen);

    JsonFileDevice::ImageDataN partly({dir.file("a.tif"), dir.file("missing.tif")}, json(), json());
    EXPECT_FALSE(partly.open(IoImageDataDevice::Read));
    EXPECT_EQ(partly.openMode(), IoImageDataDevice::NotOpen);

    // Regression: files of other sizes were read into a buffer sized from the first.
    JsonFileDevice::ImageDataN mixed({dir.file("a.tif"), dir.file("w.tif")}, json(), json());
    expectThrowText<std::runtime_error>(
        [&] { mixed.open(IoImageDataDevice::Read); },
        "JsonFileDevice::ImageDataN::open: component files differ in geometry");
    EXPECT_EQ(mixed.openMode(), IoImageDataDevice::NotOpen);
    EXPECT_THROW(JsonFileDevice::ImageDataN({}, json(), json()), std::invalid_argument);

    EXPECT_EQ(Tov::toFileOpenMode(IoImageDataDevice::Read), IoDevice::Read);
    EXPECT_EQ(Tov::toFileOpenMode(IoImageDataDevice::Write), IoDevice::Write);
    EXPECT_EQ(Tov::toFileOpenMode(IoImageDataDevice::Write | IoImageDataDevice::Map), IoDevice::Write);
    EXPECT_EQ(Tov::toFileOpenMode(IoImageDataDevice::NotOpen), IoDevice::Read);
}

// Regression: the strictness switch of a set's frame never reached the TIFF
// frame, so a file it cannot decode read as zeros whatever the caller asked.
TEST(JsonSetFrames, StrictnessPropertyReachesTheTiffFrame) {
    TovTest::TempDir dir;
    TovTest::TiffSpec spec;
    spec.bits = 9;  // a depth the TIFF conversion does not serve
    TovTest::writeTiff(dir.file("nine.tif"), spec);
    JsonFileDevice::ImageData one(dir.file("nine.tif"), json(), json());
    JsonFileDevice::ImageDataN two({dir.file("nine.tif"), dir.file("nine.tif")}, json(), json());
    for (IoImageDataDevice* frame : std::initializer_list<IoImageDataDevice*>{&one, &two}) {
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        std::vector<std::uint16_t> buffer(spec.width * spec.height);
        EXPECT_NO_THROW(frame->readCurrentPlane(buffer.data(), spec.width * 2));
        frame->setPropertyInt(IoImageDataDevice::PropertyStrictTiff, 1);
        expectThrowText<std::runtime_error>([&] { frame->readCurrentPlane(buffer.data(), spec.width * 2); },
                                            "unexpected bits per sample");
        frame->close();
    }
}

// A document open for writing cannot make a frame write outside its folder:
// refused names never reach a file, names leading outside (absolute, or
// through "..") are read-only, and a folder named like a frame is not
// overwritten.
TEST(JsonSetFrames, WritesDrivenByHostileNamesStayInsideTheSet) {
    TovTest::TempDir root;
    const fs::path setDir = root.path() / "set";
    fs::create_directories(setDir);
    fs::create_directories(root.path() / "sibling");
    fs::create_directories(setDir / "folder.tif");
    const fs::path outside = root.path() / "x.tif";
    const fs::path sibling = root.path() / "sibling" / "x.tif";
    const std::string document = (setDir / "s.json").string();
    const std::vector<std::pair<std::string, bool>> names = {{"../x.tif", false},
                                                             {"a/../../x.tif", false},
                                                             {"../sibling/x.tif", false},
                                                             {"", true},
                                                             {"../set", true},
                                                             {std::string("x\0.tif", 6), true},
                                                             {outside.string(), false},
                                                             {sibling.string(), false},
                                                             {"folder.tif", false}};
    for (const auto& [name, refused] : names) {
        {
            SCOPED_TRACE(name);
            TovTest::writeText(outside, "outside");
            TovTest::writeText(sibling, "sibling");
            JsonFileDevice set(document);
            ASSERT_TRUE(set.open(IoDevice::WriteUpdate, kOptions, nullptr));
            set.setAttributes(TovTest::setAttributes(1, 1));
            set.setFrameRef(0, json::array({name}));
            if (refused) {
                expectThrowText<std::runtime_error>([&] { set.imageData(0); },
                                                    "JsonFileDevice: unsafe file name for frame #0");
            } else {
                auto frame = set.imageData(0);
                EXPECT_FALSE(frame->open(IoImageDataDevice::Write));
            }
            EXPECT_EQ(TovTest::readText(outside), "outside");
            EXPECT_EQ(TovTest::readText(sibling), "sibling");
            EXPECT_TRUE(fs::is_directory(setDir / "folder.tif"));
        }
    }
}

}  // namespace

// Regression: a frame named like its own document was written, then the
// document was written over it at close, and success was reported.
TEST(JsonSetFrames, FrameThatIsTheDocumentIsNotWritten) {
    const struct {
        const char* what;
        std::string name;
    } cases[] = {
        {"itsName", "s.json"},    {"dotSlash", "./s.json"}, {"throughASubfolder", "sub/../s.json"},
        {"linkToIt", "link.tif"}, {"hardLink", "hard.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TovTest::TempDir dir;
        fs::create_directories(dir.path() / "sub");
        const std::string document = dir.file("s.json");
        TovTest::writeText(document, "{}");
        fs::create_symlink("s.json", dir.path() / "link.tif");
        fs::create_hard_link(document, dir.path() / "hard.tif");
        {
            JsonFileDevice set(document);
            ASSERT_TRUE(set.open(IoDevice::Write, kOptions, nullptr));
            set.setAttributes(TovTest::setAttributes(1, 1));
            set.setFrameRef(0, json::array({c.name}));
            EXPECT_FALSE(set.imageData(0)->open(IoImageDataDevice::Write));
            set.close();
        }
        const json written = json::parse(TovTest::readText(document));
        EXPECT_EQ(written["frames"][0]["files"], json::array({c.name}));
    }
}

// Regression: two components of one frame naming one file were both written
// into it with success, and the planes read back wrong.
TEST(JsonSetFrames, TwoComponentsNamingOneFileAreNotWritten) {
    const struct {
        const char* what;
        std::vector<std::string> names;
    } cases[] = {
        {"sameName", {"same.tif", "same.tif"}},
        {"dotSlash", {"same.tif", "./same.tif"}},
        {"linkToTheOther", {"same.tif", "link.tif"}},
        {"hardLinkToTheOther", {"same.tif", "hard.tif"}},
        {"amongThree", {"a.tif", "same.tif", "sub/../same.tif"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TovTest::TempDir dir;
        fs::create_directories(dir.path() / "sub");
        TovTest::writeText(dir.file("same.tif"), "old");
        fs::create_symlink("same.tif", dir.path() / "link.tif");
        fs::create_hard_link(dir.path() / "same.tif", dir.path() / "hard.tif");
        const auto components = static_cast<int>(c.names.size());
        JsonFileDevice set(dir.file("s.json"));
        ASSERT_TRUE(set.open(IoDevice::Write, kOptions, nullptr));
        set.setAttributes(TovTest::setAttributes(1, components));
        set.setFrameRef(0, c.names);
        auto frame = set.imageData(0);
        EXPECT_FALSE(frame->open(IoImageDataDevice::Write));
        EXPECT_EQ(frame->openMode(), IoImageDataDevice::NotOpen);
        EXPECT_EQ(TovTest::readText(dir.path() / "same.tif"), "old");
        EXPECT_FALSE(fs::exists(dir.path() / "a.tif"));
    }
    // Distinct files are written as before.
    TovTest::TempDir dir;
    JsonFileDevice set(dir.file("s.json"));
    ASSERT_TRUE(set.open(IoDevice::Write, kOptions, nullptr));
    set.setAttributes(TovTest::setAttributes(1, 2));
    set.setFrameRef(0, json::array({"a.tif", "b.tif"}));
    EXPECT_TRUE(set.imageData(0)->open(IoImageDataDevice::Write));
}

// A frame rewritten while the set is updated waits beside its file until the
// document commits it: the live document keeps reading the old frame, the
// updating device reads the new one, and once closed the document names the
// frame's own file again, which holds the new pixels, and nothing else is left.
TEST(JsonSetFrames, AFrameRewrittenInAnUpdateWaitsForTheDocument) {
    for (const IoDevice::OpenMode mode : {IoDevice::ReadUpdate, IoDevice::Update}) {
        SCOPED_TRACE(mode);
        TovTest::TempDir dir;
        const std::string path = dir.file("s.json");
        ASSERT_TRUE(TovTest::writePixelSet(path, 10, 2));
        const auto documentBefore = TovTest::readText(path);
        const auto namesBefore = TovTest::filesBelow(dir.path());
        {
            JsonFileDevice set(path);
            ASSERT_TRUE(set.open(mode, kOptions, nullptr));
            const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide, 77);
            auto frame = set.imageData(1);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            for (int c = 0; c < 2; ++c) {
                frame->setCurrentPlane(c);
                frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
            }
            frame->close();
            // Another reader of the set still reads every frame as it was.
            EXPECT_EQ(TovTest::readText(path), documentBefore);
            EXPECT_EQ(TovTest::readPixelSet(path).outcome, TovTest::PixelSetRead::Whole);
            // The updating device reads what it wrote.
            if ((mode & IoDevice::Read) != 0) {
                auto again = set.imageData(1);
                ASSERT_TRUE(again->open(IoImageDataDevice::Read));
                std::vector<std::uint16_t> read(pixels.size());
                again->setCurrentPlane(1);
                again->readCurrentPlane(read.data(), TovTest::kPixelSetSide * 2);
                EXPECT_EQ(read, pixels);
            }
            set.close();
        }
        EXPECT_EQ(TovTest::withoutCommitRecord(json::parse(TovTest::readText(path))),
                  json::parse(documentBefore));
        const auto namesAfter = TovTest::filesBelow(dir.path());
        EXPECT_EQ(namesAfter.size(), namesBefore.size());
        for (const auto& [name, content] : namesBefore) EXPECT_EQ(namesAfter.count(name), 1u) << name;
        EXPECT_NE(namesAfter.at("f2_c2.tif"), namesBefore.at("f2_c2.tif"));
        EXPECT_EQ(namesAfter.at("f1_c1.tif"), namesBefore.at("f1_c1.tif"));
    }
}

namespace {

// What a frame of a set reads: its one pixel value, or kNotRead when it
// does not open or read, or kTorn when its samples differ.
constexpr int kNotRead = -1, kTorn = -2;

int framePixel(JsonFileDevice& set, unsigned index, int components) {
    try {
        auto frame = set.imageData(index);
        if (!frame->open(IoImageDataDevice::Read)) return kNotRead;
        std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide);
        int pixel = kNotRead;
        for (int c = 0; c < components; ++c) {
            frame->setCurrentPlane(c);
            frame->readCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
            for (const std::uint16_t v : pixels) {
                if (pixel == kNotRead) pixel = v;
                if (v != pixel) return kTorn;
            }
        }
        return pixel;
    } catch (const std::exception&) {
        return kNotRead;
    }
}

}  // namespace

// Regression: a truncating rewrite of a set whose frame 1 was written in
// part and dropped answered success, frame 1 reading the previous set's
// pixels beside the new frames; closing that frame instead left a 0-byte
// document. A rewrite names only the frames it wrote whole: the others are
// refused, and the frames written whole read as written.
TEST(JsonSetFrames, ARewriteNamesOnlyTheFramesItWroteWhole) {
    constexpr int kOld = 3, kNew = 9;
    const struct {
        const char* name;
        bool closed;  // the frame written in part is closed, or dropped
    } endings[] = {{"dropped", false}, {"closed", true}};
    for (const IoDevice::OpenMode mode : {IoDevice::Write, IoDevice::WriteUpdate}) {
        for (const int components : {1, 2}) {
            for (const auto& ending : endings) {
                SCOPED_TRACE(std::string(ending.name) + ", mode " + std::to_string(mode) + ", components " +
                             std::to_string(components));
                TovTest::TempDir dir;
                const std::string path = dir.file("s.json");
                ASSERT_TRUE(TovTest::writePixelSet(path, kOld, components));
                {
                    JsonFileDevice set(path);
                    ASSERT_TRUE(set.open(mode, kOptions, nullptr));
                    set.setAttributes(TovTest::setAttributes(TovTest::kPixelSetFrames, components,
                                                             TovTest::kPixelSetSide, TovTest::kPixelSetSide));
                    const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide,
                                                            kNew);
                    for (unsigned s = 0; s < static_cast<unsigned>(TovTest::kPixelSetFrames); ++s) {
                        set.setFrameRef(s, TovTest::pixelSetFrameRef(static_cast<int>(s), components));
                        auto frame = set.imageData(s);
                        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
                        // Frame 1 gets its first plane of several, or none of its one.
                        const int planes = s == 1 ? components - 1 : components;
                        for (int c = 0; c < planes; ++c) {
                            frame->setCurrentPlane(c);
                            frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
                        }
                        if (s != 1) {
                            frame->close();
                        } else if (ending.closed) {
                            EXPECT_THROW(frame->close(), std::runtime_error);
                        }
                    }
                    EXPECT_NO_THROW(set.close());
                }
                JsonFileDevice set(path);
                ASSERT_TRUE(set.open(IoDevice::Read, kOptions, nullptr));
                for (unsigned s = 0; s < static_cast<unsigned>(TovTest::kPixelSetFrames); ++s)
                    EXPECT_EQ(framePixel(set, s, components), s == 1 ? kNotRead : kNew) << "frame " << s;
            }
        }
    }
}

// A writer syncs the files of its new frames a batch at a time and names
// each once it is synced: a frame read back meanwhile, and the set after
// close, read every frame whole (fewer frames than a batch, exactly one,
// and a batch and then some), and no file is left under a hidden name.
TEST(JsonSetFrames, FramesSyncedInBatchesReadBackWhole) {
    for (const unsigned frames : {3u, 64u, 130u}) {
        SCOPED_TRACE(frames);
        TovTest::TempDir dir;
        const std::string path = dir.file("set.json");
        {
            JsonFileDevice set(path);
            ASSERT_TRUE(set.open(IoDevice::WriteUpdate, kOptions, nullptr));
            set.setAttributes(TovTest::setAttributes(static_cast<int>(frames), 1, kWidth, kHeight));
            for (unsigned s = 0; s < frames; ++s) {
                auto frame = set.imageData(s);
                ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
                frame->writeCurrentPlane(plane(s, 0).data(), kWidth * 2);
                frame->close();
                if (s % 50 != 2) continue;
                // The frame before: written, and waiting for its sync.
                auto back = set.imageData(s - 1);
                ASSERT_TRUE(back->open(IoImageDataDevice::Read));
                EXPECT_EQ(packed(*back), plane(s - 1, 0)) << "frame " << s - 1 << " read while written";
                back->close();
            }
            set.close();
        }
        EXPECT_EQ(TovTest::entriesBesideJournal(dir.path()), frames + 1);
        JsonFileDevice set(path);
        ASSERT_TRUE(set.open(IoDevice::Read, kOptions, nullptr));
        ASSERT_EQ(set.sequenceCount(), frames);
        for (unsigned s = 0; s < frames; ++s) {
            auto frame = set.imageData(s);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
            EXPECT_EQ(packed(*frame), plane(s, 0)) << "frame " << s;
        }
    }
}

// A sync that fails in a batch fails the write: the caller hears of it, with
// its cause, at the frame close that fills the batch or else at the set's
// close; no frame of the batch takes its name, and the rewritten set's
// document stays empty.
TEST(JsonSetFrames, ASyncThatFailsInABatchFailsTheWrite) {
    struct Case {
        unsigned frames;
        unsigned throwingClose;  // the frame whose close throws; `frames` for the set's close
    };
    for (const Case c : {Case{3, 3}, Case{70, 63}}) {
        SCOPED_TRACE(c.frames);
        TovTest::TempDir dir;
        const std::string path = dir.file("set.json");
        ASSERT_TRUE(TovTest::writePixelSet(path, 7, 1, 2));
        const int outcome = TovTest::inChild([&] {
            JsonFileDevice set(path);
            if (!set.open(IoDevice::Write, kOptions, nullptr)) return 10;
            set.setAttributes(TovTest::setAttributes(static_cast<int>(c.frames), 1, kWidth, kHeight));
            unsigned s = 0;
            try {
                for (; s < c.frames; ++s) {
                    auto frame = set.imageData(s);
                    if (!frame->open(IoImageDataDevice::Write)) return 11;
                    // The syncs fail once the writer's journal is on the
                    // disk (the first frame's open writes it).
                    if (s == 0)
                        TovTest::failCallsOn({__NR_fsync, __NR_fdatasync}, TovTest::kAnyArgument, EIO);
                    frame->writeCurrentPlane(plane(s, 0).data(), kWidth * 2);
                    frame->close();
                }
            } catch (const std::system_error& e) {
                if (s != c.throwingClose || e.code().value() != EIO) return 12;
                try {
                    set.close();
                } catch (const std::runtime_error&) {
                    return 0;
                }
                return 13;
            }
            try {
                set.close();
            } catch (const std::system_error& e) {
                const bool named = std::string(e.what()).find("frame not written to") != std::string::npos;
                return c.throwingClose == c.frames && e.code().value() == EIO && named ? 0 : 14;
            }
            return 15;
        });
        EXPECT_EQ(outcome, 0);
        EXPECT_EQ(TovTest::readText(path), "");
        // The old set's frame files stay; no new one, and nothing hidden.
        EXPECT_EQ(TovTest::entriesBesideJournal(dir.path()), 3);
    }
}

// The photometric interpretation of a frame file written by the set.
std::uint16_t photometricOf(const std::string& path) {
    TIFF* tiff = TIFFOpen(path.c_str(), "r");
    if (tiff == nullptr) return 0;
    std::uint16_t photometric = 0;
    TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric);
    TIFFClose(tiff);
    return photometric;
}

// A frame file of three components is written as RGB while the set's
// metadata holds them as one channel, and as three grey samples once the
// metadata is changed to three channels: the frames handed out after the
// change follow it.
TEST(JsonSetFrames, FrameFilesFollowTheSetsMetadataAsItChanges) {
    TovTest::TempDir dir;
    const std::string path = dir.file("set.json");
    json attributes = TovTest::setAttributes(2, 3, kWidth, kHeight);
    attributes["bitsPerComponentInMemory"] = attributes["bitsPerComponentSignificant"] = 8;
    TovTest::writeText(
        path, json({{"attributes", attributes}, {"frames", {{{"files", {"a.tif"}}}, {{"files", {"b.tif"}}}}}})
                  .dump());
    JsonFileDevice set(path);
    ASSERT_TRUE(set.open(IoDevice::Update, kOptions, nullptr));
    const std::vector<std::uint8_t> pixels(static_cast<size_t>(kWidth * kHeight * 3), 9);
    const auto writeFrame = [&](unsigned index) {
        auto frame = set.imageData(index);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        frame->writeCurrentPlane(pixels.data(), kWidth * 3);
        frame->close();
    };
    writeFrame(0);
    json metadata = set.metadata();
    ASSERT_EQ(metadata["channels"].size(), 1u);
    json channel = metadata["channels"][0];
    channel["volume"]["componentCount"] = 1;
    metadata["channels"] = json::array({channel, channel, channel});
    set.setMetadata(metadata);
    writeFrame(1);
    set.close();
    EXPECT_EQ(photometricOf(dir.file("a.tif")), PHOTOMETRIC_RGB);
    EXPECT_EQ(photometricOf(dir.file("b.tif")), PHOTOMETRIC_MINISBLACK);
}
