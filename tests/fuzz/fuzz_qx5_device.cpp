// Fuzz target: a Qx5 file image in memory opened through the device, its
// metadata documents derived and its first frame read through the file and
// through the mapping. Any exception derived from std::exception is an
// accepted outcome; a crash, a sanitizer report or a hang is not.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <vector>

#include "tov/qx5/Qx5FileDevice.h"

namespace {

// The harness's own buffer is sized from the file's geometry: keep it to
// what a fuzzer run can afford.
constexpr long long maxFrameBytes = 64LL << 20;

template <class Call>
void attempt(Call call) {
    try {
        call();
    } catch (const std::exception&) {
    }
}

void readFirstFrame(Tov::Qx5FileDevice& device, Tov::IoImageDataDevice::OpenMode mode) {
    attempt([&] {
        const auto frame = device.imageData(0);
        const long long stride = frame->packedLineSize(4);
        if (stride <= 0 || frame->height() <= 0 || stride > maxFrameBytes / frame->height()) return;
        if (!frame->open(mode)) return;
        std::vector<char> pixels(static_cast<size_t>(stride * frame->height()));
        frame->packedImage(pixels.data(), stride);
        frame->close();
    });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Tov::Qx5FileDevice device(size, data);
    int error = 0;
    bool opened = false;
    attempt(
        [&] { opened = device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, &error); });
    if (!opened) return 0;
    attempt([&] { device.rawMetadata(); });
    attempt([&] { device.attributes(); });
    attempt([&] { device.experiment(); });
    attempt([&] { device.textInfo(); });
    attempt([&] { device.metadata(); });
    attempt([&] { device.frameMetadata(0, ""); });
    attempt([&] {
        const unsigned count = device.sequenceCount();
        if (count > 1) device.frameMetadata(count - 1, "/channels");
        const std::vector<unsigned> coords = device.loopIndexes(count > 0 ? count - 1 : 0);
        unsigned seq = 0;
        device.sequenceIndex(coords, &seq);
    });
    attempt([&] { device.customMetadata("Note"); });
    readFirstFrame(device, Tov::IoImageDataDevice::Read);
    readFirstFrame(device, Tov::IoImageDataDevice::Read | Tov::IoImageDataDevice::Map);
    return 0;
}
