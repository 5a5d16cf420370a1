// A frame reads only its own chunk's data area: chunk-map entries of a file
// the library wrote, lied about in every way a damaged map can (at each other
// chunk, sizes above and below the header's, unknown, past the end of the
// file), give on every library road the frame of the chunk they lead to, or
// a refusal; never another chunk's bytes, padding or the next header.

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/Qx5Fixture.h"
#include "support/Qx5TestSupport.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using Tov::Qx5FileDevice;
using TovTest::Bytes;
using TovTest::Frame;
using TovTest::getLe;
using TovTest::putLe;
using TovTest::Qx5Example;

// A chunk whose header names no frame, though its data is a frame chunk's.
const std::string outOfRangeName = "ImageDataSeq|3000000000!";

struct MapEntry {
    std::string name;
    size_t at;  // offset in the file of the entry's position and size
    long long position;
    long long size;
};

// The entries of the chunk map the file's locator points at, in stored order.
std::vector<MapEntry> mapEntries(const Bytes& image) {
    const auto map = static_cast<size_t>(getLe<long long>(image, image.size() - 8));
    size_t p = map + 16 + getLe<std::uint32_t>(image, map + 4);
    const size_t end = p + getLe<std::uint64_t>(image, map + 8);
    std::vector<MapEntry> entries;
    while (p < end) {
        const char* bang = static_cast<const char*>(std::memchr(image.data() + p, '!', end - p));
        const std::string name(image.data() + p, bang + 1);
        if (name == Qx5FileDevice::ChunkedDevice::chunkMapName) break;
        const size_t at = static_cast<size_t>(bang + 1 - image.data());
        entries.push_back({name, at, getLe<long long>(image, at), getLe<long long>(image, at + 8)});
        p = at + 16;
    }
    return entries;
}

struct Written {
    Qx5Example example;
    Bytes image;
    std::vector<Frame> frames;
};

// Three small frames, written by the library, and a chunk under a name
// whose number is no sequence index holding a copy of frame 0's data area.
Written written(bool lossless) {
    Written w;
    w.example.width = 6;
    w.example.height = 4;
    w.example.channels = 1;
    w.example.timePoints = 3;
    w.example.zPlanes = 1;
    w.example.lossless = lossless;
    w.frames = w.example.frames();
    const Bytes first = TovTest::qx5Image(w.example.rawMetadata(), w.frames);
    const Tov::ByteBuffer frame0 = TovTest::chunkOf(first, "ImageDataSeq|0!");
    w.image = TovTest::qx5Image(w.example.rawMetadata(), w.frames, {{outOfRangeName, frame0}});
    return w;
}

// The header's data length of the chunk at `position`, when a frame chunk
// (by its header's name) starts there: which frame's it is, else -1.
int frameAt(const Bytes& image, long long position, long long* length) {
    if (position < 0 || position + 16 > static_cast<long long>(image.size())) return -1;
    const auto at = static_cast<size_t>(position);
    if (getLe<std::uint32_t>(image, at) != 0x0ABECEDA) return -1;
    const size_t nameArea = getLe<std::uint32_t>(image, at + 4);
    *length = static_cast<long long>(getLe<std::uint64_t>(image, at + 8));
    const std::string name(image.data() + at + 16, strnlen(image.data() + at + 16, nameArea));
    const std::string prefix = "ImageDataSeq|";
    if (name.rfind(prefix, 0) != 0 || name == outOfRangeName) return -1;
    return std::stoi(name.substr(prefix.size()));
}

struct Road {
    const char* name;
    std::optional<Frame> (*read)(Qx5FileDevice&, unsigned);
};

