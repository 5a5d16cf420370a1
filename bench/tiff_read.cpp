// A 2048 x 2048 16-bit uncompressed TIFF frame (libtiff's default strips of
// about 8 KiB) read through the C interface, against libtiff's own loop of
// TIFFReadEncodedStrip over the same file into one buffer (target <= 1.2).
// Both keep the file open between reads (libtiff reads from its mapping of
// the file, as TIFFOpen sets up by default; a second baseline has it read
// through read calls); the "open and read" pair opens and closes the file
// every time, which is how a frame is usually read.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include <tiffio.h>

#include "bench/RatioReporter.h"
#include "tov/api/Tov.h"

namespace {

constexpr uint32_t side = 2048;

const std::string& benchFile() {
    static const std::string path = [] {
        const std::string p = (std::filesystem::temp_directory_path() / "tov_bench_tiff_read.tif").string();
        TIFF* tif = TIFFOpen(p.c_str(), "w");
        if (tif == nullptr) throw std::runtime_error("cannot write " + p);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, side);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, side);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 16);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, TIFFDefaultStripSize(tif, 0));
        std::vector<uint16_t> row(side);
        for (uint32_t y = 0; y < side; ++y) {
            for (uint32_t x = 0; x < side; ++x) row[x] = static_cast<uint16_t>(x * 7 + y * 131);
            TIFFWriteScanline(tif, row.data(), y, 0);
        }
        TIFFClose(tif);
        return p;
    }();
    return path;
}

void readStrips(TIFF* tif, std::vector<char>& buffer) {
    const tmsize_t stripSize = TIFFStripSize(tif);
    const uint32_t strips = TIFFNumberOfStrips(tif);
    char* out = buffer.data();
    for (uint32_t s = 0; s < strips; ++s) {
        const tmsize_t n = TIFFReadEncodedStrip(tif, s, out, stripSize);
        if (n <= 0) throw std::runtime_error("strip read failed");
        out += n;
    }
}

void LibtiffStripLoop(benchmark::State& state) {
    TIFF* tif = TIFFOpen(benchFile().c_str(), "r");
    std::vector<char> buffer(size_t(side) * side * 2);
    for (auto _ : state) {
        readStrips(tif, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    TIFFClose(tif);
    state.SetBytesProcessed(state.iterations() * int64_t(buffer.size()));
}

// The same loop with libtiff reading through read calls, as the library's
// device has it do.
void LibtiffStripLoopUnmapped(benchmark::State& state) {
    TIFF* tif = TIFFOpen(benchFile().c_str(), "rm");
    std::vector<char> buffer(size_t(side) * side * 2);
    for (auto _ : state) {
        readStrips(tif, buffer);
        benchmark::DoNotOptimize(buffer.data());
    }
    TIFFClose(tif);
}

void FrameThroughCInterface(benchmark::State& state) {
    void* handle = Tov_FileOpenForReadUtf8(benchFile().c_str());
    if (handle == nullptr) throw std::runtime_error("Tov_FileOpenForReadUtf8 failed");
    TovPicture picture{};
    for (auto _ : state) {
        if (Tov_FileGetImageData(handle, 0, &picture) != TOV_OK) throw std::runtime_error("read failed");
        benchmark::DoNotOptimize(picture.buffer);
    }
    state.SetBytesProcessed(state.iterations() * int64_t(picture.size));
    Tov_DestroyPicture(&picture);
    Tov_FileClose(handle);
}

void LibtiffOpenAndStripLoop(benchmark::State& state) {
    std::vector<char> buffer(size_t(side) * side * 2);
    for (auto _ : state) {
        TIFF* tif = TIFFOpen(benchFile().c_str(), "r");
        readStrips(tif, buffer);
        TIFFClose(tif);
        benchmark::DoNotOptimize(buffer.data());
    }
}

void OpenAndFrameThroughCInterface(benchmark::State& state) {
    TovPicture picture{};
    for (auto _ : state) {
        void* handle = Tov_FileOpenForReadUtf8(benchFile().c_str());
        if (handle == nullptr || Tov_FileGetImageData(handle, 0, &picture) != TOV_OK)
            throw std::runtime_error("read failed");
        Tov_FileClose(handle);
        benchmark::DoNotOptimize(picture.buffer);
    }
    Tov_DestroyPicture(&picture);
}

BENCHMARK(LibtiffStripLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(LibtiffStripLoopUnmapped)->Unit(benchmark::kMillisecond);
BENCHMARK(FrameThroughCInterface)->Unit(benchmark::kMillisecond);
BENCHMARK(LibtiffOpenAndStripLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(OpenAndFrameThroughCInterface)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TovBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\ntime ratios (target: <= 1.2)\n");
    reporter.printRatio("2048 x 2048 16-bit frame, file kept open", "FrameThroughCInterface",
                        "LibtiffStripLoop");
    reporter.printRatio("the same against libtiff without its mapping", "FrameThroughCInterface",
                        "LibtiffStripLoopUnmapped");
    reporter.printRatio("2048 x 2048 16-bit frame, open and read", "OpenAndFrameThroughCInterface",
                        "LibtiffOpenAndStripLoop");
    std::filesystem::remove(benchFile());
    benchmark::Shutdown();
    return 0;
}
