// A journal or commit record the library did not write is not obeyed, and a
// replay acts only on what its own writer made: a file planted at a set's
// journal name (naming other folders, climbing out, with a short mark, a
// FIFO, a huge sparse file) removes nothing and hangs nothing; a commit
// record's pairs lead nowhere out of the set; a later write of a set sharing
// frame names is never undone by the replay of another's older operation.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <barrier>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "jsonset/SetFixture.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "tov/core/detail/Names.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/SetLock.h"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Tov::IoDevice;
using TovTest::PixelSetRead;

constexpr const char* kMark = "0123456789abcdef";

// The writer roads that meet a journal beside a set: each answers whether it
// went through.
struct Road {
    const char* what;
    std::function<bool(const std::string& document, const std::string& elsewhere)> run;
};

bool openForUpdate(const std::string& document) {
    Tov::JsonFileDevice set(document);
    if (!set.open(IoDevice::ReadUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr)) return false;
    set.close();
    return true;
}

const std::vector<Road> kRoads = {
    {"update", [](const std::string& d, const std::string&) { return openForUpdate(d); }},
    {"write", [](const std::string& d, const std::string&) { return TovTest::writePixelSet(d, 9); }},
    {"copy",
     [](const std::string& d, const std::string& e) { return Tov::IoImageFile::copyFile(d, e, false); }},
    {"delete", [](const std::string& d, const std::string&) { return Tov::IoImageFile::deleteFile(d); }},
};

// Every frame of the pixel set at document rewritten with `pixel` by a
// device open for updating (what a killed child runs).
void updateTo(const std::string& document, int pixel) {
    Tov::JsonFileDevice set(document);
    if (!set.open(IoDevice::ReadUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr)) return;
    const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide,
                                            static_cast<std::uint16_t>(pixel));
    for (unsigned s = 0; s < set.sequenceCount(); ++s) {
        auto frame = set.imageData(s);
        if (!frame->open(Tov::IoImageDataDevice::Write)) return;
        frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
        frame->close();
    }
    set.close();
}

int pixelOf(const fs::path& document) {
    const PixelSetRead read = TovTest::readPixelSet(document.string());
    return read.outcome == PixelSetRead::Whole ? read.pixel : TovTest::kNoPixelSet - 1;
}