std::optional<Frame> throughOpen(Qx5FileDevice& device, unsigned seq, IoImageDataDevice::OpenMode mode) {
    try {
        return TovTest::readFrame(device, seq, mode);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

const Road roads[] = {
    {"file", [](Qx5FileDevice& d, unsigned seq) { return throughOpen(d, seq, IoImageDataDevice::Read); }},
    {"map",
     [](Qx5FileDevice& d, unsigned seq) {
         return throughOpen(
             d, seq,
             static_cast<IoImageDataDevice::OpenMode>(IoImageDataDevice::Read | IoImageDataDevice::Map));
     }},
    // What Tov_FileGetImageData asks of a frame.
    {"packed",
     [](Qx5FileDevice& d, unsigned seq) -> std::optional<Frame> {
         try {
             const auto frame = d.imageData(seq);
             Frame pixels(static_cast<size_t>(frame->packedLineSize(4) * frame->height()));
             if (frame->readPackedFrame(pixels.data(), pixels.size())) return pixels;
         } catch (const std::exception&) {
         }
         return std::nullopt;
     }},
};

struct Lie {
    std::string what;
    long long position;
    long long size;
};

// Every way of lying about `entry` of a file of `fileSize` bytes.
std::vector<Lie> liesAbout(const MapEntry& entry, const std::vector<long long>& others, long long length,
                           long long fileSize) {
    std::vector<Lie> lies;
    for (const long long other : others) {
        if (other == entry.position) continue;
        lies.push_back({"at the chunk at " + std::to_string(other), other, entry.size});
        lies.push_back({"at the chunk at " + std::to_string(other) + ", size unknown", other, -1});
    }
    const std::pair<const char*, long long> sizes[] = {
        {"size above the header's", length + 1},
        {"size a page above the header's", length + 4096},
        {"size largest", std::numeric_limits<long long>::max()},
        {"size one below the header's", length - 1},
        {"size half the header's", length / 2},
        {"size of the prefix", 8},
        {"size 0", 0},
        {"size -1", -1},
    };
    for (const auto& [what, size] : sizes) lies.push_back({what, entry.position, size});
    const std::pair<const char*, long long> positions[] = {
        {"at the end of the file", fileSize},        {"a page past the end of the file", fileSize + 4096},
        {"far past the end of the file", 1LL << 62}, {"at -1", -1},
        {"at the locator", fileSize - 40},           {"inside its own chunk", entry.position + 16},
    };
    for (const auto& [what, position] : positions) lies.push_back({what, position, entry.size});
    return lies;
}

class FrameEntries : public ::testing::TestWithParam<bool> {};

TEST_P(FrameEntries, EveryLieReadsTheFrameItLeadsToOrIsRefused) {
    const Written w = written(GetParam());
    const std::vector<MapEntry> entries = mapEntries(w.image);
    std::vector<long long> chunks{0, getLe<long long>(w.image, w.image.size() - 8)};
    for (const MapEntry& e : entries) chunks.push_back(e.position);
    const auto fileSize = static_cast<long long>(w.image.size());

    int refused = 0, read = 0;
    for (const MapEntry& entry : entries) {
        long long ownLength = 0;
        const int seq = frameAt(w.image, entry.position, &ownLength);
        if (entry.name.rfind("ImageDataSeq|", 0) != 0 || entry.name == outOfRangeName) continue;
        ASSERT_GE(seq, 0) << entry.name;
        for (const Lie& lie : liesAbout(entry, chunks, ownLength, fileSize)) {
            Bytes lied = w.image;
            putLe<long long>(lied, entry.at, lie.position);
            putLe<long long>(lied, entry.at + 8, lie.size);
            long long length = 0;
            const int target = frameAt(lied, lie.position, &length);
            // The frame of the chunk the entry leads to, when its data area by
            // both the header and the map's size holds it; else a refusal.
            const bool readable = target >= 0 && (lie.size < 0 || lie.size >= length);
            Qx5FileDevice device(lied.size(), lied.data());
            ASSERT_TRUE(device.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
            for (const Road& road : roads) {
                const std::string where = entry.name + " " + lie.what + ", " + road.name + " road";
                const std::optional<Frame> got = road.read(device, static_cast<unsigned>(seq));
                if (readable) {
                    ASSERT_TRUE(got.has_value()) << where;
                    EXPECT_EQ(*got, w.frames[static_cast<size_t>(target)]) << where;
                } else {
                    EXPECT_FALSE(got.has_value()) << where;
                }
                (got ? read : refused) += 1;
                // The other frames are untouched by the lie.
                for (unsigned other = 0; other < w.frames.size(); ++other) {
                    if (other == static_cast<unsigned>(seq)) continue;
                    EXPECT_EQ(road.read(device, other), w.frames[other]) << where << ", frame " << other;
                }
            }
        }
    }
    EXPECT_GT(read, 0);
    EXPECT_GT(refused, 0);
}

INSTANTIATE_TEST_SUITE_P(Compression, FrameEntries, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "lossless" : "raw"; });

TEST(FrameEntries, AWriteNeverLandsInAnotherChunk) {
    // Frame 1's entry leads to the attributes chunk: writing the frame, or
    // adding to it, makes it a chunk of its own and leaves the attributes.
    const Written w = written(false);
    Bytes lied = w.image;
    long long attributes = -1;
    for (const MapEntry& e : mapEntries(lied))
        if (e.name == "ImageAttributesLV!") attributes = e.position;
    for (const MapEntry& e : mapEntries(lied))
        if (e.name == "ImageDataSeq|1!") putLe<long long>(lied, e.at, attributes);
    const Tov::ByteBuffer before = TovTest::chunkOf(lied, "ImageAttributesLV!");

    for (const bool add : {false, true}) {
        Qx5FileDevice device(lied.size(), lied.data());
        ASSERT_TRUE(device.open(IoDevice::ReadUpdate, IoImageFileDevice::DefaultOptions, nullptr));
        ASSERT_TRUE(add ? device.addImageData(w.frames[2], 1) : device.setImageData(w.frames[2], 1));
        EXPECT_EQ(device.chunkedData("ImageAttributesLV!"), before) << add;
        EXPECT_EQ(TovTest::readFrame(device, 1), w.frames[2]) << add;
        EXPECT_EQ(TovTest::readFrame(device, 0), w.frames[0]) << add;
    }
}

TEST(FrameChunkNames, OnlySequenceIndexesTheReadersHold) {
    const std::pair<const char*, bool> names[] = {
        {"ImageDataSeq|0!", true},
        {"ImageDataSeq|17!", true},
        {"ImageDataSeq|2147483647!", true},
        {"ImageDataSeq|2147483648!", false},
        {"ImageDataSeq|3000000000!", false},
        {"ImageDataSeq|99999999999!", false},
        {"ImageDataSeq|01!", false},
        {"ImageDataSeq|!", false},
        {"ImageDataSeq|1", false},
        {"ImageDataSeq|1a!", false},
        {"ImageDataSeq|-1!", false},
        {"ImageDataSeq|1!!", false},
        {"ImageAttributesLV!", false},
        {"ImageMetadataSeqLV|0!", false},
        {"QX5 CHUNK MAP SIGNATURE 0000001!", false},
    };
    for (const auto& [name, frame] : names) EXPECT_EQ(Tov::Qx5Chunks::isFrameChunkName(name), frame) << name;
}

}  // namespace
