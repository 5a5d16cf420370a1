// Writers killed or cut short. After a rewrite, an update, a copy with
// overwrite or a move is killed, every set involved must read as it did
// before, as the finished operation leaves it, or not open at all: never a
// document that opens over frames of another content.
//
// The kill test forks and kills some hundred writers at random moments; it
// runs as the CTest entry jsonset.kill (label "long"), which sets
// TOV_KILL_TESTS, and is skipped in the suite's own run.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "jsonset/SetFixture.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::JsonFileDevice;
using Clock = std::chrono::steady_clock;

constexpr auto kOptions = IoImageFileDevice::DefaultOptions;
constexpr int kSide = 16;
constexpr int kRunsPerOperation = 24;

// A set of one-component frames written through the device; every sample
// tells the version and the frame.
void writeSet(const std::string& path, int version, int frames) {
    JsonFileDevice set(path);
    if (!set.open(IoDevice::Write, kOptions, nullptr)) throw std::runtime_error("cannot write " + path);
    set.setAttributes(TovTest::setAttributes(frames, 1, kSide, kSide));
    for (int s = 0; s < frames; ++s) {
        auto frame = set.imageData(s);
        if (!frame->open(IoImageDataDevice::Write)) throw std::runtime_error("frame does not open");
        const std::vector<std::uint16_t> pixels(kSide * kSide,
                                                static_cast<std::uint16_t>(1000 * version + s));
        frame->writeCurrentPlane(pixels.data(), kSide * 2);
        frame->close();
    }
    set.close();
}

// What a set reads as: nothing when its document does not open, else the
// document and the bytes of every frame file it names (none for a missing one).
struct SetState {
    bool opens = false;
    json document;
    std::map<std::string, std::optional<std::string>> frames;
    bool operator==(const SetState&) const = default;
};

SetState readSet(const fs::path& path) {
    try {
        JsonFileDevice set(path.string());
        if (!set.open(IoDevice::Read, kOptions, nullptr)) return {};
        SetState state{true, set.contents(), {}};
        for (const std::string& name : set.allFrameFilenames()) {
            const fs::path frame = path.parent_path() / name;
            state.frames[name] = fs::exists(frame) ? std::optional(TovTest::readText(frame)) : std::nullopt;
        }
        return state;
    } catch (const std::exception&) {
        return {};
    }
}

// The two sets of a run: "s.json" in src (version 2) and "t.json" in dst
// (version 1), whose frame files have the same names.
struct Pair {
    fs::path src;
    fs::path dst;
    fs::path srcSet() const { return src / "s.json"; }
    fs::path dstSet() const { return dst / "t.json"; }
};

struct States {
    SetState src;
    SetState dst;
};

States readStates(const Pair& run) {
    return {readSet(run.srcSet()), readSet(run.dstSet())};
}

// An operation on the sets of a pair whose sets hold `frames` frames each.
struct Operation {
    const char* name;
    int frames;
    std::function<bool(const Pair&, int frames)> act;
};

const JsonFileDevice files;

const std::vector<Operation>& operations() {
    static const std::vector<Operation> rows = {
        {"rewrite", 24,
         [](const Pair& run, int frames) {
             writeSet(run.dstSet().string(), 3, frames);
             return true;
         }},
        {"update", 24,
         [](const Pair& run, int frames) {
             JsonFileDevice set(run.dstSet().string());
             if (!set.open(IoDevice::ReadUpdate, kOptions, nullptr)) return false;
             set.setTextInfo({{"description", "updated"}});
             for (int s = 0; s < frames; ++s)
                 set.setFrameMetadata(s, {{"channels", {{{"time", {{"relativeTimeMs", 5.0 * s}}}}}}});
             set.close();
             return true;
         }},
        // Many frames: the frame files take most of the time.
        {"copyOverwrite", 100,
         [](const Pair& run, int) {
             return files.copyFile(run.srcSet().string(), run.dstSet().string(), true);
         }},
        {"move", 100,
         [](const Pair& run, int) { return files.moveFile(run.srcSet().string(), run.dstSet().string()); }},
    };
    return rows;
}

// Runs the operation in a child and answers how long it ran (from the moment
// the child starts it) and whether it ended by itself, succeeding. With a
// delay the child is killed that long after it starts the operation, unless
// it ends first.
struct Outcome {
    Clock::duration ran;
    bool done;
};

