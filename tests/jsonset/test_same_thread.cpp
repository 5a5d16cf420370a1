// One writer of a document, in one process too: while a thread has a set
// document open for writing, a second writer, copy, move or delete of that
// document on the same thread is refused at once (EBUSY), and the open
// writer goes on as if nothing had been tried; writers of other documents of
// the folder nest on the thread.
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::JsonFileDevice;

constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;

struct Paths {
    std::string set;     // the document held open: a/s.json
    std::string other;   // another set of its folder: a/o.json
    std::string away;    // a set in another folder: b/s.json
    std::string second;  // a second name of the held document: a/t.json
};

// A second writer on the thread: its answer.
struct Second {
    const char* name;
    std::function<bool(const Paths&)> act;
    // Through the second name, which a rewrite empties (a truncating open)
    // and then leaves: it names no set once the held writer is done.
    bool throughSecondName = false;
};

bool openFor(const std::string& path, IoDevice::OpenMode mode) {
    JsonFileDevice set(path);
    return set.open(mode, kOptions, nullptr);
}

const JsonFileDevice kFiles;

const std::vector<Second> kSeconds = {
    {"an open for writing", [](const Paths& p) { return openFor(p.set, IoDevice::Write); }},
    {"an open for updating", [](const Paths& p) { return openFor(p.set, IoDevice::ReadUpdate); }},
    {"a copy over it", [](const Paths& p) { return kFiles.copyFile(p.away, p.set, true); }},
    {"a copy of it", [](const Paths& p) { return kFiles.copyFile(p.set, p.away, true); }},
    {"a move over it", [](const Paths& p) { return kFiles.moveFile(p.away, p.set); }},
    {"a move of it",
     [](const Paths& p) {
         return kFiles.moveFile(p.set, (fs::path(p.away).parent_path() / "m.json").string());
     }},
    {"a delete", [](const Paths& p) { return kFiles.deleteFile(p.set); }},
    // The same document under a second name (a hard link).
    {"an update through a second name",
     [](const Paths& p) { return openFor(p.second, IoDevice::ReadUpdate); }, true},
    {"a delete through a second name", [](const Paths& p) { return kFiles.deleteFile(p.second); }, true},
};

struct Case {
    IoDevice::OpenMode held;
    Second second;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << "open as " << c.held << ", then " << c.second.name;
}

class SameThread : public ::testing::TestWithParam<Case> {};

// Regression: the second writer was let through and answered success,
// leaving a document over missing frames, a mixed set or a lost update.
TEST_P(SameThread, ASecondWriterOfTheDocumentIsRefusedAtOnce) {
    const Case& c = GetParam();
    TovTest::TempDir dir;
    fs::create_directory(dir.path() / "a");
    fs::create_directory(dir.path() / "b");
    const Paths paths{(dir.path() / "a/s.json").string(), (dir.path() / "a/o.json").string(),
                      (dir.path() / "b/s.json").string(), (dir.path() / "a/t.json").string()};
    ASSERT_TRUE(TovTest::writePixelSet(paths.set, 1));
    ASSERT_TRUE(TovTest::writePixelSet(paths.away, 2));
    fs::create_hard_link(paths.set, paths.second);
    {
        JsonFileDevice held(paths.set);
        ASSERT_TRUE(held.open(c.held, kOptions, nullptr));
        if ((c.held & IoDevice::Write) != 0) {
            held.setAttributes(TovTest::setAttributes(TovTest::kPixelSetFrames, 1, TovTest::kPixelSetSide,
                                                      TovTest::kPixelSetSide));
            for (int s = 0; s < TovTest::kPixelSetFrames; ++s)
                held.setFrameRef(s, TovTest::pixelSetFrameRef(s, 1));
        }
        held.setTextInfo({{"description", "3"}});
        const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide, 3);
        for (int s = 0; s < TovTest::kPixelSetFrames; ++s) {
            auto frame = held.imageData(s);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
            frame->close();
        }
        errno = 0;
        EXPECT_FALSE(c.second.act(paths));
        EXPECT_EQ(errno, EBUSY);
        // A writer of another document of the folder nests.
        EXPECT_TRUE(TovTest::writePixelSet(paths.other, 4));
        held.close();
    }
    // The held writer's set is whole and its own; the other set as it was.
    EXPECT_EQ(TovTest::readPixelSet(paths.set).outcome, TovTest::PixelSetRead::Whole);
    EXPECT_EQ(TovTest::readPixelSet(paths.set).pixel, 3);
    EXPECT_EQ(TovTest::readPixelSet(paths.away).pixel, 2);
    EXPECT_EQ(TovTest::readPixelSet(paths.other).pixel, 4);
    // Once the writer is done the document is free again.
    if (!c.second.throughSecondName || c.held == IoDevice::ReadUpdate) {
        EXPECT_TRUE(c.second.act(paths));
    }
}

std::vector<Case> cases() {
    std::vector<Case> all;
    for (const IoDevice::OpenMode held : {IoDevice::Write, IoDevice::WriteUpdate, IoDevice::ReadUpdate})
        for (const Second& second : kSeconds) all.push_back({held, second});
    return all;
}

INSTANTIATE_TEST_SUITE_P(Roads, SameThread, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             return "held" + std::to_string(info.param.held) + "_" +
                                    TovTest::testNameOf(info.param.second.name);
                         });

}  // namespace
