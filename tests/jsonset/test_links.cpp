// Links and sibling folders around a set: what its frame names reach once the
// system resolves them, what the set may read, write, copy, move and delete
// there, and where a document reached through a link is written back.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/SetPaths.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::JsonFileDevice;
using Tov::JsonSetPaths::Reach;
using TovTest::readText;
using TovTest::writeText;

constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;
constexpr const char* kSentinel = "sentinel bytes";

// root/set holds the document s.json; root/outside holds victim.tif, a file
// no operation on the set may change; root/raw a sibling folder of frames;
// root/dest the destination of copies and moves. In the set, lnk leads to
// the outside folder and direct.tif to the victim.
class SetLinks : public ::testing::Test {
protected:
    SetLinks() {
        for (const fs::path& folder : {set(), outside(), raw(), dest(), set() / "sub", dest() / "sub"})
            fs::create_directories(folder);
        writeText(victim(), kSentinel);
        fs::create_directory_symlink(outside(), set() / "lnk");
        fs::create_symlink(victim(), set() / "direct.tif");
    }

    fs::path set() const { return root.path() / "set"; }
    fs::path outside() const { return root.path() / "outside"; }
    fs::path raw() const { return root.path() / "raw"; }
    fs::path dest() const { return root.path() / "dest"; }
    fs::path victim() const { return outside() / "victim.tif"; }
    std::string doc() const { return (set() / "s.json").string(); }
    std::string destDoc() const { return (dest() / "t.json").string(); }

    // A document of one frame per name.
    void writeSet(const std::vector<std::string>& names) const {
        std::vector<std::vector<std::string>> files;
        for (const auto& name : names) files.push_back({name});
        writeText(doc(), TovTest::setDocument(static_cast<int>(names.size()), 1, files).dump());
    }

    TovTest::TempDir root;
    const JsonFileDevice files;
};

TEST_F(SetLinks, WhereFrameNamesLead) {
    fs::create_directory_symlink(set() / "sub", set() / "inner");
    fs::create_directory_symlink("..", set() / "up");
    fs::create_symlink(outside() / "new.tif", set() / "dangling.tif");
    fs::create_symlink("loop", set() / "loop");
    const struct {
        const char* what;
        std::string name;
        Reach reach;
    } cases[] = {
        {"plain", "x.tif", Reach::Own},
        {"subfolder", "sub/x.tif", Reach::Own},
        {"dotDotStayingInside", "sub/../x.tif", Reach::Own},
        {"outAndBackIn", "../set/x.tif", Reach::Own},
        {"linkStayingInside", "inner/x.tif", Reach::Own},
        {"linkUpAndBackIn", "up/set/x.tif", Reach::Own},
        // ".." after a link is the parent of where the link leads.
        {"dotDotAfterALink", "lnk/../set/x.tif", Reach::Own},
        {"siblingFolder", "../raw/c0.tif", Reach::Foreign},
        {"linkedFolder", "lnk/victim.tif", Reach::Foreign},
        {"newFileInALinkedFolder", "lnk/new.tif", Reach::Foreign},
        {"linkedFile", "direct.tif", Reach::Foreign},
        {"danglingLinkOut", "dangling.tif", Reach::Foreign},
        {"linkLoop", "loop/x.tif", Reach::Foreign},
        {"absoluteEvenInside", (set() / "x.tif").string(), Reach::Foreign},
        {"empty", "", Reach::Refused},
        {"nul", std::string("x.tif\0/../y.tif", 15), Reach::Refused},
        {"folderItself", "../set", Reach::Refused},
        {"folderItselfAbsolute", set().string(), Reach::Refused},
        {"dot", ".", Reach::Refused},
        {"dotDot", "..", Reach::Refused},
        {"upAndUp", "../..", Reach::Refused},
        {"subAndBack", "sub/..", Reach::Refused},
        {"aFolderByItsForm", "sub/", Reach::Refused},
    };
    const Tov::JsonSetPaths::SetFolder folder(doc());
    for (const auto& c : cases) EXPECT_EQ(folder.reach(c.name), c.reach) << c.what;

    EXPECT_EQ(Tov::JsonSetPaths::resolvedPath(set() / "lnk" / "victim.tif"), fs::canonical(victim()));
    EXPECT_EQ(Tov::JsonSetPaths::resolvedPath(set() / "dangling.tif"), fs::canonical(outside()) / "new.tif");
    EXPECT_EQ(Tov::JsonSetPaths::resolvedPath(set() / "loop"), std::nullopt);
}

