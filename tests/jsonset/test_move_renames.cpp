// A member of a folder's group moving a set of files another user owns and
// the member may not write: ext4, with the kernel's protected hard links,
// refuses the member a second name of them, so the move renames them, with
// its journal. The files keep their inodes and owners, a killed move is
// finished by the next writer, and a failed one leaves both sets as they were.
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/ChildProcess.h"
#include "support/TempDir.h"
#include "tov/core/detail/Names.h"
#include "tov/core/detail/Os.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using TovTest::readText;
using TovTest::writeText;

constexpr uid_t kMover = 54321;
constexpr gid_t kGroup = 54321;

bool rootRequired() {
    const char* value = std::getenv("TOV_REQUIRE_ROOT");
    return value != nullptr && std::string(value) == "1";
}

struct FileIdentity {
    dev_t device;
    ino_t inode;
    uid_t owner;
    bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const fs::path& path) {
    struct stat status {};
    if (::lstat(path.c_str(), &status) != 0) return {0, 0, 0};
    return {status.st_dev, status.st_ino, status.st_uid};
}

// The names a folder holds.
std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
    return names;
}

// Runs call in a child as the group's member (not the owner of the set's
// files): its result, or one of inChild's codes.
int asMember(const std::function<int()>& call) {
    return TovTest::inChild([&] {
        const gid_t groups[] = {kGroup};
        if (::setgroups(1, groups) != 0 || ::setresgid(kGroup, kGroup, kGroup) != 0 ||
            ::setresuid(kMover, kMover, kMover) != 0)
            return 20;
        return call();
    });
}

// The move as the member: 0 moved, 1 refused with EPERM, 21 another answer.
int moveAsMember(const fs::path& from, const fs::path& to) {
    return asMember([&] {
        errno = 0;
        if (Tov::IoImageFile::moveFile(from.string(), to.string())) return 0;
        return errno == EPERM ? 1 : 21;
    });
}

// Folders a and b of the group (the member may make and remove names in
// them, but owns none of their files) and, in a, a set s.json whose every
// file root owns and only root may write. The kernel refuses the member a
// second name of them while it lives.
class GroupSet {
public:
    GroupSet() {
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        was = readText(kRule).substr(0, 1);
        if (was != "1") writeText(kRule, "1");
        for (const fs::path& folder : {a(), b()}) {
            fs::create_directories(folder);
            owned(folder, 0775);
        }
        if (!TovTest::writePixelSet((a() / "s.json").string(), 1, 2)) throw std::runtime_error("no set");
        for (const auto& entry : fs::directory_iterator(a())) {
            owned(entry.path(), 0644);
            before[entry.path().filename().string()] = identityOf(entry.path());
        }
    }
    ~GroupSet() {
        if (was != "1") writeText(kRule, was);
    }
    GroupSet(const GroupSet&) = delete;
    GroupSet& operator=(const GroupSet&) = delete;

    fs::path a() const { return dir.path() / "a"; }
    fs::path b() const { return dir.path() / "b"; }

    // A file of the group's, root's own, at path.
    static void owned(const fs::path& path, mode_t mode) {
        if (::chown(path.c_str(), 0, kGroup) != 0 || ::chmod(path.c_str(), mode) != 0)
            throw std::runtime_error("not given to the group: " + path.string());
    }

    // The set's files at folder, the document named document: each the file
    // it was (inode and owner), the set whole, and nothing else there.
    void expectSetAt(const fs::path& folder, const std::string& document) const {
        std::set<std::string> names;
        for (const auto& [name, identity] : before) {
            const std::string now = name == "s.json" ? document : name;
            names.insert(now);
            EXPECT_EQ(identityOf(folder / now), identity) << now;
        }
        EXPECT_EQ(namesIn(folder), names);
        EXPECT_EQ(TovTest::readPixelSet((folder / document).string()).outcome, TovTest::PixelSetRead::Whole);
    }

    TovTest::TempDir dir;
    std::map<std::string, FileIdentity> before;  // the set's files by name, as written

private:
    static constexpr const char* kRule = "/proc/sys/fs/protected_hardlinks";
    std::string was;
};

// Skips without root (the member is a user of its own), or fails where root
// is required.
#define TOV_NEED_ROOT()                                                                                      \
    if (::geteuid() != 0) {                                                                                  \
        if (rootRequired()) GTEST_FAIL() << "a user of the group needs root (TOV_REQUIRE_ROOT asks for it)"; \
        GTEST_SKIP() << "a user of the group needs root";                                                    \
    }

