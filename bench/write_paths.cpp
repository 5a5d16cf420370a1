// Every write path, each against the same bytes written plainly: one write
// and one fsync per file, into a fresh folder (what a program holding the
// bytes in memory would do). The library's writes are durable (every file
// synced, and every folder they change), so the ratio is what that costs on
// top of the bytes themselves. Rounds alternate between the library and its
// baseline; each time is a median of the rounds.
//
//   qx5 raw         64 frames of 1024 x 1024 x 16 bits in one Qx5 file
//   qx5 lossless    the same frames, each one zlib stream     (target <= 1.1)
//   tiff x 64       each frame a TIFF file of its own         (target <= 1.2)
//   set of 64       the 64 frames as a JSON set                (target <= 1.2)
//   set of 1000     1,000 frames of 64 x 64 as a JSON set      (target <= 1.5)
//   copy of 64      the set of 64 copied to a fresh name       (target <= 1.5)
//   copy of 1000    the set of 1000 copied to a fresh name     (target <= 1.5)
//
//   bench_write_paths [--rounds=N] [--only=NAME]      (N defaults to 7)

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/facade/IoImageFile.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

namespace fs = std::filesystem;
using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::IoImageFile;

constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;

struct Shape {
    unsigned side;
    unsigned frames;
    size_t planeBytes() const { return size_t(side) * side * 2; }
};

constexpr Shape kLarge{1024, 64};
constexpr Shape kSmall{64, 1000};

// A frame that compresses about as well as camera noise over a gradient.
std::vector<std::uint16_t> frame(const Shape& shape, unsigned seq) {
    std::vector<std::uint16_t> pixels(size_t(shape.side) * shape.side);
    unsigned state = seq * 2654435761u + 1;
    for (size_t i = 0; i < pixels.size(); ++i) {
        state = state * 1103515245u + 12345u;
        pixels[i] = static_cast<std::uint16_t>(i / 32 + seq + ((state >> 16) & 0x3F));
    }
    return pixels;
}

std::vector<std::vector<std::uint16_t>> framesOf(const Shape& shape) {
    std::vector<std::vector<std::uint16_t>> frames;
    for (unsigned seq = 0; seq < shape.frames; ++seq) frames.push_back(frame(shape, seq));
    return frames;
}

