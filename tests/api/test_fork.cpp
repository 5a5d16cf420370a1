// A C handle opened before fork, with nothing read yet, then read by the
// parent and three children at once, each in an order of its own, 50 rounds
// of a fresh handle and fresh children: every process gets the frames and
// documents a handle opened separately gives.
// The processes shared the open file's position, so chunk headers, lazily
// loaded documents and TIFF strips came back from wherever another process
// had just read (failed reads, wrong frame metadata, other pixels).

#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/ExampleTiff.h"
#include "support/HangDeadline.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"
#include "tov/core/detail/Os.h"

namespace {

using TovTest::Qx5Example;

constexpr unsigned kChildren = 3;
constexpr unsigned kRounds = 50;

// Everything a reader answers about a file, as text and bytes.
struct Answers {
    std::string attributes;
    std::vector<std::string> frameMetadata;
    std::vector<std::string> pixels;
};

std::string take(char* text) {
    std::string s = text != nullptr ? text : "(null)";
    Tov_FileFreeString(text);
    return s;
}

std::string pixelsOf(void* handle, unsigned seq) {
    TovPicture picture{};
    if (Tov_FileGetImageData(handle, seq, &picture) != TOV_OK) return "(failed)";
    std::string bytes(static_cast<const char*>(picture.buffer), picture.size);
    Tov_DestroyPicture(&picture);
    return bytes;
}

Answers readAll(const std::string& path) {
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    EXPECT_NE(handle, nullptr);
    Answers a;
    if (handle == nullptr) return a;
    a.attributes = take(Tov_FileGetAttributes(handle));
    for (unsigned seq = 0; seq < Tov_FileGetSeqCount(handle); ++seq) {
        a.frameMetadata.push_back(take(Tov_FileGetFrameMetadata(handle, seq)));
        a.pixels.push_back(pixelsOf(handle, seq));
    }
    Tov_FileClose(handle);
    return a;
}

// Reads every answer of the shared handle once, in an order of the seed's;
// the number of answers that differ from `expected`.
int mismatches(void* handle, const Answers& expected, unsigned seed) {
    std::vector<int> steps;  // -1 attributes, 2 seq frame metadata, 2 seq + 1 pixels
    steps.push_back(-1);
    for (int seq = 0; seq < static_cast<int>(expected.pixels.size()); ++seq) {
        steps.push_back(2 * seq);
        steps.push_back(2 * seq + 1);
    }
    std::mt19937 random(seed);
    std::shuffle(steps.begin(), steps.end(), random);
    int wrong = 0;
    for (const int step : steps) {
        const auto seq = static_cast<unsigned>(step / 2);
        if (step < 0)
            wrong += take(Tov_FileGetAttributes(handle)) != expected.attributes;
        else if (step % 2 == 0)
            wrong += take(Tov_FileGetFrameMetadata(handle, seq)) != expected.frameMetadata[seq];
        else
            wrong += pixelsOf(handle, seq) != expected.pixels[seq];
    }
    return wrong;
}

struct ForkCase {
    const char* name;
    const char* file;
    void (*write)(const std::string& path);
};

void PrintTo(const ForkCase& c, std::ostream* os) {
    *os << c.name;
}

Qx5Example bigger(bool lossless) {
    Qx5Example e;
    e.width = 128;
    e.height = 64;
    e.lossless = lossless;
    return e;
}

TovTest::TiffSpec bigTiff() {
    TovTest::TiffSpec spec;
    spec.width = 256;
    spec.height = 256;
    spec.bits = 16;
    spec.rowsPerStrip = 8;
    return spec;
}

const ForkCase kCases[] = {
    {"RawQx5", "raw.qx5", [](const std::string& p) { TovTest::writeExampleQx5(p, bigger(false)); }},
    {"LosslessQx5", "lossless.qx5", [](const std::string& p) { TovTest::writeExampleQx5(p, bigger(true)); }},
    {"StripedTiff", "striped.tif", [](const std::string& p) { TovTest::writeTiff(p, bigTiff()); }},
    {"TiledTiff", "tiled.tif",
     [](const std::string& p) {
         TovTest::TiffSpec spec = bigTiff();
         spec.rowsPerStrip = 0;
         spec.tileWidth = spec.tileLength = 64;
         TovTest::writeTiff(p, spec);
     }},
    {"PrivateTagTiff", "private.tif",
     [](const std::string& p) { TovApiTest::writePrivateTagTiff(p, bigger(false), 8); }},
};

// The case's file in the folder, and what a handle of its own answers.
void writeAndRead(const ForkCase& c, const TovTest::TempDir& dir, std::string* path, Answers* expected) {
    *path = dir.file(c.file);
    c.write(*path);
    *expected = readAll(*path);
    ASSERT_FALSE(expected->pixels.empty());
    for (const std::string& p : expected->pixels) ASSERT_NE(p, "(failed)");
}

class SharedAcrossFork : public ::testing::TestWithParam<ForkCase> {};

TEST_P(SharedAcrossFork, EveryProcessReadsTheFilesData) {
    TovTest::TempDir dir;
    std::string path;
    Answers expected;
    ASSERT_NO_FATAL_FAILURE(writeAndRead(GetParam(), dir, &path, &expected));

    for (unsigned round = 0; round < kRounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        // Every process starts reading at once, when the parent writes.
        int start[2];
        ASSERT_EQ(pipe(start), 0);
        void* shared = Tov_FileOpenForReadUtf8(path.c_str());  // nothing read before the fork
        ASSERT_NE(shared, nullptr);
        std::vector<pid_t> children;
        for (unsigned c = 0; c < kChildren; ++c) {
            const pid_t child = fork();
            ASSERT_GE(child, 0);
            if (child == 0) {
                char go = 0;
                if (read(start[0], &go, 1) != 1) _exit(101);
                _exit(std::min(mismatches(shared, expected, 1000 * round + c), 100));
            }
            children.push_back(child);
        }
        ASSERT_EQ(write(start[1], "xxx", kChildren), static_cast<ssize_t>(kChildren));
        EXPECT_EQ(mismatches(shared, expected, 1000 * round + 999), 0) << "in the parent";
        for (const pid_t child : children) {
            int status = 0;
            ASSERT_EQ(waitpid(child, &status, 0), child);
            ASSERT_TRUE(WIFEXITED(status));
            EXPECT_EQ(WEXITSTATUS(status), 0) << "wrong answers in a child";
        }
        Tov_FileClose(shared);
        close(start[0]);
        close(start[1]);
        if (HasFailure()) break;
    }
}

INSTANTIATE_TEST_SUITE_P(Files, SharedAcrossFork, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Threads that read one handle over and over until they are destroyed.
class Readers {
public:
    Readers(void* handle, const Answers& expected, unsigned count) {
        for (unsigned t = 0; t < count; ++t)
            m_threads.emplace_back([this, handle, &expected, t] {
                for (unsigned pass = 0; !m_stop.load(); ++pass) {
                    m_wrong += mismatches(handle, expected, 7919 * t + pass);
                    ++m_passes;
                }
            });
    }
    Readers(const Readers&) = delete;
    Readers& operator=(const Readers&) = delete;
    ~Readers() {
        m_stop = true;
        for (std::thread& t : m_threads) t.join();
    }
    // Returns once the threads have made `passes` passes between them, so
    // that they are well into their loops.
    void awaitPasses(unsigned passes) const {
        while (m_passes.load() < passes) std::this_thread::yield();
    }
    int wrong() const { return m_wrong.load(); }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<unsigned> m_passes{0};
    std::atomic<int> m_wrong{0};
    std::vector<std::thread> m_threads;
};

// A forked child that answers one byte through a pipe whose write end only
// it holds: its end of file tells a child that died from one that answered,
// and a hang is judged by a generous deadline. A child still there when this
// object goes (the test left early) is killed and reaped, and one whose
// parent dies is killed with it.
class Child {
public:
    template <class Body>
    explicit Child(Body body) {
        int fds[2];
        if (pipe(fds) != 0) return;
        m_pid = fork();
        if (m_pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            close(fds[0]);
            const unsigned char answer = body();
            const ssize_t written = write(fds[1], &answer, 1);
            _exit(written == 1 ? 0 : 1);
        }
        close(fds[1]);
        if (m_pid < 0) {
            close(fds[0]);
            return;
        }
        m_answer = fds[0];
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (m_pid > 0) {
            kill(m_pid, SIGKILL);
            waitpid(m_pid, nullptr, 0);
        }
        if (m_answer >= 0) close(m_answer);
    }
    bool started() const { return m_answer >= 0; }
    // The child's byte; -1 when it died without one, -2 when none came
    // within `seconds`.
    int answer(int seconds) {
        pollfd ready{m_answer, POLLIN, 0};
        if (Tov::detail::retryOnEintr([&] { return poll(&ready, 1, seconds * 1000); }) != 1) return -2;
        unsigned char byte = 0;
        const ssize_t got = Tov::detail::retryOnEintr([&] { return read(m_answer, &byte, 1); });
        int status = 0;
        if (waitpid(m_pid, &status, 0) == m_pid) m_pid = -1;
        return got == 1 ? byte : -1;
    }

private:
    pid_t m_pid = -1;
    int m_answer = -1;
};

constexpr unsigned kRoundsPerReaderCount = 4;
constexpr unsigned char kFreshOpenFailed = 200;

class ForkBesideReaders : public ::testing::TestWithParam<ForkCase> {};

// Forked from the main thread while 1 to 4 threads read the handle: the
// child, which has only the forking thread, reads everything through the
// inherited handle and through one of its own, and closes both. Regression:
// the child inherited the handle's lock held by a reading thread that does
// not exist in it, and hung in its first read or in its close.
TEST_P(ForkBesideReaders, TheChildReadsAndClosesTheInheritedHandle) {
#if defined(__SANITIZE_ADDRESS__)
    // Its runtime holds no lock of its allocator across a fork: a child forked
    // while another thread allocates waits for ever in its first allocation.
    GTEST_SKIP() << "AddressSanitizer's allocator is not fork-safe beside threads that allocate";
#endif
    TovTest::TempDir dir;
    std::string path;
    Answers expected;
    ASSERT_NO_FATAL_FAILURE(writeAndRead(GetParam(), dir, &path, &expected));

    for (unsigned readers = 1; readers <= 4; ++readers)
        for (unsigned round = 0; round < kRoundsPerReaderCount && !HasFailure(); ++round) {
            SCOPED_TRACE(std::to_string(readers) + " readers, round " + std::to_string(round));
            void* shared = Tov_FileOpenForReadUtf8(path.c_str());
            ASSERT_NE(shared, nullptr);
            int wrongInParent = 0;
            {
                Readers threads(shared, expected, readers);
                threads.awaitPasses(readers);
                Child child([&]() -> unsigned char {
                    int wrong = mismatches(shared, expected, round);
                    void* fresh = Tov_FileOpenForReadUtf8(path.c_str());
                    if (fresh == nullptr) return kFreshOpenFailed;
                    wrong += mismatches(fresh, expected, round + 1);
                    Tov_FileClose(fresh);
                    Tov_FileClose(shared);
                    return static_cast<unsigned char>(std::min(wrong, 100));
                });
                ASSERT_TRUE(child.started()) << std::strerror(errno);
                const int answer = child.answer(static_cast<int>(TovTest::kHangDeadline.count()));
                EXPECT_NE(answer, -2) << "the child hung";
                EXPECT_NE(answer, -1) << "the child died";
                EXPECT_NE(answer, kFreshOpenFailed) << "the child could not open the file";
                EXPECT_TRUE(answer < 0 || answer == kFreshOpenFailed || answer == 0)
                    << answer << " wrong answers in the child";
                wrongInParent = threads.wrong();
            }
            EXPECT_EQ(wrongInParent, 0) << "wrong answers in the parent's threads";
            Tov_FileClose(shared);
        }
}

// Small files: each round forks a child that reads everything twice, beside
// threads that keep the processor busy.
Qx5Example smallExample(bool lossless) {
    Qx5Example e;
    e.width = 32;
    e.height = 16;
    e.zPlanes = 1;
    e.lossless = lossless;
    return e;
}

const ForkCase kSmallCases[] = {
    {"RawQx5", "raw.qx5", [](const std::string& p) { TovTest::writeExampleQx5(p, smallExample(false)); }},
    {"LosslessQx5", "lossless.qx5",
     [](const std::string& p) { TovTest::writeExampleQx5(p, smallExample(true)); }},
    {"PlainTiff", "plain.tif",
     [](const std::string& p) {
         TovTest::TiffSpec spec;
         spec.width = 32;
         spec.height = 32;
         spec.bits = 16;
         TovTest::writeTiff(p, spec);
     }},
    {"PrivateTagTiff", "private.tif",
     [](const std::string& p) { TovApiTest::writePrivateTagTiff(p, smallExample(false), 8); }},
};

INSTANTIATE_TEST_SUITE_P(Files, ForkBesideReaders, ::testing::ValuesIn(kSmallCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
