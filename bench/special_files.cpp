// How fast a path that is not a regular file is refused: the byte device's
// open of a FIFO without a writer, a socket, a link to /dev/zero, a folder
// and a dangling link, to read and to write, against the open and close of a
// regular file. A refusal that takes about as long as an open answers at
// once; one that blocked would never finish.

#include <string>

#include "bench/RatioReporter.h"
#include "support/SpecialFiles.h"
#include "support/TempDir.h"
#include "tov/core/IoFileDevice.h"

namespace {

using Tov::IoDevice;
using Tov::IoFileDevice;

constexpr const char* kKinds[] = {"fifo", "socket", "/dev/zero", "folder", "dangling link"};

// One folder with a path of every kind and a regular file.
struct Paths {
    TovTest::TempDir dir;
    Paths() {
        for (const TovTest::SpecialKind& kind : TovTest::specialKinds()) kind.make(path(kind.name));
        IoFileDevice regular(path("regular"));
        regular.open(IoDevice::Write);
        regular.writeData("abc", 3);
        regular.close();
    }
    std::string path(const std::string& kind) const {
        std::string name = kind;
        for (char& c : name)
            if (c == '/' || c == ' ') c = '_';
        return dir.file(name + ".bin");
    }
};

const Paths& paths() {
    static const Paths made;
    return made;
}

void Open(benchmark::State& state, const std::string& kind, IoDevice::OpenMode mode) {
    IoFileDevice device(paths().path(kind));
    for (auto _ : state) {
        const bool opened = device.open(mode);
        if (opened) device.close();
        benchmark::DoNotOptimize(opened);
    }
}

}  // namespace

int main(int argc, char** argv) {
    for (const char* kind : kKinds)
        for (const auto& [mode, name] :
             {std::pair{IoDevice::Read, "Read"}, std::pair{IoDevice::Write, "Write"}})
            benchmark::RegisterBenchmark((std::string("Refuse") + name + "/" + kind).c_str(),
                                         [kind, mode = mode](benchmark::State& s) { Open(s, kind, mode); })
                ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("OpenRegular/Read", [](benchmark::State& s) {
        Open(s, "regular", IoDevice::Read);
    })->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("OpenRegular/Write", [](benchmark::State& s) {
        Open(s, "regular", IoDevice::ReadUpdate);
    })->Unit(benchmark::kMicrosecond);
    benchmark::Initialize(&argc, argv);
    TovBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    for (const char* kind : kKinds)
        for (const char* mode : {"Read", "Write"})
            reporter.printRatio(std::string("refusing a ") + kind + " (" + mode + ")",
                                std::string("Refuse") + mode + "/" + kind,
                                std::string("OpenRegular/") + mode);
    benchmark::Shutdown();
    return 0;
}
