// Writes a small JSON image set and reads it back through the image-file
// facade, which picks the device by the file name: three time points of two
// channels, 16-bit, 64 x 48 pixels. The set is FOLDER/set.json and one
// single-channel TIFF file per channel and time point (seq001_c1.tif, ...).
//
//   make_set FOLDER
//
// Pixel (x, y) of channel c at time point t holds 1000 t + 100 c + x + y.

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <vector>

#include "tov/facade/IoImageFile.h"

namespace {

using Tov::IoImageFile;

constexpr int kWidth = 64, kHeight = 48, kChannels = 2, kTimePoints = 3;

std::uint16_t sample(unsigned t, int c, int x, int y) {
    return static_cast<std::uint16_t>(1000 * t + 100 * c + x + y);
}

void writeSet(const std::string& document) {
    IoImageFile set(document);
    if (!set.open(Tov::IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("cannot create " + document);
    IoImageFile::Attributes attributes;
    attributes.widthPx = kWidth;
    attributes.heightPx = kHeight;
    attributes.componentCount = kChannels;
    attributes.bitsPerComponentInMemory = 16;
    attributes.bitsPerComponentSignificant = 16;
    attributes.sequenceCount = kTimePoints;
    set.setAttributes(attributes);
    set.setExperiment({{IoImageFile::ExperimentLoopType::TimeLoop, kTimePoints, 0, {{"periodMs", 500.0}}}});

    std::vector<std::uint16_t> plane(kWidth * kHeight);
    for (unsigned t = 0; t < kTimePoints; ++t) {
        // Plane c of a frame is the TIFF file of channel c.
        auto frame = set.imageData(t);
        if (!frame->open(Tov::IoImageDataDevice::Write)) throw std::runtime_error("cannot write a frame");
        for (int c = 0; c < kChannels; ++c) {
            for (int y = 0; y < kHeight; ++y)
                for (int x = 0; x < kWidth; ++x) plane[y * kWidth + x] = sample(t, c, x, y);
            frame->setCurrentPlane(c);
            frame->writeCurrentPlane(plane.data(), kWidth * 2);
        }
        frame->close();
    }
    set.close();  // writes the document, now naming every frame's files
}

int readSet(const std::string& document) {
    IoImageFile set(document);
    if (!set.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("cannot open " + document);
    const IoImageFile::Attributes attributes = set.attributes();
    std::printf("%s: %u frames of %lld x %lld, %lld channels\n", document.c_str(), set.sequenceCount(),
                static_cast<long long>(attributes.widthPx), static_cast<long long>(attributes.heightPx),
                static_cast<long long>(attributes.componentCount));
    for (const auto& channel : set.metadata().channels)
        std::printf("  channel %s\n", channel.channel.name.c_str());

    int wrong = 0;
    std::vector<std::uint16_t> pixels(kWidth * kHeight * kChannels);
    for (unsigned t = 0; t < set.sequenceCount(); ++t) {
        auto frame = set.imageData(t);
        if (!frame->open(Tov::IoImageDataDevice::Read)) throw std::runtime_error("cannot read a frame");
        frame->packedImage(pixels.data(), kWidth * kChannels * 2);  // channels interleaved per pixel
        frame->close();
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x)
                for (int c = 0; c < kChannels; ++c)
                    wrong += pixels[(y * kWidth + x) * kChannels + c] != sample(t, c, x, y);
        const double timeMs = set.frameMetadata(t).channels.at(0).time.relativeTimeMs;
        std::printf("  frame %u: time %.0f ms, loop index %u\n", t, timeMs, set.loopIndexes(t).at(0));
    }
    std::printf("%s\n", wrong == 0 ? "pixels read back as written" : "pixels differ");
    return wrong == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_set FOLDER\n");
        return 2;
    }
    const std::string document = std::string(argv[1]) + "/set.json";
    try {
        std::filesystem::create_directories(argv[1]);
        writeSet(document);
        return readSet(document);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_set: %s\n", e.what());
        return 1;
    }
}