// Runs `run` in a child killed as it is about to make the layer's `at`-th
// rename (counted from the run's start) whose target satisfies `counts`.
void killedAtRename(
    int at, const std::function<void()>& run,
    bool (*counts)(const std::string&) = [](const std::string&) { return true; }) {
    static int s_left = 0;
    static bool (*s_counts)(const std::string&) = nullptr;
    s_left = at;
    s_counts = counts;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        static Tov::detail::TestSeam seam;
        seam.rename = [](const std::string& to) {
            if (s_counts(to) && --s_left == 0) ::kill(::getpid(), SIGKILL);
            return 0;
        };
        Tov::detail::setTestSeam(&seam);
        run();
        ::_exit(1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer was not killed";
}

// A folder with a set beside a user's files that a journal planted there
// names: files in another folder, and a user's file of a fresh name's form.
struct Planted {
    TovTest::TempDir dir;
    fs::path set = dir.path() / "set";
    fs::path elsewhere = dir.path() / "elsewhere";
    std::string document = (set / "s.json").string();

    Planted() {
        fs::create_directories(set);
        fs::create_directories(elsewhere);
        EXPECT_TRUE(TovTest::writePixelSet(document, 1));
        TovTest::writeText(elsewhere / "thesis.tif", "a thesis");
        TovTest::writeText(elsewhere / "notes.txt", "notes");
        TovTest::writeText(elsewhere / (std::string("x.tov-1-") + kMark + "00.tif"), "marked elsewhere");
        TovTest::writeText(set / "photo.tov-2024-0815.jpg", "a photo");
    }
    fs::path journal() const { return set / Tov::detail::journalNameOf("s.json"); }
    // Every file but the set's own document and frames, and the journal.
    std::map<std::string, std::string> usersFiles() const {
        std::map<std::string, std::string> files = TovTest::snapshot(dir.path());
        for (const char* own : {"set/s.json", "set/f1.tif", "set/f2.tif", "set/f3.tif", "set/f4.tif"})
            files.erase(own);
        files.erase("set/" + Tov::detail::journalNameOf("s.json"));
        return files;
    }
};

// Folders a, holding the pixel set s.json of pixel 1, and b.
struct TwoFolders {
    TovTest::TempDir dir;
    fs::path a = dir.path() / "a";
    fs::path b = dir.path() / "b";

    bool made = fs::create_directories(a) && fs::create_directories(b) &&
                TovTest::writePixelSet((a / "s.json").string(), 1);
};

TEST(PlantedJournal, OneTheLibraryDidNotWriteRemovesNothingAndIsNotObeyed) {
    struct Form {
        const char* what;
        std::function<json(const Planted&)> journal;
    };
    const auto naming = [](const std::string& folder, const std::string& mark) {
        json journal = {{"mark", mark}, {"process", 1}, {"document", "s.json"}};
        journal["folders"] = {folder};
        journal["placed"] = {folder + "/thesis.tif"};
        journal["source"] = "gone.json";
        journal["sourceFrames"] = {folder + "/notes.txt"};
        return journal;
    };
    const std::vector<Form> forms = {
        {"absolute", [&](const Planted& p) { return naming(p.elsewhere.string(), kMark); }},
        {"climbing", [&](const Planted&) { return naming("../elsewhere", kMark); }},
        {"short mark",
         [](const Planted&) {
             return json{{"mark", "0"}, {"process", 1}, {"document", "s.json"}, {"folders", json::array()}};
         }},
        {"identities of another number than the names",
         [](const Planted& p) {
             const json identity = TovTest::recordedIdentity(p.set / "photo.tov-2024-0815.jpg");
             return json{{"mark", kMark},
                         {"process", 1},
                         {"document", "s.json"},
                         {"placed", {"photo.tov-2024-0815.jpg"}},
                         {"placedIdentities", {identity, identity}}};
         }},
        {"an identity not of four numbers",
         [](const Planted&) {
             return json{{"mark", kMark},
                         {"process", 1},
                         {"document", "s.json"},
                         {"placed", {"photo.tov-2024-0815.jpg"}},
                         {"placedIdentities", {{1, 2, "3"}}}};
         }},
        // A move's rename road that would take a frame out of the set.
        {"renames climbing",
         [](const Planted& p) {
             struct stat frame {
             }, folder{};
             EXPECT_EQ(::stat((p.set / "f1.tif").c_str(), &frame), 0);
             EXPECT_EQ(::stat(p.set.c_str(), &folder), 0);
             const Tov::detail::NameMark named(kMark);
             json journal = {{"mark", kMark}, {"process", 1}, {"document", "s.json"}, {"source", "s.json"}};
             const json side = {folder.st_dev, folder.st_ino};
             journal["road"] = {{"aside", Tov::detail::hiddenNameBeside("s.json")},
                                {"document", {0, 0}},
                                {"sides", {side, side}},
                                {"renamed", {{"../elsewhere/f1.tif", "f1.tif", frame.st_dev, frame.st_ino}}}};
             return journal;
         }},
    };
    for (const Form& form : forms)
        for (const Road& road : kRoads) {
            SCOPED_TRACE(std::string(form.what) + ", " + road.what);
            Planted planted;
            TovTest::writeText(planted.journal(), form.journal(planted).dump());
            const auto before = planted.usersFiles();
            errno = 0;
            EXPECT_FALSE(road.run(planted.document, (planted.dir.path() / "copy.json").string()));
            EXPECT_EQ(errno, EINVAL);
            EXPECT_EQ(planted.usersFiles(), before);
            EXPECT_EQ(pixelOf(planted.document), 1);
            EXPECT_TRUE(fs::exists(planted.journal())) << "a journal not obeyed stays";
        }
}

TEST(PlantedJournal, NoFifoOrHugeFileAtItsNameHangsOrFillsMemory) {
    struct Form {
        const char* what;
        std::function<void(const fs::path&)> make;
        int error;
    };
    const std::vector<Form> forms = {
        {"fifo", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, EINVAL},
        {"2 GiB sparse",
         [](const fs::path& at) { TovTest::writeText(at, "{"), fs::resize_file(at, 2ull << 30); }, EFBIG},
        {"1 TiB sparse",
         [](const fs::path& at) { TovTest::writeText(at, "{"), fs::resize_file(at, 1ull << 40); }, EFBIG},
        {"a link", [](const fs::path& at) { fs::create_symlink("elsewhere", at); }, EINVAL},
    };
    for (const Form& form : forms)
        for (const Road& road : kRoads) {
            SCOPED_TRACE(std::string(form.what) + ", " + road.what);
            Planted planted;
            form.make(planted.journal());
            if (::testing::Test::HasFatalFailure()) return;
            errno = 0;
            bool answered = true;
            EXPECT_NO_THROW(answered =
                                road.run(planted.document, (planted.dir.path() / "copy.json").string()));
            EXPECT_FALSE(answered);
            EXPECT_EQ(errno, form.error);
            EXPECT_EQ(pixelOf(planted.document), 1);
        }
}

// The journal of a set of many frames, left by a delete killed once its
// document went aside (no document at its name then bounds it), is obeyed:
// the next delete goes through, and leaves nothing of the set.
TEST(PlantedJournal, TheJournalOfAGreatSetIsObeyed) {
    constexpr int kFrames = 100000;
    TovTest::TempDir dir;
    std::vector<std::vector<std::string>> files;
    for (int frame = 0; frame < kFrames; ++frame) {
        files.push_back({"f" + std::to_string(frame) + ".tif"});
        TovTest::writeText(dir.path() / files.back()[0], "");
    }
    const std::string document = (dir.path() / "s.json").string();
    TovTest::writeText(document, TovTest::setDocument(kFrames, 1, files).dump());
    killedAtRename(2, [&] { Tov::IoImageFile::deleteFile(document); });
    if (::testing::Test::HasFatalFailure()) return;
    EXPECT_TRUE(Tov::IoImageFile::deleteFile(document)) << std::strerror(errno);
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

// A journal of the set's own form (whose mark the test knows) over a
// document whose commit record names pairs from a file out of the set, or
// onto a frame name that is a link to a file out of it: none leads out, and
// the files out of the set keep their bytes.
TEST(PlantedJournal, ACommitRecordsPairsLeadNowhereOutOfTheSet) {
    Planted planted;
    TovTest::writeText(planted.elsewhere / "victim.tif", "a victim");
    TovTest::writeText(planted.elsewhere / "planted.tif", "planted bytes");
    fs::remove(planted.set / "f2.tif");
    fs::create_symlink("../elsewhere/victim.tif", planted.set / "f2.tif");
    const std::string marked = std::string("f2.tov-1-") + kMark + "77.tif";
    TovTest::writeText(planted.set / marked, "planted bytes");
    json document = json::parse(TovTest::readText(planted.document));
    document[TovTest::kCommitRecord]["names"] = {
        {(planted.elsewhere / "planted.tif").string(), "f1.tif"},
        {"../elsewhere/planted.tif", "f3.tif"},
        {marked, "f2.tif"},
    };
    TovTest::writeText(planted.document, document.dump());
    const json journal = {
        {"mark", kMark}, {"process", 1}, {"document", "s.json"}, {"folders", json::array()}};
    TovTest::writeText(planted.journal(), journal.dump());
    EXPECT_TRUE(openForUpdate(planted.document));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(planted.elsewhere / "victim.tif")));
    EXPECT_EQ(TovTest::readText(planted.elsewhere / "victim.tif"), "a victim");
    EXPECT_EQ(TovTest::readText(planted.elsewhere / "planted.tif"), "planted bytes");
    EXPECT_EQ(TovTest::readText(planted.set / "f1.tif"), TovTest::readText(planted.set / "f4.tif"));
    EXPECT_FALSE(fs::exists(planted.journal()));
}

