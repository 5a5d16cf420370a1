// zlib's want of memory is a failed allocation, not a damaged stream: every allocation of a
// lossless file's writing (its frames compressed as they close) and of its frames' reading
// (through zlib's steps and through the one-call inflate) is made to fail in turn, and each run
// must end in std::bad_alloc or give exactly what the unfailed run gives.
//
// The failing allocator replaces malloc in the test program, which the sanitizers' own
// allocators forbid: these sweeps run in the plain builds and skip under the sanitizers.
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/AllocationSweep.h"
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

TEST(Qx5AllocationFailures, LosslessReadFailsAsBadAllocOrReadsTheSamePixels) {
    const std::vector<char> image = TovTest::exampleQx5Image(losslessExample());
    for (const bool stepped : {false, true}) {
        SCOPED_TRACE(stepped ? "zlib's steps" : "one call");
        TovTest::sweepAllocations<std::vector<TovTest::Frame>>([&] { return readFrames(image, stepped); });
    }
}

}  // namespace
