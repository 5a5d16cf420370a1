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

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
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
#include "tov/jsonset/detail/SetLock.h"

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

namespace {

// The names in folder, sorted.
std::vector<std::string> namesBeside(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The frame files of a pixel set of kFrames frames, and more names.
std::vector<std::string> frameFilesAnd(std::vector<std::string> more) {
    for (int f = 0; f < kFrames; ++f) more.push_back(TovTest::pixelSetFrameName(f));
    std::sort(more.begin(), more.end());
    return more;
}

// The description a pixel set's document holds.
std::string descriptionOf(const std::string& document) {
    JsonFileDevice set(document);
    if (!set.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) return {};
    return set.textInfo()["description"].get<std::string>();
}

// Whether what `run` threw is a std::system_error of ENOSPC.
bool failsForSpace(const std::function<void()>& run) {
    try {
        run();
    } catch (const std::system_error& e) {
        return e.code().value() == ENOSPC;
    } catch (...) {
        return false;
    }
    return false;
}

// An update of a/s.json whose close fails for space (its document grown by
// `note` bytes), then dropped: the set as it was, and nothing beside it.
bool updateGivenUp(const fs::path& a, std::size_t note) {
    {
        JsonFileDevice set((a / "s.json").string());
        if (!set.open(IoDevice::Update, IoImageFileDevice::DefaultOptions, nullptr)) return false;
        set.setTextInfo({{"description", "9"}, {"note", std::string(note, 'n')}});
        if (!failsForSpace([&] { set.close(); })) return false;
    }
    return namesBeside(a) == frameFilesAnd({"s.json", "u.json"}) &&
           descriptionOf((a / "s.json").string()) == "1" && holds((a / "s.json").string()) == 1;
}

struct FullDiskCase {
    const char* name;
    bool second;  // a/u.json, a copy of a/s.json's document, is there too
    int pages;    // the pages left free
    // Run on the full disk with the set a/s.json (pixel 1) in folder a;
    // `room` frees the disk. Whether it went as it should.
    std::function<bool(const fs::path& a, const std::function<void()>& room)> run;
};

const FullDiskCase kFullDiskCases[] = {
    {"delete", false, 0,
     [](const fs::path& a, const std::function<void()>&) {
         return files.deleteFile((a / "s.json").string()) && namesBeside(a).empty();
     }},
    {"move within the folder", true, 0,
     [](const fs::path& a, const std::function<void()>&) {
         return files.moveFile((a / "s.json").string(), (a / "t.json").string()) &&
                namesBeside(a) == frameFilesAnd({"t.json", "u.json"}) && holds((a / "t.json").string()) == 1;
     }},
    {"move within the folder over a document", true, 0,
     [](const fs::path& a, const std::function<void()>&) {
         return files.moveFile((a / "s.json").string(), (a / "u.json").string()) &&
                namesBeside(a) == frameFilesAnd({"u.json"}) && holds((a / "u.json").string()) == 1;
     }},
    {"a close that fails for space, tried again with room", true, 0,
     [](const fs::path& a, const std::function<void()>& room) {
         JsonFileDevice set((a / "s.json").string());
         if (!set.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr)) return false;
         set.setTextInfo({{"description", "1"}, {"note", std::string(8192, 'n')}});
         if (!failsForSpace([&] { set.close(); })) return false;
         // The device, still open, still holds the folder (its lock file).
         std::vector<std::string> left = namesBeside(a);
         std::erase_if(left,
                       [](const std::string& name) { return Tov::JsonSetLock::isWritersLockName(name); });
         const bool nothingLeft = left == frameFilesAnd({"s.json", "u.json"});
         room();
         set.close();
         return nothingLeft && namesBeside(a) == frameFilesAnd({"s.json", "u.json"}) &&
                holds((a / "s.json").string()) == 1;
     }},
    {"an update whose close fails for space, given up", true, 0,
     [](const fs::path& a, const std::function<void()>&) { return updateGivenUp(a, 8192); }},
    {"an update whose close fails for space past its journal, given up", true, 1,
     [](const fs::path& a, const std::function<void()>&) { return updateGivenUp(a, 65536); }},
    {"a frame rewrite that fails for space, given up", true, 0,
     [](const fs::path& a, const std::function<void()>&) {
         bool failed = false;
         {
             JsonFileDevice set((a / "s.json").string());
             if (!set.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr)) return false;
             const std::vector<std::uint16_t> pixels(TovTest::kPixelSetSide * TovTest::kPixelSetSide, 7);
             failed = failsForSpace([&] {
                 auto frame = set.imageData(0);
                 if (!frame->open(Tov::IoImageDataDevice::Write))
                     throw std::system_error(ENOSPC, std::generic_category());
                 frame->writeCurrentPlane(pixels.data(), TovTest::kPixelSetSide * 2);
                 frame->close();
             });
         }
         // Where the disk still finds room for a frame this small (ext4
         // keeps some), the rewrite is done; else the set stays as it was.
         return namesBeside(a) == frameFilesAnd({"s.json", "u.json"}) &&
                (!failed || holds((a / "s.json").string()) == 1);
     }},
};

}  // namespace