// A set folder copied whole with the journal a killed writer left: the copy's
// next writer finishes it in the copy, and nothing of the original changes.
TEST(PlantedJournal, ASetFolderCopiedWithItsJournalIsFinishedInTheCopyOnly) {
    TovTest::TempDir dir;
    const fs::path original = dir.path() / "original";
    fs::create_directories(original);
    const std::string document = (original / "s.json").string();
    ASSERT_TRUE(TovTest::writePixelSet(document, 1));
    killedAtRename(2, [&] { updateTo(document, 2); });
    ASSERT_TRUE(fs::exists(original / Tov::detail::journalNameOf("s.json")));
    const fs::path copy = dir.path() / "copy";
    fs::copy(original, copy, fs::copy_options::recursive);
    const auto before = TovTest::snapshot(original);
    EXPECT_TRUE(openForUpdate((copy / "s.json").string()));
    EXPECT_EQ(TovTest::snapshot(original), before);
    EXPECT_NE(pixelOf(copy / "s.json"), TovTest::kNoPixelSet - 1);
    EXPECT_EQ(TovTest::entriesBesideJournal(copy), 5);
    EXPECT_FALSE(fs::exists(copy / Tov::detail::journalNameOf("s.json")));
}

// A folder copied whole with its side of a killed move between two folders:
// the copy's writer finishes the copy only, and the move's other folder,
// whose journal names the folder copied and not the copy, is left to its
// own writers.
TEST(PlantedJournal, ACopiedFolderOfAKilledMoveLeavesTheOtherFolderAlone) {
    TwoFolders folders;
    ASSERT_TRUE(folders.made);
    killedAtRename(3, [&] {
        Tov::IoImageFile::moveFile((folders.a / "s.json").string(), (folders.b / "s.json").string());
    });
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(fs::exists(folders.b / Tov::detail::journalNameOf("s.json")));
    const fs::path copy = folders.dir.path() / "copy";
    fs::copy(folders.a, copy, fs::copy_options::recursive);
    const auto a = TovTest::snapshot(folders.a);
    const std::map<std::string, std::string> b = TovTest::snapshot(folders.b);
    EXPECT_TRUE(Tov::IoImageFile::deleteFile((copy / "nobodys.json").string()));
    EXPECT_FALSE(fs::exists(copy / Tov::detail::journalNameOf("s.json")));
    EXPECT_EQ(TovTest::snapshot(folders.a), a);
    EXPECT_EQ(TovTest::snapshot(folders.b), b);
}

