// What a folder holds once the set writers in it are done: only what the
// caller asked for, whether the writer succeeded or was refused. Nothing of
// the library's (the writers' lock file, a journal, a hidden or fresh file)
// stays behind, and a folder whose only set was deleted can be removed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/SetLock.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::JsonFileDevice;

constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;

// Every entry below root, by its relative path.
std::set<std::string> entriesBelow(const fs::path& root) {
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(root))
        names.insert(fs::relative(entry.path(), root).generic_string());
    return names;
}

// The entries of a pixel set at folder/s.json, and of that folder.
std::set<std::string> setIn(const std::string& folder) {
    std::set<std::string> names = {folder, folder + "/s.json"};
    for (int frame = 0; frame < TovTest::kPixelSetFrames; ++frame)
        names.insert(folder + "/" + TovTest::pixelSetFrameName(frame));
    return names;
}

std::set<std::string> joined(std::set<std::string> a, const std::set<std::string>& b) {
    a.insert(b.begin(), b.end());
    return a;
}

// An update that rewrites the first frame's pixels and the description.
bool updatePixelSet(const std::string& path, int pixel) {
    JsonFileDevice set(path);
    if (!set.open(IoDevice::ReadUpdate, kOptions, nullptr)) return false;
    set.setTextInfo({{"description", std::to_string(pixel)}});
    const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide,
                                            static_cast<std::uint16_t>(pixel));
    auto frame = set.imageData(0);
    if (!frame->open(IoImageDataDevice::Write)) return false;
    frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
    frame->close();
    set.close();
    return true;
}

struct Road {
    const char* name;
    // What is there before (below the root, with folders a and b made).
    std::function<void(const fs::path& root)> prepare;
    // The writer: its answer.
    std::function<bool(const fs::path& root)> write;
    bool answer;
    // Every entry below the root afterwards.
    std::set<std::string> after;
};

std::string at(const fs::path& root, const char* path) {
    return (root / path).string();
}

void setAt(const fs::path& root, const char* path, int pixel = 1) {
    ASSERT_TRUE(TovTest::writePixelSet(at(root, path), pixel));
}

const JsonFileDevice kFiles;

const std::vector<Road> kRoads = {
    {"a write", [](const fs::path&) {},
     [](const fs::path& r) { return TovTest::writePixelSet(at(r, "a/s.json"), 1); }, true,
     joined(setIn("a"), {"b"})},
    {"a write over a set", [](const fs::path& r) { setAt(r, "a/s.json"); },
     [](const fs::path& r) { return TovTest::writePixelSet(at(r, "a/s.json"), 2); }, true,
     joined(setIn("a"), {"b"})},
    {"an update", [](const fs::path& r) { setAt(r, "a/s.json"); },
     [](const fs::path& r) { return updatePixelSet(at(r, "a/s.json"), 2); }, true, joined(setIn("a"), {"b"})},
    {"an update refused (no document)",
     [](const fs::path&) {},
     [](const fs::path& r) { return updatePixelSet(at(r, "a/s.json"), 2); },
     false,
     {"a", "b"}},
    {"a copy", [](const fs::path& r) { setAt(r, "a/s.json"); },
     [](const fs::path& r) { return kFiles.copyFile(at(r, "a/s.json"), at(r, "b/s.json"), false); }, true,
     joined(setIn("a"), setIn("b"))},
    {"a copy over a set", [](const fs::path& r) { setAt(r, "a/s.json"), setAt(r, "b/s.json", 2); },
     [](const fs::path& r) { return kFiles.copyFile(at(r, "a/s.json"), at(r, "b/s.json"), true); }, true,
     joined(setIn("a"), setIn("b"))},
    {"a copy refused (the destination is there)",
     [](const fs::path& r) { setAt(r, "a/s.json"), setAt(r, "b/s.json", 2); },
     [](const fs::path& r) { return kFiles.copyFile(at(r, "a/s.json"), at(r, "b/s.json"), false); }, false,
     joined(setIn("a"), setIn("b"))},
    {"a copy refused (a frame's name taken by a folder)",
     [](const fs::path& r) {
         setAt(r, "a/s.json");
         fs::create_directory(r / "b" / TovTest::pixelSetFrameName(1));
     },
     [](const fs::path& r) { return kFiles.copyFile(at(r, "a/s.json"), at(r, "b/s.json"), true); }, false,
     joined(setIn("a"), {"b", "b/" + TovTest::pixelSetFrameName(1)})},
    {"a move", [](const fs::path& r) { setAt(r, "a/s.json"); },
     [](const fs::path& r) { return kFiles.moveFile(at(r, "a/s.json"), at(r, "b/s.json")); }, true,
     joined({"a"}, setIn("b"))},
    {"a move within the folder", [](const fs::path& r) { setAt(r, "a/s.json"); },
     [](const fs::path& r) { return kFiles.moveFile(at(r, "a/s.json"), at(r, "a/t.json")); }, true,
     [] {
         std::set<std::string> names = setIn("a");
         names.erase("a/s.json");
         names.insert({"a/t.json", "b"});
         return names;
     }()},
    {"a move refused (a frame's name taken by a folder)",
     [](const fs::path& r) {
         setAt(r, "a/s.json");
         fs::create_directory(r / "b" / TovTest::pixelSetFrameName(1));
     },
     [](const fs::path& r) { return kFiles.moveFile(at(r, "a/s.json"), at(r, "b/s.json")); }, false,
     joined(setIn("a"), {"b", "b/" + TovTest::pixelSetFrameName(1)})},
    {"a delete",
     [](const fs::path& r) { setAt(r, "a/s.json"); },
     [](const fs::path& r) { return kFiles.deleteFile(at(r, "a/s.json")); },
     true,
     {"a", "b"}},
    {"a delete of no set",
     [](const fs::path&) {},
     [](const fs::path& r) { return kFiles.deleteFile(at(r, "a/s.json")); },
     true,
     {"a", "b"}},
    {"a delete refused (a frame outside the set)",
     [](const fs::path& r) {
         TovTest::writeText(r / "b/outside.tif", "not the set's");
         TovTest::writeText(r / "a/s.json", TovTest::setDocument(1, 1, {{"../b/outside.tif"}}).dump());
     },
     [](const fs::path& r) { return kFiles.deleteFile(at(r, "a/s.json")); },
     false,
     {"a", "a/s.json", "b", "b/outside.tif"}},
};

