// Copying, moving and deleting sets, and what hostile documents cannot make
// those operations touch.
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::JsonFileDevice;
using TovTest::readText;
using TovTest::writeText;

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
    EXPECT_TRUE(fs::is_empty(destDir()));

    writeText(doc(), json({{"attributes", json::object()}}).dump());
    EXPECT_TRUE(files.moveFile(doc(), dest()));
    EXPECT_TRUE(files.deleteFile(dest()));
    EXPECT_TRUE(files.deleteFile(dest()));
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
    EXPECT_TRUE(fs::is_empty(destDir()));
}

TEST_F(SetFiles, DocumentThatDoesNotParseThrowsBeforeTouchingAnything) {
    writeText(doc(), "{\"frames\": [");
    EXPECT_THROW(files.deleteFile(doc()), json::parse_error);
    EXPECT_TRUE(fs::exists(doc()));
    writeText(doc(), R"({"frames": [{"files": [3]}]})");
    EXPECT_THROW(files.copyFile(doc(), dest(), true), json::type_error);
    EXPECT_TRUE(fs::is_empty(destDir()));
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