// The journal beside a private set is as private as the set.
TEST(PlantedJournal, AJournalIsReadableByItsOwnerOnly) {
    TovTest::TempDir dir;
    const std::string document = (dir.path() / "s.json").string();
    ASSERT_TRUE(TovTest::writePixelSet(document, 1));
    ::chmod(document.c_str(), 0600);
    killedAtRename(1, [&] { TovTest::writePixelSet(document, 2); });
    struct stat status {};
    ASSERT_EQ(::stat((dir.path() / Tov::detail::journalNameOf("s.json")).c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 077, 0u);
}

// Sets of one folder share frame names: a later whole write of one is never
// undone by the replay of another's older operation, and a replay removes
// nothing another set now holds.
TEST(PlantedJournal, ALaterSetOfTheSameNamesStaysWhole) {
    struct Case {
        const char* what;
        // What is killed, in folders a (the set s.json, pixel 1) and b.
        std::function<void(const fs::path& a, const fs::path& b)> killed;
        // The user's whole write afterwards, then the next writer of the
        // killed operation's set: what it should answer.
        const char* written;
        std::function<bool(const fs::path& a, const fs::path& b)> next;
        bool answers;
    };
    const std::vector<Case> cases = {
        {"a copy killed at its 4th rename, then the copy deleted",
         [](const fs::path& a, const fs::path& b) {
             killedAtRename(4, [&] {
                 Tov::IoImageFile::copyFile((a / "s.json").string(), (b / "c.json").string(), false);
             });
         },
         "b/t.json",
         [](const fs::path&, const fs::path& b) {
             return Tov::IoImageFile::deleteFile((b / "c.json").string());
         },
         true},
        {"a delete killed once it set its document aside (its 2nd rename), then deleted again",
         [](const fs::path& a, const fs::path&) {
             killedAtRename(2, [&] { Tov::IoImageFile::deleteFile((a / "s.json").string()); });
         },
         "a/t.json",
         [](const fs::path& a, const fs::path&) {
             return Tov::IoImageFile::deleteFile((a / "s.json").string());
         },
         true},
        {"a copy killed while it places frames, then tried again",
         [](const fs::path& a, const fs::path& b) {
             killedAtRename(2, [&] {
                 Tov::IoImageFile::copyFile((a / "s.json").string(), (b / "s.json").string(), false);
             });
         },
         "b/t.json",
         [](const fs::path& a, const fs::path& b) {
             return Tov::IoImageFile::copyFile((a / "s.json").string(), (b / "s.json").string(), false);
         },
         false},
        {"a move killed once it set its source document aside (its 7th rename), then its destination updated",
         [](const fs::path& a, const fs::path& b) {
             killedAtRename(
                 7, [&] { Tov::IoImageFile::moveFile((a / "s.json").string(), (b / "s.json").string()); });
         },
         "a/t.json",
         [](const fs::path&, const fs::path& b) { return openForUpdate((b / "s.json").string()); }, true},
        {"an update killed past its commit, then updated again",
         [](const fs::path& a, const fs::path&) {
             killedAtRename(
                 1, [&] { updateTo((a / "s.json").string(), 2); },
                 // The rename that gives a frame file its own name again,
                 // past the commit.
                 [](const std::string& to) { return fs::path(to).filename() == "f1.tif"; });
         },
         "a/t.json",
         [](const fs::path& a, const fs::path&) { return openForUpdate((a / "s.json").string()); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TwoFolders folders;
        const fs::path& a = folders.a;
        const fs::path& b = folders.b;
        ASSERT_TRUE(folders.made);
        c.killed(a, b);
        if (::testing::Test::HasFatalFailure()) return;
        const fs::path written = folders.dir.path() / c.written;
        ASSERT_TRUE(TovTest::writePixelSet(written.string(), 5));
        EXPECT_EQ(c.next(a, b), c.answers);
        EXPECT_EQ(pixelOf(written), 5);
    }
}

}  // namespace

namespace {

// A set of frames named <prefix>f1.tif, ... written at document with `pixel`.
bool writeNamedSet(const std::string& document, int pixel, const std::string& prefix) {
    Tov::JsonFileDevice set(document);
    if (!set.open(IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr)) return false;
    set.setAttributes(
        TovTest::setAttributes(TovTest::kPixelSetFrames, 1, TovTest::kPixelSetSide, TovTest::kPixelSetSide));
    set.setTextInfo({{"description", std::to_string(pixel)}});
    const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide,
                                            static_cast<std::uint16_t>(pixel));
    for (int s = 0; s < TovTest::kPixelSetFrames; ++s) {
        set.setFrameRef(s, json{prefix + TovTest::pixelSetFrameName(s)});
        auto frame = set.imageData(s);
        if (!frame->open(Tov::IoImageDataDevice::Write)) return false;
        frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
        frame->close();
    }
    set.close();
    return true;
}

}  // namespace

// A writer killed while its frames wait in a subfolder: what it made there
// goes with the next writer, as it does in the document's folder.
TEST(PlantedJournal, WhatAKilledWriterMadeInASubfolderGoes) {
    for (int at = 1; at <= 4; ++at) {
        SCOPED_TRACE("killed at rename " + std::to_string(at));
        TovTest::TempDir dir;
        fs::create_directories(dir.path() / "sub");
        const std::string document = (dir.path() / "s.json").string();
        ASSERT_TRUE(writeNamedSet(document, 1, "sub/"));
        killedAtRename(at, [&] { writeNamedSet(document, 2, "sub/"); });
        if (::testing::Test::HasFatalFailure()) return;
        ASSERT_TRUE(writeNamedSet(document, 3, "sub/"));
        EXPECT_TRUE(openForUpdate(document));
        EXPECT_EQ(pixelOf(document), 3);
        for (const auto& entry : fs::directory_iterator(dir.path() / "sub"))
            EXPECT_FALSE(Tov::detail::isHiddenName(entry.path().string()) ||
                         Tov::detail::isFreshName(entry.path().string()))
                << entry.path() << " is left";
    }
}

// A truncating rewrite that names its frames anew each time, killed again
// and again once it gave some of them their names: nothing of the killed
// writers piles up. A clean rewrite and a delete leave only the first set's
// frames, which the first rewrite's emptied document named (as a clean
// rewrite under new names leaves them).
TEST(PlantedJournal, RewritesKilledAgainAndAgainLeaveNothingBehind) {
    TovTest::TempDir dir;
    const std::string document = (dir.path() / "s.json").string();
    ASSERT_TRUE(writeNamedSet(document, 1, "r0-"));
    for (int round = 1; round <= 12; ++round) {
        killedAtRename(2 + round % 3, [&] { writeNamedSet(document, 2, "r" + std::to_string(round) + "-"); });
        if (::testing::Test::HasFatalFailure()) return;
    }
    ASSERT_TRUE(writeNamedSet(document, 3, "last-"));
    ASSERT_TRUE(Tov::IoImageFile::deleteFile(document));
    std::set<std::string> left, first;
    for (const auto& entry : fs::directory_iterator(dir.path()))
        left.insert(entry.path().filename().string());
    for (int frame = 0; frame < TovTest::kPixelSetFrames; ++frame)
        first.insert("r0-" + TovTest::pixelSetFrameName(frame));
    EXPECT_EQ(left, first);
}

// A writer of another set nested in a writer on the same thread, killed:
// what either made carries a mark its own journal records, and the next
// writer of the folder leaves none of it.
TEST(PlantedJournal, ANestedWriterKilledLeavesNothingBehind) {
    for (int at = 1; at <= 5; ++at) {
        SCOPED_TRACE("killed at rename " + std::to_string(at));
        TovTest::TempDir dir;
        const std::string outer = (dir.path() / "a.json").string();
        const std::string inner = (dir.path() / "b.json").string();
        ASSERT_TRUE(writeNamedSet(outer, 1, "a-"));
        ASSERT_TRUE(writeNamedSet(inner, 1, "b-"));
        killedAtRename(at, [&] {
            Tov::JsonFileDevice set(outer);
            if (!set.open(IoDevice::ReadUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr)) return;
            const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide, 2);
            auto frame = set.imageData(0);
            if (!frame->open(Tov::IoImageDataDevice::Write)) return;
            frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
            frame->close();
            writeNamedSet(inner, 2, "b2-");
            set.close();
        });
        if (::testing::Test::HasFatalFailure()) return;
        EXPECT_TRUE(openForUpdate(outer));
        for (const auto& entry : fs::directory_iterator(dir.path()))
            EXPECT_FALSE(Tov::detail::isHiddenName(entry.path().string()) ||
                         Tov::detail::isFreshName(entry.path().string()) ||
                         Tov::detail::isJournalName(entry.path().string()))
                << entry.path() << " is left";
        EXPECT_NE(pixelOf(outer), TovTest::kNoPixelSet - 1);
    }
}

