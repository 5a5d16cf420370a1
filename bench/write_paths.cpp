// Every write path, each against a plain writer of the same files: one
// write and one fsync per file, into a fresh folder (what a program holding
// the bytes in memory would do). The library's writes are durable (every
// file synced, and every folder they change), so the ratio is what that
// costs on top of the bytes themselves. Rounds alternate between the library
// and its baseline; each time is a median of the rounds, and beside it the
// minor page faults per file written (the median of the rounds too, of the
// library's process and of the baseline's), which fresh memory costs and a
// virtual machine makes dear.
//
//   qx5 raw         64 frames of 1024 x 1024 x 16 bits in one Qx5 file,
//                   against its bytes written plainly           (target <= 1.1)
//   qx5 lossless    the same frames, each one zlib stream, against zlib
//                   making each frame's stream at the same level (stored
//                   blocks) into one file, one write a frame and one fsync
//                                                              (target <= 1.1)
//     same bytes    the same write against its bytes written plainly, which
//                   leaves out the making of the streams       (no target)
//   tiff x 64       each frame a TIFF file of its own, against tifffile
//                   writing the same arrays, one fsync a file  (target <= 1.2)
//   set of 64       the 64 frames as a JSON set, against tifffile writing
//                   its frame files and the document written plainly
//                                                              (target <= 1.2)
//   set of 1000     1,000 frames of 64 x 64 as a JSON set, against its
//                   bytes written plainly                      (target <= 1.1)
//   copy of 64      the set of 64 copied to a fresh name, against each file
//                   copied (copy_file_range) and synced        (target <= 1.5)
//   copy of 1000    the set of 1000 copied to a fresh name     (target <= 1.5)
//
// The library's minor faults per file should stay within 1.2 times its
// baseline's.
//
//   bench_write_paths [--rounds=N] [--only=NAME]      (N defaults to 7)

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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

#include <zlib.h>
#include <nlohmann/json.hpp>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/core/detail/Os.h"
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

// The files of a folder and their bytes, by name.
using Files = std::vector<std::pair<std::string, std::vector<char>>>;

// The files a write left in folder, which a plain writer writes too.
Files filesIn(const fs::path& folder) {
    Files files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        std::ifstream in(entry.path(), std::ios::binary);
        files.emplace_back(entry.path().filename().string(),
                           std::vector<char>(std::istreambuf_iterator<char>(in), {}));
    }
    std::sort(files.begin(), files.end());
    return files;
}

bool isTiffName(const std::string& name) {
    return name.size() > 4 && name.compare(name.size() - 4, 4, ".tif") == 0;
}

// A side's cost: its time and the minor page faults of the process that ran it.
struct Cost {
    double seconds = 0;
    double faults = 0;
    Cost& operator+=(const Cost& other) {
        seconds += other.seconds;
        faults += other.faults;
        return *this;
    }
};

long minorFaults() {
    rusage usage{};
    require(::getrusage(RUSAGE_SELF, &usage) == 0, "getrusage failed");
    return usage.ru_minflt;
}

Cost costOf(const std::function<void()>& run) {
    const long faults = minorFaults();
    const auto start = std::chrono::steady_clock::now();
    run();
    const auto stop = std::chrono::steady_clock::now();
    return {std::chrono::duration<double>(stop - start).count(), static_cast<double>(minorFaults() - faults)};
}

void writeFile(const fs::path& path, const std::vector<char>& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    require(fd >= 0, "baseline file not created");
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
        require(put > 0, "baseline write failed");
        done += static_cast<size_t>(put);
    }
    require(::fsync(fd) == 0 && ::close(fd) == 0, "baseline sync failed");
}

// The plain writer: each file made, written in one call and synced.
void writePlainly(const fs::path& folder, const Files& files) {
    for (const auto& [name, bytes] : files) writeFile(folder / name, bytes);
}

// The plain copy: each file of `from` copied by the kernel and synced.
void copyPlainly(const fs::path& from, const fs::path& to) {
    for (const auto& entry : fs::directory_iterator(from)) {
        const int in = ::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC);
        const int out =
            ::open((to / entry.path().filename()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
        require(in >= 0 && out >= 0, "baseline copy not opened");
        while (true) {
            const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
            require(n >= 0, "baseline copy failed");
            if (n == 0) break;
        }
        require(::fsync(out) == 0 && ::close(out) == 0 && ::close(in) == 0, "baseline copy not synced");
    }
}

// tifffile in a Python process of its own, which holds the frames and
// writes them as TIFF files on request, one fsync a file, and answers with
// its own time and minor faults.
constexpr const char* kTifffileWriter = R"(
import os, resource, sys, time
import numpy as np
import tifffile
frames = None
for line in sys.stdin:
    words = line.split()
    if words[0] == "load":
        frames = np.fromfile(words[1], dtype=np.uint16).reshape(-1, int(words[2]), int(words[2]))
        print("ok", flush=True)
        continue
    folder, names = words[1], words[2:]
    faults = resource.getrusage(resource.RUSAGE_SELF).ru_minflt
    start = time.perf_counter()
    for seq, name in enumerate(names):
        with open(os.path.join(folder, name), "xb") as f:
            tifffile.imwrite(f, frames[seq % len(frames)], photometric="minisblack")
            f.flush()
            os.fsync(f.fileno())
    took = time.perf_counter() - start
    print(took, resource.getrusage(resource.RUSAGE_SELF).ru_minflt - faults, flush=True)
)";

