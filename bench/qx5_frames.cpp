// Qx5 frame reads against their baselines, measured in the same run:
// - a raw 2048x2048 16-bit frame read into a caller's buffer (through the
//   file and through the mapping) against pread of the same bytes;
// - the same frame with 12 significant bits, masked on the way, against the
//   read with all 16 bits significant, on both paths;
// - a lossless frame read as the C interface reads it (readPackedFrame,
//   straight into the caller's buffer), and its open and read through the
//   mapping, against zlib's uncompress of the same stream;
// - a small frame's row copy with ParallelFor's workers allowed against the
//   same copy on the calling thread.
// The ratios are printed after the table (above 1 means slower than baseline).

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "tov/core/IoFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5ImageData.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFileDevice;
using ChunkedDevice = Tov::Qx5FileDevice::ChunkedDevice;
using ImageData = Tov::Qx5FileDevice::ImageData;

// Times frame reads from temporary Qx5 files and prints each as a ratio to a baseline of the same
// run. A Shape ties the parts together: fileFor writes one file for it on first use, OpenFile
// opens that file for reading, and frameOf lays a frame of the same shape over the container. The
// setup stands before each timed loop, so only the calls inside the loop count. The files are
// shared by the benchmarks and must stay until main has printed the ratios and removes them.
struct Shape {
    long long width;
    long long height;
    ImageData::Compression compression;
    // Two bytes a pixel, aligned to 4. The widths used here give 4096 and 128 bytes, multiples of
    // 4 already, so rows carry no padding and a big plane is 4096 * 2048 = 8388608 bytes.
    long long rowSize() const { return IoImageDataDevice::align(width * 2, 4); }
    long long planeSize() const { return rowSize() * height; }
};

// These objects are identified by their address in fileFor, so pass them by reference: a copy of a
// Shape would count as a new one and get a file of its own.
const Shape bigRaw{2048, 2048, ImageData::None};
const Shape bigLossless{2048, 2048, ImageData::Lossless};
const Shape small{64, 64, ImageData::Lossless};

// bitsUsed is what the reader declares, not what the file holds: fileFor writes with the default
// 16, and the 12-bit benchmarks read that same file. Callers declare the container before the
// frame, so the frame is destroyed first.
std::unique_ptr<ImageData> frameOf(ChunkedDevice& container, const Shape& shape, long long bitsUsed = 16) {
    return std::make_unique<ImageData>(container, "ImageDataSeq|0!", shape.width, shape.height, bitsUsed, 16,
                                       1, IoImageDataDevice::InterpretationNone,
                                       IoImageDataDevice::DataFormatUnsigned, shape.compression, 6);
}

// A plane that compresses about as well as camera noise over a gradient.
std::vector<char> plane(const Shape& shape) {
    std::vector<char> bytes(static_cast<size_t>(shape.planeSize()));
    // The fixed seed gives the same pixels on every run, so the compressed size does not vary
    // between runs.
    unsigned state = 1;
    for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
        state = state * 1103515245u + 12345u;
        // i counts bytes, so the gradient rises by one every 32 pixels, and the noise adds 0 to
        // 63. At i = 4096 the value lies between 64 and 127. Further on it passes 4095, so a
        // 12-bit read has bits to mask, and near the end of a big plane it passes 65535 and wraps,
        // as only two bytes are stored.
        const unsigned value = static_cast<unsigned>(i / 64) + ((state >> 16) & 0x3F);
        bytes[i] = static_cast<char>(value);
        bytes[i + 1] = static_cast<char>(value >> 8);
    }
    return bytes;
}

// One file per shape, made once per run.
const std::string& fileFor(const Shape& shape) {
    static std::map<const Shape*, std::string> files;
    auto found = files.find(&shape);
    if (found != files.end()) return found->second;
    // The process id keeps runs side by side apart, and the map's size numbers the files 0, 1, 2
    // in the order of their first use.
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("qx5_frames_bench_" + std::to_string(getpid()) + "_" + std::to_string(files.size()) + ".qx5"))
            .string();
    ChunkedDevice container(std::make_unique<Tov::IoFileDevice>(path));
    container.open(IoDevice::Write, IoImageFileDevice::DefaultOptions, nullptr);
    auto frame = frameOf(container, shape);
    frame->open(IoImageDataDevice::Write);
    const auto pixels = plane(shape);
    frame->writeCurrentPlane(pixels.data(), shape.rowSize());
    // The frame is closed before its container, so that the written plane is finished while the
    // container is still open.
    frame->close();
    container.close();
    // Entered only after the file is written, so an exception on the way leaves no path behind for
    // a later call to find. References into a std::map survive later insertions, so the returned
    // string stays valid.
    return files.emplace(&shape, path).first->second;
}

