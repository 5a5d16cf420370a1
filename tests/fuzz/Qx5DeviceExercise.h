#pragma once
// Runs every query of the Qx5 device over one file image in memory: the
// metadata documents (each asked once), the loop coordinates both ways, a
// custom chunk, and the first frames read through the byte device and through
// the mapping. Shared by the libFuzzer target and the hostile-file tests.
//
// A step may fail only with an exception of ours (std::logic_error,
// std::runtime_error and their kin) or of the JSON library. Anything else
// leaves: std::bad_alloc or std::length_error from a size the file merely
// claims is a fault, not an outcome.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/qx5/Qx5FileDevice.h"

namespace Qx5DeviceExercise {

enum Query : int {
    RawMetadata,
    Attributes,
    Experiment,
    TextInfo,
    Metadata,
    LoopTable,
    FrameMetadata,  // of the last frame
    Coordinates,    // the last frame's loop indexes map back to it
    CustomMetadata,
    QueryCount
};

struct Limits {
    unsigned frames = 8;                // frames read, from the first
    long long frameBytes = 64LL << 20;  // larger frames open but are not read
    const char* customName = "AcqTimesCache";
};

struct Outcome {
    bool opened = false;
    std::array<bool, QueryCount> answered{};
    unsigned frames = 0;  // frames tried: the sequence count, at most Limits::frames
    unsigned read = 0;    // of those, read whole through the byte device
    unsigned mapped = 0;  // and through the mapping

    bool allAnswered() const {
        return std::all_of(answered.begin(), answered.end(), [](bool a) { return a; });
    }
};

// True when `call` returned, false when it threw an exception of ours or of
// the JSON library; anything else propagates.
template <class Call>
bool attempt(Call&& call) {
    try {
        call();
        return true;
    } catch (const std::length_error&) {
        throw;  // a logic_error, but the sign of an allocation sized from the file
    } catch (const std::logic_error&) {
    } catch (const std::runtime_error&) {
    } catch (const nlohmann::json::exception&) {
    }
    return false;
}

// Opens frame `seq` in `mode` and reads it whole when it fits the limit.
inline bool readFrame(Tov::Qx5FileDevice& device, unsigned seq, Tov::IoImageDataDevice::OpenMode mode,
                      const Limits& limits) {
    bool whole = false;
    attempt([&] {
        const auto frame = device.imageData(seq);
        if (!frame->open(mode)) return;
        const long long stride = frame->packedLineSize(4);
        const long long height = frame->height();
        if (stride <= 0 || height <= 0 || stride > limits.frameBytes / height) return;
        std::vector<char> pixels(static_cast<size_t>(stride * height));
        frame->packedImage(pixels.data(), stride);
        frame->close();
        whole = true;
    });
    return whole;
}

inline Outcome exercise(const void* data, size_t size, const Limits& limits = {}) {
    Outcome out;
    Tov::Qx5FileDevice device(size, data);
    int error = 0;
    attempt([&] {
        out.opened = device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, &error);
    });
    if (!out.opened) return out;

    unsigned count = 0;
    const bool counted = attempt([&] { count = device.sequenceCount(); });
    const unsigned last = count > 0 ? count - 1 : 0;
    out.answered[RawMetadata] = attempt([&] { device.rawMetadata(); });
    out.answered[Attributes] = attempt([&] { device.attributes(); });
    out.answered[Experiment] = attempt([&] { device.experiment(); });
    out.answered[TextInfo] = attempt([&] { device.textInfo(); });
    out.answered[Metadata] = attempt([&] { device.metadata(); });
    out.answered[LoopTable] = counted && attempt([&] { device.allLoopIndexes(); });
    out.answered[FrameMetadata] = attempt([&] { device.frameMetadata(last, ""); });
    attempt([&] {
        unsigned seq = ~0u;
        out.answered[Coordinates] = device.sequenceIndex(device.loopIndexes(last), &seq) && seq == last;
    });
    out.answered[CustomMetadata] = attempt([&] { device.customMetadata(limits.customName); });

    out.frames = std::min(count, limits.frames);
    for (unsigned seq = 0; seq < out.frames; ++seq) {
        out.read += readFrame(device, seq, Tov::IoImageDataDevice::Read, limits);
        out.mapped +=
            readFrame(device, seq, Tov::IoImageDataDevice::Read | Tov::IoImageDataDevice::Map, limits);
    }
    return out;
}

}  // namespace Qx5DeviceExercise
