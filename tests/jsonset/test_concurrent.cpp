// Sets written by several processes at once, and read beside a writer. Two
// writers on one set must behave as if one ran after the other: each round
// ends with one whole set, and every operation answers true (nothing here can
// make one fail when it runs alone). A reader that opened a set before it was
// replaced reads the old set's frames or fails the read, never the new set's
// frames under the old document.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Expect.h"
#include "jsonset/SetFixture.h"
#include "support/ChildProcess.h"
#include "support/HangDeadline.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/SetLock.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::JsonFileDevice;
using namespace std::chrono_literals;

constexpr auto kOptions = IoImageFileDevice::DefaultOptions;
constexpr int kSide = TovTest::kPixelSetSide;
constexpr int kFrames = TovTest::kPixelSetFrames;
constexpr int kNoSet = TovTest::kNoPixelSet;
using TovTest::pixelSetFrameName;
using Read = TovTest::PixelSetRead;

bool writeSet(const std::string& path, int pixel, int components = 1) {
    return TovTest::writePixelSet(path, pixel, components);
}

Read readSet(const std::string& path) {
    return TovTest::readPixelSet(path);
}

// The sets of a run: A (pixels 1) and B (2) as sources, D (0) the set every
// writer works on, and a folder of each writer's own from which it moves.
struct Folders {
    TovTest::TempDir dir;
    Folders() {
        for (const char* name : {"a", "b", "d", "stage0", "stage1"}) fs::create_directory(dir.path() / name);
        if (!writeSet(set("a"), 1) || !writeSet(set("b"), 2) || !writeSet(set("d"), 0))
            throw std::runtime_error("sets not written");
    }
    std::string set(const std::string& folder) const { return (dir.path() / folder / "s.json").string(); }
};

// The operations a writer runs on D. Each leaves D holding the set of one
// pixel value (kNoSet for none) when it runs alone, and answers true.
enum class Op { CopyA, CopyB, Move, Rewrite, Delete };
constexpr Op kOps[] = {Op::CopyA, Op::CopyB, Op::Move, Op::Rewrite, Op::Delete};
constexpr const char* kOpNames[] = {"copy A", "copy B", "move", "rewrite", "delete"};

int movedPixel(int writer) {
    return 5 + writer;
}
int rewrittenPixel(int writer) {
    return 3 + writer;
}

int leaves(Op op, int writer) {
    switch (op) {
        case Op::CopyA:
            return 1;
        case Op::CopyB:
            return 2;
        case Op::Move:
            return movedPixel(writer);
        case Op::Rewrite:
            return rewrittenPixel(writer);
        case Op::Delete:
            return kNoSet;
    }
    return kNoSet;
}

const JsonFileDevice files;

// What a writer does before the round starts: a set to move, in its own folder.
void prepare(const Folders& folders, Op op, int writer) {
    if (op == Op::Move && !writeSet(folders.set("stage" + std::to_string(writer)), movedPixel(writer)))
        throw std::runtime_error("staged set not written");
}

bool run(const Folders& folders, Op op, int writer) {
    const std::string d = folders.set("d");
    switch (op) {
        case Op::CopyA:
            return files.copyFile(folders.set("a"), d, true);
        case Op::CopyB:
            return files.copyFile(folders.set("b"), d, true);
        case Op::Move:
            return files.moveFile(folders.set("stage" + std::to_string(writer)), d);
        case Op::Rewrite:
            return writeSet(d, rewrittenPixel(writer));
        case Op::Delete:
            return files.deleteFile(d);
    }
    return false;
}

Op opOf(int writer, int round) {
    // Every pair of operations meets, in both roles.
    const int n = static_cast<int>(std::size(kOps));
    return kOps[writer == 0 ? round % n : (round / n) % n];
}

// What D holds, read when nobody writes: the pixel of a whole set, kNoSet
// for no set at all, nullopt for anything else (a document over other
// frames, missing frames, files left behind).
std::optional<int> settled(const Folders& folders) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(folders.dir.path() / "d"))
        names.insert(entry.path().filename().string());
    if (names.empty()) return kNoSet;
    std::set<std::string> whole = {"s.json"};
    for (int s = 0; s < kFrames; ++s) whole.insert(pixelSetFrameName(s));
    if (names != whole) return std::nullopt;
    const Read read = readSet(folders.set("d"));
    if (read.outcome != Read::Whole) return std::nullopt;
    return read.pixel;
}