void PrintTo(const Road& road, std::ostream* out) {
    *out << road.name;
}

class FolderAfter : public ::testing::TestWithParam<Road> {};

TEST_P(FolderAfter, HoldsOnlyWhatTheCallerAskedFor) {
    const Road& road = GetParam();
    TovTest::TempDir dir;
    fs::create_directory(dir.path() / "a");
    fs::create_directory(dir.path() / "b");
    road.prepare(dir.path());
    if (HasFatalFailure()) return;
    EXPECT_EQ(road.write(dir.path()), road.answer);
    EXPECT_EQ(entriesBelow(dir.path()), road.after);
}

INSTANTIATE_TEST_SUITE_P(Roads, FolderAfter, ::testing::ValuesIn(kRoads),
                         [](const ::testing::TestParamInfo<Road>& info) {
                             return TovTest::testNameOf(info.param.name);
                         });

// Regression: the writers' lock file stayed in every folder a set writer
// touched, so that a folder whose only set was deleted could not be removed.
TEST(FolderAfter, AFolderWhoseOnlySetWasDeletedCanBeRemoved) {
    TovTest::TempDir dir;
    const fs::path folder = dir.path() / "a";
    fs::create_directory(folder);
    ASSERT_TRUE(TovTest::writePixelSet((folder / "s.json").string(), 1));
    ASSERT_TRUE(updatePixelSet((folder / "s.json").string(), 2));
    ASSERT_TRUE(kFiles.deleteFile((folder / "s.json").string()));
    EXPECT_EQ(::rmdir(folder.c_str()), 0) << std::strerror(errno);
}

// What a killed writer left (its lock file, the hidden file of a lock file it
// was making where a file is made under a name first) goes with the next
// writer of the folder, which writes as ever.
TEST(FolderAfter, WhatAKilledWriterLeftGoesWithTheNext) {
    TovTest::TempDir dir;
    const fs::path folder = dir.path() / "a";
    fs::create_directory(folder);
    ASSERT_TRUE(TovTest::writePixelSet((folder / "s.json").string(), 1));
    const std::set<std::string> set = entriesBelow(dir.path());
    TovTest::writeText(folder / Tov::JsonSetLock::kWritersLockName, "");
    TovTest::writeText(folder / ".tov-1-10c4f11e0123456789abcdef.part", "");
    ASSERT_TRUE(
        Tov::JsonSetLock::isLockMakingName((folder / ".tov-1-10c4f11e0123456789abcdef.part").string()));
    ASSERT_TRUE(updatePixelSet((folder / "s.json").string(), 2));
    EXPECT_EQ(entriesBelow(dir.path()), set);
    EXPECT_EQ(TovTest::readPixelSet((folder / "s.json").string()).pixel, 2);
}

}  // namespace
