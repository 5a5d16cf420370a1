// Updates of a Qx5 file. Its size: rewriting every frame round after round
// keeps the file near twice its content at most (a close that leaves more
// dead bytes than live ones writes the file anew); an update that changes
// nothing leaves the file as it was, and the dead tail of a killed update
// goes at the next update; a reader opened before updates keeps reading the
// file it opened. Its writers: a second writer beside one that holds the
// file open for an update is refused at once (never left to wait, never let
// in to lose one of the two updates), in another process or in the same one,
// and a reader beside the writer is never kept out.

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/ChildProcess.h"
#include "support/Qx5Fixture.h"
#include "support/Qx5TestSupport.h"
#include "support/TempDir.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using Tov::ByteBuffer;
using Tov::IoDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Qx5Example;

constexpr const char* kCustomChunk = "CustomData|UpdatedBlob!";

Qx5Example example(bool lossless) {
    return Qx5Example{
        .timePoints = 2, .zPlanes = 3, .channels = 2, .width = 128, .height = 64, .lossless = lossless};
}

// Bytes that deflate cannot shrink, different for every seed.
ByteBuffer noise(size_t size, unsigned seed) {
    ByteBuffer bytes(size);
    std::uint32_t state = 2654435761u * (seed + 1);
    for (char& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        byte = static_cast<char>(state >> 24);
    }
    return bytes;
}

size_t frameBytes(const Qx5Example& e) {
    return static_cast<size_t>(e.rowSize()) * e.height;
}

// What one round of updates rewrites, and what the file then holds.
struct Rewrite {
    const char* name;
    bool lossless;
    std::function<void(Qx5FileDevice&, unsigned round)> write;
    std::function<void(Qx5FileDevice&, unsigned round)> check;
};

void rewriteFrames(Qx5FileDevice& device, unsigned round) {
    const Qx5Example e = example(false);
    for (unsigned seq = 0; seq < e.sequenceCount(); ++seq)
        ASSERT_TRUE(device.setImageData(noise(frameBytes(e), round * 100 + seq), seq));
}

void checkFrames(Qx5FileDevice& device, unsigned round) {
    const Qx5Example e = example(false);
    for (unsigned seq = 0; seq < e.sequenceCount(); ++seq)
        EXPECT_EQ(TovTest::readFrame(device, seq), noise(frameBytes(e), round * 100 + seq))
            << "frame " << seq;
}

// A custom chunk whose length changes from round to round, beside frames
// that stay.
size_t customLength(unsigned round) {
    return 150000 + 1999 * (round % 4);
}

const Rewrite kRewrites[] = {
    {"raw frames", false, rewriteFrames, checkFrames},
    {"lossless frames", true, rewriteFrames, checkFrames},
    {"a custom chunk beside frames that stay", false,
     [](Qx5FileDevice& device, unsigned round) {
         EXPECT_EQ(device.setChunkedData(kCustomChunk, noise(customLength(round), round)),
                   customLength(round));
     },
     [](Qx5FileDevice& device, unsigned round) {
         EXPECT_EQ(device.chunkedData(kCustomChunk), noise(customLength(round), round));
         EXPECT_EQ(TovTest::readFrame(device, 1), noise(frameBytes(example(false)), 1));
     }},
};

long long fileSize(const std::string& path) {
    return static_cast<long long>(std::filesystem::file_size(path));
}

void update(const std::string& path, const std::function<void(Qx5FileDevice&)>& body) {
    Qx5FileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
    body(device);
    device.close();
}

TEST(UpdateSpace, RepeatedUpdatesKeepTheFileNearItsContent) {
    for (const Rewrite& r : kRewrites) {
        SCOPED_TRACE(r.name);
        TovTest::TempDir dir;
        const std::string path = dir.file("updated.qx5");
        // Written afresh with the first round's content: the size it needs.
        const Qx5Example e = example(r.lossless);
        std::vector<TovTest::Frame> frames;
        for (unsigned seq = 0; seq < e.sequenceCount(); ++seq) frames.push_back(noise(frameBytes(e), seq));
        TovTest::Chunks chunks = e.chunks();
        chunks.emplace_back(kCustomChunk, noise(customLength(0), 0));
        TovTest::writeQx5File(path, e.rawMetadata(), frames, chunks);
        const long long content = fileSize(path);
        unsigned last = 0;
        for (unsigned round = 1; round <= 10; ++round) {
            update(path, [&](Qx5FileDevice& device) { r.write(device, round); });
            last = round;
            const long long size = fileSize(path);
            EXPECT_LE(size, content * 5 / 2) << "after round " << round;
            if (size > content * 5 / 2) break;
        }
        Qx5FileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        r.check(device, last);
    }
}

// A reader opened before updates (of another process, as here of this
// one) reads the frames it opened, whole, however often the file is
// rewritten and compacted meanwhile.
TEST(UpdateSpace, AReaderKeepsReadingTheFileItOpenedThroughUpdates) {
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "raw");
        TovTest::TempDir dir;
        const std::string path = dir.file("read.qx5");
        const Qx5Example e = example(lossless);
        TovTest::writeExampleQx5(path, e);
        Qx5FileDevice reader(path);
        ASSERT_TRUE(reader.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        for (unsigned round = 1; round <= 4; ++round) {
            update(path, [&](Qx5FileDevice& device) { rewriteFrames(device, round); });
            for (unsigned seq = 0; seq < e.sequenceCount(); ++seq)
                EXPECT_EQ(TovTest::readFrame(reader, seq), e.frames()[seq])
                    << "round " << round << ", frame " << seq;
        }
    }
}