struct Child {
    pid_t pid;
    int go;       // the parent writes a byte: start the round
    int answers;  // the child writes a byte per round: its answer
};

// A writer process: per round, prepares, waits for the start, runs its
// operation and reports the answer ('1' true, '0' false, 'x' thrown).
Child startWriter(const Folders& folders, int writer, int rounds) {
    int go[2];
    int answers[2];
    if (::pipe(go) != 0 || ::pipe(answers) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::close(go[1]);
        ::close(answers[0]);
        for (int round = 0; round < rounds; ++round) {
            char answer = 'x';
            try {
                prepare(folders, opOf(writer, round), writer);
                char start;
                if (::read(go[0], &start, 1) != 1) ::_exit(1);
                answer = run(folders, opOf(writer, round), writer) ? '1' : '0';
            } catch (const std::exception&) {
            }
            if (::write(answers[1], &answer, 1) != 1) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(go[0]);
    ::close(answers[1]);
    return {pid, go[1], answers[0]};
}

int finish(const Child& child) {
    ::close(child.go);
    ::close(child.answers);
    int status = 0;
    ::waitpid(child.pid, &status, 0);
    return status;
}

TEST(SetsAtOnce, TwoWritersOnOneSetRunOneAfterTheOther) {
    const Folders folders;
    constexpr int kRounds = 100;  // every pair of operations four times
    Child writers[] = {startWriter(folders, 0, kRounds), startWriter(folders, 1, kRounds)};
    int wrong = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const Child& writer : writers) ASSERT_EQ(::write(writer.go, "g", 1), 1);
        char answers[2];
        for (int w = 0; w < 2; ++w) ASSERT_EQ(::read(writers[w].answers, &answers[w], 1), 1);
        const Op ops[] = {opOf(0, round), opOf(1, round)};
        const std::optional<int> holds = settled(folders);
        const bool whole = holds && (*holds == leaves(ops[0], 0) || *holds == leaves(ops[1], 1));
        if (answers[0] != '1' || answers[1] != '1' || !whole) {
            if (++wrong <= 10)
                ADD_FAILURE() << "round " << round << ": " << kOpNames[static_cast<int>(ops[0])]
                              << " answered " << answers[0] << ", " << kOpNames[static_cast<int>(ops[1])]
                              << " answered " << answers[1] << "; D holds "
                              << (holds ? std::to_string(*holds) : std::string("no whole set"));
        }
    }
    for (const Child& writer : writers) EXPECT_EQ(finish(writer), 0);
    EXPECT_EQ(wrong, 0);
}

TEST(SetsAtOnce, AReaderBesideAWriterNeverReadsAMix) {
    const Folders folders;
    constexpr int kRounds = 101;  // ends with a copy
    // The writer goes through every operation, one after another; the reader
    // reads D all the while.
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
        int falses = 0;
        for (int round = 0; round < kRounds; ++round) {
            const Op op = kOps[round % std::size(kOps)];
            try {
                prepare(folders, op, 0);
                if (!run(folders, op, 0)) ++falses;
            } catch (const std::exception&) {
                ++falses;
            }
        }
        ::_exit(falses > 0 ? 1 : 0);
    }
    int whole = 0;
    int failed = 0;
    int mixed = 0;
    int status = 0;
    // A writer that never ends is a fault of its own: the deadline is far
    // above any honest run of the rounds on a loaded sanitizer build.
    const auto deadline = std::chrono::steady_clock::now() + 600s;
    while (::waitpid(writer, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(writer, SIGKILL);
            ::waitpid(writer, &status, 0);
            FAIL() << "the writer hangs: no end after 600 s";
        }
        switch (readSet(folders.set("d")).outcome) {
            case Read::Whole:
                ++whole;
                break;
            case Read::Failed:
                ++failed;
                break;
            case Read::Mixed:
                ++mixed;
                break;
        }
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer had an answer false";
    EXPECT_EQ(mixed, 0) << whole << " reads whole, " << failed << " failed";
    // The last operation wrote D whole: once the writer is gone it reads so.
    EXPECT_EQ(readSet(folders.set("d")).outcome, Read::Whole);
}

