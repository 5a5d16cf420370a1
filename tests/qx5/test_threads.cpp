// Devices used from several threads at once, one device per thread over the
// same file: what they share is the legacy library's global state (string
// buffers, the runtype registry, list locks) reached through the metadata
// translation, and each inflated frame is copied by worker threads of its
// own (ParallelFor inside a thread that is not the main one). CI runs this under ThreadSanitizer; every build
// checks that each thread got what the calling thread gets alone.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace {

using Tov::IoImageDataDevice;

struct Answers {
    nlohmann::json attributes, metadata, frameMetadata, experiment, textInfo;
    std::vector<TovTest::Frame> frames;
    bool operator==(const Answers&) const = default;
};

Answers answersOf(const std::string& path) {
    Tov::Qx5FileDevice device(path);
    if (!device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("fixture does not open");
    Answers a{device.attributes(), device.metadata(), device.frameMetadata(1, ""),
              device.experiment(), device.textInfo(), {}};
    for (unsigned seq = 0; seq < device.sequenceCount(); ++seq) {
        const auto frame = device.imageData(seq);
        frame->setPropertyInt(IoImageDataDevice::PropertyThreadCount, 3);
        if (!frame->open(IoImageDataDevice::Read)) throw std::runtime_error("frame does not open");
        const long long stride = frame->packedLineSize(4);
        TovTest::Frame pixels(static_cast<size_t>(stride * frame->height()));
        frame->packedImage(pixels.data(), stride);
        a.frames.push_back(std::move(pixels));
    }
    return a;
}

TEST(DeviceThreads, OneDevicePerThreadOverOneFile) {
    // Frames of 16 MiB: the frame reader gives each worker 8 MiB at least,
    // so every frame is copied by two workers of its device's thread.
    TovTest::Qx5Example example;
    example.timePoints = 1;
    example.zPlanes = 2;
    example.width = 2048;
    example.height = 2048;
    example.lossless = true;
    const TovTest::TempDir dir;
    const std::string path = dir.file("threads.qx5");
    TovTest::writeExampleQx5(path, example);
    const Answers alone = answersOf(path);
    ASSERT_EQ(alone.frames, example.frames());

    constexpr int kThreads = 3;
    std::vector<Answers> got(kThreads);
    std::vector<std::string> errors(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] { errors[t] = TovTest::errorText([&] { got[t] = answersOf(path); }); });
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(errors[t], "no exception") << t;
        EXPECT_TRUE(got[t] == alone) << t;
    }
}

}  // namespace