namespace {

// The names in folder that the library makes for a while (hidden, fresh or
// second names, journals, a writers' lock file).
std::set<std::string> libraryNamesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string path = entry.path().string();
        if (Tov::detail::isHiddenName(path) || Tov::detail::isFreshName(path) ||
            Tov::detail::isJournalName(entry.path().filename().string()) ||
            Tov::JsonSetLock::isWritersLockName(path))
            names.insert(entry.path().filename().string());
    }
    return names;
}

// Forks a child that holds `folder`'s writers' lock, says so on `held`,
// waits for a word on `go`, and then runs `writer` (whose own take of the
// folder nests in the held one): 0 when the writer went through.
pid_t holdThenWrite(const fs::path& folder, int held, int go, const std::function<bool()>& writer) {
    const pid_t child = ::fork();
    if (child != 0) return child;
    Tov::JsonSetLock::FolderLocks locks;
    if (!locks.lock({(folder / "x.json").string()})) ::_exit(2);
    const char word = 1;
    char heard = 0;
    if (::write(held, &word, 1) != 1 || ::read(go, &heard, 1) != 1) ::_exit(3);
    const bool wrote = writer();
    locks.unlock();
    ::_exit(wrote ? 0 : 1);
}

// The writers, each of its folder, in two processes that each hold their
// folder before either writer starts: whether both went through before the
// hang deadline.
bool inTwoProcesses(const fs::path& a, const std::function<bool()>& writerOfA, const fs::path& b,
                    const std::function<bool()>& writerOfB) {
    int aHeld[2], bHeld[2];
    if (::pipe(aHeld) != 0) return false;
    if (::pipe(bHeld) != 0) return false;
    const pid_t ofA = holdThenWrite(a, aHeld[1], bHeld[0], writerOfA);
    const pid_t ofB = holdThenWrite(b, bHeld[1], aHeld[0], writerOfB);
    for (const int fd : {aHeld[0], aHeld[1], bHeld[0], bHeld[1]}) ::close(fd);
    const bool wentA = ofA > 0 && TovTest::waitForChild(ofA) == 0;
    const bool wentB = ofB > 0 && TovTest::waitForChild(ofB) == 0;
    return wentA && wentB;
}

