// Set operations that meet a failure: no descriptor left, a full disk, a busy
// signal timer. Each trial runs in a forked child of its own, which builds
// two sets, squeezes the process or its file system, runs one operation and
// then looks at every file: an operation that answers true has done all of
// its work; one that answers false (or throws) leaves both sets as they were
// (or, for a delete, gone whole). Neither leaves a descriptor open or a
// hidden file behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/SpecialFiles.h"
#include "support/SystemLimits.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::JsonFileDevice;
using namespace std::chrono_literals;

// What a document's name holds.
constexpr int kAbsent = -2;  // no document
constexpr int kBroken = -3;  // a document that does not read whole

int holds(const std::string& document) {
    if (!fs::exists(fs::symlink_status(document))) return kAbsent;
    const TovTest::PixelSetRead read = TovTest::readPixelSet(document);
    return read.outcome == TovTest::PixelSetRead::Whole ? read.pixel : kBroken;
}

// Frames of each set: enough for a failure to come between two of them.
constexpr int kFrames = 3;

// The sets of a trial: src/s.json (pixels 1), dst/d.json (pixels 2, the same
// frame names), and an empty folder new/.
struct Places {
    fs::path root;
    std::string source() const { return (root / "src" / "s.json").string(); }
    std::string old() const { return (root / "dst" / "d.json").string(); }
    std::string fresh() const { return (root / "new" / "n.json").string(); }

    void make() const {
        for (const char* folder : {"src", "dst", "new"}) fs::create_directories(root / folder);
        if (!TovTest::writePixelSet(source(), 1, 1, kFrames) || !TovTest::writePixelSet(old(), 2, 1, kFrames))
            throw std::runtime_error("sets not written");
    }
};

struct State {
    int source;
    int old;
    int fresh;
    bool operator==(const State&) const = default;
};

std::string describe(const State& s) {
    return "source " + std::to_string(s.source) + ", old " + std::to_string(s.old) + ", fresh " +
           std::to_string(s.fresh);
}

State stateOf(const Places& places) {
    return {holds(places.source()), holds(places.old()), holds(places.fresh())};
}

constexpr State kBefore{1, 2, kAbsent};

struct Operation {
    const char* name;
    std::function<bool(const Places&)> act;
    State success;
    // What an answer false may leave besides kBefore; `anyFresh` allows
    // anything at the fresh name (a set writer that fails writes back its
    // document as far as it got, the other sets staying as they were).
    std::vector<State> alsoOnFailure;
    bool anyFresh = false;
};

const JsonFileDevice files;

const Operation kOperations[] = {
    {"write",
     [](const Places& p) { return TovTest::writePixelSet(p.fresh(), 3, 1, kFrames); },
     {1, 2, 3},
     {},
     true},
    {"copy to a new name",
     [](const Places& p) { return files.copyFile(p.source(), p.fresh(), false); },
     {1, 2, 1},
     {}},
    {"copy over a set",
     [](const Places& p) { return files.copyFile(p.source(), p.old(), true); },
     {1, 1, kAbsent},
     {}},
    {"move to a new name",
     [](const Places& p) { return files.moveFile(p.source(), p.fresh()); },
     {kAbsent, 2, 1},
     {}},
    {"move over a set",
     [](const Places& p) { return files.moveFile(p.source(), p.old()); },
     {kAbsent, 1, kAbsent},
     {}},
    // Only the removal of what a delete set aside can fail after the set is
    // gone; nothing here makes it fail.
    {"delete", [](const Places& p) { return files.deleteFile(p.old()); }, {1, kAbsent, kAbsent}, {}},
};

// What a trial came to, as the child's exit code.
enum Outcome : int {
    kDone = 0,     // answered true, every set as the operation leaves it
    kRefused = 1,  // answered false or threw, every set as it was
    kWrongAfterTrue = 10,
    kWrongAfterFalse = 11,
    kLeakedDescriptor = 12,
    kLeftHiddenFile = 13,
    kCannotSqueeze = 14,
    kNoPrivateMount = 15,
};

int openDescriptors() {
    int count = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        (void)entry;
        ++count;
    }
    return count - 1;  // the listing's own
}

bool hiddenFileBelow(const fs::path& root) {
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind(".tov-", 0) == 0 || name.find(".tmp-") != std::string::npos) {
            std::fprintf(stderr, "left behind: %s\n", entry.path().c_str());
            return true;
        }
    }
    return false;
}

// In the child: runs the operation between squeeze and release, then judges.
int judge(const Operation& op, const Places& places, const std::function<bool()>& squeeze,
          const std::function<void()>& release) {
    const int before = openDescriptors();
    if (!squeeze()) return kCannotSqueeze;
    bool answer = false;
    try {
        answer = op.act(places);
    } catch (...) {
        answer = false;
    }
    release();
    const State now = stateOf(places);
    if (answer && now != op.success) {
        std::fprintf(stderr, "%s answered true, left %s\n", op.name, describe(now).c_str());
        return kWrongAfterTrue;
    }
    if (!answer) {
        bool allowed = now == kBefore || (op.anyFresh && now.source == 1 && now.old == 2);
        for (const State& also : op.alsoOnFailure) allowed = allowed || now == also;
        if (!allowed) {
            std::fprintf(stderr, "%s answered false, left %s\n", op.name, describe(now).c_str());
            return kWrongAfterFalse;
        }
    }
    if (openDescriptors() != before) return kLeakedDescriptor;
    if (hiddenFileBelow(places.root)) return kLeftHiddenFile;
    return answer ? kDone : kRefused;
}

