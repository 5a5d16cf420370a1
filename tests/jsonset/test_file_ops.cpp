// Copying, moving and deleting sets, and what hostile documents cannot make
// those operations touch.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::JsonFileDevice;
using TovTest::entriesBesideJournal;
using TovTest::readText;
using TovTest::snapshot;
using TovTest::writeText;

// Bytes this process has written so far; none where the system does not count.
std::optional<long long> bytesWritten() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "wchar:") return value;
    return std::nullopt;
}

class SetFiles : public ::testing::Test {
protected:
    SetFiles() {
        fs::create_directories(setDir());
        fs::create_directories(destDir());
    }
    fs::path setDir() const { return root.path() / "set"; }
    fs::path destDir() const { return root.path() / "dest"; }
    std::string doc() const { return (setDir() / "s.json").string(); }
    std::string dest() const { return (destDir() / "t.json").string(); }
    void writeSet(const std::vector<std::string>& names) {
        std::vector<std::vector<std::string>> files;
        for (const auto& name : names) files.push_back({name});
        writeText(doc(), TovTest::setDocument(static_cast<int>(names.size()), 1, files).dump());
    }

    const JsonFileDevice files;
    TovTest::TempDir root;
};

TEST_F(SetFiles, CopyTakesFramesThenDocument) {
    writeSet({"seq001_c1.tif"});
    writeText(setDir() / "seq001_c1.tif", "pixels");
    EXPECT_TRUE(files.copyFile(doc(), dest(), false));
    EXPECT_EQ(readText(destDir() / "seq001_c1.tif"), "pixels");
    EXPECT_EQ(readText(dest()), readText(doc()));

    writeText(destDir() / "seq001_c1.tif", "old");
    fs::remove(dest());
    EXPECT_FALSE(files.copyFile(doc(), dest(), false));
    EXPECT_EQ(readText(destDir() / "seq001_c1.tif"), "old");
    EXPECT_FALSE(fs::exists(dest()));
    EXPECT_TRUE(files.copyFile(doc(), dest(), true));
    EXPECT_EQ(readText(destDir() / "seq001_c1.tif"), "pixels");

    // Within one folder every frame would be copied onto itself.
    EXPECT_FALSE(files.copyFile(doc(), (setDir() / "u.json").string(), true));
    EXPECT_FALSE(fs::exists(setDir() / "u.json"));
    EXPECT_FALSE(files.copyFile((setDir() / "missing.json").string(), dest(), true));
}

TEST_F(SetFiles, MoveAndDelete) {
    writeSet({"f1.tif", "f2.tif"});
    writeText(setDir() / "f1.tif", "1");
    writeText(setDir() / "f2.tif", "2");
    EXPECT_TRUE(files.moveFile(doc(), dest()));
    EXPECT_EQ(readText(destDir() / "f2.tif"), "2");
    EXPECT_FALSE(fs::exists(doc()));
    EXPECT_FALSE(fs::exists(setDir() / "f1.tif"));

    fs::remove(destDir() / "f2.tif");
    EXPECT_TRUE(files.deleteFile(dest()));
    EXPECT_EQ(entriesBesideJournal(destDir()), 0);

    writeText(doc(), json({{"attributes", json::object()}}).dump());
    EXPECT_TRUE(files.moveFile(doc(), dest()));
    EXPECT_TRUE(files.deleteFile(dest()));
    EXPECT_TRUE(files.deleteFile(dest()));
}

// Regression: deleting a set whose folder is not there answered false,
// though a missing file counts as deleted.
TEST_F(SetFiles, DeletingASetWhoseFolderIsGoneDeletesNothing) {
    writeText(root.path() / "plain", "not a folder");
    for (const fs::path& path :
         {root.path() / "missing-folder" / "s.json", root.path() / "plain" / "s.json"}) {
        SCOPED_TRACE(path.string());
        EXPECT_TRUE(files.deleteFile(path.string()));
    }
    EXPECT_EQ(readText(root.path() / "plain"), "not a folder");
}

// Regression: a move failing part-way left half of the frames on each side.
TEST_F(SetFiles, FailedMoveRenamesBack) {
    writeSet({"f1.tif", "f2.tif", "f3.tif"});
    writeText(setDir() / "f1.tif", "1");
    writeText(setDir() / "f3.tif", "3");
    EXPECT_FALSE(files.moveFile(doc(), dest()));
    EXPECT_EQ(readText(setDir() / "f1.tif"), "1");
    EXPECT_EQ(readText(setDir() / "f3.tif"), "3");
    EXPECT_TRUE(fs::exists(doc()));
    EXPECT_EQ(entriesBesideJournal(destDir()), 0);
}