class Tifffile {
public:
    Tifffile(const std::vector<std::vector<std::uint16_t>>& frames, const fs::path& scratch) {
        const fs::path raw = scratch / "frames.u16";
        {
            std::ofstream out(raw, std::ios::binary);
            for (const auto& f : frames)
                out.write(reinterpret_cast<const char*>(f.data()),
                          static_cast<std::streamsize>(f.size() * sizeof(f[0])));
            require(bool(out), "frames not stored for tifffile");
        }
        int toChild[2];
        int fromChild[2];
        require(::pipe2(toChild, O_CLOEXEC) == 0 && ::pipe2(fromChild, O_CLOEXEC) == 0, "pipe failed");
        m_pid = ::fork();
        require(m_pid >= 0, "fork failed");
        if (m_pid == 0) {
            ::dup2(toChild[0], 0);
            ::dup2(fromChild[1], 1);
            ::execl("/usr/bin/python3", "python3", "-c", kTifffileWriter, static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        m_in = ::fdopen(toChild[1], "w");
        m_out = ::fdopen(fromChild[0], "r");
        require(m_in != nullptr && m_out != nullptr, "fdopen failed");
        const unsigned side = static_cast<unsigned>(std::lround(std::sqrt(double(frames.front().size()))));
        ask("load " + raw.string() + " " + std::to_string(side));
        require(answer() == "ok", "tifffile did not load the frames");
    }
    ~Tifffile() {
        std::fclose(m_in);
        std::fclose(m_out);
        int status = 0;
        ::waitpid(m_pid, &status, 0);
    }
    Tifffile(const Tifffile&) = delete;
    Tifffile& operator=(const Tifffile&) = delete;

    // The frames written to `names` in `folder`, frame i to the i-th name.
    Cost write(const fs::path& folder, const std::vector<std::string>& names) {
        std::string line = "write " + folder.string();
        for (const std::string& name : names) line += " " + name;
        ask(line);
        Cost cost;
        require(std::sscanf(answer().c_str(), "%lf %lf", &cost.seconds, &cost.faults) == 2,
                "tifffile did not write");
        return cost;
    }

private:
    void ask(const std::string& line) {
        require(std::fprintf(m_in, "%s\n", line.c_str()) > 0 && std::fflush(m_in) == 0, "tifffile gone");
    }
    std::string answer() {
        char text[256] = "";
        require(std::fgets(text, sizeof text, m_out) != nullptr, "tifffile gave no answer");
        return text[0] == '\0' ? std::string() : std::string(text, std::strcspn(text, "\n"));
    }

    pid_t m_pid = -1;
    FILE* m_in = nullptr;
    FILE* m_out = nullptr;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 == 1 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// What the baseline writes the library's files with, or its own writer of
// the same frames (Path::own).
enum class Baseline { Plain, Tifffile, Copy, Own };

struct Path {
    const char* name;
    double target;
    Baseline baseline;
    // Writes into the empty folder given.
    std::function<void(const fs::path&)> write;
    // The folder a copy's baseline copies.
    fs::path source = {};
    // The baseline's own writer, into the empty folder given.
    std::function<void(const fs::path&)> own = {};
};

// What a program holding the frames does to store them as zlib streams at
// the level the library's lossless frames use (0, stored blocks): each frame
// compressed by zlib and written, the file synced once.
void writeZlibStreams(const fs::path& folder, const std::vector<std::vector<std::uint16_t>>& frames) {
    const int fd = ::open((folder / "a.zlib").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    require(fd >= 0, "baseline file not created");
    std::vector<Bytef> stream;
    for (const auto& pixels : frames) {
        const auto bytes = static_cast<uLong>(pixels.size() * sizeof(pixels[0]));
        stream.resize(compressBound(bytes));
        uLongf size = static_cast<uLongf>(stream.size());
        require(
            compress2(stream.data(), &size, reinterpret_cast<const Bytef*>(pixels.data()), bytes, 0) == Z_OK,
            "zlib failed");
        size_t done = 0;
        while (done < size) {
            const ssize_t put = ::write(fd, stream.data() + done, size - done);
            require(put > 0, "baseline write failed");
            done += static_cast<size_t>(put);
        }
    }
    require(::fsync(fd) == 0 && ::close(fd) == 0, "baseline sync failed");
}

void measure(const Path& path, int rounds, Tifffile* tifffile) {
    const TovTest::TempDir scratch;
    // The files the baseline writes are the library's own.
    const fs::path first = scratch.path() / "first";
    fs::create_directory(first);
    path.write(first);
    const Files files = filesIn(first);
    fs::remove_all(first);
    std::vector<std::string> tiffNames;
    Files others;
    for (const auto& file : files) {
        if (isTiffName(file.first))
            tiffNames.push_back(file.first);
        else
            others.push_back(file);
    }
    const auto baseline = [&](const fs::path& folder) {
        switch (path.baseline) {
            case Baseline::Tifffile: {
                Cost cost = tifffile->write(folder, tiffNames);
                return cost += costOf([&] { writePlainly(folder, others); });
            }
            case Baseline::Copy:
                return costOf([&] { copyPlainly(path.source, folder); });
            case Baseline::Own:
                return costOf([&] { path.own(folder); });
            case Baseline::Plain:
                break;
        }
        return costOf([&] { writePlainly(folder, files); });
    };
    std::vector<double> seconds[2];
    std::vector<double> faults[2];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const bool ours = (turn == 0) == (round % 2 == 0);
            const fs::path folder = scratch.path() / "out";
            fs::create_directory(folder);
            const Cost cost = ours ? costOf([&] { path.write(folder); }) : baseline(folder);
            seconds[ours].push_back(cost.seconds);
            faults[ours].push_back(cost.faults / double(files.size()));
            fs::remove_all(folder);
        }
    }
    const double ours = median(seconds[1]);
    const double plain = median(seconds[0]);
    const double ourFaults = median(faults[1]);
    const double plainFaults = median(faults[0]);
    // A baseline without faults (a kernel that maps fresh pages in at once
    // counts none) leaves no ratio to give.
    char faultRatio[32] = "    -";
    if (plainFaults > 0) std::snprintf(faultRatio, sizeof faultRatio, "%5.2f", ourFaults / plainFaults);
    char target[32] = "(no target)";
    if (path.target > 0) std::snprintf(target, sizeof target, "(target <= %.1f)", path.target);
    std::printf(
        "%-14s %8.1f ms  baseline %8.1f ms  ratio %5.2f %-16s  faults/file %7.1f  baseline "
        "%7.1f  ratio %s (target <= 1.2)\n",
        path.name, ours * 1e3, plain * 1e3, ours / plain, target, ourFaults, plainFaults, faultRatio);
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
        const TovTest::TempDir scratch;
        Tifffile tifffileOfLarge(large, scratch.path());
        Tifffile* const tifffile = &tifffileOfLarge;
        const Path paths[] = {
            {"qx5 raw", 1.1, Baseline::Plain,
             [&](const fs::path& dir) { writeQx5((dir / "a.qx5").string(), large, false); }},
            {"qx5 lossless",
             1.1,
             Baseline::Own,
             [&](const fs::path& dir) { writeQx5((dir / "a.qx5").string(), large, true); },
             {},
             [&](const fs::path& dir) { writeZlibStreams(dir, large); }},
            {"  same bytes", 0, Baseline::Plain,
             [&](const fs::path& dir) { writeQx5((dir / "a.qx5").string(), large, true); }},
            {"tiff x 64", 1.2, Baseline::Tifffile,
             [&](const fs::path& dir) {
                 for (unsigned seq = 0; seq < large.size(); ++seq)
                     writeTiff((dir / ("f" + std::to_string(seq) + ".tif")).string(), large[seq],
                               kLarge.side);
             }},
            {"set of 64", 1.2, Baseline::Tifffile,
             [&](const fs::path& dir) { writeSet((dir / "set.json").string(), large, kLarge.side); }},
            {"set of 1000", 1.1, Baseline::Plain,
             [&](const fs::path& dir) { writeSet((dir / "set.json").string(), small, kSmall.side); }},
        };
        for (const Path& path : paths)
            if (only.empty() || only == path.name) measure(path, rounds, tifffile);
        for (const Shape* shape : {&kLarge, &kSmall}) {
            const std::string name = "copy of " + std::to_string(shape->frames);
            if (!only.empty() && only != name) continue;
            const Source source(*shape);
            measure({name.c_str(), 1.5, Baseline::Copy,
                     [&](const fs::path& dir) {
                         require(IoImageFile::copyFile(source.document, (dir / "set.json").string(), false),
                                 "set not copied");
                     },
                     source.dir.path()},
                    rounds, tifffile);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_write_paths: %s\n", e.what());
        return 1;
    }
    return 0;
}