// One child per operation, since a fork is costly: for each of `rounds`
// squeezes, a fresh pair of sets, the operation and its judgement. The
// child's answer is the first outcome that is neither kDone nor kRefused, or
// kRefused when the last round (enough of everything) was not done, or kDone.
// Each wrong round says which it was on the standard error.
int sweep(
    const Operation& op, const fs::path& root, int rounds, const std::function<bool(int)>& squeeze,
    const std::function<void()>& release, const std::function<bool()>& setUp = [] { return true; }) {
    return TovTest::inChild(
        [&] {
            if (!setUp()) return static_cast<int>(kNoPrivateMount);
            int outcome = kDone;
            for (int round = 0; round < rounds; ++round) {
                const Places places{root / ("round" + std::to_string(round))};
                places.make();
                outcome = judge(
                    op, places, [&] { return squeeze(round); }, release);
                if (outcome != kDone && outcome != kRefused) {
                    std::fprintf(stderr, "%s: round %d: outcome %d\n", op.name, round, outcome);
                    return outcome;
                }
                fs::remove_all(places.root);
            }
            return outcome;
        },
        300s);
}

TEST(SetFailures, NoDescriptorLeftAnswersTruly) {
    // 0 to 8 descriptors left; 8 are enough for every step.
    constexpr int kRounds = 9;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        const TovTest::TempDir dir;
        rlimit original{};
        ::getrlimit(RLIMIT_NOFILE, &original);
        const int outcome = sweep(
            op, dir.path(), kRounds,
            [&](int left) {
                // The descriptors below the lowest free number stay as they are.
                const int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
                if (fd < 0) return false;
                ::close(fd);
                rlimit tight = original;
                tight.rlim_cur = static_cast<rlim_t>(fd + left);
                return ::setrlimit(RLIMIT_NOFILE, &tight) == 0;
            },
            [&] { ::setrlimit(RLIMIT_NOFILE, &original); },
            [] {
                // Only the standard streams stay open, so that every number
                // from 3 on is free and `left` is what is left.
                for (int fd = 3; fd < 1024; ++fd) ::close(fd);
                return true;
            });
        EXPECT_EQ(outcome, kDone);
    }
}

// Fills the file system of path until `pages` pages are left.
bool leavePages(const fs::path& filler, int pages) {
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::vector<char> block(4096, 'x');
    off_t size = 0;
    for (;;) {
        const ssize_t put = ::write(fd, block.data(), block.size());
        if (put <= 0) break;
        size += put;
    }
    const bool ok = errno == ENOSPC && ::ftruncate(fd, std::max<off_t>(size - pages * 4096L, 0)) == 0;
    ::close(fd);
    return ok;
}

TEST(SetFailures, AFullDiskAnswersTruly) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private tmpfs mount needs root";
    // 0 to 7 pages left; 7 are enough for every operation.
    constexpr int kRounds = 8;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        const TovTest::TempDir dir;
        const fs::path filler = dir.path() / "filler";
        const int outcome = sweep(
            op, dir.path() / "sets", kRounds, [&](int pages) { return leavePages(filler, pages); },
            [&] { fs::remove(filler); },
            [&] {
                try {
                    TovTest::mountPrivateTmpfs(dir.path().string(), 256 * 1024);
                    return true;
                } catch (const std::system_error&) {
                    return false;
                }
            });
        if (outcome == kNoPrivateMount) GTEST_SKIP() << "no private tmpfs mount could be made";
        EXPECT_EQ(outcome, kDone);
    }
}

// Regression: a delete that could not remove one frame file answered false
// and left the document over the frames it had already removed. A frame file
// of the destination that cannot be renamed or removed (a file mounted over
// itself) stops every operation that replaces or removes it, each answering
// false and leaving both sets as they were.
TEST(SetFailures, AFrameThatCannotBeRemovedStopsTheOperationWhole) {
    if (::geteuid() != 0) GTEST_SKIP() << "a private mount needs root";
    for (const Operation& op : kOperations) {
        const std::string name = op.name;
        if (name != "copy over a set" && name != "move over a set" && name != "delete") continue;
        SCOPED_TRACE(name);
        const TovTest::TempDir dir;
        const int outcome = TovTest::inChild(
            [&] {
                const Places places{dir.path()};
                places.make();
                const std::string stuck = (dir.path() / "dst" / TovTest::pixelSetFrameName(2)).string();
                try {
                    TovTest::enterPrivateMountNamespace();
                } catch (const std::system_error&) {
                    return static_cast<int>(kNoPrivateMount);
                }
                if (::mount(stuck.c_str(), stuck.c_str(), nullptr, MS_BIND, nullptr) != 0)
                    return static_cast<int>(kNoPrivateMount);
                return judge(
                    op, places, [] { return true; }, [] {});
            },
            120s);
        if (outcome == kNoPrivateMount) GTEST_SKIP() << "no private mount could be made";
        EXPECT_EQ(outcome, kRefused);
    }
}

// A sampling profiler's timer: a signal every 50 microseconds, its handler
// installed without SA_RESTART, so that system calls under way fail with
// EINTR. Every operation still does all of its work.
TEST(SetFailures, ABusySignalTimerChangesNothing) {
    // A few rounds each, every one of which must be done.
    constexpr int kRounds = 3;
    for (const Operation& op : kOperations) {
        SCOPED_TRACE(op.name);
        const TovTest::TempDir dir;
        std::optional<TovTest::BusySignalTimer> timer;
        const int outcome = sweep(
            op, dir.path(), kRounds,
            [&](int) {
                timer.emplace();
                return true;
            },
            [&] { timer.reset(); });
        EXPECT_EQ(outcome, kDone);
    }
}

}  // namespace