// Which frame names designate the document itself, before it exists and
// once it does: its own name, a link to it (dangling while the document is
// not written), a hard link to it and a name through a link back into the
// set; never another name of the folder.
TEST_F(SetLinks, FrameNamesThatAreTheDocument) {
    fs::create_symlink(doc(), set() / "toDoc.tif");
    fs::create_directory_symlink(set(), set() / "self");
    const struct {
        const char* name;
        bool isDocument;
        bool once;  // only once the document exists
    } cases[] = {
        {"s.json", true, false},        {"toDoc.tif", true, false},  {"self/s.json", true, false},
        {"sub/../s.json", true, false}, {"other.tif", false, false}, {"direct.tif", false, false},
        {"hard.tif", true, true},
    };
    for (const bool written : {false, true}) {
        if (written) {
            writeSet({"other.tif"});
            fs::create_hard_link(doc(), set() / "hard.tif");
        }
        // A set's folder tells the same of the names it owns (and of no
        // other name that it is the document).
        const Tov::JsonSetPaths::SetFolder folder(doc());
        for (const auto& c : cases) {
            if (c.once && !written) continue;
            EXPECT_EQ(Tov::JsonSetPaths::namesDocument(doc(), c.name), c.isDocument)
                << c.name << (written ? ", written" : ", not yet written");
            EXPECT_EQ(folder.frame(c.name).isDocument, c.isDocument)
                << c.name << (written ? ", written" : ", not yet written");
        }
    }
}

// Regression: a set open for writing overwrote the file a link led to when a
// frame was written, and created files in a folder a link led to.
TEST_F(SetLinks, FrameWritesStayInsideTheSet) {
    fs::create_symlink(outside() / "new.tif", set() / "dangling.tif");
    writeText(raw() / "c0.tif", kSentinel);
    const std::vector<std::string> names = {"lnk/victim.tif", "direct.tif", "lnk/new.tif", "dangling.tif",
                                            "../raw/c0.tif"};
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        {
            JsonFileDevice device(doc());
            ASSERT_TRUE(device.open(IoDevice::WriteUpdate, kOptions, nullptr));
            device.setAttributes(TovTest::setAttributes(1, 1));
            device.setFrameRef(0, json::array({name}));
            auto frame = device.imageData(0);
            EXPECT_FALSE(frame->open(IoImageDataDevice::Write));
        }
        EXPECT_EQ(readText(victim()), kSentinel);
        EXPECT_EQ(readText(raw() / "c0.tif"), kSentinel);
        EXPECT_FALSE(fs::exists(outside() / "new.tif"));
    }
}

// Reading is not confined: a frame in a linked folder, a linked frame file
// and a frame in a sibling folder are read like absolute names.
TEST_F(SetLinks, FramesAreReadThroughLinksAndFromSiblingFolders) {
    TovTest::TiffSpec spec;
    spec.width = 4;
    spec.height = 3;
    spec.bits = 16;
    TovTest::writeTiff((outside() / "pic.tif").string(), spec);
    TovTest::writeTiff((raw() / "c0.tif").string(), spec);
    fs::create_symlink(outside() / "pic.tif", set() / "linked.tif");
    writeText(doc(), TovTest::setDocument(3, 1, {{"lnk/pic.tif"}, {"linked.tif"}, {"../raw/c0.tif"}}).dump());

    JsonFileDevice device(doc());
    ASSERT_TRUE(device.open(IoDevice::Read, kOptions, nullptr));
    for (unsigned s = 0; s < 3; ++s) {
        SCOPED_TRACE(s);
        auto frame = device.imageData(s);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        std::vector<char> pixels(TovTest::expectedFrame(spec).size());
        frame->packedImage(pixels.data(), static_cast<int>(spec.width * 2));
        EXPECT_EQ(pixels, TovTest::expectedFrame(spec));
        frame->close();
    }
}

