// Sets written by several processes at once, and read beside a writer. Two
// writers on one set must behave as if one ran after the other: each round
// ends with one whole set, and every operation answers true (nothing here can
// make one fail when it runs alone). A reader that opened a set before it was
// replaced reads the old set's frames or fails the read, never the new set's
// frames under the old document.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/Expect.h"
#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::JsonFileDevice;
using namespace std::chrono_literals;

constexpr auto kOptions = IoImageFileDevice::DefaultOptions;
constexpr int kSide = 8;
constexpr int kFrames = 4;
// What a set holds: every sample of every frame is its pixel value, which its
// document's description repeats.
constexpr int kNoSet = -1;

std::string frameName(int s) {
    return "f" + std::to_string(s + 1) + ".tif";
}

// A set of kFrames frames f1.tif .. f4.tif, all of them `pixel`; with more
// than one component, one file per component (f1_c1.tif, ...).
bool writeSet(const std::string& path, int pixel, int components = 1) {
    JsonFileDevice set(path);
    if (!set.open(IoDevice::Write, kOptions, nullptr)) return false;
    set.setAttributes(TovTest::setAttributes(kFrames, components, kSide, kSide));
    set.setTextInfo({{"description", std::to_string(pixel)}});
    const std::vector<std::uint16_t> pixels(kSide * kSide, static_cast<std::uint16_t>(pixel));
    for (int s = 0; s < kFrames; ++s) {
        std::vector<std::string> names;
        for (int c = 1; components > 1 && c <= components; ++c)
            names.push_back("f" + std::to_string(s + 1) + "_c" + std::to_string(c) + ".tif");
        set.setFrameRef(s, components > 1 ? nlohmann::json(names) : nlohmann::json{frameName(s)});
        auto frame = set.imageData(s);
        if (!frame->open(IoImageDataDevice::Write)) return false;
        for (int c = 0; c < components; ++c) {
            frame->setCurrentPlane(c);
            frame->writeCurrentPlane(pixels.data(), kSide * 2);
        }
        frame->close();
    }
    set.close();
    return true;
}

// How one read of a set went.
struct Read {
    enum Outcome { Whole, Failed, Mixed } outcome;
    int pixel = kNoSet;  // the document's, when it opened
};

// Opens the set, then reads each frame. A read that fails (the document does
// not open, a frame does not open or its read throws) is Failed; one that
// gives pixels other than the document's is Mixed.
Read readSet(const std::string& path) {
    try {
        JsonFileDevice set(path);
        if (!set.open(IoDevice::Read, kOptions, nullptr)) return {Read::Failed};
        const int pixel = std::stoi(set.textInfo()["description"].get<std::string>());
        std::vector<std::uint16_t> pixels(kSide * kSide);
        for (int s = 0; s < kFrames; ++s) {
            auto frame = set.imageData(s);
            if (!frame->open(IoImageDataDevice::Read)) return {Read::Failed, pixel};
            frame->readCurrentPlane(pixels.data(), kSide * 2);
            frame->close();
            for (const std::uint16_t v : pixels)
                if (v != pixel) return {Read::Mixed, pixel};
        }
        return {Read::Whole, pixel};
    } catch (const std::exception&) {
        return {Read::Failed};
    }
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
    for (int s = 0; s < kFrames; ++s) whole.insert(frameName(s));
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
    while (::waitpid(writer, &status, WNOHANG) == 0) {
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

// The process's exit code once it has ended, or nullopt when it is still
// running after `wait` (it is then killed).
std::optional<int> endOf(pid_t pid, std::chrono::milliseconds wait) {
    const auto deadline = std::chrono::steady_clock::now() + wait;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return std::nullopt;
        }
        std::this_thread::sleep_for(5ms);
    }
    return WIFEXITED(status) ? std::optional(WEXITSTATUS(status)) : std::nullopt;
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
    std::this_thread::sleep_for(300ms);
    int status = 0;
    EXPECT_EQ(::waitpid(copier, &status, WNOHANG), 0) << "the copy did not wait for the holder";
    // ... and goes ahead once the holder is killed.
    ::kill(holder, SIGKILL);
    ::waitpid(holder, &status, 0);
    EXPECT_EQ(endOf(copier, 20s), 0);
    EXPECT_EQ(readSet(folders.set("d")).pixel, 1);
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
    EXPECT_EQ(endOf(ab, 30s), 0);
    EXPECT_EQ(endOf(ba, 30s), 0);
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
    std::thread other([&] { copied = files.copyFile(folders.set("b"), folders.set("d"), true); });
    std::this_thread::sleep_for(300ms);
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
    {"write back",
     [](const Folders& f) {
         JsonFileDevice set(f.set("d"));
         if (!set.open(IoDevice::ReadUpdate, kOptions, nullptr)) return false;
         set.setTextInfo({{"description", "0"}, {"author", "me"}});
         set.close();
         return true;
     }},
    {"delete", [](const Folders& f) { return files.deleteFile(f.set("d")); }},
};

// Regression: a reader that had opened a set read the frames of the set that
// replaced it, under its old document.
TEST(SetReaders, AFrameReadAfterTheSetWasReplacedFails) {
    for (const int components : {1, 2}) {
        for (const Replacement& replacement : kReplacements) {
            SCOPED_TRACE(std::string(replacement.name) + ", components " + std::to_string(components));
            const Folders folders;
            ASSERT_TRUE(writeSet(folders.set("d"), 0, components));
            JsonFileDevice reader(folders.set("d"));
            ASSERT_TRUE(reader.open(IoDevice::Read, kOptions, nullptr));
            std::vector<std::uint16_t> pixels(kSide * kSide);
            auto opened = reader.imageData(0);
            ASSERT_TRUE(opened->open(IoImageDataDevice::Read));
            // Reads before the replacement are the set's, as often as asked.
            for (int twice = 0; twice < 2; ++twice) {
                opened->readCurrentPlane(pixels.data(), kSide * 2);
                EXPECT_EQ(pixels.front(), 0);
            }
            auto later = reader.imageData(1);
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

}  // namespace