// Where the set goes: another folder, or another name in its own.
struct Road {
    const char* name;
    bool apart;
};
constexpr Road kRoads[] = {{"between two folders", true}, {"in one folder", false}};

fs::path destinationOf(const GroupSet& set, const Road& road) {
    return road.apart ? set.b() / "s.json" : set.a() / "t.json";
}

// The member's move renames every file: each keeps its inode and owner, and
// both folders hold only the set, at its new place. Onto a destination with
// a document or a frame name taken (something to replace) it answers false
// with EPERM, every file as it was.
TEST(SetMoves, AGroupMembersMoveKeepsEveryFramesInodeAndOwner) {
    TOV_NEED_ROOT();
    for (const Road& road : kRoads) {
        SCOPED_TRACE(road.name);
        GroupSet set;
        const fs::path to = destinationOf(set, road);
        ASSERT_EQ(moveAsMember(set.a() / "s.json", to), 0);
        if (road.apart) {
            set.expectSetAt(set.b(), "s.json");
            EXPECT_TRUE(namesIn(set.a()).empty());
        } else {
            set.expectSetAt(set.a(), "t.json");
        }
        EXPECT_TRUE(road.apart || namesIn(set.b()).empty());
    }
    // Something at the destination to replace.
    for (const bool document : {true, false}) {
        GroupSet set;
        const std::string taken = document ? "s.json" : TovTest::pixelSetFrameRef(0, 2)[0].get<std::string>();
        SCOPED_TRACE(taken);
        writeText(set.b() / taken, "the destination's");
        GroupSet::owned(set.b() / taken, 0644);
        const auto there = TovTest::snapshot(set.b());
        ASSERT_EQ(moveAsMember(set.a() / "s.json", set.b() / "s.json"), 1);
        set.expectSetAt(set.a(), "s.json");
        EXPECT_EQ(TovTest::snapshot(set.b()), there);
    }
}

// Each of the member's moves stopped at one step of its road: killed there
// (every rename and removal of a name by the library is a step), the next
// writer finishes it, so that the set is whole at exactly one of its two
// places, each file keeps its inode and owner, and nothing of the library's
// is left; a writer of another user (root) finishes nothing of it, and
// leaves it to the member's. Failed there (a rename the file system
// refuses), the move answers false and leaves every file as it was; where
// the renames that would undo it fail too, it leaves its journal, and the
// next writer puts every file back. Past the last step, the move is done.
enum class Stop { Killed, Failed, FailedOnward };

int g_stepsLeft = 0;
Stop g_stop = Stop::Killed;

int stopAtStep() {
    --g_stepsLeft;
    if (g_stepsLeft > 0 || (g_stepsLeft < 0 && g_stop != Stop::FailedOnward)) return 0;
    if (g_stop == Stop::Killed) ::raise(SIGKILL);
    return EIO;
}

int stopAtRename(const std::string&) {
    return stopAtStep();
}

void stopAtRemoval(const std::string&) {
    if (g_stop == Stop::Killed) (void)stopAtStep();
}

// Runs call as the member, stopped at its step-th step (renames only, or
// renames and removals).
int asMemberStopped(int step, Stop stop, bool removals, const std::function<int()>& call) {
    return asMember([&] {
        static Tov::detail::TestSeam seam;
        seam.rename = stopAtRename;
        seam.remove = removals ? stopAtRemoval : nullptr;
        g_stepsLeft = step;
        g_stop = stop;
        Tov::detail::setTestSeam(&seam);
        const int result = call();
        Tov::detail::setTestSeam(nullptr);
        return result;
    });
}

// A writer of other sets of the folders, after a move was killed.
const Tov::JsonFileDevice files;

bool moveNothing(const GroupSet& set) {
    return files.moveFile((set.a() / "none.json").string(), (set.b() / "none.json").string());
}

struct Stopping {
    const char* name;
    Stop stop;
    std::function<void(const GroupSet& set, const fs::path& to)> next;
    // Whether the next writer writes in the source's folder: one that does
    // not leaves a lock file a move killed past its journals' end left
    // there to that folder's next writer.
    bool inSource = true;
};