// The same in two threads of one process (a child judged by the deadline).
bool inTwoThreads(const fs::path& a, const std::function<bool()>& writerOfA, const fs::path& b,
                  const std::function<bool()>& writerOfB) {
    return TovTest::inChild([&] {
               std::barrier both(2);
               bool went[2] = {false, false};
               const auto holdThenRun = [&both](const fs::path& folder, const std::function<bool()>& writer,
                                                bool& wrote) {
                   Tov::JsonSetLock::FolderLocks locks;
                   const bool held = locks.lock({(folder / "x.json").string()});
                   both.arrive_and_wait();
                   wrote = held && writer();
               };
               std::thread ofA(holdThenRun, std::cref(a), std::cref(writerOfA), std::ref(went[0]));
               std::thread ofB(holdThenRun, std::cref(b), std::cref(writerOfB), std::ref(went[1]));
               ofA.join();
               ofB.join();
               return went[0] && went[1] ? 0 : 1;
           }) == 0;
}

}  // namespace

// A move between two folders killed, then a writer of each folder at once,
// each holding its own folder before either finishes the move: the replay of
// either side never waits for the other folder while it holds its own, so
// both go through, and both sets are whole with nothing of the move left.
TEST(PlantedJournal, WritersOfBothFoldersOfAKilledMoveAtOnceBothGoThrough) {
    using AtOnce = bool (*)(const fs::path&, const std::function<bool()>&, const fs::path&,
                            const std::function<bool()>&);
    const std::vector<std::pair<const char*, AtOnce>> forms = {{"two processes", inTwoProcesses},
                                                               {"two threads", inTwoThreads}};
    // Before its commit (a second name placed), and once it set its source
    // document aside.
    for (const auto& [form, atOnce] : forms)
        for (const int at : {2, 7}) {
            SCOPED_TRACE(std::string(form) + ", the move killed at rename " + std::to_string(at));
            const TwoFolders folders;
            const fs::path& a = folders.a;
            const fs::path& b = folders.b;
            ASSERT_TRUE(folders.made);
            killedAtRename(
                at, [&] { Tov::IoImageFile::moveFile((a / "s.json").string(), (b / "s.json").string()); });
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_TRUE(fs::exists(a / Tov::detail::journalNameOf("s.json")));
            ASSERT_TRUE(fs::exists(b / Tov::detail::journalNameOf("s.json")));
            // Each writes a set of its own frame names.
            EXPECT_TRUE(atOnce(
                a, [&] { return writeNamedSet((a / "t.json").string(), 5, "t-"); }, b,
                [&] { return writeNamedSet((b / "u.json").string(), 6, "u-"); }))
                << "a writer did not go through";
            EXPECT_EQ(pixelOf(a / "t.json"), 5);
            EXPECT_EQ(pixelOf(b / "u.json"), 6);
            // The moved set is whole on one side.
            EXPECT_EQ(fs::exists(a / "s.json") ? pixelOf(a / "s.json") : pixelOf(b / "s.json"), 1);
            EXPECT_NE(fs::exists(a / "s.json"), fs::exists(b / "s.json"));
            EXPECT_EQ(libraryNamesIn(a), std::set<std::string>{});
            EXPECT_EQ(libraryNamesIn(b), std::set<std::string>{});
        }
}