struct OpenFile {
    // fileFor runs in the initializer, so a missing file is written and closed before the
    // container opens it.
    explicit OpenFile(const Shape& shape) : container(std::make_unique<Tov::IoFileDevice>(fileFor(shape))) {
        container.open(IoDevice::Read, IoImageFileDevice::DefaultOptions, nullptr);
    }
    ChunkedDevice container;
};

// The frame stays open across iterations, so the loop times readCurrentPlane alone. The callers
// vary one thing at a time: the path, the thread count or the significant bits.
void rawFrame(benchmark::State& state, IoImageDataDevice::OpenMode mode, int threads,
              long long bitsUsed = 16) {
    OpenFile file(bigRaw);
    auto frame = frameOf(file.container, bigRaw, bitsUsed);
    frame->setPropertyInt(IoImageDataDevice::PropertyThreadCount, threads);
    frame->open(mode);
    // The vector is zero-filled here, so its memory has been touched before timing starts and the
    // first iteration does not pay for fresh pages.
    std::vector<char> out(static_cast<size_t>(bigRaw.planeSize()));
    for (auto _ : state) {
        frame->readCurrentPlane(out.data(), bigRaw.rowSize());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * bigRaw.planeSize());
}

void RawFrameThroughFile(benchmark::State& state) {
    rawFrame(state, IoImageDataDevice::Read, -1);
}
void RawFrameThroughMapping(benchmark::State& state) {
    rawFrame(state, IoImageDataDevice::Read | IoImageDataDevice::Map, -1);
}
void RawFrameThroughMappingOneThread(benchmark::State& state) {
    rawFrame(state, IoImageDataDevice::Read | IoImageDataDevice::Map, 1);
}

void MaskedFrameThroughFile(benchmark::State& state) {
    rawFrame(state, IoImageDataDevice::Read, -1, 12);
}
void MaskedFrameThroughMapping(benchmark::State& state) {
    rawFrame(state, IoImageDataDevice::Read | IoImageDataDevice::Map, -1, 12);
}
void MaskedFrameThroughMappingOneThread(benchmark::State& state) {
    rawFrame(state, IoImageDataDevice::Read | IoImageDataDevice::Map, 1, 12);
}

void RawFramePreadBaseline(benchmark::State& state) {
    OpenFile file(bigRaw);
    // The plane is read from 8 bytes past the start of the chunk's data, the same distance
    // LosslessUncompressBaseline skips before its stream.
    const long long offset = file.container.chunkDataOffset("ImageDataSeq|0!") + 8;
    const int fd = ::open(fileFor(bigRaw).c_str(), O_RDONLY);
    std::vector<char> out(static_cast<size_t>(bigRaw.planeSize()));
    for (auto _ : state) {
        // A failed open shows up here too: pread on descriptor -1 returns -1, which differs from
        // the plane's size.
        if (pread(fd, out.data(), out.size(), offset) != static_cast<ssize_t>(out.size()))
            state.SkipWithError("short pread");
        benchmark::DoNotOptimize(out.data());
    }
    ::close(fd);
    state.SetBytesProcessed(state.iterations() * bigRaw.planeSize());
}

void LosslessFrameOpenAndRead(benchmark::State& state) {
    OpenFile file(bigLossless);
    auto frame = frameOf(file.container, bigLossless);
    std::vector<char> out(static_cast<size_t>(bigLossless.planeSize()));
    for (auto _ : state) {
        // Open and close are inside the loop, unlike in rawFrame, so the decompression is counted
        // whichever of the calls does it.
        frame->open(IoImageDataDevice::Read | IoImageDataDevice::Map);
        frame->readCurrentPlane(out.data(), bigLossless.rowSize());
        frame->close();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * bigLossless.planeSize());
}

void LosslessFrameReadPacked(benchmark::State& state) {
    OpenFile file(bigLossless);
    auto frame = frameOf(file.container, bigLossless);
    std::vector<char> out(static_cast<size_t>(bigLossless.planeSize()));
    for (auto _ : state) {
        // The frame is not opened first. A false return is reported as an error, so that a refusal
        // does not pass for a very fast read.
        if (!frame->readPackedFrame(out.data(), out.size())) state.SkipWithError("declined");
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * bigLossless.planeSize());
}

