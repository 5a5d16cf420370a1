// Writers killed or cut short. After a rewrite, an update, a copy with
// overwrite or a move is killed, every set involved must read as it did
// before, as the finished operation leaves it, or not open at all: never a
// document that opens over frames of another content.
//
// The kill test forks and kills eighty writers at random moments; it
// runs as the CTest entry jsonset.kill (label "long"), which sets
// TOV_KILL_TESTS, and is skipped in the suite's own run.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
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
constexpr int kRunsPerOperation = 20;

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
// document and the bytes of every frame file it names, frame after frame
// (none for a missing one). Not the names: a set may name its frame files by
// second names for a while (the set a copy replaces, until the copy's
// document is in place).
struct SetState {
    bool opens = false;
    json document;
    std::vector<std::optional<std::string>> frames;
    bool operator==(const SetState&) const = default;
};

SetState readSet(const fs::path& path) {
    try {
        JsonFileDevice set(path.string());
        if (!set.open(IoDevice::Read, kOptions, nullptr)) return {};
        SetState state{true, set.contents(), {}};
        if (!state.document.contains("frames")) return state;
        for (json& entry : state.document["frames"]) {
            if (!entry.is_object() || !entry.contains("files")) continue;
            for (const json& name : entry["files"]) {
                const fs::path frame = path.parent_path() / name.get<std::string>();
                state.frames.push_back(fs::exists(frame) ? std::optional(TovTest::readText(frame))
                                                         : std::nullopt);
            }
            entry.erase("files");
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
        {"rewrite", 16,
         [](const Pair& run, int frames) {
             writeSet(run.dstSet().string(), 3, frames);
             return true;
         }},
        {"update", 16,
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
        {"copyOverwrite", 60,
         [](const Pair& run, int) {
             return files.copyFile(run.srcSet().string(), run.dstSet().string(), true);
         }},
        {"move", 60,
         [](const Pair& run, int) { return files.moveFile(run.srcSet().string(), run.dstSet().string()); }},
    };
    return rows;
}

// The changes made to the two folders of a pair, as the system reports them.
class FolderChanges {
public:
    explicit FolderChanges(const Pair& pair) : m_fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
        if (m_fd < 0) throw std::runtime_error("inotify_init1 failed");
        constexpr std::uint32_t kChanges =
            IN_CREATE | IN_DELETE | IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO;
        for (const fs::path& folder : {pair.src, pair.dst})
            if (::inotify_add_watch(m_fd, folder.c_str(), kChanges) < 0)
                throw std::runtime_error("inotify_add_watch failed");
    }
    ~FolderChanges() { ::close(m_fd); }
    FolderChanges(const FolderChanges&) = delete;
    FolderChanges& operator=(const FolderChanges&) = delete;

    // Waits up to a millisecond for changes; the number reported since the
    // last call.
    int take() {
        pollfd ready{m_fd, POLLIN, 0};
        ::poll(&ready, 1, 1);
        int count = 0;
        alignas(inotify_event) char buffer[1 << 16];
        for (ssize_t n; (n = ::read(m_fd, buffer, sizeof buffer)) > 0;)
            for (const char* p = buffer; p < buffer + n;
                 p += sizeof(inotify_event) + reinterpret_cast<const inotify_event*>(p)->len)
                ++count;
        return count;
    }

private:
    int m_fd;
};

// When the child is killed: a time after it starts the operation, or right
// after the operation's n-th change to the folders; never, when it is none.
struct Kill {
    std::optional<Clock::duration> after;
    int afterChanges = 0;
};

// Runs the operation in a child and answers how long it ran (from the moment
// the child starts it), how many changes it made to the folders, and whether
// it ended by itself, succeeding.
struct Outcome {
    Clock::duration ran;
    int changes;
    bool done;
};

Outcome runInChild(const Operation& op, const Pair& pair, const Kill& kill) {
    FolderChanges changes(pair);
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
    int status = 0;
    int seen = 0;
    if (began && kill.after) {
        std::this_thread::sleep_until(start + *kill.after);
        ::kill(child, SIGKILL);
    } else if (began && kill.afterChanges > 0) {
        while (::waitpid(child, &status, WNOHANG) == 0) {
            seen += changes.take();
            if (seen >= kill.afterChanges) {
                ::kill(child, SIGKILL);
                break;
            }
        }
    }
    ::waitpid(child, &status, 0);
    const Clock::duration ran = Clock::now() - start;
    seen += changes.take();
    return {ran, seen, began && WIFEXITED(status) && WEXITSTATUS(status) == 0};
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
    const Outcome whole = runInChild(op, first, Kill{});
    ASSERT_TRUE(whole.done);
    const States after = readStates(first);
    ASSERT_NE(after.dst, before.dst);

    ASSERT_GT(whole.changes, 0);

    // Even runs are killed at a random moment of the whole operation and a
    // little past it; odd runs right after a random one of its changes to the
    // folders, which on a busy machine lands inside the operation far more
    // often. Both spread over the run numbers: run r draws from the r-th of
    // equal parts.
    std::mt19937 random(20261216);
    std::uniform_real_distribution<double> within(0.0, 1.0);
    auto part = [&](int r, double whole) {
        return (r / 2 + within(random)) / ((kRunsPerOperation + 1) / 2) * whole;
    };
    std::map<std::string, int> seen;
    for (int r = 0; r < kRunsPerOperation; ++r) {
        const Pair run = freshPair("run" + std::to_string(r));
        Kill kill;
        if (r % 2 == 0)
            kill.after = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double, Clock::period>(part(r, whole.ran.count() * 1.25)));
        else
            kill.afterChanges = 1 + static_cast<int>(part(r, whole.changes - 1));
        runInChild(op, run, kill);
        const States now = readStates(run);
        fs::remove_all(run.src.parent_path());
        for (const auto& [side, state, old, done] : {std::tuple("src", now.src, before.src, after.src),
                                                     std::tuple("dst", now.dst, before.dst, after.dst)}) {
            const char* seenAs = !state.opens    ? "unopened"
                                 : state == old  ? "old"
                                 : state == done ? "new"
                                                 : nullptr;
            EXPECT_NE(seenAs, nullptr)
                << side << " set of run " << r << ", killed after "
                << (kill.after
                        ? std::to_string(std::chrono::duration<double, std::micro>(*kill.after).count()) +
                              " us"
                        : std::to_string(kill.afterChanges) + " changes");
            ++seen[std::string(side) + " " + (seenAs ? seenAs : "mixed")];
        }
    }
    std::cout << op.name << " (" << std::chrono::duration<double, std::milli>(whole.ran).count() << " ms, "
              << whole.changes << " changes):";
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
