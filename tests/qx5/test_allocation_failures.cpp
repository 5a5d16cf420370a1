// zlib's want of memory is a failed allocation, not a damaged stream: every allocation of a
// lossless file's writing (its frames compressed as they close) and of its frames' reading
// (through zlib's steps and through the one-call inflate) is made to fail in turn, and each run
// must end in std::bad_alloc or give exactly what the unfailed run gives.
//
// The failing allocator replaces malloc in the test program, which the sanitizers' own
// allocators forbid: these sweeps run in the plain builds and skip under the sanitizers.
#include <cstdint>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "legacy/AllocationSweep.h"
#include "support/Qx5Fixture.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

namespace {

TovTest::Qx5Example losslessExample() {
    TovTest::Qx5Example example;
    example.timePoints = 1;
    example.zPlanes = 2;
    example.lossless = true;
    return example;
}

// Every frame of `image`, read whole; through zlib's steps when `stepped` (a frame with an
// abort flag is inflated in steps that look at it).
std::vector<TovTest::Frame> readFrames(const std::vector<char>& image, bool stepped) {
    const auto device =
        Tov::DeviceOverImpl<Tov::Qx5FileDevice>::make(std::make_unique<Tov::Qx5FileDevice::Impl>(
            std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data())));
    if (!device->open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("test image does not open");
    bool abort = false;
    std::vector<TovTest::Frame> frames;
    for (unsigned seq = 0; seq < device->sequenceCount(); ++seq) {
        const auto frame = device->imageData(seq);
        if (stepped) frame->setAbortFlag(&abort);
        if (!frame->open(Tov::IoImageDataDevice::Read)) throw std::runtime_error("frame does not open");
        const long long stride = frame->packedLineSize(4);
        TovTest::Frame pixels(static_cast<size_t>(stride * frame->height()));
        frame->packedImage(pixels.data(), stride);
        frame->close();
        frames.push_back(std::move(pixels));
    }
    return frames;
}

TEST(Qx5AllocationFailures, LosslessWriteFailsAsBadAllocOrWritesTheSameFile) {
    const TovTest::Qx5Example example = losslessExample();
    const nlohmann::json raw = example.rawMetadata();
    const std::vector<TovTest::Frame> frames = example.frames();
    TovTest::sweepAllocations<std::vector<char>>([&] { return TovTest::qx5Image(raw, frames); });
}

// What a thread keeps between its reads is made at its first read: a thread's first read fails
// as std::bad_alloc too (not by ending the process) when an allocation of that fails. Each run
// reads in a thread of its own, started before the allocator is armed.
TEST(Qx5AllocationFailures, AThreadsFirstLosslessReadFailsAsBadAllocOrReadsTheSamePixels) {
    if (!TovTest::FailingAllocator::available())
        GTEST_SKIP() << "the failing allocator needs the plain allocator";
    const std::vector<char> image = TovTest::exampleQx5Image(losslessExample());
    for (const bool stepped : {false, true}) {
        SCOPED_TRACE(stepped ? "zlib's steps" : "one call");
        // The read armed to fail at allocation `nth` in a new thread; what it answered, or "".
        const auto readInNewThread = [&](std::uint64_t nth, std::vector<TovTest::Frame>* frames) {
            std::string failure;
            std::thread([&] {
                try {
                    TovTest::runFailingAt(nth, [&] { *frames = readFrames(image, stepped); });
                } catch (const std::bad_alloc&) {
                    frames->clear();
                } catch (const std::exception& e) {
                    failure = std::string("unexpected error: ") + e.what();
                }
            }).join();
            return failure;
        };
        std::vector<TovTest::Frame> expected;
        std::uint64_t count = 0;
        std::thread([&] {
            count = TovTest::countAllocations([&] { expected = readFrames(image, stepped); });
        }).join();
        ASSERT_GT(count, 0u);
        const std::vector<std::uint64_t> points = TovTest::sweepPoints(count);
        const std::vector<TovTest::IsolatedRun> runs =
            TovTest::runIsolated(points, [&](std::uint64_t n) -> std::string {
                std::vector<TovTest::Frame> frames;
                const std::string failure = readInNewThread(n, &frames);
                if (!failure.empty()) return failure;
                return frames.empty() || frames == expected ? "" : "a failed allocation gave other pixels";
            });
        int failures = 0;
        for (size_t i = 0; i < runs.size() && failures < 5; ++i) {
            if (runs[i].kind != TovTest::IsolatedRun::Failed && runs[i].kind != TovTest::IsolatedRun::Crashed)
                continue;
            ADD_FAILURE() << "allocation " << points[i] << " of " << count << ": " << runs[i].text;
            ++failures;
        }
    }
}

TEST(Qx5AllocationFailures, LosslessReadFailsAsBadAllocOrReadsTheSamePixels) {
    const std::vector<char> image = TovTest::exampleQx5Image(losslessExample());
    for (const bool stepped : {false, true}) {
        SCOPED_TRACE(stepped ? "zlib's steps" : "one call");
        TovTest::sweepAllocations<std::vector<TovTest::Frame>>([&] { return readFrames(image, stepped); });
    }
}

}  // namespace