// Regression: deleting a set whose frame was lnk/x.tif removed the file
// outside and answered true. A frame that leads outside, through a link or
// through "..", is never copied, moved or deleted with the set, and the
// operation answers false before touching any file.
TEST_F(SetLinks, FileOperationsRefuseFramesOutsideTheSet) {
    writeText(raw() / "c0.tif", kSentinel);
    for (const std::string name : {"lnk/victim.tif", "direct.tif", "../raw/c0.tif"}) {
        SCOPED_TRACE(name);
        writeText(set() / "own.tif", "own");
        // An ordinary frame first: a refused list must not get as far as it.
        writeSet({"own.tif", name});
        const std::string document = readText(doc());

        EXPECT_FALSE(files.copyFile(doc(), destDoc(), true));
        EXPECT_FALSE(files.moveFile(doc(), destDoc()));
        EXPECT_FALSE(files.deleteFile(doc()));
        EXPECT_FALSE(Tov::IoImageFile::deleteFile(doc()));

        EXPECT_EQ(readText(doc()), document);
        EXPECT_EQ(readText(set() / "own.tif"), "own");
        EXPECT_EQ(readText(victim()), kSentinel);
        EXPECT_EQ(readText(raw() / "c0.tif"), kSentinel);
        EXPECT_TRUE(fs::is_symlink(set() / "direct.tif"));
        EXPECT_FALSE(fs::exists(destDoc()));
        EXPECT_FALSE(fs::exists(dest() / "own.tif"));
    }
}

// The destination side is resolved too: a copy or move whose frame or
// document would land, through a link, outside the destination's folder
// answers false before touching any file.
TEST_F(SetLinks, FileOperationsDoNotWriteThroughDestinationLinks) {
    writeText(set() / "sub" / "victim.tif", "frame");
    writeSet({"sub/victim.tif"});
    fs::remove(dest() / "sub");
    fs::create_directory_symlink(outside(), dest() / "sub");
    EXPECT_FALSE(files.copyFile(doc(), destDoc(), true));
    EXPECT_FALSE(files.moveFile(doc(), destDoc()));
    EXPECT_EQ(readText(victim()), kSentinel);
    EXPECT_EQ(readText(set() / "sub" / "victim.tif"), "frame");
    EXPECT_TRUE(fs::exists(doc()));

    writeSet({});
    fs::create_symlink(victim(), destDoc());
    EXPECT_FALSE(files.copyFile(doc(), destDoc(), true));
    EXPECT_EQ(readText(victim()), kSentinel);
}

// A copy, move or delete opens each subfolder its frame names lead into once,
// and follows no link at the subfolder's own name: a set named through a link
// to a folder, even one inside the set, is left whole and the answer is false.
TEST_F(SetLinks, FileOperationsRefuseFramesThroughALinkedSubfolder) {
    fs::create_directory_symlink("sub", set() / "inner");
    writeText(set() / "sub" / "x.tif", "frame");
    writeSet({"inner/x.tif"});
    const std::string document = readText(doc());
    EXPECT_FALSE(files.copyFile(doc(), destDoc(), true));
    EXPECT_FALSE(files.moveFile(doc(), destDoc()));
    EXPECT_FALSE(files.deleteFile(doc()));
    EXPECT_EQ(readText(doc()), document);
    EXPECT_EQ(readText(set() / "sub" / "x.tif"), "frame");
    EXPECT_FALSE(fs::exists(destDoc()));
    EXPECT_FALSE(fs::exists(dest() / "inner"));
}