// Regression: a move that failed part-way put the source's frames back but
// left the destination without its own file of the same name, and a copy
// that failed left the destination's frames overwritten.
TEST_F(SetFiles, FailedCopyOrMoveLeavesBothSidesAsTheyWere) {
    struct Operation {
        const char* name;
        std::function<bool(const JsonFileDevice&, const std::string&, const std::string&)> act;
    };
    const std::vector<Operation> operations = {
        {"copy", [](const auto& f, const auto& from, const auto& to) { return f.copyFile(from, to, true); }},
        {"move", [](const auto& f, const auto& from, const auto& to) { return f.moveFile(from, to); }},
    };
    struct Case {
        const char* name;
        std::string second;  // the frame after f1.tif, which cannot be copied or moved
    };
    const std::vector<Case> cases = {
        {"missingFrame", "f2.tif"},
        {"noSuchFolderInDestination", "sub/f2.tif"},
    };
    for (const Operation& op : operations) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(op.name) + " " + c.name);
            fs::remove_all(setDir());
            fs::remove_all(destDir());
            fs::create_directories(setDir() / "sub");
            fs::create_directories(destDir());
            writeSet({"f1.tif", c.second, "f3.tif"});
            writeText(setDir() / "f1.tif", "A1");
            writeText(setDir() / "f3.tif", "A3");
            if (c.second == "sub/f2.tif") writeText(setDir() / "sub" / "f2.tif", "A2");
            // The destination holds a set of its own with a frame of the same name.
            writeText(dest(), TovTest::setDocument(1, 1, {{"f1.tif"}}).dump());
            writeText(destDir() / "f1.tif", "B1");
            const auto before = snapshot(root.path());

            EXPECT_FALSE(op.act(files, doc(), dest()));
            EXPECT_EQ(snapshot(root.path()), before);
        }
    }
}

// Over an existing set: its document and frame files of the same names are
// replaced, other files stay, and nothing else is left behind.
TEST_F(SetFiles, CopyOrMoveOverASetReplacesItAndLeavesNothingElse) {
    for (const bool move : {false, true}) {
        SCOPED_TRACE(move ? "move" : "copy");
        fs::remove_all(setDir());
        fs::remove_all(destDir());
        fs::create_directories(setDir());
        fs::create_directories(destDir());
        writeSet({"f1.tif", "f2.tif"});
        writeText(setDir() / "f1.tif", "A1");
        writeText(setDir() / "f2.tif", "A2");
        writeText(dest(), TovTest::setDocument(1, 1, {{"f1.tif"}}).dump());
        writeText(destDir() / "f1.tif", "B1");
        writeText(destDir() / "other.txt", "other");
        const std::string document = readText(doc());

        EXPECT_TRUE(move ? files.moveFile(doc(), dest()) : files.copyFile(doc(), dest(), true));
        const std::map<std::string, std::string> destination = {
            {"t.json", document}, {"f1.tif", "A1"}, {"f2.tif", "A2"}, {"other.txt", "other"}};
        EXPECT_EQ(snapshot(destDir()), destination);
        EXPECT_EQ(snapshot(setDir()).size(), move ? 0u : 3u);
    }
    // Within one folder a move renames the document only.
    EXPECT_TRUE(files.moveFile(dest(), (destDir() / "u.json").string()));
    EXPECT_EQ(snapshot(destDir()).size(), 4u);
    EXPECT_EQ(readText(destDir() / "f1.tif"), "A1");
    EXPECT_FALSE(fs::exists(dest()));
}

// A set may name one file for many frames: it is copied or moved once.
TEST_F(SetFiles, FileNamedByManyFramesIsCopiedOnce) {
    constexpr int kFrames = 500;
    const std::string pixels(1 << 16, 'p');
    writeSet(std::vector<std::string>(kFrames, "one.tif"));
    writeText(setDir() / "one.tif", pixels);

    const std::optional<long long> start = bytesWritten();
    EXPECT_TRUE(files.copyFile(doc(), dest(), true));
    const std::optional<long long> end = bytesWritten();
    EXPECT_TRUE(readText(destDir() / "one.tif") == pixels);
    // The frame file once, and the document.
    if (start && end) {
        EXPECT_LT(*end - *start, 2 * static_cast<long long>(pixels.size()));
    }

    // Regression: the second mention found the first copy and answered false.
    fs::remove_all(destDir());
    fs::create_directories(destDir());
    EXPECT_TRUE(files.copyFile(doc(), dest(), false));
    EXPECT_TRUE(readText(destDir() / "one.tif") == pixels);

    fs::remove_all(destDir());
    fs::create_directories(destDir());
    EXPECT_TRUE(files.moveFile(doc(), dest()));
    EXPECT_TRUE(readText(destDir() / "one.tif") == pixels);
    EXPECT_FALSE(fs::exists(setDir() / "one.tif"));
}

