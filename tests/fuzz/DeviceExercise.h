#pragma once
// Runs every query of an image-file device over one file: the metadata
// documents (each asked once), the loop table and the loop coordinates both
// ways, custom metadata, and the first frames: their metadata and their
// pixels, read whole once per pass. A format adds what only its device
// answers through Extras. Shared by the fuzz targets of the Qx5, TIFF and
// JSON-set devices and by their hostile-file tests.
//
// One rule for every step: it may fail only with an exception of ours
// (std::logic_error, std::runtime_error and their kin) or of the JSON
// library. Anything else leaves the exercise: std::bad_alloc or
// std::length_error from a size the file merely claims is a fault, not an
// outcome.

#include <algorithm>
#include <array>
#include <cstddef>
#include <exception>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileDevice.h"

namespace DeviceExercise {

enum Query : int {
    RawMetadata,
    Attributes,
    Experiment,
    TextInfo,
    Metadata,
    LoopTable,
    FrameMetadata,   // of the last frame
    Coordinates,     // the last frame's loop indexes map back to it
    CustomMetadata,  // every name of Extras::customNames, file-wide
    QueryCount
};

// The exercise's own buffers are sized from the file's geometry: a frame
// above frameBytes is opened but not read.
struct Limits {
    unsigned frames = 8;                // frames tried, from the first
    long long frameBytes = 64LL << 20;  // larger frames open but are not read
};

// One way of reading every frame tried.
struct Pass {
    Tov::IoImageDataDevice::OpenMode mode = Tov::IoImageDataDevice::Read;
    int strictTiff = 0;  // PropertyStrictTiff, set before the frame opens
};

// A frame whose geometry the harness knows to be small answered a larger
// one: a finding, and not an exception the rule accepts.
struct FrameTooLarge : std::exception {
    const char* what() const noexcept override { return "frame larger than the harness's own files"; }
};

struct Extras {
    // Asked through customMetadata(name) and, for each frame tried,
    // customMetadata(name, seq).
    std::vector<std::string> customNames;
    std::vector<Pass> passes{Pass{}};
    // Further questions only the format's device answers, each attempted on
    // its own: once for the file, and once per frame tried.
    std::function<void()> moreAboutFile;
    std::function<void(unsigned seq)> moreAboutFrame;
    // Whether frame seq may be opened at all (empty: every frame).
    std::function<bool(unsigned seq)> mayOpen;
    // The frames are the harness's own small files: a frame above
    // Limits::frameBytes throws FrameTooLarge instead of being skipped.
    bool largerFrameIsFinding = false;
};

struct Outcome {
    bool opened = false;
    std::array<bool, QueryCount> answered{};
    unsigned frames = 0;          // frames tried: the sequence count, at most Limits::frames
    std::vector<unsigned> whole;  // per pass, the frames read whole

    bool allAnswered() const {
        return std::all_of(answered.begin(), answered.end(), [](bool a) { return a; });
    }
    // Every frame tried read whole in every pass.
    bool allRead() const {
        return std::all_of(whole.begin(), whole.end(), [this](unsigned n) { return n == frames; });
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

// Opens frame `seq` as `pass` says and reads it whole when it fits the limit.
inline bool readFrame(Tov::IoImageFileDevice& device, unsigned seq, const Pass& pass, const Limits& limits,
                      const Extras& extras) {
    bool whole = false;
    attempt([&] {
        if (extras.mayOpen && !extras.mayOpen(seq)) return;
        const auto frame = device.imageData(seq);
        frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, pass.strictTiff);
        if (!frame->open(pass.mode)) return;
        const long long stride = frame->packedLineSize(4);
        const long long height = frame->height();
        if (stride <= 0 || height <= 0) return;
        if (stride > limits.frameBytes / height) {
            if (extras.largerFrameIsFinding) throw FrameTooLarge();
            return;
        }
        std::vector<char> pixels(static_cast<size_t>(stride * height));
        frame->packedImage(pixels.data(), stride);
        frame->close();
        whole = true;
    });
    return whole;
}

// `device` is constructed and not yet open; the exercise opens it for
// reading and closes it at the end.
inline Outcome exercise(Tov::IoImageFileDevice& device, const Extras& extras, const Limits& limits = {}) {
    Outcome out;
    out.whole.assign(extras.passes.size(), 0);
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
    out.answered[CustomMetadata] =
        std::all_of(extras.customNames.begin(), extras.customNames.end(),
                    [&](const std::string& name) { return attempt([&] { device.customMetadata(name); }); });
    if (extras.moreAboutFile) attempt(extras.moreAboutFile);

    out.frames = std::min(count, limits.frames);
    for (unsigned seq = 0; seq < out.frames; ++seq) {
        attempt([&] { device.frameMetadata(seq, ""); });
        for (const std::string& name : extras.customNames) attempt([&] { device.customMetadata(name, seq); });
        if (extras.moreAboutFrame) attempt([&] { extras.moreAboutFrame(seq); });
        for (size_t p = 0; p < extras.passes.size(); ++p)
            out.whole[p] += readFrame(device, seq, extras.passes[p], limits, extras);
    }
    attempt([&] { device.close(); });
    return out;
}

}  // namespace DeviceExercise
