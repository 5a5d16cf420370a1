#pragma once
// The device exercise over a Qx5 file image in memory: every query of the
// common interface, the frame-time cache as custom metadata, and the first
// frames read through the byte device and through the mapping. Shared by
// the libFuzzer target, its seed program and the hostile-file tests.

#include <cstddef>

#include "fuzz/DeviceExercise.h"
#include "tov/qx5/Qx5FileDevice.h"

namespace Qx5DeviceExercise {

using namespace DeviceExercise;  // Query, Limits, attempt: the one rule of every device

struct Outcome : DeviceExercise::Outcome {
    unsigned read = 0;    // of the frames tried, read whole through the byte device
    unsigned mapped = 0;  // and through the mapping
};

inline Outcome exercise(const void* data, size_t size, const Limits& limits = {}) {
    Extras extras;
    extras.customNames = {"AcqTimesCache"};
    extras.passes = {Pass{Tov::IoImageDataDevice::Read},
                     Pass{Tov::IoImageDataDevice::Read | Tov::IoImageDataDevice::Map}};
    Tov::Qx5FileDevice device(size, data);
    Outcome out;
    static_cast<DeviceExercise::Outcome&>(out) = DeviceExercise::exercise(device, extras, limits);
    if (out.opened) {
        out.read = out.whole[0];
        out.mapped = out.whole[1];
    }
    return out;
}

}  // namespace Qx5DeviceExercise
