// What keeping set writers apart and readers honest costs: a read-through of
// a 4-frame set (open, text information, every frame) with each frame read
// checking that the document is still in place, against the same read-through
// with the check switched off; and the folder lock a copy holds, against the
// copy of the same set.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/RatioReporter.h"
#include "support/TempDir.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/jsonset/detail/JsonSetFrames.h"
#include "tov/jsonset/detail/SetLock.h"

namespace {

using Tov::IoDevice;
using Tov::IoImageDataDevice;
using Tov::JsonFileDevice;

// Times reading and copying small JSON sets, and the checks and locks inside those operations on
// their own. setsOf builds the sets once, and all benchmarks share them: reads and copies take the
// set in a/, and copies land on the one in d/. The read-through runs twice with a single
// difference, whether its frames watch the document. main then prints the price of the watching,
// and the share that checks and locks have in the whole.
constexpr auto kOptions = Tov::IoImageFileDevice::DefaultOptions;
constexpr int kFrames = 4;

// Sets of kFrames frames side x side, 16 bits, in folders a/ and d/ of one
// temporary folder per side.
struct Sets {
    TovTest::TempDir dir;
    explicit Sets(int side) {
        // d/ gets a full set as well, so SetCopy writes over an existing set from its first
        // iteration on, and all its iterations do the same work.
        for (const char* folder : {"a", "d"}) {
            std::filesystem::create_directory(dir.path() / folder);
            JsonFileDevice set(path(folder));
            set.open(IoDevice::Write, kOptions, nullptr);
            set.setAttributes({{"bitsPerComponentInMemory", 16},
                               {"bitsPerComponentSignificant", 16},
                               {"componentCount", 1},
                               {"heightPx", side},
                               {"sequenceCount", kFrames},
                               {"widthPx", side}});
            set.setTextInfo({{"description", "bench"}});
            const std::vector<std::uint16_t> pixels(static_cast<std::size_t>(side) * side, 7);
            for (int s = 0; s < kFrames; ++s) {
                auto frame = set.imageData(s);
                frame->open(IoImageDataDevice::Write);
                // The rows have no padding: 128 bytes for side 64, 1024 for side 512.
                frame->writeCurrentPlane(pixels.data(), side * 2);
                frame->close();
            }
            set.close();
        }
    }
    std::string path(const char* folder) const { return (dir.path() / folder / "s.json").string(); }
};

const Sets& setsOf(int side) {
    // Both sizes are built on the first call, whichever side is asked for. The benchmarks call
    // setsOf before their loops, so this is not timed.
    static const Sets small(64);
    static const Sets large(512);
    // Any side other than 64 gets the 512 set. A new Arg needs a set of its own here, since
    // readThrough sizes its buffer from the argument: 128 would read 512 x 512 frames into room
    // for 128 x 128.
    return side == 64 ? small : large;
}

void readThrough(benchmark::State& state, bool checked) {
    const int side = static_cast<int>(state.range(0));
    const Sets& sets = setsOf(side);
    std::vector<std::uint16_t> pixels(static_cast<std::size_t>(side) * side);
    for (auto _ : state) {
        // A new device for each iteration, so opening the document is part of the time, as is the
        // device's destruction.
        JsonFileDevice set(sets.path("a"));
        set.open(IoDevice::Read, kOptions, nullptr);
        benchmark::DoNotOptimize(set.textInfo());
        for (int s = 0; s < kFrames; ++s) {
            auto frame = set.imageData(s);
            // The watch is taken off before the frame is opened. The cast is to a reference, so a
            // frame of another type throws std::bad_cast instead of being timed with its check
            // still on.
            if (!checked) dynamic_cast<Tov::JsonSet::ForwardingFrame&>(*frame).watchDocument(nullptr);
            frame->open(IoImageDataDevice::Read);
            frame->readCurrentPlane(pixels.data(), side * 2);
            frame->close();
        }
        benchmark::DoNotOptimize(pixels.data());
    }
}

void SetReadThrough(benchmark::State& state) {
    readThrough(state, true);
}
void SetReadThroughUnchecked(benchmark::State& state) {
    readThrough(state, false);
}

void SetCopy(benchmark::State& state) {
    const Sets& sets = setsOf(static_cast<int>(state.range(0)));
    const JsonFileDevice files;
    for (auto _ : state) benchmark::DoNotOptimize(files.copyFile(sets.path("a"), sets.path("d"), true));
}

// The four checks of a read-through.
void DocumentChecks(benchmark::State& state) {
    const Sets& sets = setsOf(static_cast<int>(state.range(0)));
    // Only the path is filled in, and the answers are not looked at: the loop measures what the
    // calls cost, as many per iteration as a read-through has frames.
    Tov::JsonSet::DocumentStamp stamp;
    stamp.path = sets.path("a");
    for (auto _ : state)
        for (int s = 0; s < kFrames; ++s) benchmark::DoNotOptimize(stamp.stillInPlace());
}

// The two folders a copy locks, taken and let go of.
void CopyLocks(benchmark::State& state) {
    const Sets& sets = setsOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        // Declared inside the loop, so its destructor lets go of the folders before the next
        // iteration locks them again, and the release is timed too.
        Tov::JsonSetLock::FolderLocks locks;
        benchmark::DoNotOptimize(locks.lock({sets.path("a"), sets.path("d")}));
    }
}

// Each Arg becomes part of the benchmark's name, as in SetReadThrough/64, which is the form
// printRatio is given below.
BENCHMARK(SetReadThrough)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(SetReadThroughUnchecked)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(SetCopy)->Arg(64)->Arg(512)->Unit(benchmark::kMicrosecond);
BENCHMARK(DocumentChecks)->Arg(64)->Unit(benchmark::kMicrosecond);
BENCHMARK(CopyLocks)->Arg(64)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    TovBench::RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    reporter.printRatio("4-frame read-through, 64 x 64, checked", "SetReadThrough/64",
                        "SetReadThroughUnchecked/64");
    reporter.printRatio("4-frame read-through, 512 x 512, checked", "SetReadThrough/512",
                        "SetReadThroughUnchecked/512");
    // From here on the ratio is a part against a whole, not a variant against its baseline: 0.05
    // would mean that the four checks take as long as 5% of a read-through.
    reporter.printRatio("the four checks alone, against 64 x 64", "DocumentChecks/64", "SetReadThrough/64");
    reporter.printRatio("the locks of a copy, against a 64 x 64 copy", "CopyLocks/64", "SetCopy/64");
    // The locks are timed with the 64 set only and compared with both copies, as they are taken on
    // the same two folders' worth of paths whatever the frame size.
    reporter.printRatio("the locks of a copy, against a 512 x 512 copy", "CopyLocks/64", "SetCopy/512");
    benchmark::Shutdown();
    return 0;
}