void require(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

void writeQx5(const std::string& path, const std::vector<std::vector<std::uint16_t>>& frames, bool lossless) {
    TovTest::Qx5Example example;
    example.timePoints = static_cast<unsigned>(frames.size());
    example.zPlanes = 1;
    example.channels = 1;
    example.width = example.height = kLarge.side;
    example.lossless = lossless;
    Tov::Qx5FileDevice device(path);
    require(device.open(IoDevice::WriteUpdate, kOptions, nullptr), "Qx5 file not created");
    device.setRawMetadata(example.rawMetadata());
    for (unsigned seq = 0; seq < frames.size(); ++seq) {
        auto data = device.imageData(seq);
        require(data->open(IoImageDataDevice::Write), "Qx5 frame not opened");
        data->writeCurrentPlane(frames[seq].data(), kLarge.side * 2);
        data->close();
    }
    device.close();
}

void writeTiff(const std::string& path, const std::vector<std::uint16_t>& pixels, unsigned side) {
    Tov::TifFileDevice tiff(path);
    require(tiff.open(IoDevice::Write, kOptions, nullptr), "TIFF file not created");
    tiff.setAttributes({{"widthPx", side},
                        {"heightPx", side},
                        {"componentCount", 1},
                        {"bitsPerComponentInMemory", 16},
                        {"bitsPerComponentSignificant", 16},
                        {"compressionType", "none"}});
    auto data = tiff.imageData(0);
    require(data->open(IoImageDataDevice::Write), "TIFF frame not opened");
    data->writeCurrentPlane(pixels.data(), side * 2);
    data->close();
    tiff.close();
}

void writeSet(const std::string& document, const std::vector<std::vector<std::uint16_t>>& frames,
              unsigned side) {
    IoImageFile set(document);
    require(set.open(IoDevice::Write, kOptions, nullptr), "set not created");
    IoImageFile::Attributes attributes;
    attributes.widthPx = attributes.heightPx = side;
    attributes.componentCount = 1;
    attributes.bitsPerComponentInMemory = attributes.bitsPerComponentSignificant = 16;
    attributes.sequenceCount = static_cast<std::int64_t>(frames.size());
    set.setAttributes(attributes);
    for (unsigned seq = 0; seq < frames.size(); ++seq) {
        auto data = set.imageData(seq);
        require(data->open(IoImageDataDevice::Write), "set frame not opened");
        data->writeCurrentPlane(frames[seq].data(), side * 2);
        data->close();
    }
    set.close();
}

// The files of a folder and their bytes.
using Files = std::vector<std::pair<std::string, std::vector<char>>>;

Files filesIn(const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(entry.path().filename().string(),
                           std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    }
    return files;
}

// The baseline: each file made, written in one call and synced.
void writePlainly(const fs::path& folder, const Files& files) {
    for (const auto& [name, bytes] : files) {
        const int fd = ::open((folder / name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        require(fd >= 0, "baseline file not created");
        size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
            require(put > 0, "baseline write failed");
            done += static_cast<size_t>(put);
        }
        require(::fsync(fd) == 0 && ::close(fd) == 0, "baseline sync failed");
    }
}

double seconds(const std::function<void()>& run) {
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

struct Path {
    const char* name;
    double target;
    // Writes into the empty folder given.
    std::function<void(const fs::path&)> write;
};

void measure(const Path& path, int rounds) {
    const TovTest::TempDir scratch;
    // The bytes the baseline writes are the library's own.
    const fs::path first = scratch.path() / "first";
    fs::create_directory(first);
    path.write(first);
    const Files files = filesIn(first);
    fs::remove_all(first);
    std::vector<double> library;
    std::vector<double> baseline;
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (turn == 0) == (round % 2 == 0);
            const fs::path folder = scratch.path() / "out";
            fs::create_directory(folder);
            const double t = seconds([&] { ours ? path.write(folder) : writePlainly(folder, files); });
            (ours ? library : baseline).push_back(t);
            fs::remove_all(folder);
        }
    }
    const double ours = median(library);
    const double plain = median(baseline);
    std::printf("%-16s %9.1f ms  baseline %9.1f ms  ratio %5.2f  (target <= %.1f)\n", path.name, ours * 1e3,
                plain * 1e3, ours / plain, path.target);
    std::fflush(stdout);
}

// A set to copy, made once.
struct Source {
    TovTest::TempDir dir;
    std::string document;
    Source(const Shape& shape) : document(dir.file("set.json")) {
        writeSet(document, framesOf(shape), shape.side);
    }
};

}  // namespace

int main(int argc, char** argv) {
    int rounds = 7;
    std::string only;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(arg.substr(9)));
        if (arg.rfind("--only=", 0) == 0) only = arg.substr(7);
    }
    try {
        const auto large = framesOf(kLarge);
        const auto small = framesOf(kSmall);
        const Path paths[] = {
            {"qx5 raw", 1.1, [&](const fs::path& dir) { writeQx5((dir / "a.qx5").string(), large, false); }},
            {"qx5 lossless", 1.1,
             [&](const fs::path& dir) { writeQx5((dir / "a.qx5").string(), large, true); }},
            {"tiff x 64", 1.2,
             [&](const fs::path& dir) {
                 for (unsigned seq = 0; seq < large.size(); ++seq)
                     writeTiff((dir / ("f" + std::to_string(seq) + ".tif")).string(), large[seq],
                               kLarge.side);
             }},
            {"set of 64", 1.2,
             [&](const fs::path& dir) { writeSet((dir / "set.json").string(), large, kLarge.side); }},
            {"set of 1000", 1.5,
             [&](const fs::path& dir) { writeSet((dir / "set.json").string(), small, kSmall.side); }},
        };
        for (const Path& path : paths)
            if (only.empty() || only == path.name) measure(path, rounds);
        for (const Shape* shape : {&kLarge, &kSmall}) {
            const std::string name = "copy of " + std::to_string(shape->frames);
            if (!only.empty() && only != name) continue;
            const Source source(*shape);
            measure({name.c_str(), 1.5,
                     [&](const fs::path& dir) {
                         require(IoImageFile::copyFile(source.document, (dir / "set.json").string(), false),
                                 "set not copied");
                     }},
                    rounds);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_write_paths: %s\n", e.what());
        return 1;
    }
    return 0;
}
