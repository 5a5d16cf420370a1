// A C handle opened before fork, with nothing read yet, then read by the
// parent and three children at once, each in an order of its own, 50 rounds
// of a fresh handle and fresh children: every process gets the frames and
// documents a handle opened separately gives.
// The processes shared the open file's position, so chunk headers, lazily
// loaded documents and TIFF strips came back from wherever another process
// had just read (failed reads, wrong frame metadata, other pixels).

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"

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

void writePrivateTagTiff(const std::string& path) {
    TovTest::writeExampleTiff(path, bigger(false));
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
    {"PrivateTagTiff", "private.tif", writePrivateTagTiff},
};

class SharedAcrossFork : public ::testing::TestWithParam<ForkCase> {};

TEST_P(SharedAcrossFork, EveryProcessReadsTheFilesData) {
    TovTest::TempDir dir;
    const std::string path = dir.file(GetParam().file);
    GetParam().write(path);
    const Answers expected = readAll(path);
    ASSERT_FALSE(expected.pixels.empty());
    for (const std::string& p : expected.pixels) ASSERT_NE(p, "(failed)");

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

}  // namespace