const Stopping kStops[] = {
    {"failed", Stop::Failed, nullptr},
    {"failed with its undoing, then the member writes in both folders", Stop::FailedOnward,
     [](const GroupSet& set, const fs::path&) {
         EXPECT_EQ(asMember([&] { return moveNothing(set) ? 2 : 0; }), 0);
     }},
    {"killed, then the member writes in both folders", Stop::Killed,
     [](const GroupSet& set, const fs::path&) {
         EXPECT_EQ(asMember([&] { return moveNothing(set) ? 2 : 0; }), 0);
     }},
    {"killed, then the member writes in the destination's folder", Stop::Killed,
     [](const GroupSet&, const fs::path& to) {
         EXPECT_EQ(
             asMember([&] { return files.deleteFile((to.parent_path() / "none.json").string()) ? 0 : 2; }),
             0);
     },
     false},
    {"killed, then the member's writer killed at its second rename, then the member's", Stop::Killed,
     [](const GroupSet& set, const fs::path&) {
         const int first = asMemberStopped(2, Stop::Killed, false, [&] { return moveNothing(set) ? 2 : 0; });
         EXPECT_TRUE(first == 0 || first == TovTest::kChildCrashed) << first;
         EXPECT_EQ(asMember([&] { return moveNothing(set) ? 2 : 0; }), 0);
     }},
    {"killed, then root and the member write in both folders", Stop::Killed,
     [](const GroupSet& set, const fs::path&) {
         (void)moveNothing(set);
         EXPECT_EQ(asMember([&] { return moveNothing(set) ? 2 : 0; }), 0);
     }},
};

TEST(SetMoves, AGroupMembersMoveStoppedAtEachStepIsOldOrNew) {
    TOV_NEED_ROOT();
    for (const Road& road : kRoads) {
        for (const Stopping& stopping : kStops) {
            SCOPED_TRACE(std::string(road.name) + ", " + stopping.name);
            for (int step = 1;; ++step) {
                ASSERT_LT(step, 100) << "the move never got past its steps";
                SCOPED_TRACE("at step " + std::to_string(step));
                GroupSet set;
                const fs::path from = set.a() / "s.json";
                const fs::path to = destinationOf(set, road);
                const int outcome = asMemberStopped(step, stopping.stop, true, [&] {
                    return files.moveFile(from.string(), to.string()) ? 0 : 1;
                });
                if (outcome != 0) {
                    ASSERT_EQ(outcome, stopping.stop == Stop::Killed ? TovTest::kChildCrashed : 1);
                    if (stopping.next) stopping.next(set, to);
                }
                const bool moved = fs::exists(to);
                if (outcome == 0 || stopping.stop != Stop::Killed) {
                    EXPECT_EQ(moved, outcome == 0);
                }
                set.expectSetAt(moved && road.apart ? set.b() : set.a(),
                                moved ? to.filename().string() : "s.json");
                std::set<std::string> left = namesIn(set.a());
                if (!stopping.inSource) left.erase(".tov-writers.lock");
                EXPECT_TRUE(!(moved && road.apart) || left.empty());
                EXPECT_TRUE((moved && road.apart) || namesIn(set.b()).empty());
                // No step left to stop at: the move is done.
                if (outcome == 0) break;
            }
        }
    }
}

// A folder copied whole beside the source of a member's move killed on its
// way, its journal with it: the road goes between the folders it was
// recorded in, so a writer of the copy takes nothing from the destination's
// folder into the copy (the copy's journal is not obeyed, and stays).
TEST(SetMoves, AFolderCopiedWithAKilledMovesJournalTakesNothingFromTheOther) {
    TOV_NEED_ROOT();
    // Killed at the first step past which the destination holds a frame.
    for (int step = 1;; ++step) {
        ASSERT_LT(step, 100) << "the move renamed no frame";
        SCOPED_TRACE("at step " + std::to_string(step));
        GroupSet set;
        const int outcome = asMemberStopped(step, Stop::Killed, true, [&] {
            return files.moveFile((set.a() / "s.json").string(), (set.b() / "s.json").string()) ? 0 : 1;
        });
        ASSERT_EQ(outcome, TovTest::kChildCrashed);
        if (!fs::exists(set.b() / "f1_c1.tif")) continue;
        const fs::path copy = set.dir.path() / "a-copy";
        fs::copy(set.a(), copy, fs::copy_options::recursive);
        const std::map<std::string, std::string> a = TovTest::snapshot(set.a());
        const std::map<std::string, std::string> b = TovTest::snapshot(set.b());
        EXPECT_TRUE(files.deleteFile((copy / "none.json").string()));
        EXPECT_EQ(TovTest::snapshot(set.a()), a);
        EXPECT_EQ(TovTest::snapshot(set.b()), b);
        EXPECT_TRUE(fs::exists(copy / Tov::detail::journalNameOf("s.json")));
        break;
    }
}

}  // namespace