TEST_F(SetFiles, DocumentThatDoesNotParseThrowsBeforeTouchingAnything) {
    writeText(doc(), R"({"frames": [{"files": [3]}]})");
    EXPECT_THROW(files.copyFile(doc(), dest(), true), json::type_error);
    EXPECT_EQ(entriesBesideJournal(destDir()), 0);
}

// A document that is no set (empty, as a killed Write leaves it, cut short,
// not JSON, frames of the wrong type) names no frames: a delete answers,
// removing it alone, and leaves every other file.
TEST_F(SetFiles, DeletingADocumentThatIsNoSetRemovesItAlone) {
    for (const char* text : {"", "{\"frames\": [", "not json", R"({"frames": [{"files": [3]}]})"}) {
        SCOPED_TRACE(text);
        writeText(doc(), text);
        writeText(setDir() / "seq001_c1.tif", "pixels");
        EXPECT_TRUE(Tov::IoImageFile::deleteFile(doc()));
        EXPECT_FALSE(fs::exists(doc()));
        EXPECT_EQ(readText(setDir() / "seq001_c1.tif"), "pixels");
        EXPECT_EQ(entriesBesideJournal(setDir()), 1);
    }
}

// A document's names decide what is copied, renamed and removed: none of them
// may reach a file outside the set's folder, nor a folder inside it.
TEST_F(SetFiles, HostileNamesTouchNothingOutsideTheSet) {
    const fs::path outside = root.path() / "x.tif";
    const fs::path sibling = root.path() / "sibling" / "x.tif";
    fs::create_directories(sibling.parent_path());

    struct Case {
        const char* name;
        std::string frame;
        bool moves;  // the described move: the document moves, the frame stays
    };
    const std::vector<Case> cases = {
        {"parent", "../x.tif", false},
        {"climbsBack", "a/../../x.tif", false},
        {"sibling", "../sibling/x.tif", false},
        {"absolute", outside.string(), true},
        {"absoluteSibling", sibling.string(), true},
        {"empty", "", false},
        {"nul", std::string("x.tif\0../../x.tif", 17), false},
        {"folderLikeAFrame", "frame.tif", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(outside, "outside");
        writeText(sibling, "sibling");
        fs::remove_all(destDir());
        fs::create_directories(destDir());
        fs::create_directories(setDir() / "frame.tif" / "inner");
        fs::create_directories(destDir() / "frame.tif");
        writeText(setDir() / "frame.tif" / "inner" / "keep", "keep");
        // A safe frame first: a refused list must not get as far as copying it.
        writeText(setDir() / "ok.tif", "ok");
        writeSet({"ok.tif", c.frame});

        EXPECT_FALSE(files.copyFile(doc(), dest(), true));
        EXPECT_FALSE(fs::exists(destDir() / "ok.tif"));
        EXPECT_FALSE(files.deleteFile(doc()));
        EXPECT_TRUE(fs::exists(setDir() / "ok.tif"));
        EXPECT_EQ(files.moveFile(doc(), dest()), c.moves);
        EXPECT_EQ(fs::exists(doc()), !c.moves);

        EXPECT_EQ(readText(outside), "outside");
        EXPECT_EQ(readText(sibling), "sibling");
        EXPECT_EQ(readText(setDir() / "frame.tif" / "inner" / "keep"), "keep");
        EXPECT_TRUE(fs::is_directory(destDir() / "frame.tif"));
        if (c.moves) fs::rename(dest(), doc());
        if (c.moves) fs::rename(destDir() / "ok.tif", setDir() / "ok.tif");
    }
}

TEST_F(SetFiles, FolderNamedLikeADocumentIsNotASet) {
    fs::create_directories(setDir() / "d.json");
    const std::string folder = (setDir() / "d.json").string();
    EXPECT_FALSE(files.deleteFile(folder));
    EXPECT_FALSE(files.copyFile(folder, dest(), true));
    EXPECT_FALSE(files.moveFile(folder, dest()));
    EXPECT_TRUE(fs::is_directory(folder));
}

// A link in the destination is not written through.
TEST_F(SetFiles, CopyDoesNotWriteThroughALink) {
    const fs::path outside = root.path() / "x.tif";
    writeText(outside, "outside");
    writeSet({"f.tif"});
    writeText(setDir() / "f.tif", "frame");
    fs::create_symlink(outside, destDir() / "f.tif");
    EXPECT_FALSE(files.copyFile(doc(), dest(), true));
    EXPECT_EQ(readText(outside), "outside");
}

// Regression: a set whose frame file was the destination's document was moved
// with success, the document replacing the frame; one whose frame was its own
// document was copied with success.
TEST_F(SetFiles, FrameThatIsEitherDocumentIsNeitherCopiedNorMoved) {
    for (const std::string name : {"s.json", "./s.json", "t.json", "./t.json"}) {
        SCOPED_TRACE(name);
        writeSet({"f.tif", name});
        writeText(setDir() / "f.tif", "frame");
        writeText(setDir() / "t.json", "beside");
        const auto before = TovTest::filesBelow(root.path());
        EXPECT_FALSE(files.copyFile(doc(), dest(), false));
        EXPECT_FALSE(files.copyFile(doc(), dest(), true));
        EXPECT_FALSE(files.moveFile(doc(), dest()));
        EXPECT_EQ(TovTest::filesBelow(root.path()), before);
    }
}

}  // namespace