void LosslessUncompressBaseline(benchmark::State& state) {
    OpenFile file(bigLossless);
    // Loaded once before the loop, so the baseline holds no file access, only zlib's work from
    // memory to memory.
    const auto chunk = file.container.loadChunk("ImageDataSeq|0!");
    std::vector<char> out(static_cast<size_t>(bigLossless.planeSize()));
    for (auto _ : state) {
        // uncompress takes the buffer's capacity in size and overwrites it with the length
        // produced, so it is set again for each iteration.
        uLongf size = static_cast<uLongf>(out.size());
        uncompress(reinterpret_cast<Bytef*>(out.data()), &size,
                   reinterpret_cast<const Bytef*>(chunk.data() + 8), static_cast<uLong>(chunk.size() - 8));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * bigLossless.planeSize());
}

// One copy moves 128 * 64 = 8192 bytes, so little that the cost of handing work to other threads
// would show. The two callers differ in nothing but the thread count.
void smallFrameCopy(benchmark::State& state, int threads) {
    OpenFile file(small);
    auto frame = frameOf(file.container, small);
    frame->setPropertyInt(IoImageDataDevice::PropertyThreadCount, threads);
    frame->open(IoImageDataDevice::Read);
    std::vector<char> out(static_cast<size_t>(small.planeSize()));
    for (auto _ : state) {
        frame->readCurrentPlane(out.data(), small.rowSize());
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(state.iterations() * small.planeSize());
}

void SmallFrameAllThreads(benchmark::State& state) {
    smallFrameCopy(state, -1);
}
void SmallFrameCallingThreadBaseline(benchmark::State& state) {
    smallFrameCopy(state, 1);
}

BENCHMARK(RawFrameThroughFile)->Unit(benchmark::kMillisecond);
BENCHMARK(RawFrameThroughMapping)->Unit(benchmark::kMillisecond);
BENCHMARK(RawFrameThroughMappingOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(MaskedFrameThroughFile)->Unit(benchmark::kMillisecond);
BENCHMARK(MaskedFrameThroughMapping)->Unit(benchmark::kMillisecond);
BENCHMARK(MaskedFrameThroughMappingOneThread)->Unit(benchmark::kMillisecond);
BENCHMARK(RawFramePreadBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(LosslessFrameOpenAndRead)->Unit(benchmark::kMillisecond);
BENCHMARK(LosslessFrameReadPacked)->Unit(benchmark::kMillisecond);
BENCHMARK(LosslessUncompressBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(SmallFrameAllThreads)->Unit(benchmark::kMicrosecond);
BENCHMARK(SmallFrameCallingThreadBaseline)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // The reporter is handed to the run and asked for ratios afterwards, by benchmark name.
    // BENCHMARK names a benchmark after its function, so renaming a function means changing the
    // strings below as well.
    TovBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ntargets: raw <= 1.25, 12-bit <= 1.1, lossless <= 0.6, small frame <= 1.0 within noise\n");
    reporter.printRatio("raw frame through the file", "RawFrameThroughFile", "RawFramePreadBaseline");
    reporter.printRatio("raw frame through the mapping", "RawFrameThroughMapping", "RawFramePreadBaseline");
    reporter.printRatio("raw frame through the mapping, one thread", "RawFrameThroughMappingOneThread",
                        "RawFramePreadBaseline");
    // The 12-bit reads are set against the 16-bit read with the same path and thread count, not
    // against pread, so the ratio shows the masking alone.
    reporter.printRatio("12-bit frame through the file", "MaskedFrameThroughFile", "RawFrameThroughFile");
    reporter.printRatio("12-bit frame through the mapping", "MaskedFrameThroughMapping",
                        "RawFrameThroughMapping");
    reporter.printRatio("12-bit frame through the mapping, one thread", "MaskedFrameThroughMappingOneThread",
                        "RawFrameThroughMappingOneThread");
    reporter.printRatio("lossless frame read as the C interface does", "LosslessFrameReadPacked",
                        "LosslessUncompressBaseline");
    reporter.printRatio("lossless frame open and read", "LosslessFrameOpenAndRead",
                        "LosslessUncompressBaseline");
    reporter.printRatio("small frame, all threads allowed", "SmallFrameAllThreads",
                        "SmallFrameCallingThreadBaseline");
    // For a shape that no benchmark used, as under a filter, fileFor writes the file here just
    // before it is removed.
    for (const Shape* shape : {&bigRaw, &bigLossless, &small}) std::filesystem::remove(fileFor(*shape));
    benchmark::Shutdown();
    return 0;
}
