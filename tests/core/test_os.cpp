// The OS layer: its transfers, its renames, its hidden files, its durable
// replace (what a replaced file keeps, and that nothing is replaced before the
// commit), and that a memory map is owned from the moment it exists.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <regex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/FailingAllocator.h"
#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "tov/core/IoFileDevice.h"
#include "tov/core/detail/Os.h"

namespace {

namespace fs = std::filesystem;
namespace os = Tov::detail;

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> namesIn(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

mode_t modeOf(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(os::statusOf(path, status, false), 0);
    return status.st_mode & 07777;
}

// The errno value a call threw as std::system_error; 0 when it threw nothing.
int thrownError(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::system_error& e) {
        EXPECT_EQ(e.code().category(), std::generic_category());
        return e.code().value();
    }
    return 0;
}

TEST(OsTransfers, ReadsStopAtTheEndAndWritesFailWithTheSystemsError) {
    TovTest::TempDir dir;
    const std::string path = dir.file("f.bin");
    writeText(path, "abcdef");
    os::UniqueFd fd(os::openPath(path, O_RDONLY));
    ASSERT_TRUE(fd);
    char buffer[16] = {};
    EXPECT_EQ(os::preadAll(fd.get(), 2, buffer, sizeof buffer), 4u);
    EXPECT_EQ(std::string(buffer, 4), "cdef");
    EXPECT_EQ(os::preadAll(fd.get(), 100, buffer, sizeof buffer), 0u);
    EXPECT_EQ(os::readAll(fd.get(), buffer, 3), 3u);
    EXPECT_EQ(os::readAll(fd.get(), buffer, sizeof buffer), 3u);  // from the position on
    EXPECT_EQ(std::string(buffer, 3), "def");
    // A descriptor open for reading only refuses a write: its errno, thrown.
    EXPECT_EQ(thrownError([&] { os::writeAll(fd.get(), "x", 1); }), EBADF);
    EXPECT_EQ(thrownError([&] { os::pwriteAll(fd.get(), 0, "x", 1); }), EBADF);
    os::UniqueFd out(os::openPath(path, O_WRONLY));
    ASSERT_TRUE(out);
    // No byte can lie beyond the largest offset.
    EXPECT_EQ(thrownError([&] { os::pwriteAll(out.get(), std::numeric_limits<long long>::max(), "x", 1); }),
              EFBIG);
    EXPECT_EQ(out.closeChecked(), 0);
    EXPECT_EQ(readText(path), "abcdef");
}

TEST(OsTransfers, CopyBytesCopiesFromThePositionInTheKernelOrThroughABuffer) {
    TovTest::TempDir dir;
    std::string bytes;
    for (int i = 0; i < (3 << 20) + 17; ++i) bytes.push_back(static_cast<char>(i * 7 + (i >> 13)));
    writeText(dir.file("from.bin"), bytes);
    // A file copies in the kernel; a pipe cannot, and goes through the buffer.
    for (const bool throughPipe : {false, true}) {
        SCOPED_TRACE(throughPipe ? "pipe" : "file");
        os::UniqueFd from(os::openPath(dir.file("from.bin"), O_RDONLY));
        ASSERT_TRUE(from);
        ASSERT_EQ(::lseek(from.get(), 5, SEEK_SET), 5);
        os::UniqueFd to(os::openPath(dir.file("to.bin"), O_WRONLY | O_CREAT | O_TRUNC, 0600));
        ASSERT_TRUE(to);
        if (throughPipe) {
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            os::UniqueFd readEnd(ends[0]);
            {
                os::UniqueFd writeEnd(ends[1]);
                ASSERT_EQ(::fcntl(readEnd.get(), F_SETPIPE_SZ, 1 << 20) >= 0, true);
                os::writeAll(writeEnd.get(), bytes.data() + 5, 1 << 20);
            }
            os::copyBytes(readEnd.get(), to.get());
            EXPECT_EQ(readText(dir.file("to.bin")), bytes.substr(5, 1 << 20));
        } else {
            os::copyBytes(from.get(), to.get());
            EXPECT_EQ(readText(dir.file("to.bin")), bytes.substr(5));
        }
    }
}

// Some file systems answer 0 to an in-kernel copy they cannot make, as if
// the file were empty: the bytes then go through the buffer, never lost.
TEST(OsTransfers, AnInKernelCopyThatMovesNothingAtOnceFallsBackToTheBuffer) {
    TovTest::TempDir dir;
    const std::string bytes(100000, 'q');
    writeText(dir.file("from.bin"), bytes);
    EXPECT_EQ(TovTest::inChild([&] {
                  TovTest::failCallsOn({SYS_copy_file_range}, TovTest::kAnyArgument, 0);
                  os::UniqueFd from(os::openPath(dir.file("from.bin"), O_RDONLY));
                  os::UniqueFd to(os::openPath(dir.file("to.bin"), O_WRONLY | O_CREAT | O_TRUNC, 0600));
                  if (!from || !to) return 1;
                  os::copyBytes(from.get(), to.get());
                  return 0;
              }),
              0);
    EXPECT_EQ(readText(dir.file("to.bin")), bytes);
}

TEST(OsNames, RenameNoReplaceNeverReplacesAndRenameBesideTakesAHiddenName) {
    TovTest::TempDir dir;
    writeText(dir.file("a"), "A");
    writeText(dir.file("b"), "B");
    EXPECT_EQ(os::renameNoReplace(dir.file("a"), dir.file("b")), EEXIST);
    EXPECT_EQ(readText(dir.file("a")), "A");
    EXPECT_EQ(readText(dir.file("b")), "B");
    EXPECT_EQ(os::renameNoReplace(dir.file("a"), dir.file("c")), 0);
    EXPECT_EQ(readText(dir.file("c")), "A");
    EXPECT_EQ(os::renameNoReplace(dir.file("a"), dir.file("d")), ENOENT);

    const std::string aside = os::renameBeside(dir.file("c"), dir.file("b"));
    EXPECT_EQ(fs::path(aside).parent_path(), dir.path());
    EXPECT_EQ(readText(aside), "A");
    EXPECT_EQ(namesIn(dir.path()), (std::vector<std::string>{fs::path(aside).filename().string(), "b"}));
    EXPECT_EQ(os::removeFile(aside), 0);
    EXPECT_EQ(os::removeFile(aside), ENOENT);
}

// A file waiting for a document keeps its kind's extension, and is no hidden
// file; a second name never replaces a file.
TEST(OsNames, FreshVisibleNamesKeepTheExtensionAndLinkBesideNeverReplaces) {
    TovTest::TempDir dir;
    writeText(dir.file("a"), "A");
    const std::string fresh = os::freshNameBeside(dir.file("seq002_c1.tif"));
    EXPECT_EQ(fs::path(fresh).parent_path(), dir.path());
    EXPECT_TRUE(
        std::regex_match(fs::path(fresh).filename().string(),
                         std::regex("seq002_c1\\.tov-" + std::to_string(::getpid()) + "-[0-9a-f]{16}\\.tif")))
        << fresh;
    EXPECT_FALSE(os::isHiddenName(fresh));
    EXPECT_TRUE(os::isFreshName(fresh));
    EXPECT_NE(os::freshNameBeside(dir.file("seq002_c1.tif")), fresh);

    const std::string second = os::linkBeside(dir.file("a"), dir.file("seq.tif"), os::Beside::Visible);
    EXPECT_EQ(readText(second), "A");
    EXPECT_EQ(readText(dir.file("a")), "A");
    EXPECT_EQ(fs::hard_link_count(dir.path() / "a"), 2u);
    EXPECT_EQ(os::linkNoReplace(dir.file("a"), second), EEXIST);
}

// The one recognition of both forms, which users' look-alike names pass.
TEST(OsNames, HiddenAndFreshNamesAreToldFromLookAlikes) {
    struct Case {
        const char* name;
        bool hidden, fresh;
    };
    const Case cases[] = {
        {".tov-812-3f09a2c4d1e8b7a6.part", true, false},
        {"/some/folder/.tov-812-7.part", true, false},  // left by an earlier build
        {"seq002_c1.tov-812-3f09a2c4d1e8b7a6.tif", false, true},
        {"s.tov-1-a.json", false, true},
        {".tov-notes.part", false, false},
        {".tov--12.part", false, false},
        {".tov-12-.part", false, false},
        {".tov-12-ab.cd.part", false, false},
        {"seq.tov-12-.tif", false, false},
        {".tov-12-ab.tif", false, false},  // no name before the fresh part
        {"seq.tov-x1-ab.tif", false, false},
        {"seq002_c1.tif", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(os::isHiddenName(c.name), c.hidden);
        EXPECT_EQ(os::isFreshName(c.name), c.fresh);
    }
}

// An operation's mark is in every name made while it is in place, and in
// no look-alike; the journal's name is told from both other forms.
TEST(OsNames, NamesMadeUnderAMarkCarryItAndLookAlikesDoNot) {
    const std::string mark = os::newNameMark();
    std::string hidden, fresh, inner;
    {
        const os::NameMark named(mark);
        hidden = os::hiddenNameBeside("/f/seq001_c1.tif");
        fresh = os::freshNameBeside("/f/seq001_c1.tif");
        const os::NameMark nested(os::newNameMark());
        inner = os::hiddenNameBeside("/f/seq001_c1.tif");
    }
    // A fresh name beside a name at the limit gives up the end of the stem
    // (a multibyte character whole), and keeps its fresh part and extension.
    std::string longest, accented;
    {
        const os::NameMark named(mark);
        longest = os::freshNameBeside("/f/" + std::string(251, 'n') + ".tif");
        accented = os::freshNameBeside("/f/" + std::string(1, 'x') + [] {
            std::string text;
            while (text.size() < 250) text += "é";
            return text;
        }() + ".tif");
    }
    for (const std::string& name : {longest, accented}) {
        const std::string leaf = fs::path(name).filename().string();
        EXPECT_LE(leaf.size(), 255u) << leaf;
        EXPECT_TRUE(leaf.ends_with(".tif")) << leaf;
        EXPECT_TRUE(os::isFreshName(name)) << leaf;
        EXPECT_TRUE(os::carriesMark(name, mark)) << leaf;
        const std::string stem = leaf.substr(0, leaf.find(".tov-"));
        // Never a cut inside a two-byte character.
        EXPECT_NE(static_cast<unsigned char>(stem.back()), 0xC3) << leaf;
    }
    EXPECT_EQ(fs::path(longest).filename().string().size(), 255u);
    EXPECT_TRUE(os::carriesMark(hidden, mark)) << hidden;
    EXPECT_TRUE(os::carriesMark(fresh, mark)) << fresh;
    EXPECT_TRUE(os::isHiddenName(hidden));
    EXPECT_TRUE(os::isFreshName(fresh));
    EXPECT_FALSE(os::carriesMark(inner, mark)) << inner;
    for (const std::string& other :
         {os::hiddenNameBeside("/f/x"), os::freshNameBeside("/f/seq001_c1.tif"),
          std::string("seq001_c1.tov-99-3.tif"), "seq001_c1.tov-99-" + mark + ".tif", mark + ".tif"})
        EXPECT_FALSE(os::carriesMark(other, mark)) << other;
    EXPECT_FALSE(os::carriesMark(hidden, ""));

    const std::string journal = os::journalNameOf("/f/s.json");
    EXPECT_EQ(journal, ".tov-s.json.journal");
    EXPECT_TRUE(os::isJournalName("/f/" + journal));
    EXPECT_FALSE(os::isHiddenName(journal));
    EXPECT_FALSE(os::isFreshName(journal));
    EXPECT_FALSE(os::isJournalName(hidden));
    EXPECT_FALSE(os::isJournalName("s.journal"));
    // A document name too long to be kept whole in its journal's name.
    const std::string longName = os::journalNameOf(std::string(250, 'n') + ".json");
    EXPECT_LE(longName.size(), 255u);
    EXPECT_TRUE(os::isJournalName(longName));
}

TEST(OsNames, HiddenFilesHaveOneNameFormPassOverTakenNamesAndGoUnlessKept) {
    TovTest::TempDir dir;
    const os::Folder folder(dir.path().string());
    const std::regex form("\\.tov-" + std::to_string(::getpid()) + "-[0-9a-f]{16}\\.part");
    std::string first;
    {
        os::TemporaryFile file(folder, "t.qx5");
        first = fs::path(file.path()).filename().string();
        EXPECT_TRUE(std::regex_match(first, form)) << first;
        EXPECT_TRUE(os::isHiddenName(file.path()));
        EXPECT_EQ(fs::path(file.path()).parent_path(), dir.path());
        EXPECT_EQ(modeOf(file.path()), 0600u);
    }
    EXPECT_TRUE(namesIn(dir.path()).empty()) << "an unkept hidden file stays";
    // Names of this process's number are taken (as by a killed process
    // whose number came back, or a neighbour who read it): no name made
    // is one of them, and they are left as they are.
    std::vector<std::string> taken;
    for (int n = 0; n < os::kHiddenNameAttempts; ++n) {
        taken.push_back(".tov-" + std::to_string(::getpid()) + "-" + std::to_string(n) + ".part");
        writeText(dir.file(taken.back()), "left");
    }
    os::TemporaryFile file(folder, "t.qx5");
    const std::string made = fs::path(file.path()).filename().string();
    EXPECT_TRUE(std::regex_match(made, form)) << made;
    EXPECT_NE(made, first);
    for (const std::string& name : taken) EXPECT_EQ(readText(dir.file(name)), "left");
    os::writeAll(file.fd(), "kept", 4);
    file.close();
    file.kept();
    EXPECT_EQ(readText(dir.file(made)), "kept");
}

// ---- the durable replace ----

struct ReplaceCase {
    const char* name;
    bool targetExists;
    os::Replace how;
    int expectedError;         // of the commit
    const char* expectedText;  // the target's after the commit
};

class OsReplace : public ::testing::TestWithParam<ReplaceCase> {};

TEST_P(OsReplace, CommitsWholeOrLeavesTheTargetAndNoHiddenFile) {
    const ReplaceCase& c = GetParam();
    TovTest::TempDir dir;
    const std::string target = dir.file("doc.json");
    if (c.targetExists) {
        writeText(target, "old");
        ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    }
    int error = 0;
    {
        os::FileReplacement next(target, c.how, 0640);
        EXPECT_EQ(next.replaces(), c.targetExists && c.how == os::Replace::Over);
        os::writeAll(next.fd(), "new", 3);
        // Until the commit, the target is as it was.
        EXPECT_EQ(readText(target), c.targetExists ? "old" : "");
        error = thrownError([&] { next.commit(); });
    }
    EXPECT_EQ(error, c.expectedError);
    EXPECT_EQ(readText(target), c.expectedText);
    // The replaced file's mode is kept; a new file takes the one asked for.
    EXPECT_EQ(modeOf(target), c.targetExists ? 0604u : 0640u);
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"doc.json"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OsReplace,
    ::testing::Values(ReplaceCase{"over_existing", true, os::Replace::Over, 0, "new"},
                      ReplaceCase{"over_nothing", false, os::Replace::Over, 0, "new"},
                      ReplaceCase{"never_onto_free", false, os::Replace::Never, 0, "new"},
                      ReplaceCase{"never_onto_taken", true, os::Replace::Never, EEXIST, "old"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OsReplaceSteps, AnUncommittedReplacementChangesNothingAndADefaultNewFileFollowsTheUmask) {
    TovTest::TempDir dir;
    const std::string target = dir.file("frame.tif");
    writeText(target, "old");
    {
        os::FileReplacement next(target, os::Replace::Over);
        os::writeAll(next.fd(), "half", 4);
    }  // given up (an exception, a failed write)
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"frame.tif"});

    const mode_t mask = ::umask(027);
    {
        os::FileReplacement next(dir.file("new.tif"), os::Replace::Never);
        next.commit();
    }
    ::umask(mask);
    EXPECT_EQ(modeOf(dir.file("new.tif")), 0640u);
    // A folder cannot be replaced by a file: the commit fails, and both stay.
    fs::create_directory(dir.file("folder"));
    os::FileReplacement onFolder(dir.file("folder"), os::Replace::Over);
    EXPECT_EQ(thrownError([&] { onFolder.commit(); }), EISDIR);
    EXPECT_TRUE(fs::is_directory(dir.file("folder")));
}

// ---- a neighbour at the hidden name ----

// A private file outside the folder, which a link swapped in at the hidden
// name leads to.
std::string g_private;
os::ReplaceStep g_swapAt = os::ReplaceStep::Finish;

void swapAtStep(os::ReplaceStep step, const std::string& hidden) {
    if (step == g_swapAt) TovTest::swapInLink(hidden, g_private);
}

struct SwapCase {
    const char* name;
    os::ReplaceStep step;
    bool handedOver;  // written by a writer of its own, which closes it; finished beside
};

class OsReplaceSwapped : public ::testing::TestWithParam<SwapCase> {};

// Whatever takes the hidden name while the file is written, the finish acts
// on the file it made: the link's file keeps its mode and bytes, and the
// target stays the old file, never a link.
TEST_P(OsReplaceSwapped, ALinkAtTheHiddenNameIsNeitherChangedNorRenamedIntoPlace) {
    const SwapCase& c = GetParam();
    TovTest::TempDir dir, outside;
    g_private = outside.file("private.key");
    writeText(g_private, "secret");
    ASSERT_EQ(::chmod(g_private.c_str(), 0600), 0);
    const std::string target = dir.file("frame.tif");
    writeText(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    g_swapAt = c.step;
    os::TestSeam seam;
    seam.pause = swapAtStep;
    os::setTestSeam(&seam);
    const int error = thrownError([&] {
        os::FileReplacement next(target, os::Replace::Over);
        os::writeAll(next.fd(), "new", 3);
        if (!c.handedOver) return next.commit();
        EXPECT_EQ(os::closeChecked(next.handOver()), 0);
        (void)os::removeFile(next.finishBeside());
    });
    os::setTestSeam(nullptr);
    EXPECT_NE(error, 0);
    EXPECT_EQ(modeOf(g_private), 0600u);
    EXPECT_EQ(readText(g_private), "secret");
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(target))) << "the target is a link";
    EXPECT_EQ(readText(target), "old");
    EXPECT_EQ(modeOf(target), 0644u);
}

INSTANTIATE_TEST_SUITE_P(Steps, OsReplaceSwapped,
                         ::testing::Values(SwapCase{"at_the_finish", os::ReplaceStep::Finish, false},
                                           SwapCase{"before_the_rename", os::ReplaceStep::Rename, false},
                                           SwapCase{"handed_over_at_the_finish", os::ReplaceStep::Finish,
                                                    true}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- a neighbour who swaps the folder ----

// Another folder, the one a link swapped in for the target's folder leads
// to, holding a file of the target's name.
std::string g_otherFolder;

// Renames the folder of the hidden file away and puts a link to the other
// folder in its place; a second name of the hidden file in the other folder
// lets a step that looks names up again go on there.
void swapFolderAtStep(os::ReplaceStep step, const std::string& hidden) {
    if (step != g_swapAt) return;
    const fs::path folder = fs::path(hidden).parent_path();
    TovTest::swapInLink(folder.string(), g_otherFolder);
    const fs::path moved = folder.string() + ".moved";
    ASSERT_EQ(::link((moved / fs::path(hidden).filename()).c_str(),
                     (fs::path(g_otherFolder) / fs::path(hidden).filename()).c_str()),
              0);
}

class OsReplaceFolderSwapped : public ::testing::TestWithParam<SwapCase> {};

// Whatever takes the folder's name while the file is written, the
// replacement finishes in the folder it began in: the other folder's file
// keeps its bytes, and the folder begun in holds the new file alone.
TEST_P(OsReplaceFolderSwapped, TheReplacementActsOnTheFolderItOpened) {
    const SwapCase& c = GetParam();
    TovTest::TempDir temp;
    const fs::path folder = temp.path() / "set";
    const fs::path other = temp.path() / "private";
    fs::create_directory(folder);
    fs::create_directory(other);
    g_otherFolder = other.string();
    writeText((other / "frame.tif").string(), "private");
    const std::string target = (folder / "frame.tif").string();
    writeText(target, "old");
    g_swapAt = c.step;
    os::TestSeam seam;
    seam.pause = swapFolderAtStep;
    os::setTestSeam(&seam);
    std::string hidden;
    const int error = thrownError([&] {
        os::FileReplacement next(target, os::Replace::Over);
        hidden = fs::path(next.path()).filename().string();
        os::writeAll(next.fd(), "new", 3);
        next.commit();
    });
    os::setTestSeam(nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(readText((other / "frame.tif").string()), "private");
    EXPECT_EQ(namesIn(other), (std::vector<std::string>{hidden, "frame.tif"}));
    const fs::path opened = folder.string() + ".moved";
    EXPECT_EQ(readText((opened / "frame.tif").string()), "new");
    EXPECT_EQ(namesIn(opened), std::vector<std::string>{"frame.tif"});
}

INSTANTIATE_TEST_SUITE_P(Steps, OsReplaceFolderSwapped,
                         ::testing::Values(SwapCase{"at_the_finish", os::ReplaceStep::Finish, false},
                                           SwapCase{"before_the_rename", os::ReplaceStep::Rename, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- file systems that refuse owners or modes ----

struct RefusalCase {
    const char* name;
    int ownerError;       // what every fchown answers (0: made)
    int modeError;        // what every fchmod answers (0: made)
    mode_t targetMode;    // of the file replaced (another user's, where the process is root)
    int expectedError;    // of the commit
    mode_t expectedMode;  // of the target after it
};

class OsReplaceRefusals : public ::testing::TestWithParam<RefusalCase> {};

// An owner the file system will not give (a network share answers EACCES,
// a local one EPERM) leaves the writer's; a file system that keeps no
// modes (ENOSYS, EOPNOTSUPP even for the mode a file has) refuses nothing;
// any other refusal is the write's error, the target left as it was.
TEST_P(OsReplaceRefusals, AnOwnerNotGivenOrNoModesKeptRefuseNothingElseRefusesTheWrite) {
    const RefusalCase& c = GetParam();
    const bool root = ::geteuid() == 0;
    const char* required = std::getenv("TOV_REQUIRE_ROOT");
    if (!root && c.ownerError != 0) {
        if (required != nullptr && std::string(required) != "0" && *required != '\0')
            GTEST_FAIL() << "an owner to give needs root (TOV_REQUIRE_ROOT asks for it)";
        GTEST_SKIP() << "an owner to give needs root";
    }
    TovTest::TempDir dir;
    const std::string target = dir.file("frame.tif");
    writeText(target, "old");
    ASSERT_EQ(::chmod(target.c_str(), c.targetMode), 0);
    // Another user's file: the replacement gives its owner.
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 65534, ::getegid()), 0);
    }
    os::TestSeam seam;
    seam.ownerError = c.ownerError;
    seam.modeError = c.modeError;
    os::setTestSeam(&seam);
    const int error = thrownError([&] {
        os::FileReplacement next(target, os::Replace::Over);
        os::writeAll(next.fd(), "new", 3);
        next.commit();
    });
    os::setTestSeam(nullptr);
    EXPECT_EQ(error, c.expectedError);
    EXPECT_EQ(readText(target), c.expectedError == 0 ? "new" : "old");
    EXPECT_EQ(modeOf(target), c.expectedMode);
    struct stat status {};
    ASSERT_EQ(os::statusOf(target, status, false), 0);
    if (root && c.expectedError == 0) {
        EXPECT_EQ(status.st_uid, c.ownerError == 0 ? 65534u : 0u);
    }
    EXPECT_EQ(namesIn(dir.path()), std::vector<std::string>{"frame.tif"});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OsReplaceRefusals,
    ::testing::Values(RefusalCase{"owner_refused_as_a_share_does", EACCES, 0, 0644, 0, 0644},
                      RefusalCase{"owner_refused_as_a_disk_does", EPERM, 0, 0644, 0, 0644},
                      RefusalCase{"owner_not_given_for_a_fault", EIO, 0, 0644, EIO, 0644},
                      RefusalCase{"no_modes_kept", 0, ENOSYS, 0644, 0, 0600},
                      RefusalCase{"no_modes_kept_nor_asked", 0, ENOSYS, 0600, 0, 0600},
                      RefusalCase{"modes_not_supported", 0, EOPNOTSUPP, 0640, 0, 0600},
                      RefusalCase{"mode_not_given_for_a_fault", 0, EIO, 0644, EIO, 0644}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- memory maps ----

// The mappings of the file at path that the process holds.
int mappingsOf(const std::string& path) {
    std::ifstream maps("/proc/self/maps");
    int count = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= path.size() && line.compare(line.size() - path.size(), path.size(), path) == 0)
            ++count;
    return count;
}

TEST(OsLocks, AWriteLockIsTakenOnlyThroughADescriptorOpenForWritingAndKeepsOtherWritersOut) {
    TovTest::TempDir dir;
    writeText(dir.file("locked.bin"), "x");
    os::UniqueFd reader(os::openPath(dir.file("locked.bin"), O_RDONLY));
    os::UniqueFd first(os::openPath(dir.file("locked.bin"), O_RDWR));
    os::UniqueFd second(os::openPath(dir.file("locked.bin"), O_RDWR));
    ASSERT_TRUE(reader && first && second);
    // A reader cannot take it, so it can keep no writer waiting.
    EXPECT_EQ(os::lockForWriting(reader.get(), os::LockWait::Try), EBADF);
    ASSERT_EQ(os::lockForWriting(first.get(), os::LockWait::Try), 0);
    // Another description of the file, even in this process, is kept out.
    EXPECT_EQ(os::lockForWriting(second.get(), os::LockWait::Try), EWOULDBLOCK);
    first.reset();
    EXPECT_EQ(os::lockForWriting(second.get(), os::LockWait::Wait), 0);
}

// Attributes that change while they are kept: the new file has a value the
// attribute had (not zeros of the length it took meanwhile), and a list of
// names that was empty when measured and is not when read is read whole.
TEST(OsAttributes, AttributesThatChangeWhileTheyAreKeptAreKeptAsTheyWereOrAreNow) {
    TovTest::TempDir dir;
    writeText(dir.file("from.bin"), "f");
    writeText(dir.file("to.bin"), "t");
    const std::string from = dir.file("from.bin");
    if (::setxattr(from.c_str(), "user.v", "", 0, 0) != 0) GTEST_SKIP() << "no user attributes here";
    ::removexattr(from.c_str(), "user.v");
    os::UniqueFd in(os::openPath(from, O_RDONLY));
    os::UniqueFd out(os::openPath(dir.file("to.bin"), O_RDWR));
    ASSERT_TRUE(in && out);
    const std::string grown = "grown value";
    for (const bool named : {false, true}) {
        SCOPED_TRACE(named ? "a name that comes and goes" : "a value that grows and shrinks");
        std::atomic<bool> done{false};
        // The one attribute is empty and long in turn, or there and gone.
        std::thread changer([&] {
            for (bool longer = false; !done; longer = !longer) {
                if (named && !longer)
                    ::removexattr(from.c_str(), "user.v");
                else
                    ::setxattr(from.c_str(), "user.v", grown.data(), longer ? grown.size() : 0, 0);
            }
        });
        std::string wrong;
        for (int round = 0; round < 20000 && wrong.empty(); ++round) {
            const int error = os::keepAttributes(in.get(), out.get());
            // The attribute may go between the list and the value.
            if (error != 0 && error != ENODATA) wrong = std::strerror(error);
            char value[64];
            const ssize_t size = ::fgetxattr(out.get(), "user.v", value, sizeof value);
            const std::string kept(value, static_cast<size_t>(std::max<ssize_t>(size, 0)));
            if (size >= 0 && !kept.empty() && kept != grown)
                wrong = "kept " + std::to_string(kept.size()) + " bytes that the attribute never held";
        }
        done = true;
        changer.join();
        EXPECT_EQ(wrong, "");
    }
}

TEST(OsMaps, AMappingIsOwnedFromTheMomentItExists) {
    if (!TovTest::FailingAllocator::seesCAllocations())
        GTEST_SKIP() << "no failing allocator under the sanitizers";
    TovTest::TempDir dir;
    const std::string path = fs::canonical(dir.path()).string() + "/mapped.bin";
    writeText(path, std::string(10000, 'm'));
    // Every allocation of a map in turn fails: whatever the device answers,
    // no mapping outlives it.
    for (std::uint64_t n = 1; n < 64; ++n) {
        SCOPED_TRACE(n);
        bool reached = false;
        {
            Tov::IoFileDevice device(path);
            ASSERT_TRUE(device.open(Tov::IoDevice::Read));
            reached = TovTest::runFailingAt(n, [&] {
                try {
                    if (void* address = device.map(5000, 100)) device.unmap(address);
                } catch (const std::bad_alloc&) {
                }
            });
            device.close();
        }
        EXPECT_EQ(mappingsOf(path), 0);
        if (!reached) break;
    }
}

}  // namespace