namespace {

// A frame file name of exactly `size` bytes for frame f, component c:
// multibyte characters (two bytes each) where `accented`.
std::string longFrameName(int f, int c, bool accented, std::size_t size) {
    std::string name = "f" + std::to_string(f) + "c" + std::to_string(c);
    const std::string pad = accented ? "é" : "n";
    while (name.size() + pad.size() + 4 <= size) name += pad;
    while (name.size() + 4 < size) name += "x";
    return name + ".tif";
}

// The set at path written (mode 2) or rewritten (0x100, 0x101) with every
// sample `pixel`, its frames named by `names` (one list of files a frame).
void writeNamedSet(const std::string& path, unsigned mode, int pixel,
                   const std::vector<std::vector<std::string>>& names) {
    using Tov::IoDevice;
    using Tov::IoImageDataDevice;
    JsonFileDevice set(path);
    ASSERT_TRUE(
        set.open(static_cast<IoDevice::OpenMode>(mode), Tov::IoImageFileDevice::DefaultOptions, nullptr));
    const int components = static_cast<int>(names.front().size());
    if (mode == IoDevice::Write)
        set.setAttributes(TovTest::setAttributes(static_cast<int>(names.size()), components,
                                                 TovTest::kPixelSetSide, TovTest::kPixelSetSide));
    set.setTextInfo({{"description", std::to_string(pixel)}});
    for (std::size_t s = 0; s < names.size(); ++s) {
        if (mode == IoDevice::Write) set.setFrameRef(static_cast<unsigned>(s), json(names[s]));
        auto frame = set.imageData(static_cast<unsigned>(s));
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        TovTest::writePixelFrame(*frame, components, pixel);
    }
    set.close();
}

}  // namespace

// Every frame name a set's Write takes (up to the file system's limit, in
// multibyte text too) an update, a copy, a move and a delete take: the
// fresh names their files wait under give up part of the name, never the
// fresh part, to stay within the limit.
TEST_F(SetFiles, FrameNamesAtTheLimitGoThroughEveryRoad) {
    const long limit = ::pathconf(setDir().c_str(), _PC_NAME_MAX);
    ASSERT_GT(limit, 40);
    for (const int components : {1, 2}) {
        for (const bool accented : {false, true}) {
            SCOPED_TRACE(std::to_string(components) + (accented ? " multibyte" : " plain"));
            std::vector<std::vector<std::string>> names(2);
            for (int f = 0; f < 2; ++f)
                for (int c = 0; c < components; ++c)
                    names[static_cast<std::size_t>(f)].push_back(
                        longFrameName(f, c, accented, static_cast<std::size_t>(limit) - (accented ? f : 0)));
            const long count = 1 + 2 * components;
            const auto readsAs = [](const std::string& path, int pixel) {
                const TovTest::PixelSetRead read = TovTest::readPixelSet(path);
                EXPECT_EQ(read.outcome, TovTest::PixelSetRead::Whole) << path;
                EXPECT_EQ(read.pixel, pixel) << path;
            };
            writeNamedSet(doc(), Tov::IoDevice::Write, 1, names);
            readsAs(doc(), 1);
            writeNamedSet(doc(), Tov::IoDevice::ReadUpdate, 2, names);
            readsAs(doc(), 2);
            writeNamedSet(doc(), Tov::IoDevice::Update, 3, names);
            readsAs(doc(), 3);
            EXPECT_EQ(entriesBesideJournal(setDir()), count);
            ASSERT_TRUE(files.copyFile(doc(), dest(), false));
            readsAs(dest(), 3);
            writeNamedSet(doc(), Tov::IoDevice::ReadUpdate, 4, names);
            ASSERT_TRUE(files.copyFile(doc(), dest(), true));
            readsAs(dest(), 4);
            writeNamedSet(doc(), Tov::IoDevice::ReadUpdate, 5, names);
            ASSERT_TRUE(files.moveFile(doc(), dest()));
            readsAs(dest(), 5);
            EXPECT_EQ(entriesBesideJournal(setDir()), 0);
            EXPECT_EQ(entriesBesideJournal(destDir()), count);
            ASSERT_TRUE(files.deleteFile(dest()));
            EXPECT_EQ(entriesBesideJournal(destDir()), 0);
        }
    }
}