namespace {

// A folder copied whole, as `cp -a` copies it: new files of the same bytes,
// modes and modification times.
void copyWhole(const fs::path& from, const fs::path& to) {
    fs::copy(from, to, fs::copy_options::recursive);
    for (const auto& entry : fs::recursive_directory_iterator(from))
        if (entry.is_regular_file())
            fs::last_write_time(to / fs::relative(entry.path(), from), fs::last_write_time(entry.path()));
}

// Whether the folder holds a name of the library's own forms (a hidden or
// fresh name, a journal): what a writer that stopped left.
std::string libraryNameIn(const fs::path& folder) {
    for (const auto& entry : fs::directory_iterator(folder)) {
        const std::string name = entry.path().string();
        if (Tov::detail::isHiddenName(name) || Tov::detail::isFreshName(name) ||
            Tov::detail::isJournalName(name))
            return name;
    }
    return "";
}

}  // namespace

// A writer killed once it gave a file a name nothing had, or with frames of
// a document it set aside still at their names; the user then changes that
// file outside the library, or copies the folder whole. The next writer of
// the folder finishes everything else, but removes a recorded file only
// while it is the one recorded: another file at its name (a new one, or the
// same one written again) stays, and so do the copied folder's. With
// nothing changed, the replay removes it.
TEST(PlantedJournal, AFileChangedSinceTheJournalRecordedItStays) {
    struct Killed {
        const char* what;
        // Kills the writer in folders a (the set s.json, pixel 1) and b; the
        // folder of its journal.
        std::function<fs::path(const fs::path& a, const fs::path& b)> kill;
        // A file it recorded, and others it recorded that the replay removes
        // (but in a copied folder).
        const char* recorded;
        std::vector<const char*> goneToo;
    };
    const std::vector<Killed> killed = {
        {"a copy killed while it places its frames (past its first)",
         [](const fs::path& a, const fs::path& b) {
             // The 1st rename records the copies; the 2nd places f1.tif.
             killedAtRename(3, [&] {
                 Tov::IoImageFile::copyFile((a / "s.json").string(), (b / "s.json").string(), false);
             });
             return b;
         },
         "f1.tif",
         {}},
        {"a move killed while it places its frames (past its first)",
         [](const fs::path& a, const fs::path& b) {
             killedAtRename(
                 2, [&] { Tov::IoImageFile::moveFile((a / "s.json").string(), (b / "s.json").string()); });
             return b;
         },
         "f1.tif",
         {}},
        {"a delete killed once it set its document aside",
         [](const fs::path& a, const fs::path&) {
             killedAtRename(2, [&] { Tov::IoImageFile::deleteFile((a / "s.json").string()); });
             return a;
         },
         "f1.tif",
         {"f2.tif", "f3.tif", "f4.tif"}},
        {"a device's Write killed once it named a batch",
         [](const fs::path&, const fs::path& b) {
             // The 1st rename records the batch; the 2nd names f1.tif.
             killedAtRename(3, [&] { TovTest::writePixelSet((b / "n.json").string(), 2); });
             return b;
         },
         "f1.tif",
         {}},
    };
    struct Change {
        const char* what;
        // Changes the file at path (or its folder), after the kill; the
        // folder the next writer then works in.
        std::function<fs::path(const fs::path& folder, const fs::path& path)> change;
        bool stays;
    };
    const std::vector<Change> changes = {
        {"nothing changed", [](const fs::path& folder, const fs::path&) { return folder; }, false},
        {"a new file put at its name",
         [](const fs::path& folder, const fs::path& path) {
             TovTest::writeText(folder / "mine.tmp", "the user's");
             fs::rename(folder / "mine.tmp", path);
             return folder;
         },
         true},
        {"written again, longer",
         [](const fs::path& folder, const fs::path& path) {
             TovTest::writeText(path, TovTest::readText(path) + "more");
             return folder;
         },
         true},
        {"written again in place, later",
         [](const fs::path& folder, const fs::path& path) {
             const std::string bytes(TovTest::readText(path).size(), 'u');
             const fs::file_time_type was = fs::last_write_time(path);
             TovTest::writeText(path, bytes);
             fs::last_write_time(path, was + std::chrono::seconds(1));
             return folder;
         },
         true},
        {"its folder copied whole",
         [](const fs::path& folder, const fs::path&) {
             const fs::path copy = folder.string() + "-copy";
             copyWhole(folder, copy);
             return copy;
         },
         true},
    };
    for (const Killed& k : killed)
        for (const Change& c : changes) {
            SCOPED_TRACE(std::string(k.what) + ", " + c.what);
            const TwoFolders folders;
            ASSERT_TRUE(folders.made);
            const fs::path folder = k.kill(folders.a, folders.b);
            if (::testing::Test::HasFatalFailure()) return;
            ASSERT_NE(libraryNameIn(folder), "") << "the writer left no journal";
            ASSERT_TRUE(fs::exists(folder / k.recorded));
            const fs::path at = c.change(folder, folder / k.recorded);
            const std::string bytes = TovTest::readText(at / k.recorded);
            const std::map<std::string, std::string> original = TovTest::snapshot(folder);
            // A writer of the folder goes by.
            EXPECT_TRUE(Tov::IoImageFile::deleteFile((at / "nobodys.json").string()));
            EXPECT_EQ(libraryNameIn(at), "") << "left by the replay";
            // In a folder copied whole no file is one recorded.
            for (const char* name : k.goneToo) {
                EXPECT_EQ(fs::exists(at / name), at != folder) << name;
            }
            if (c.stays) {
                EXPECT_EQ(TovTest::readText(at / k.recorded), bytes) << "the file changed since is not kept";
            } else {
                EXPECT_FALSE(fs::exists(at / k.recorded)) << "the file recorded is not removed";
            }
            if (at != folder) {
                EXPECT_EQ(TovTest::snapshot(folder), original) << "changed in the folder copied";
            }
        }
}