// A name with ".." that stays inside the set is an ordinary name: written,
// and deleted with the set.
TEST_F(SetLinks, DotDotStayingInsideIsAnOrdinaryName) {
    const std::string name = "sub/../w.tif";
    {
        JsonFileDevice device(doc());
        ASSERT_TRUE(device.open(IoDevice::WriteUpdate, kOptions, nullptr));
        device.setAttributes(TovTest::setAttributes(1, 1));
        device.setFrameRef(0, json::array({name}));
        auto frame = device.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
        const std::vector<std::uint16_t> pixels(4 * 3, 7);
        frame->writeCurrentPlane(pixels.data(), 4 * 2);
        frame->close();
    }
    EXPECT_TRUE(fs::is_regular_file(set() / "w.tif"));
    EXPECT_TRUE(files.deleteFile(doc()));
    EXPECT_FALSE(fs::exists(set() / "w.tif"));
    EXPECT_FALSE(fs::exists(doc()));
}

// A frame written through a link that stays inside the set: a linked
// subfolder gets the file under the frame's name there, and a frame name that
// is a link to a file of the set replaces that file (keeping its mode) while
// the link stays a link; no hidden file is left in either folder.
TEST_F(SetLinks, FrameWritesThroughLinksInsideTheSet) {
    fs::create_directory_symlink("sub", set() / "inner");
    fs::create_symlink("sub/real.tif", set() / "toReal.tif");
    const struct {
        const char* what;
        std::string name;
        fs::path file;  // where the frame's bytes go
    } cases[] = {
        {"plainName", "plain.tif", set() / "plain.tif"},
        {"throughALinkedFolder", "inner/x.tif", set() / "sub" / "x.tif"},
        {"aLinkToAFileOfTheSet", "toReal.tif", set() / "sub" / "real.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(c.file, kSentinel);
        fs::permissions(c.file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        {
            JsonFileDevice device(doc());
            ASSERT_TRUE(device.open(IoDevice::WriteUpdate, kOptions, nullptr));
            device.setAttributes(TovTest::setAttributes(1, 1));
            device.setFrameRef(0, json::array({c.name}));
            auto frame = device.imageData(0);
            ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
            const std::vector<std::uint16_t> pixels(4 * 3, 7);
            frame->writeCurrentPlane(pixels.data(), 4 * 2);
            frame->close();
        }
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(c.file)));
        EXPECT_NE(readText(c.file), kSentinel);
        EXPECT_EQ(fs::status(c.file).permissions(),
                  fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
        EXPECT_TRUE(fs::is_symlink(set() / "inner"));
        EXPECT_TRUE(fs::is_symlink(set() / "toReal.tif"));
        for (const fs::path& folder : {set(), set() / "sub"})
            for (const auto& entry : fs::directory_iterator(folder))
                EXPECT_FALSE(entry.path().filename().string().ends_with(".part")) << entry.path();
    }
}

// Regression: closing a set whose document was a link replaced the link with
// a regular file and left the old content in the link's target.
TEST_F(SetLinks, WriteBackThroughADocumentLinkKeepsTheLink) {
    const fs::path target = outside() / "real.json";
    const fs::path hop = outside() / "hop.json";
    fs::create_symlink("real.json", hop);
    const struct {
        const char* what;
        fs::path link;
        fs::path to;
    } cases[] = {
        {"absoluteLink", set() / "abs.json", target},
        {"relativeLink", set() / "rel.json", fs::path("..") / "outside" / "real.json"},
        {"linkToALink", set() / "chain.json", hop},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(target, json({{"attributes", TovTest::setAttributes(1, 1)}}).dump());
        fs::create_symlink(c.to, c.link);
        {
            JsonFileDevice device(c.link.string());
            ASSERT_TRUE(device.open(IoDevice::ReadUpdate, kOptions, nullptr));
            device.setTextInfo({{"description", c.what}});
            device.close();
        }
        EXPECT_TRUE(fs::is_symlink(c.link));
        EXPECT_TRUE(fs::is_symlink(hop));
        EXPECT_EQ(json::parse(readText(target))["textInfo"]["description"], c.what);
    }
    // Nothing but the target, the hop and the victim: no temporary file left.
    std::vector<fs::path> left;
    for (const auto& entry : fs::directory_iterator(outside())) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{"hop.json", "real.json", "victim.tif"}));
}

