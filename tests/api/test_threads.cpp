// One C handle read by 8 threads at once (frames, frame metadata, loop
// coordinates, attributes) while another thread opens, reads and closes
// handles of the same file over and over: every answer is the one a handle
// used by one thread gives. Run under ThreadSanitizer too: the handle's lock
// and the frames' decoding outside it must leave no data race.

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"

namespace {

// With these values the shared handle answers 8 x 40 = 320 randomly chosen requests in a run,
// beside the handles the opener cycles through.
constexpr int readers = 8;
constexpr int rounds = 40;

// The three vectors run in parallel, with index seq holding the answers for that frame. The test
// fills one of these before it starts a thread and only reads it afterwards, so the threads
// compare against it without a lock.
struct Answers {
    std::vector<std::vector<char>> frames;
    std::vector<std::string> frameMetadata;
    std::vector<std::vector<TOVUINT>> coordinates;
    std::string attributes;
};

// Takes ownership of the string: it is copied before it is freed. NULL becomes an empty string, so
// a call that fails under load differs from a non-empty expected text and is counted.
std::string textOf(char* text) {
    const std::string copy = text == nullptr ? std::string() : std::string(text);
    Tov_FileFreeString(text);
    return copy;
}

// Returns a copy of the pixels, so the caller can pass the same picture to the next call. The
// picture belongs to the caller, who destroys it once after the last frame; each thread needs its
// own. A failed read gives an empty vector.
std::vector<char> frameOf(void* handle, TOVUINT seq, TovPicture& picture) {
    if (Tov_FileGetImageData(handle, seq, &picture) != TOV_OK) return {};
    const char* bytes = static_cast<const char*>(picture.buffer);
    return std::vector<char>(bytes, bytes + picture.size);
}

// Asks twice: the call without a buffer gives the number of coordinates, the second fills the
// buffer. Resizing to the second answer makes a count that changed between the calls show up as a
// different length.
std::vector<TOVUINT> coordinatesOf(void* handle, TOVUINT seq) {
    std::vector<TOVUINT> out(Tov_FileGetCoordsFromSeqIndex(handle, seq, nullptr, 0));
    out.resize(Tov_FileGetCoordsFromSeqIndex(handle, seq, out.data(), out.size()));
    return out;
}

// What a handle used by one thread answers.
Answers answersOf(const std::string& path) {
    // A file that does not open gives empty Answers, which the test's check for at least one frame
    // turns into a failure.
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    Answers a;
    if (handle == nullptr) return a;
    TovPicture picture{};
    for (TOVUINT seq = 0; seq < Tov_FileGetSeqCount(handle); ++seq) {
        a.frames.push_back(frameOf(handle, seq, picture));
        a.frameMetadata.push_back(textOf(Tov_FileGetFrameMetadata(handle, seq)));
        a.coordinates.push_back(coordinatesOf(handle, seq));
    }
    a.attributes = textOf(Tov_FileGetAttributes(handle));
    Tov_DestroyPicture(&picture);
    Tov_FileClose(handle);
    return a;
}

// The writer creates the file inside the given directory and returns its path, so the file lives
// as long as the test's TempDir.
struct SharedFile {
    const char* name;
    std::function<std::string(const TovTest::TempDir&)> write;
};

void PrintTo(const SharedFile& c, std::ostream* os) {
    *os << c.name;
}

std::function<std::string(const TovTest::TempDir&)> qx5(bool lossless) {
    // The flag is captured by value because the returned function runs long after this call has
    // ended.
    return [lossless](const TovTest::TempDir& dir) {
        TovTest::Qx5Example e;
        e.width = 200;
        e.height = 100;
        e.lossless = lossless;
        const std::string path = dir.file("shared.qx5");
        TovTest::writeExampleQx5(path, e);
        return path;
    };
}

class OneHandleManyThreads : public ::testing::TestWithParam<SharedFile> {};

TEST_P(OneHandleManyThreads, EveryThreadGetsTheAnswersOfAHandleOfItsOwn) {
    TovTest::TempDir dir;
    const std::string path = GetParam().write(dir);
    const Answers want = answersOf(path);
    const auto count = static_cast<TOVUINT>(want.frames.size());
    // Also keeps the divisor of the later `% count` from being zero.
    ASSERT_GT(count, 0u);
    // An empty frame is what frameOf returns on failure, so an empty expected frame would make
    // failed reads count as matches.
    for (const std::vector<char>& frame : want.frames) ASSERT_FALSE(frame.empty());

    void* shared = Tov_FileOpenForReadUtf8(path.c_str());
    ASSERT_NE(shared, nullptr);
    // Each comparison adds 0 or 1, so threads only count mismatches and the main thread judges the
    // sum after joining them.
    std::atomic<int> wrong{0};
    std::atomic<bool> done{false};
    std::vector<std::thread> threads;
    for (int k = 0; k < readers; ++k)
        threads.emplace_back([&, k] {
            // Seeding with the thread's number gives each reader its own request sequence, the
            // same in every run; only the interleaving varies.
            std::mt19937 order(static_cast<unsigned>(k));
            TovPicture picture{};
            for (int r = 0; r < rounds; ++r) {
                const TOVUINT seq = order() % count;
                // Two of the four outcomes read pixels, so about half the requests are frames, a
                // quarter metadata with coordinates, and a quarter attributes with the frame
                // count.
                switch (order() % 4) {
                    case 0:
                    case 1:
                        wrong += frameOf(shared, seq, picture) != want.frames[seq];
                        break;
                    case 2:
                        wrong += textOf(Tov_FileGetFrameMetadata(shared, seq)) != want.frameMetadata[seq];
                        wrong += coordinatesOf(shared, seq) != want.coordinates[seq];
                        break;
                    default:
                        wrong += textOf(Tov_FileGetAttributes(shared)) != want.attributes;
                        wrong += Tov_FileGetSeqCount(shared) != count;
                }
            }
            Tov_DestroyPicture(&picture);
        });
    // Handles of the same file come and go beside the shared one, a few times
    // at least, however soon the readers are done on a loaded machine.
    int cycles = 0;
    std::thread opener([&] {
        TovPicture picture{};
        // Runs on until the readers are done and three cycles are complete. `cycles` can be a
        // plain int because the main thread reads it only after joining this thread.
        while (!done || cycles < 3) {
            void* own = Tov_FileOpenForReadUtf8(path.c_str());
            // Leaving the loop here keeps a file that no longer opens from spinning until the
            // readers finish.
            if (own == nullptr) {
                ++wrong;
                break;
            }
            // Walks through the frames in turn: with 3 frames, cycles 0 to 4 read frames 0, 1, 2,
            // 0, 1.
            const TOVUINT seq = static_cast<TOVUINT>(cycles) % count;
            wrong += frameOf(own, seq, picture) != want.frames[seq];
            Tov_FileClose(own);
            ++cycles;
        }
        Tov_DestroyPicture(&picture);
    });
    for (std::thread& t : threads) t.join();
    // Has to come before the opener is joined, since its loop waits for this flag. The shared
    // handle is closed last, when no thread can still be using it.
    done = true;
    opener.join();
    Tov_FileClose(shared);
    EXPECT_EQ(wrong, 0);
    EXPECT_GT(cycles, 0);
}

INSTANTIATE_TEST_SUITE_P(Files, OneHandleManyThreads,
                         ::testing::Values(SharedFile{"qx5_lossless", qx5(true)},
                                           SharedFile{"qx5_raw", qx5(false)},
                                           SharedFile{"tiff_strips",
                                                      [](const TovTest::TempDir& dir) {
                                                          TovTest::TiffSpec spec;
                                                          spec.width = 120;
                                                          spec.height = 90;
                                                          spec.bits = 16;
                                                          // 90 rows in strips of 8 make 11 full strips and a
                                                          // last one of 2 rows.
                                                          spec.rowsPerStrip = 8;
                                                          const std::string path = dir.file("shared.tif");
                                                          TovTest::writeTiff(path, spec);
                                                          return path;
                                                      }},
                                           SharedFile{"tiff_tiles",
                                                      [](const TovTest::TempDir& dir) {
                                                          TovTest::TiffSpec spec;
                                                          spec.width = 70;
                                                          spec.height = 50;
                                                          spec.rowsPerStrip = 0;
                                                          // Neither 70 nor 50 is a multiple of 16, so the
                                                          // tiles of the last column and last row reach past
                                                          // the image.
                                                          spec.tileWidth = 16;
                                                          spec.tileLength = 16;
                                                          const std::string path = dir.file("tiles.tif");
                                                          TovTest::writeTiff(path, spec);
                                                          return path;
                                                      }}),
                         [](const ::testing::TestParamInfo<SharedFile>& info) {
                             // The name becomes part of the test's name, where GoogleTest accepts
                             // only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

}  // namespace
