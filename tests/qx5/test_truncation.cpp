// A small valid container cut at every page boundary and at random offsets,
// and with random bytes overwritten: every open and read either works or
// fails with an exception, never out of bounds (run under the sanitizers),
// and a frame the damage missed reads as the intact file gives it.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Qx5TestSupport.h"

using namespace TovTest;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;

namespace {

const FrameShape rawShape{9, 5, 12, 16, 1, ImageData::None};
const FrameShape losslessShape{9, 5, 12, 16, 1, ImageData::Lossless};

Bytes smallContainer() {
    return buildImage([](ChunkedDevice& c) {
        c.storeChunk("ImageAttributesLV!", "attributes", 10);
        writeFrame(c, "ImageDataSeq|0!", rawShape, testPlane(rawShape, 1));
        writeFrame(c, "ImageDataSeq|1!", losslessShape, testPlane(losslessShape, 2), 6);
        const Bytes big(9000, 'b');
        c.storeChunk("CustomData|big!", big.data(), big.size());
    });
}

// Opens the image and reads everything it offers; returns whether it opened.
bool exercise(const Bytes& bytes) {
    auto container = memoryContainer(bytes);
    int code = 0;
    if (!container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, &code)) return false;
    for (const std::string& name : container->chunkNames()) {
        try {
            container->loadChunk(name);
            size_t length = 0;
            if (void* mapping = container->mapChunkData(name, &length)) container->unmapChunkData(mapping);
        } catch (const std::runtime_error&) {
        }
    }
    for (long long position = 0; position < static_cast<long long>(bytes.size()) + 8192; position += 4096)
        container->nextChunk(position, nullptr);
    const std::pair<const char*, const FrameShape*> frames[] = {{"ImageDataSeq|0!", &rawShape},
                                                                {"ImageDataSeq|1!", &losslessShape},
                                                                {"ImageDataSeq|0!", &losslessShape},
                                                                {"ImageDataSeq|1!", &rawShape}};
    for (const auto& [name, shape] : frames) {
        for (const auto mode : {IoImageDataDevice::Read, IoImageDataDevice::Read | IoImageDataDevice::Map}) {
            auto frame = shape->frame(*container, name);
            try {
                if (!frame->open(mode)) continue;
                Bytes out(static_cast<size_t>(shape->rowSize() * shape->height));
                frame->readCurrentPlane(out.data(), shape->rowSize());
                frame->setCurrentStrip(shape->height - 1);
                frame->readCurrentStrip(out.data(), shape->rowSize());
                frame->readCurrentPlaneRect(out.data(), shape->rowSize(), Tov::Rectangle{3, 1, 4, 9});
            } catch (const std::runtime_error&) {
            }
        }
    }
    return true;
}

}  // namespace

TEST(Qx5Truncation, EveryPageBoundaryAndRandomOffsets) {
    const Bytes whole = smallContainer();
    ASSERT_TRUE(exercise(whole));
    std::vector<size_t> cuts;
    for (size_t cut = 0; cut < whole.size(); cut += 4096) cuts.push_back(cut);
    std::mt19937 random(20261215);
    for (int i = 0; i < 200; ++i) cuts.push_back(random() % whole.size());
    for (const size_t cut : cuts) {
        SCOPED_TRACE(cut);
        const Bytes cutBytes(whole.begin(), whole.begin() + static_cast<long>(cut));
        // A cut file has lost its locator: it opens only without its map.
        EXPECT_FALSE(exercise(cutBytes));
        auto container = memoryContainer(cutBytes);
        if (container->open(IoDevice::Read, IoImageFileDevice::NoOptions, nullptr)) {
            for (long long position = 4096; position < static_cast<long long>(cut); position += 4096) {
                std::string name;
                try {
                    container->readChunk(position, &name);
                } catch (const std::runtime_error&) {
                }
            }
        }
    }
}

// A frame of the small container, where its chunk lies (from the chunk's
// header to the end of its data) and its plane as the intact file gives it.
struct WrittenFrame {
    const char* name = nullptr;
    const FrameShape* shape = nullptr;
    long long begin = 0, end = 0;
    Bytes plane;
};

Bytes planeOf(ChunkedDevice& container, const WrittenFrame& f) {
    const auto frame = f.shape->frame(container, f.name);
    if (!frame->open(IoImageDataDevice::Read)) return {};
    Bytes plane(static_cast<size_t>(f.shape->rowSize() * f.shape->height));
    frame->readCurrentPlane(plane.data(), f.shape->rowSize());
    return plane;
}

TEST(Qx5Truncation, RandomlyDamagedBytes) {
    const Bytes whole = smallContainer();
    std::vector<WrittenFrame> frames(2);
    frames[0].name = "ImageDataSeq|0!";
    frames[0].shape = &rawShape;
    frames[1].name = "ImageDataSeq|1!";
    frames[1].shape = &losslessShape;
    // The chunk map and its locator follow the last chunk's data.
    long long mapBegin = 0;
    {
        auto intact = memoryContainer(whole);
        ASSERT_TRUE(intact->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr));
        for (const std::string& name : intact->chunkNames()) {
            long long position = 0, size = 0;
            if (intact->chunkType(name) != ChunkedDevice::Regular ||
                !intact->hasChunkInMap(name, &position, &size))
                continue;
            const long long end = intact->chunkDataOffset(name) + size;
            mapBegin = std::max(mapBegin, end);
            for (WrittenFrame& f : frames)
                if (name == f.name) {
                    f.begin = position;
                    f.end = end;
                    f.plane = planeOf(*intact, f);
                }
        }
    }
    for (const WrittenFrame& f : frames) ASSERT_FALSE(f.plane.empty()) << f.name;
    ASSERT_GT(mapBegin, 0);
    std::mt19937 random(7);
    size_t compared = 0;
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        Bytes damaged = whole;
        std::vector<long long> hits;
        const auto damage = [&](size_t at) {
            const char value = static_cast<char>(random());
            if (damaged[at] != value) hits.push_back(static_cast<long long>(at));
            damaged[at] = value;
        };
        // The headers and the map are where lies matter most; every other
        // round spares the map, so that the file still opens.
        const size_t reach = i % 2 == 0 ? damaged.size() : static_cast<size_t>(mapBegin);
        for (int k = 0; k < 4; ++k) damage(random() % reach);
        damage(4096 + random() % 16);
        if (i % 2 == 0) damage(damaged.size() - 1 - random() % 40);
        // Refused or read, whatever was hit.
        exercise(damaged);

        const bool mapIntact =
            std::all_of(hits.begin(), hits.end(), [&](long long at) { return at < mapBegin; });
        auto container = memoryContainer(damaged);
        if (!container->open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr)) {
            // Only a damaged map or signature chunk refuses the file.
            EXPECT_FALSE(mapIntact &&
                         std::all_of(hits.begin(), hits.end(), [](long long at) { return at >= 4096; }));
            continue;
        }
        // A frame whose chunk and map entry the damage missed reads as written.
        for (const WrittenFrame& f : frames) {
            if (!mapIntact || std::any_of(hits.begin(), hits.end(),
                                          [&](long long at) { return at >= f.begin && at < f.end; }))
                continue;
            EXPECT_EQ(planeOf(*container, f), f.plane) << f.name;
            ++compared;
        }
    }
    // The sweep compared frames, not only survived them.
    EXPECT_GT(compared, 100u);
}
