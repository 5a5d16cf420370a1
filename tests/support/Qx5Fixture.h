#pragma once
// Qx5 files made in code through the library's own write path: raw metadata
// (type-suffixed JSON, container version 3) and one pixel buffer per
// sequence index in, a Qx5 file (or its bytes) out. Used by every suite that
// needs a Qx5 fixture, by the fixture tool of the Python tests and by the
// benchmarks.

#include <exception>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileDevice.h"

namespace TovTest {

// One frame: rows of width x bytes per component x components bytes, each
// padded to a multiple of 4 bytes.
using Frame = Tov::ByteBuffer;
// Further chunks by full name, e.g. {"CustomData|AcqTimesCache!", bytes}.
using Chunks = std::vector<std::pair<std::string, Tov::ByteBuffer>>;

// `raw` must hold all four records ("Attributes_dic", "Experiment_dic",
// "Metadata_dic", "TextInfo_dic"): the write path refuses an empty one.
// Writes `raw`, `frames` (frame k at sequence index k) and `chunks` as a new
// Qx5 file; std::runtime_error when the file cannot be written or a frame is
// refused.
void writeQx5File(const std::string& path, const nlohmann::json& raw, const std::vector<Frame>& frames,
                  const Chunks& chunks = {});
// The same file image in memory.
std::vector<char> qx5Image(const nlohmann::json& raw, const std::vector<Frame>& frames,
                           const Chunks& chunks = {});
// `image` with the named chunks dropped from its chunk map (a new map is
// appended; the chunks' bytes stay). The write path stores all four metadata
// records, so this is how a file without one of them is made.
std::vector<char> withoutChunks(const std::vector<char>& image, const std::vector<std::string>& names);
// The data area of chunk `name` of `image`; empty when the image has no such chunk.
Tov::ByteBuffer chunkOf(const std::vector<char>& image, const std::string& name);
// A chunk of little-endian doubles, e.g. frame times.
Tov::ByteBuffer doubles(const std::vector<double>& values);

// Frame `seq` of an open device, read whole with packedImage in rows padded
// to 4 bytes; std::runtime_error when the frame does not open.
Frame readFrame(Tov::IoImageFileDevice& device, unsigned seq,
                Tov::IoImageDataDevice::OpenMode mode = Tov::IoImageDataDevice::Read);

// The text of the exception `call` raises; "no exception" when it returns.
template <class Call>
std::string errorText(Call call) {
    try {
        call();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "no exception";
}

// A small multi-dimensional acquisition: a time loop outside a Z stack,
// channels stored as interleaved components of every frame.
struct Qx5Example {
    unsigned timePoints = 2;
    unsigned zPlanes = 3;
    unsigned channels = 2;
    unsigned width = 64;
    unsigned height = 48;
    unsigned bitsInMemory = 16;     // 8 or 16
    unsigned bitsSignificant = 16;  // up to bitsInMemory
    bool lossless = false;

    unsigned sequenceCount() const { return timePoints * zPlanes; }
    unsigned rowSize() const;  // bytes of one stored row
    // The deterministic sample of frame `seq` at column x, row y, channel c
    // (already within the significant bits).
    unsigned sample(unsigned seq, unsigned x, unsigned y, unsigned c) const;
    // Acquisition time of frame `seq` in milliseconds ("AcqTimesCache").
    double frameTimeMs(unsigned seq) const { return 100.0 * seq; }
    nlohmann::json rawMetadata() const;
    std::vector<Frame> frames() const;
    // "CustomData|AcqTimesCache!" with every frame's time.
    Chunks chunks() const;
};

// The example as a file, or in memory; both also carry "AcqTimesCache".
void writeExampleQx5(const std::string& path, const Qx5Example& example = {});
std::vector<char> exampleQx5Image(const Qx5Example& example = {});

}  // namespace TovTest