// A process that runs act and exits with its answer (0 true, 1 false, 2 thrown).
pid_t startProcess(const std::function<bool()>& act) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        int code = 2;
        try {
            code = act() ? 0 : 1;
        } catch (const std::exception&) {
        }
        ::_exit(code);
    }
    return pid;
}

// Whether a writer waits for the lock of the folder's writers: the system
// lists every waiter of a lock, marked "->", beside the lock it waits for
// ("1: -> OFDLCK ADVISORY  WRITE -1 <major>:<minor>:<inode> 0 EOF"). An
// open-file-description lock names no process, so the test has the one
// waiter it looks for.
bool waitsForFolder(const fs::path& folder) {
    struct stat info {};
    if (::stat((folder / Tov::JsonSetLock::kWritersLockName).c_str(), &info) != 0) return false;
    const std::string inode = ":" + std::to_string(info.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::vector<std::string> words{std::istream_iterator<std::string>(fields),
                                       std::istream_iterator<std::string>()};
        if (words.size() < 7 || words[1] != "->" || words[2] != "OFDLCK") continue;
        const std::string& file = words[6];
        if (file.size() > inode.size() && file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
            return true;
    }
    return false;
}

// Looks until the process waits for the folder's lock (true), or `gone` says
// it never will (it ended). A writer that does not wait never gets there; the
// deadline is for a test gone wrong, far above any honest wait.
bool becomesWaiter(const fs::path& folder, const std::function<bool()>& gone) {
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline) {
        if (waitsForFolder(folder)) return true;
        if (gone()) return false;
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

TEST(SetsAtOnce, AWriterWaitsForTheHolderAndAKilledHolderLetsGo) {
    const Folders folders;
    int holding[2];
    ASSERT_EQ(::pipe(holding), 0);
    // The holder opens D for writing, says so, and never closes it.
    const pid_t holder = startProcess([&] {
        JsonFileDevice set(folders.set("d"));
        if (!set.open(IoDevice::ReadUpdate, kOptions, nullptr)) return false;
        if (::write(holding[1], "h", 1) != 1) return false;
        ::pause();
        return true;
    });
    char byte;
    ASSERT_EQ(::read(holding[0], &byte, 1), 1);
    const pid_t copier =
        startProcess([&] { return files.copyFile(folders.set("a"), folders.set("d"), true); });
    // The copy waits while the holder lives ...
    int status = 0;
    EXPECT_TRUE(becomesWaiter(folders.dir.path() / "d", [&] {
        return ::waitpid(copier, &status, WNOHANG) != 0;
    })) << "the copy did not wait for the holder";
    // ... and goes ahead once the holder is killed.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(TovTest::waitForChild(copier, TovTest::kHangDeadline), 0);
    EXPECT_EQ(readSet(folders.set("d")).pixel, 1);
    // The killed holder's lock file went with the copy.
    EXPECT_FALSE(
        fs::exists(fs::symlink_status(folders.dir.path() / "d" / Tov::JsonSetLock::kWritersLockName)));
    ::close(holding[0]);
    ::close(holding[1]);
}

// Copies that cross (A over B and B over A at once) take their two folders in
// one order: neither holds one while it waits for the other.
TEST(SetsAtOnce, CrossingCopiesDoNotWaitForEachOther) {
    const Folders folders;
    constexpr int kRounds = 40;
    auto crossing = [&](const std::string& from, const std::string& to) {
        return startProcess([&folders, from, to] {
            for (int round = 0; round < kRounds; ++round)
                if (!files.copyFile(folders.set(from), folders.set(to), true)) return false;
            return true;
        });
    };
    const pid_t ab = crossing("a", "b");
    const pid_t ba = crossing("b", "a");
    // Every round syncs what it copies: on a busy disk one round alone can
    // take seconds, so the deadline grows with the rounds.
    const auto deadline = kRounds * 10s;
    EXPECT_EQ(TovTest::waitForChild(ab, deadline), 0);
    EXPECT_EQ(TovTest::waitForChild(ba, deadline), 0);
    EXPECT_EQ(readSet(folders.set("a")).outcome, Read::Whole);
    EXPECT_EQ(readSet(folders.set("b")).outcome, Read::Whole);
}

TEST(SetsAtOnce, ThreadsOfOneProcessWaitButAThreadsOwnWritersDoNot) {
    const Folders folders;
    JsonFileDevice held(folders.set("d"));
    ASSERT_TRUE(held.open(IoDevice::ReadUpdate, kOptions, nullptr));
    // The thread that holds the folder copies into it at once: it would
    // otherwise wait for itself.
    EXPECT_TRUE(files.copyFile(folders.set("a"), (folders.dir.path() / "d" / "t.json").string(), true));
    std::atomic<bool> copied{false};
    std::atomic<bool> ended{false};
    std::thread other([&] {
        copied = files.copyFile(folders.set("b"), folders.set("d"), true);
        ended = true;
    });
    EXPECT_TRUE(becomesWaiter(folders.dir.path() / "d", [&] { return ended.load(); }))
        << "the other thread did not wait";
    EXPECT_FALSE(copied) << "the other thread did not wait";
    held.close();
    other.join();
    EXPECT_TRUE(copied);
    EXPECT_EQ(readSet(folders.set("d")).pixel, 2);
}

// What replaces D while a reader has it open: each leaves D's document not
// the one the reader opened.
struct Replacement {
    const char* name;
    std::function<bool(const Folders&)> act;
};

const Replacement kReplacements[] = {
    {"copy over", [](const Folders& f) { return files.copyFile(f.set("b"), f.set("d"), true); }},
    {"move over",
     [](const Folders& f) {
         return writeSet(f.set("stage0"), 7) && files.moveFile(f.set("stage0"), f.set("d"));
     }},
    {"rewrite", [](const Folders& f) { return writeSet(f.set("d"), 3); }},
    {"delete", [](const Folders& f) { return files.deleteFile(f.set("d")); }},
};

// A reader of the set D, written anew (pixel 0): none when it cannot be.
std::unique_ptr<JsonFileDevice> readerOfNewSet(const Folders& folders, int components) {
    if (!writeSet(folders.set("d"), 0, components)) return nullptr;
    auto reader = std::make_unique<JsonFileDevice>(folders.set("d"));
    if (!reader->open(IoDevice::Read, kOptions, nullptr)) return nullptr;
    return reader;
}

// Regression: a reader that had opened a set read the frames of the set that
// replaced it, under its old document.
TEST(SetReaders, AFrameReadAfterTheSetWasReplacedFails) {
    for (const int components : {1, 2}) {
        for (const Replacement& replacement : kReplacements) {
            SCOPED_TRACE(std::string(replacement.name) + ", components " + std::to_string(components));
            const Folders folders;
            const auto reader = readerOfNewSet(folders, components);
            ASSERT_TRUE(reader);
            std::vector<std::uint16_t> pixels(kSide * kSide);
            auto opened = reader->imageData(0);
            ASSERT_TRUE(opened->open(IoImageDataDevice::Read));
            // Reads before the replacement are the set's, as often as asked.
            for (int twice = 0; twice < 2; ++twice) {
                opened->readCurrentPlane(pixels.data(), kSide * 2);
                EXPECT_EQ(pixels.front(), 0);
            }
            auto later = reader->imageData(1);
            ASSERT_TRUE(replacement.act(folders));
            TovTest::expectThrowText<std::runtime_error>(
                [&] { opened->readCurrentPlane(pixels.data(), kSide * 2); },
                "JsonFileDevice: the set was replaced while a frame was read");
            // A frame opened after it: its new file opens, and its read fails.
            if (later->open(IoImageDataDevice::Read)) {
                TovTest::expectThrowText<std::runtime_error>(
                    [&] { later->readCurrentPlane(pixels.data(), kSide * 2); },
                    "JsonFileDevice: the set was replaced while a frame was read");
            }
        }
    }
}

// Every sample of the current plane of an open frame is `pixel`.
bool readsWhole(IoImageDataDevice& frame, int components, int pixel) {
    std::vector<std::uint16_t> pixels(kSide * kSide);
    for (int c = 0; c < components; ++c) {
        frame.setCurrentPlane(c);
        frame.readCurrentPlane(pixels.data(), kSide * 2);
        if (!std::all_of(pixels.begin(), pixels.end(), [&](std::uint16_t v) { return v == pixel; }))
            return false;
    }
    return true;
}

// Regression: once an Update writer beside a reader had closed, every frame
// read of the reader threw "the set was replaced while a frame was read",
// frames nobody rewrote included. An update keeps the set: a frame opened
// before the close reads the old frame whole, one opened after it the new
// one, and the others read as they were.
TEST(SetReaders, AReaderBesideAnUpdateReadsOnAfterItsClose) {
    constexpr int kNew = 5;
    const struct {
        const char* name;
        unsigned mode;
        bool rewritesFrame;  // frame 1, to kNew; otherwise the text only
    } updates[] = {
        {"update rewriting a frame", IoDevice::Update, true},
        {"read-update rewriting a frame", IoDevice::ReadUpdate, true},
        {"read-update of the text only", IoDevice::ReadUpdate, false},
    };
    for (const int components : {1, 2}) {
        for (const auto& update : updates) {
            SCOPED_TRACE(std::string(update.name) + ", components " + std::to_string(components));
            const Folders folders;
            const auto reader = readerOfNewSet(folders, components);
            ASSERT_TRUE(reader);
            auto before = reader->imageData(1);
            ASSERT_TRUE(before->open(IoImageDataDevice::Read));
            {
                JsonFileDevice writer(folders.set("d"));
                ASSERT_TRUE(writer.open(static_cast<IoDevice::OpenMode>(update.mode), kOptions, nullptr));
                if (update.rewritesFrame) {
                    const std::vector<std::uint16_t> pixels(kSide * kSide, kNew);
                    auto frame = writer.imageData(1);
                    ASSERT_TRUE(frame->open(IoImageDataDevice::Write));
                    for (int c = 0; c < components; ++c) {
                        frame->setCurrentPlane(c);
                        frame->writeCurrentPlane(pixels.data(), kSide * 2);
                    }
                    frame->close();
                } else {
                    writer.setTextInfo({{"description", "0"}, {"author", "me"}});
                }
                // Before the writer's close: the set as it was.
                EXPECT_TRUE(readsWhole(*before, components, 0));
                writer.close();
            }
            EXPECT_NO_THROW(EXPECT_TRUE(readsWhole(*before, components, 0)));
            for (unsigned s = 0; s < static_cast<unsigned>(kFrames); ++s) {
                SCOPED_TRACE("frame " + std::to_string(s) + " opened after the close");
                auto after = reader->imageData(s);
                ASSERT_TRUE(after->open(IoImageDataDevice::Read));
                const int pixel = s == 1 && update.rewritesFrame ? kNew : 0;
                EXPECT_NO_THROW(EXPECT_TRUE(readsWhole(*after, components, pixel)));
            }
        }
    }
}

// Regression: a change of the document's status only (its permissions,
// its time of access, a hard link, an extended attribute) made the next
// frame read throw "the set was replaced while a frame was read".
TEST(SetReaders, AStatusChangeOfTheDocumentIsNoReplacement) {
    const struct {
        const char* name;
        std::function<int(const fs::path& document)> change;  // 0, or the error
    } changes[] = {
        {"permissions changed and back",
         [](const fs::path& d) {
             return ::chmod(d.c_str(), 0600) == 0 && ::chmod(d.c_str(), 0644) == 0 ? 0 : errno;
         }},
        {"time of access",
         [](const fs::path& d) {
             const timespec times[2] = {{0, UTIME_NOW}, {0, UTIME_OMIT}};
             return ::utimensat(AT_FDCWD, d.c_str(), times, 0) == 0 ? 0 : errno;
         }},
        {"hard link added",
         [](const fs::path& d) {
             return ::link(d.c_str(), (d.parent_path() / "other.json").c_str()) == 0 ? 0 : errno;
         }},
        {"extended attribute",
         [](const fs::path& d) { return ::setxattr(d.c_str(), "user.note", "x", 1, 0) == 0 ? 0 : errno; }},
    };
    for (const auto& change : changes) {
        SCOPED_TRACE(change.name);
        const Folders folders;
        JsonFileDevice reader(folders.set("d"));
        ASSERT_TRUE(reader.open(IoDevice::Read, kOptions, nullptr));
        std::vector<std::uint16_t> pixels(kSide * kSide);
        auto frame = reader.imageData(0);
        ASSERT_TRUE(frame->open(IoImageDataDevice::Read));
        frame->readCurrentPlane(pixels.data(), kSide * 2);
        const int error = change.change(folders.set("d"));
        if (error == ENOTSUP) {
            std::cout << change.name << ": not supported by this file system, not tried\n";
            continue;
        }
        ASSERT_EQ(error, 0) << std::strerror(error);
        EXPECT_NO_THROW(frame->readCurrentPlane(pixels.data(), kSide * 2));
        EXPECT_EQ(pixels.front(), 0);
        auto next = reader.imageData(1);
        ASSERT_TRUE(next->open(IoImageDataDevice::Read));
        EXPECT_NO_THROW(next->readCurrentPlane(pixels.data(), kSide * 2));
    }
}

// Regression: a reader without the strict property beside a writer that
// rewrote a frame in Update or ReadUpdate mode read frames holding rows of
// both the old and the new frame. A rewritten frame takes its file's name
// whole: every read gives one frame or the other (or fails).
TEST(SetReaders, AFrameRewrittenBesideAReaderIsReadOldOrNew) {
    constexpr int kWide = 64;
    constexpr int kHigh = 64;
    constexpr int kRounds = 1000;
    const std::uint16_t values[2] = {1000, 2000};
    for (const unsigned mode : {unsigned{IoDevice::Update}, unsigned{IoDevice::ReadUpdate}}) {
        SCOPED_TRACE("mode " + std::to_string(mode));
        TovTest::TempDir dir;
        const std::string path = dir.file("s.json");
        auto rewrite = [&](unsigned how, std::uint16_t value) {
            JsonFileDevice set(path);
            if (!set.open(static_cast<IoDevice::OpenMode>(how), kOptions, nullptr)) return false;
            if (how == IoDevice::Write) {
                set.setAttributes(TovTest::setAttributes(1, 1, kWide, kHigh));
                set.setFrameRef(0, {"f.tif"});
            }
            const std::vector<std::uint16_t> pixels(kWide * kHigh, value);
            auto frame = set.imageData(0);
            if (!frame->open(IoImageDataDevice::Write)) return false;
            frame->writeCurrentPlane(pixels.data(), kWide * 2);
            frame->close();
            set.close();
            return true;
        };
        ASSERT_TRUE(rewrite(IoDevice::Write, values[0]));
        const pid_t writer = startProcess([&] {
            for (int round = 1; round <= kRounds; ++round)
                if (!rewrite(mode, values[round % 2])) return false;
            return true;
        });
        ASSERT_GT(writer, 0);
        int whole = 0;
        int torn = 0;
        int status = 0;
        std::vector<std::uint16_t> pixels(kWide * kHigh);
        while (::waitpid(writer, &status, WNOHANG) == 0) {
            try {
                JsonFileDevice set(path);
                if (!set.open(IoDevice::Read, kOptions, nullptr)) continue;
                auto frame = set.imageData(0);
                if (!frame->open(IoImageDataDevice::Read)) continue;
                frame->readCurrentPlane(pixels.data(), kWide * 2);
            } catch (const std::exception&) {
                continue;
            }
            const bool one =
                std::all_of(pixels.begin(), pixels.end(), [&](std::uint16_t v) { return v == pixels[0]; });
            if (one && (pixels[0] == values[0] || pixels[0] == values[1]))
                ++whole;
            else
                ++torn;
        }
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the writer failed";
        EXPECT_EQ(torn, 0) << whole << " reads whole";
    }
}

}  // namespace