TEST(UpdateSpace, AnUpdateThatChangesNothingLeavesTheFileAsItWas) {
    for (const bool lossless : {false, true}) {
        SCOPED_TRACE(lossless ? "lossless" : "raw");
        TovTest::TempDir dir;
        const std::string path = dir.file("unchanged.qx5");
        TovTest::writeExampleQx5(path, example(lossless));
        // Once after a rewrite too, when the file holds space no map names.
        for (int pass = 0; pass < 2; ++pass) {
            const TovTest::Bytes before = TovTest::readFile(path);
            for (const IoDevice::OpenMode mode : {IoDevice::ReadUpdate, IoDevice::AppendUpdate}) {
                Qx5FileDevice device(path);
                ASSERT_TRUE(device.open(mode, IoImageFileDevice::DefaultOptions, nullptr));
                EXPECT_EQ(device.sequenceCount(), example(lossless).sequenceCount());
                device.close();
                EXPECT_TRUE(TovTest::readFile(path) == before) << "pass " << pass << ", mode " << mode;
            }
            update(path, [&](Qx5FileDevice& device) { rewriteFrames(device, 1); });
        }
    }
}

TEST(UpdateSpace, TheNextUpdateCutsTheTailOfAKilledOne) {
    TovTest::TempDir dir;
    const std::string path = dir.file("killed.qx5");
    TovTest::writeExampleQx5(path, example(false));
    const TovTest::Bytes before = TovTest::readFile(path);
    // Killed after writing its frames, before its map: nothing is closed.
    ASSERT_EQ(TovTest::inChild([&] {
                  auto* device = new Qx5FileDevice(path);
                  if (!device->open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr))
                      return 1;
                  rewriteFrames(*device, 3);
                  rewriteFrames(*device, 4);
                  _exit(0);
              }),
              0);
    ASSERT_GT(fileSize(path), static_cast<long long>(before.size()));
    update(path, [](Qx5FileDevice&) {});
    EXPECT_TRUE(TovTest::readFile(path) == before);
    Qx5FileDevice device(path);
    ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
    EXPECT_EQ(TovTest::readFrame(device, 2), example(false).frames()[2]);
}

Qx5Example small() {
    return Qx5Example{.timePoints = 1, .zPlanes = 2, .channels = 1, .width = 8, .height = 4};
}

ByteBuffer plane(unsigned char value) {
    return ByteBuffer(small().rowSize() * small().height, static_cast<char>(value));
}

// Opens `path` in `mode`, writes frame `seq` as `value` when the mode writes,
// and closes: 0 when all of it succeeded, 1 when the open was refused as
// held by another writer, 2 for any other failure.
int writeFrame(const std::string& path, IoDevice::OpenMode mode, unsigned seq, unsigned char value) {
    Qx5FileDevice device(path);
    if (!device.open(mode, IoImageFileDevice::DefaultOptions, nullptr)) return errno == EWOULDBLOCK ? 1 : 2;
    if (mode != IoDevice::Read) {
        if ((mode & IoDevice::Write) != 0 && !device.setRawMetadata(small().rawMetadata())) return 2;
        if (!device.setImageData(plane(value), seq)) return 2;
    }
    device.close();
    return 0;
}

struct SecondWriter {
    const char* name;
    IoDevice::OpenMode mode;
    bool inChild;
    int answer;  // writeFrame's
};

TEST(UpdateWriters, ASecondWriterBesideAnUpdateIsRefusedAndNoUpdateIsLost) {
    const SecondWriter cases[] = {
        {"update from another process", IoDevice::ReadUpdate, true, 1},
        {"rewrite from another process", IoDevice::WriteUpdate, true, 1},
        {"update from the same process", IoDevice::ReadUpdate, false, 1},
        {"write afresh from the same process", IoDevice::Write, false, 1},
        {"reader from another process", IoDevice::Read, true, 0},
    };
    for (const SecondWriter& c : cases) {
        SCOPED_TRACE(c.name);
        TovTest::TempDir dir;
        const std::string path = dir.file("shared.qx5");
        TovTest::writeExampleQx5(path, small());
        {
            Qx5FileDevice first(path);
            ASSERT_TRUE(first.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
            ASSERT_TRUE(first.setImageData(plane(0x11), 0));
            const auto second = [&] { return writeFrame(path, c.mode, 1, 0x22); };
            const int answer = c.inChild ? TovTest::inChild(second) : second();
            EXPECT_EQ(answer, c.answer);
            first.close();
            // Once the first has closed, the next writer goes ahead.
            if (answer == 1) {
                EXPECT_EQ(writeFrame(path, IoDevice::ReadUpdate, 1, 0x33), 0);
            }
        }
        Qx5FileDevice device(path);
        ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        EXPECT_EQ(TovTest::readFrame(device, 0), plane(0x11));
        if (c.mode == IoDevice::Read)
            EXPECT_EQ(TovTest::readFrame(device, 1), small().frames()[1]);
        else
            EXPECT_EQ(TovTest::readFrame(device, 1), plane(0x33));
    }
}

}  // namespace
