#pragma once
// Small builders for Qx5 container images made in code, and byte helpers to
// inspect or damage them.

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5ImageData.h"

namespace TovTest {

using Bytes = std::vector<char>;
using ChunkedDevice = Tov::Qx5FileDevice::ChunkedDevice;
using ImageData = Tov::Qx5FileDevice::ImageData;

template <class T>
T getLe(const Bytes& bytes, size_t offset) {
    T value;
    std::memcpy(&value, bytes.data() + offset, sizeof value);
    return value;
}

template <class T>
void putLe(Bytes& bytes, size_t offset, T value) {
    std::memcpy(bytes.data() + offset, &value, sizeof value);
}

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

// A container over a memory copy of `bytes`, not opened.
std::unique_ptr<ChunkedDevice> memoryContainer(const Bytes& bytes);

// The bytes of a container written from scratch in memory (IoDevice::WriteUpdate):
// `fill` adds the chunks, closing stores the map when option bit 1 is set.
Bytes buildImage(const std::function<void(ChunkedDevice&)>& fill,
                 Tov::IoImageFileDevice::OpenOptions options = Tov::IoImageFileDevice::DefaultOptions);

// Geometry of a test frame.
struct FrameShape {
    long long width = 5;
    long long height = 4;
    long long bitsUsed = 16;
    long long bitsStored = 16;
    long long components = 1;
    ImageData::Compression compression = ImageData::None;

    long long rowSize() const;
    std::unique_ptr<ImageData> frame(ChunkedDevice& container, const std::string& name,
                                     int zlibLevel = 0) const;
};

// A deterministic plane in the frame's own row layout (padding bytes zero).
Bytes testPlane(const FrameShape& shape, unsigned seed = 1);

// Writes `plane` (rows of shape.rowSize() bytes) as frame chunk `name`.
void writeFrame(ChunkedDevice& container, const std::string& name, const FrameShape& shape,
                const Bytes& plane, int zlibLevel = 0);

// The data area of a lossless frame chunk: 8 zero bytes and one zlib stream.
Bytes losslessChunk(const Bytes& plane, int level = 6);

}  // namespace TovTest
