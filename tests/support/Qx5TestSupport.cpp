/*
 * Builds container images and single frame chunks in memory, and moves whole byte vectors to and
 * from disk. A callback given to buildImage can call writeFrame, which obtains the frame object
 * from a FrameShape and writes a plane whose rows are rowSize() bytes long, the layout testPlane
 * produces. losslessChunk makes chunk bytes without the library's writer, from zlib directly.
 */
#include "support/Qx5TestSupport.h"

#include <zlib.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

namespace TovTest {

// A file that cannot be opened gives an empty vector, not an exception.
Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::unique_ptr<ChunkedDevice> memoryContainer(const Bytes& bytes) {
    return std::make_unique<ChunkedDevice>(std::make_unique<Tov::IoMemoryBuffer>(bytes.size(), bytes.data()));
}

Bytes buildImage(const std::function<void(ChunkedDevice&)>& fill,
                 Tov::IoImageFileDevice::OpenOptions options) {
    auto memory = std::make_unique<Tov::IoMemoryBuffer>();
    Tov::IoMemoryBuffer* raw = memory.get();
    ChunkedDevice container(std::move(memory));
    if (!container.open(Tov::IoDevice::WriteUpdate, options, nullptr))
        throw std::runtime_error("buildImage: open failed");
    fill(container);
    // Closing comes before the copy so that whatever it stores is included; the container still
    // owns the buffer behind raw until the function returns.
    container.close();
    return Bytes(raw->data(), raw->data() + raw->size());
}

// The default shape has 5 x 2 x 1 = 10 bytes of pixels in a row, padded to 12.
long long FrameShape::rowSize() const {
    return Tov::IoImageDataDevice::align(
        width * Tov::IoImageDataDevice::bytesPerComponent(bitsStored) * components, 4);
}

std::unique_ptr<ImageData> FrameShape::frame(ChunkedDevice& container, const std::string& name,
                                             int zlibLevel) const {
    return std::make_unique<ImageData>(container, name, width, height, bitsUsed, bitsStored, components,
                                       Tov::IoImageDataDevice::InterpretationNone,
                                       Tov::IoImageDataDevice::DataFormatUnsigned, compression, zlibLevel);
}

Bytes testPlane(const FrameShape& shape, unsigned seed) {
    const long long used =
        shape.width * Tov::IoImageDataDevice::bytesPerComponent(shape.bitsStored) * shape.components;
    Bytes plane(static_cast<size_t>(shape.rowSize() * shape.height), 0);
    // Multiplying the seed by a large odd constant sets neighbouring seeds far apart.
    unsigned state = seed * 2654435761u + 12345u;
    for (long long r = 0; r < shape.height; ++r)
        for (long long b = 0; b < used; ++b) {
            state = state * 1103515245u + 12345u;
            // Bits 16 to 23 are used because the lowest bits of a generator modulo 2^32 repeat
            // after a few steps.
            plane[static_cast<size_t>(r * shape.rowSize() + b)] = static_cast<char>(state >> 16);
        }
    return plane;
}

void writeFrame(ChunkedDevice& container, const std::string& name, const FrameShape& shape,
                const Bytes& plane, int zlibLevel) {
    auto frame = shape.frame(container, name, zlibLevel);
    if (!frame->open(Tov::IoImageDataDevice::Write)) throw std::runtime_error("writeFrame: open failed");
    frame->writeCurrentPlane(plane.data(), shape.rowSize());
    frame->close();
}

Bytes losslessChunk(const Bytes& plane, int level) {
    // For compress2 this is the room available on the way in and the length really written on the
    // way out, so the resize below cuts off the unused tail.
    uLongf size = compressBound(static_cast<uLong>(plane.size()));
    Bytes chunk(8 + size, 0);
    if (compress2(reinterpret_cast<Bytef*>(chunk.data() + 8), &size,
                  reinterpret_cast<const Bytef*>(plane.data()), static_cast<uLong>(plane.size()),
                  level) != Z_OK)
        throw std::runtime_error("losslessChunk: compress2 failed");
    chunk.resize(8 + size);
    return chunk;
}

}  // namespace TovTest