// A journal grows by lines, one for each batch of names given: each line
// whole is obeyed, one a stop cut short (and what would follow it) names
// files never given their names, which stay; a line the library does not
// write is not obeyed.
TEST(PlantedJournal, ItsLinesAreObeyedUpToOneCutShort) {
    struct Case {
        const char* what;
        std::string last;  // after the line naming a.tif
        bool obeyed;
    };
    const json firstLine = {{"mark", kMark},           {"process", 1},
                            {"document", "s.json"},    {"folders", json::array()},
                            {"placed", json::array()}, {"placedIdentities", json::array()}};
    for (const Case& c : std::vector<Case>{
             {"a line cut short", R"({"placed":["b.tif"],"placedIdentities":[)", true},
             {"a line with no end", "B", true},
             {"a line of another member", "{\"source\":\"b.json\"}\n", false},
         }) {
        SCOPED_TRACE(c.what);
        TovTest::TempDir dir;
        for (const char* name : {"a.tif", "b.tif"}) TovTest::writeText(dir.path() / name, name);
        const json line = {{"placed", {"a.tif"}},
                           {"placedIdentities", {TovTest::recordedIdentity(dir.path() / "a.tif")}}};
        std::string last = c.last;
        if (last == "B")
            last = json{{"placed", {"b.tif"}},
                        {"placedIdentities", {TovTest::recordedIdentity(dir.path() / "b.tif")}}}
                       .dump();
        const fs::path journal = dir.path() / Tov::detail::journalNameOf("s.json");
        TovTest::writeText(journal, firstLine.dump() + "\n" + line.dump() + "\n" + last);
        ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
        errno = 0;
        EXPECT_EQ(Tov::IoImageFile::deleteFile((dir.path() / "s.json").string()), c.obeyed)
            << std::strerror(errno);
        EXPECT_EQ(fs::exists(dir.path() / "a.tif"), !c.obeyed);
        EXPECT_TRUE(fs::exists(dir.path() / "b.tif"));
        EXPECT_EQ(fs::exists(journal), !c.obeyed);
        if (!c.obeyed) {
            EXPECT_EQ(errno, EINVAL);
        }
    }
}
