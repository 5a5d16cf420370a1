#pragma once
// Everything a reader may ask of a TIFF file image held in memory: open it,
// derive its documents and read its first frame, leniently and strictly.
// Any exception derived from std::exception is an accepted outcome; a crash,
// a sanitizer report or a hang is not. Shared by the hostile-file tests and
// the fuzz target.

#include <cstddef>
#include <exception>
#include <vector>

#include "tov/tiff/TifFileDevice.h"

namespace TovTest {

template <class Call>
void attemptTiff(Call call) {
    try {
        call();
    } catch (const std::exception&) {
    }
}

// Returns whether the image opened. The caller's frame buffer is sized from
// the file's geometry: a frame above maxFrameBytes is opened but not read.
inline bool exerciseTiffImage(const void* data, size_t size, long long maxFrameBytes = 4LL << 20) {
    Tov::TifFileDevice device(size, data);
    bool opened = false;
    attemptTiff(
        [&] { opened = device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr); });
    if (!opened) return false;
    attemptTiff([&] { device.attributes(); });
    attemptTiff([&] { device.metadata(); });
    attemptTiff([&] { device.frameMetadata(0, ""); });
    for (int strict = 0; strict < 2; ++strict)
        attemptTiff([&] {
            const auto frame = device.imageData(0);
            const long long stride = frame->packedLineSize(4);
            if (stride <= 0 || frame->height() <= 0 || stride > maxFrameBytes / frame->height()) return;
            frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, strict);
            frame->open(Tov::IoImageDataDevice::Read);
            std::vector<char> pixels(static_cast<size_t>(stride * frame->height()));
            frame->packedImage(pixels.data(), stride);
        });
    attemptTiff([&] { device.close(); });
    return true;
}

}  // namespace TovTest