// A document with a second hard link becomes a new file under the name the
// device was given; the other name keeps the old content.
TEST_F(SetLinks, WriteBackOfAHardLinkedDocumentReplacesOnlyItsOwnName) {
    const std::string before = json({{"attributes", TovTest::setAttributes(1, 1)}}).dump();
    writeText(doc(), before);
    fs::create_hard_link(doc(), outside() / "other.json");
    {
        JsonFileDevice device(doc());
        ASSERT_TRUE(device.open(IoDevice::ReadUpdate, kOptions, nullptr));
        device.setTextInfo({{"description", "changed"}});
    }
    EXPECT_EQ(json::parse(readText(doc()))["textInfo"]["description"], "changed");
    EXPECT_EQ(readText(outside() / "other.json"), before);
    EXPECT_EQ(fs::hard_link_count(doc()), 1u);
}

// Every file below root with its bytes and mode.
std::map<std::string, std::string> filesAndModes(const fs::path& root) {
    std::map<std::string, std::string> files = TovTest::snapshot(root);
    for (auto& [name, state] : files)
        state += " mode " + std::to_string(static_cast<int>(fs::symlink_status(root / name).permissions()));
    return files;
}

// A writer acts on the folder it opened: another user of the set's parent
// folder who renames the set's folder away and puts a link to a private
// folder (holding a set of the same names) in its place between the
// writer's open and its close changes nothing in the private folder. The
// writer's document and frames go to the folder it opened (the waiting
// frames take their names there too).
TEST(SetFolderSwap, AWriterActsOnTheFolderItOpenedOrFails) {
    constexpr int kOld = 1, kNew = 5, kPrivate = 9;
    const struct {
        const char* name;
        IoDevice::OpenMode mode;
        bool rewritesFrames;
        int components;
    } cases[] = {
        {"read-update of the text", IoDevice::ReadUpdate, false, 1},
        {"read-update rewriting the frames", IoDevice::ReadUpdate, true, 1},
        {"rewrite", IoDevice::Write, true, 1},
        {"rewrite of frames of one file per component", IoDevice::Write, true, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovTest::TempDir root;
        const fs::path lab = root.path() / "lab", away = root.path() / "away", mine = root.path() / "mine";
        fs::create_directory(lab);
        fs::create_directory(mine);
        ASSERT_TRUE(TovTest::writePixelSet((lab / "s.json").string(), kOld, c.components));
        ASSERT_TRUE(TovTest::writePixelSet((mine / "s.json").string(), kPrivate, c.components));
        for (const auto& entry : fs::directory_iterator(mine))
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
        const auto before = filesAndModes(mine);

        bool done = false;
        try {
            JsonFileDevice set((lab / "s.json").string());
            ASSERT_TRUE(set.open(c.mode, kOptions, nullptr));
            fs::rename(lab, away);
            fs::create_directory_symlink(mine, lab);
            if (c.mode == IoDevice::Write)
                set.setAttributes(TovTest::setAttributes(TovTest::kPixelSetFrames, c.components,
                                                         TovTest::kPixelSetSide, TovTest::kPixelSetSide));
            set.setTextInfo({{"description", std::to_string(kNew)}});
            const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide, kNew);
            for (int s = 0; c.rewritesFrames && s < TovTest::kPixelSetFrames; ++s) {
                if (c.mode == IoDevice::Write) set.setFrameRef(s, TovTest::pixelSetFrameRef(s, c.components));
                auto frame = set.imageData(s);
                ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
                for (int p = 0; p < c.components; ++p) {
                    frame->setCurrentPlane(p);
                    frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
                }
                frame->close();
            }
            set.close();
            done = true;
        } catch (const std::exception& e) {
            SCOPED_TRACE(e.what());
        }
        EXPECT_EQ(filesAndModes(mine), before) << "the private folder changed";
        // Every step relative to the folder opened, nothing stands in its way.
        EXPECT_TRUE(done) << "the writer failed";
        if (done) {
            // The set written: its text, and its frames when they were rewritten.
            const TovTest::PixelSetRead read = TovTest::readPixelSet((away / "s.json").string());
            EXPECT_EQ(read.pixel, kNew);
            if (c.rewritesFrames) {
                EXPECT_EQ(read.outcome, TovTest::PixelSetRead::Whole);
            }
        }
    }
}