Outcome runInChild(const Operation& op, const Pair& pair, std::optional<Clock::duration> delay) {
    int started[2];
    if (::pipe(started) != 0) throw std::runtime_error("pipe failed");
    const pid_t child = ::fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        ::close(started[0]);
        bool done = false;
        if (::write(started[1], "s", 1) == 1) {
            try {
                done = op.act(pair, op.frames);
            } catch (...) {
            }
        }
        ::_exit(done ? 0 : 1);
    }
    ::close(started[1]);
    char byte = 0;
    const bool began = ::read(started[0], &byte, 1) == 1;
    const Clock::time_point start = Clock::now();
    ::close(started[0]);
    if (began && delay) {
        std::this_thread::sleep_until(start + *delay);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    return {Clock::now() - start, began && WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

// Names the rows in the test's output.
void PrintTo(const Operation& op, std::ostream* out) {
    *out << op.name;
}

class SetKill : public ::testing::TestWithParam<Operation> {
protected:
    // Both sets, written once.
    void writeTemplate(int frames) {
        fs::create_directories(original() / "src");
        fs::create_directories(original() / "dst");
        writeSet((original() / "src" / "s.json").string(), 2, frames);
        writeSet((original() / "dst" / "t.json").string(), 1, frames);
    }

    // A fresh copy of both sets. No operation writes into a file of the
    // source set (a move renames them), so those are links to the originals.
    Pair freshPair(const std::string& name) {
        const fs::path folder = root.path() / name;
        fs::create_directories(folder);
        fs::copy(original() / "src", folder / "src",
                 fs::copy_options::recursive | fs::copy_options::create_hard_links);
        fs::copy(original() / "dst", folder / "dst", fs::copy_options::recursive);
        return {folder / "src", folder / "dst"};
    }

    fs::path original() const { return root.path() / "original"; }

    TovTest::TempDir root;
};

TEST_P(SetKill, EverySetReadsOldNewOrNotAtAll) {
    if (!std::getenv("TOV_KILL_TESTS")) GTEST_SKIP() << "run by the CTest entry jsonset.kill";
    const Operation& op = GetParam();
    writeTemplate(op.frames);
    const Pair first = freshPair("first");
    const States before = readStates(first);
    ASSERT_TRUE(before.src.opens && before.dst.opens);
    // The whole operation once, to know what it leaves and how long it takes.
    const Outcome whole = runInChild(op, first, std::nullopt);
    ASSERT_TRUE(whole.done);
    const States after = readStates(first);
    ASSERT_NE(after.dst, before.dst);

    std::mt19937 random(20261216);
    // Moments spread over the whole operation and a little past it: run r is
    // killed at a random moment of the r-th of kRunsPerOperation equal parts.
    const std::int64_t part = whole.ran.count() * 5 / 4 / kRunsPerOperation;
    std::uniform_int_distribution<std::int64_t> within(0, part);
    std::map<std::string, int> seen;
    for (int r = 0; r < kRunsPerOperation; ++r) {
        const Pair run = freshPair("run" + std::to_string(r));
        const Clock::duration delay(r * part + within(random));
        runInChild(op, run, delay);
        const States now = readStates(run);
        fs::remove_all(run.src.parent_path());
        for (const auto& [side, state, old, done] : {std::tuple("src", now.src, before.src, after.src),
                                                     std::tuple("dst", now.dst, before.dst, after.dst)}) {
            const char* seenAs = !state.opens    ? "unopened"
                                 : state == old  ? "old"
                                 : state == done ? "new"
                                                 : nullptr;
            EXPECT_NE(seenAs, nullptr) << side << " set of run " << r << ", killed after "
                                       << std::chrono::duration<double, std::micro>(delay).count() << " us";
            ++seen[std::string(side) + " " + (seenAs ? seenAs : "mixed")];
        }
    }
    std::cout << op.name << " (" << std::chrono::duration<double, std::milli>(whole.ran).count() << " ms):";
    for (const auto& [what, count] : seen) std::cout << ' ' << what << ' ' << count;
    std::cout << '\n';
}

INSTANTIATE_TEST_SUITE_P(Operations, SetKill, ::testing::ValuesIn(operations()),
                         [](const auto& info) { return std::string(info.param.name); });

// Regression: a copy over a set that was cut short left the old document
// over frames of the new set. The file-size limit stops the copy at its one
// large frame, the frames before it copied: killed there (SIGXFSZ's default
// action) the copy leaves the destination as it was or without a document;
// told (the signal ignored, the write failing) it answers false and leaves
// every file as it was.
TEST(SetCutShort, CopyOverASetStoppedByAFileSizeLimit) {
    constexpr rlim_t kLimit = 1 << 14;
    const std::vector<std::string> names = {"f0.tif", "f1.tif", "f2.tif", "f3.tif", "f4.tif"};
    for (const bool killed : {true, false}) {
        SCOPED_TRACE(killed ? "killed" : "told");
        TovTest::TempDir root;
        const Pair pair{root.path() / "src", root.path() / "dst"};
        fs::create_directories(pair.src);
        fs::create_directories(pair.dst);
        std::vector<std::vector<std::string>> files;
        for (const std::string& name : names) {
            files.push_back({name});
            TovTest::writeText(pair.dst / name, "old " + name);
            TovTest::writeText(pair.src / name,
                               name == "f3.tif" ? std::string(2 * kLimit, 'n') : "new " + name);
        }
        const std::string document = TovTest::setDocument(static_cast<int>(names.size()), 1, files).dump();
        TovTest::writeText(pair.srcSet(), document);
        TovTest::writeText(pair.dstSet(), document);
        const auto before = TovTest::snapshot(root.path());
        const States old = readStates(pair);

        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            const rlimit noCore{0, 0}, size{kLimit, kLimit};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::setrlimit(RLIMIT_FSIZE, &size);
            ::signal(SIGXFSZ, killed ? SIG_DFL : SIG_IGN);
            const bool copied =
                JsonFileDevice().copyFile(pair.srcSet().string(), pair.dstSet().string(), true);
            ::_exit(copied ? 0 : 1);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        const States now = readStates(pair);
        EXPECT_EQ(now.src, old.src);
        if (killed) {
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) << status;
            EXPECT_TRUE(!now.dst.opens || now.dst == old.dst);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << "the copy did not answer false";
            EXPECT_TRUE(TovTest::snapshot(root.path()) == before) << "files changed";
        }
    }
}

}  // namespace
