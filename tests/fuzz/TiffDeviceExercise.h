#pragma once
// The device exercise over a TIFF file image in memory: every query of the
// common interface, the named blobs of the private tags both as variants
// (customMetadata) and as bytes (the format strategy's customData), file-wide
// and per frame, and the first frames read leniently and strictly. Shared
// by the fuzz target, its seed program and the hostile-file tests.

#include <cstddef>
#include <iterator>
#include <memory>
#include <string>
#include <utility>

#include "fuzz/DeviceExercise.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/tiff/TifFileDevice.h"
#include "tov/tiff/detail/TifBaseFormat.h"
#include "tov/tiff/detail/TifFileDeviceImpl.h"

namespace TiffDeviceExercise {

using namespace DeviceExercise;

// The names the acquisition software stores in the blobs, and "Note", the
// extra entry of the fixture's acquisitions.
inline const char* const kBlobNames[] = {"ExperimentTiffV1_0", "TextInfoTiffV1_0", "MetadataTiffV1_0",
                                         "AcqTimesCache", "Note"};

// Frames of more than 4 MiB are opened but not read.
constexpr Limits kLimits{8, 4LL << 20};

inline Outcome exercise(const void* data, size_t size, const Limits& limits = kLimits) {
    auto impl = std::make_unique<Tov::TifFileDevice::Impl>(std::make_unique<Tov::IoMemoryBuffer>(size, data));
    Tov::TifFileDevice::Impl& state = *impl;  // owned by the device below
    const auto owned = Tov::DeviceOverImpl<Tov::TifFileDevice>::make(std::move(impl));
    Tov::TifFileDevice& device = *owned;

    Extras extras;
    extras.customNames.assign(std::begin(kBlobNames), std::end(kBlobNames));
    extras.passes = {Pass{Tov::IoImageDataDevice::Read, 0}, Pass{Tov::IoImageDataDevice::Read, 1}};
    extras.moreAboutFile = [&] {
        for (const char* name : kBlobNames) attempt([&] { state.strategy().customData(name); });
    };
    extras.moreAboutFrame = [&](unsigned seq) {
        for (const char* name : kBlobNames) attempt([&] { state.strategy().customData(name, seq); });
    };
    return DeviceExercise::exercise(device, extras, limits);
}

}  // namespace TiffDeviceExercise