// What the folder swap below does at the renames of an operation: at the
// swapAt-th, `folder` is renamed to `away` and a link to `mine` takes its
// name; the failAt-th answers EIO. The renames are counted from one.
struct SwapAtRename {
    int swapAt = 0;
    int failAt = 0;
    int count = 0;
    fs::path folder, away, mine;
};
SwapAtRename g_swap;

// Every file below root with its mode and a key of its bytes, short enough
// to read in a failure.
std::map<std::string, std::string> filesAndKeys(const fs::path& root) {
    std::map<std::string, std::string> files = filesAndModes(root);
    for (auto& [name, state] : files) {
        std::uint64_t hash = 0xcbf29ce484222325u;
        for (const char c : state) hash = (hash ^ static_cast<unsigned char>(c)) * 0x100000001b3u;
        state = std::to_string(state.size()) + ":" + std::to_string(hash);
    }
    return files;
}

int swapAtRename(const std::string&) {
    ++g_swap.count;
    if (g_swap.count == g_swap.swapAt) {
        fs::rename(g_swap.folder, g_swap.away);
        fs::create_directory_symlink(g_swap.mine, g_swap.folder);
    }
    return g_swap.count == g_swap.failAt ? EIO : 0;
}

// A copy, move or delete acts on the folders it opened: another user of
// their parent folder who swaps the destination's (or the source's) folder
// for a link to a private folder holding a set of the same frame names
// between two of its renames changes nothing in the private folder, also
// when the operation then fails and undoes what it made. It completes on the
// folders it opened, or answers false with them as they were.
TEST(SetFolderSwap, ACopyMoveOrDeleteActsOnTheFoldersItOpenedOrFails) {
    constexpr int kOld = 1, kNew = 5, kPrivate = 9;
    enum class Op { Copy, Move, Delete };
    // The renames: the destination document swapped (1), each of the four
    // frames set aside and placed (2 .. 9), the document committed (10),
    // then a move's or delete's source set aside. A delete's: its document
    // (1), then its frames.
    const struct {
        const char* name;
        Op op;
        bool sourceSwapped;
        int swapAt;
        int failAt;
    } cases[] = {
        {"copy over a set, undone", Op::Copy, false, 4, 5},
        {"copy over a set, its commit refused", Op::Copy, false, 4, 10},
        {"move over a set, undone", Op::Move, false, 4, 5},
        {"move over a set, its source swapped", Op::Move, true, 10, 0},
        {"move over a set, its source swapped, undone", Op::Move, true, 10, 12},
        {"delete", Op::Delete, true, 1, 0},
        {"delete, undone", Op::Delete, true, 1, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TovTest::TempDir root;
        const fs::path lab = root.path() / "lab", src = root.path() / "src", mine = root.path() / "mine";
        for (const fs::path& folder : {lab, src, mine}) fs::create_directory(folder);
        const fs::path from = src / "s.json", to = lab / "t.json";
        ASSERT_TRUE(TovTest::writePixelSet(from.string(), kNew));
        ASSERT_TRUE(TovTest::writePixelSet(to.string(), kOld));
        const fs::path swapped = c.sourceSwapped ? (c.op == Op::Delete ? lab : src) : lab;
        const fs::path document = c.op == Op::Delete || !c.sourceSwapped ? to : from;
        ASSERT_TRUE(TovTest::writePixelSet((mine / document.filename()).string(), kPrivate));
        for (const auto& entry : fs::directory_iterator(mine))
            fs::permissions(entry.path(), fs::perms::owner_read | fs::perms::owner_write);
        const auto before = filesAndKeys(mine);
        const auto swappedBefore = filesAndKeys(swapped);
        const fs::path away = root.path() / "away";

        g_swap = SwapAtRename{c.swapAt, c.failAt, 0, swapped, away, mine};
        Tov::detail::TestSeam seam;
        seam.rename = swapAtRename;
        Tov::detail::setTestSeam(&seam);
        const JsonFileDevice files;
        bool done = false;
        switch (c.op) {
            case Op::Copy:
                done = files.copyFile(from.string(), to.string(), true);
                break;
            case Op::Move:
                done = files.moveFile(from.string(), to.string());
                break;
            case Op::Delete:
                done = files.deleteFile(to.string());
                break;
        }
        Tov::detail::setTestSeam(nullptr);

        ASSERT_GE(g_swap.count, std::max(c.swapAt, c.failAt))
            << "the folder was not swapped, or no rename failed";
        EXPECT_EQ(filesAndKeys(mine), before) << "the private folder changed";
        if (c.failAt != 0) {
            EXPECT_FALSE(done);
        }
        if (!done) {
            EXPECT_EQ(filesAndKeys(away), swappedBefore) << "not undone in the folder it opened";
            continue;
        }
        const fs::path destination = swapped == lab ? away / "t.json" : to;
        if (c.op == Op::Delete) {
            EXPECT_FALSE(fs::exists(away / "t.json"));
            continue;
        }
        const TovTest::PixelSetRead read = TovTest::readPixelSet(destination.string());
        EXPECT_EQ(read.outcome, TovTest::PixelSetRead::Whole);
        EXPECT_EQ(read.pixel, kNew);
        if (c.op == Op::Move) {
            EXPECT_FALSE(fs::exists((swapped == src ? away : src) / "s.json"));
        }
    }
}

// Where the set's folder is to be swapped for a link at the first removal
// of a file named kStray.
struct SwapAtRemoval {
    fs::path folder, away, mine;
    bool swapped = false;
};
SwapAtRemoval g_removal;
constexpr const char* kStray = "f9.tif";

void swapAtRemoval(const std::string& name) {
    if (g_removal.swapped || fs::path(name).filename() != kStray) return;
    g_removal.swapped = true;
    fs::rename(g_removal.folder, g_removal.away);
    fs::create_directory_symlink(g_removal.mine, g_removal.folder);
}

// The next writer finishing what a killed copy left removes the file the
// copy had put at a new name in the folder the writer opened: another user
// who swaps that folder for a link to a private folder holding a file of
// the same name just then loses nothing.
TEST(SetFolderSwap, FinishingAKilledCopyRemovesOnlyInTheFolderItOpened) {
    TovTest::TempDir root;
    const fs::path lab = root.path() / "lab", mine = root.path() / "mine", away = root.path() / "away";
    fs::create_directory(lab);
    fs::create_directory(mine);
    ASSERT_TRUE(TovTest::writePixelSet((lab / "s.json").string(), 1));
    // A copy killed before its commit: its frame at a name nothing had, and
    // its journal (a process that is gone, a mark of its own).
    writeText(lab / kStray, "the killed copy's frame");
    const json journal = {{"mark", "0123456789abcdef"},
                          {"process", 1},
                          {"document", "s.json"},
                          {"folders", json::array({"."})},
                          {"placed", json::array({kStray})},
                          {"placedIdentities", json::array({TovTest::recordedIdentity(lab / kStray)})}};
    writeText(lab / Tov::detail::journalNameOf("s.json"), journal.dump());
    writeText(mine / kStray, "mine");

    g_removal = SwapAtRemoval{lab, away, mine};
    Tov::detail::TestSeam seam;
    seam.remove = swapAtRemoval;
    Tov::detail::setTestSeam(&seam);
    {
        // The document is then read where the link leads, which has none:
        // the writer may fail once it has finished in the folder it opened.
        JsonFileDevice set((lab / "s.json").string());
        const bool opened = set.open(IoDevice::ReadUpdate, kOptions, nullptr);
        Tov::detail::setTestSeam(nullptr);
        if (opened) set.close();
    }
    ASSERT_TRUE(g_removal.swapped) << "the stray frame was not removed";
    EXPECT_EQ(readText(mine / kStray), "mine") << "removed in the private folder";
    EXPECT_FALSE(fs::exists(away / kStray));
    EXPECT_FALSE(fs::exists(away / Tov::detail::journalNameOf("s.json")));
    EXPECT_EQ(TovTest::readPixelSet((away / "s.json").string()).pixel, 1);
}

}  // namespace
