// A small valid container cut at every page boundary and at random offsets,
// and with random bytes overwritten: every open and read either works or
// fails with an exception, never out of bounds (run under the sanitizers).

#include <gtest/gtest.h>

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

TEST(Qx5Truncation, RandomlyDamagedBytes) {
    const Bytes whole = smallContainer();
    std::mt19937 random(7);
    for (int i = 0; i < 300; ++i) {
        Bytes damaged = whole;
        for (int k = 0; k < 4; ++k) damaged[random() % damaged.size()] = static_cast<char>(random());
        // The headers and the map are where lies matter most.
        damaged[4096 + random() % 16] = static_cast<char>(random());
        damaged[damaged.size() - 1 - random() % 40] = static_cast<char>(random());
        exercise(damaged);
    }
}