// A full disk is one a user can clean up: a delete, a move within a folder
// and the opens of an update work, as they need no room; what needs room
// fails with ENOSPC, can be tried again once there is room, and leaves
// nothing behind when it is given up.
// An ext4 file system of 8 MiB (no blocks kept for root, who runs this)
// made in image and mounted on dir through a loop device, in the child's
// own mount namespace; false when one cannot be had.
bool mountSmallExt4(const fs::path& image, const fs::path& dir) {
    if (std::system(("mkfs.ext4 -q -F -m 0 " + image.string() + " 8M >/dev/null 2>&1").c_str()) != 0)
        return false;
    FILE* pipe = ::popen(("losetup -f --show " + image.string() + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) return false;
    char loop[256] = {};
    const bool read = std::fscanf(pipe, "%255s", loop) == 1;
    if (::pclose(pipe) != 0 || !read) return false;
    const bool mounted = ::mount(loop, dir.c_str(), "ext4", 0, nullptr) == 0;
    // Detached now, the loop device goes when its mount does.
    (void)std::system(("losetup -d " + std::string(loop) + " >/dev/null 2>&1").c_str());
    return mounted;
}

TEST(SetFailures, AFullDiskCanBeCleanedUp) {
    if (::geteuid() != 0) {
        const char* required = std::getenv("TOV_REQUIRE_ROOT");
        if (required != nullptr && std::string(required) == "1")
            GTEST_FAIL() << "a private tmpfs mount needs root (TOV_REQUIRE_ROOT asks for it)";
        GTEST_SKIP() << "a private tmpfs mount needs root";
    }
    // A tmpfs, and ext4 on a loop device (of the image made on the disk).
    const TovTest::TempDir dir;
    const TovTest::TempDir images;
    const int outcome = TovTest::inChild(
        [&] {
            const fs::path tmpfs = dir.path() / "tmpfs";
            const fs::path ext4 = dir.path() / "ext4";
            fs::create_directories(tmpfs);
            fs::create_directories(ext4);
            try {
                TovTest::enterPrivateMountNamespace();
                TovTest::mountTmpfs(tmpfs.string(), 512 * 1024);
            } catch (const std::system_error&) {
                return static_cast<int>(kNoPrivateMount);
            }
            if (!mountSmallExt4(images.path() / "ext4.img", ext4)) return static_cast<int>(kNoPrivateMount);
            int wrong = 0;
            for (const fs::path& disk : {tmpfs, ext4}) {
                const fs::path filler = disk / "filler";
                for (const FullDiskCase& c : kFullDiskCases) {
                    const fs::path a = disk / c.name;
                    fs::create_directories(a);
                    if (!TovTest::writePixelSet((a / "s.json").string(), 1, 1, kFrames)) return 20;
                    if (c.second) fs::copy_file(a / "s.json", a / "u.json");
                    if (!leavePages(filler, c.pages)) return static_cast<int>(kCannotSqueeze);
                    bool ok = false;
                    try {
                        ok = c.run(a, [&] { fs::remove(filler); });
                    } catch (const std::exception& e) {
                        std::fprintf(stderr, "%s: threw %s\n", c.name, e.what());
                    }
                    fs::remove(filler);
                    if (!ok) {
                        std::fprintf(stderr, "%s, %s: not as it should be; left:", disk.filename().c_str(),
                                     c.name);
                        for (const std::string& name : namesBeside(a))
                            std::fprintf(stderr, " %s", name.c_str());
                        std::fprintf(stderr, "\n");
                        ++wrong;
                    }
                }
            }
            return wrong;
        },
        300s);
    if (outcome == kNoPrivateMount) {
        const char* required = std::getenv("TOV_REQUIRE_ROOT");
        if (required != nullptr && std::string(required) == "1")
            GTEST_FAIL() << "no private tmpfs or ext4 mount could be made (TOV_REQUIRE_ROOT asks for them)";
        GTEST_SKIP() << "no private tmpfs or ext4 mount could be made";
    }
    EXPECT_EQ(outcome, 0);
}
