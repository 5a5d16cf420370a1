// Fuzz target: a Qx5 file image in memory through the device, every query
// asked once and the first two frames read through the file and through the
// mapping. An exception of ours or of the JSON library is an accepted
// outcome; a crash, a sanitizer report, a hang or any other exception (such
// as std::bad_alloc from a size the file claims) is a finding.

#include <cstddef>
#include <cstdint>

#include "fuzz/Qx5DeviceExercise.h"

namespace {

// The harness's own pixel buffer is sized from the file's geometry: a frame
// of more than 1 MiB is opened but not read, which keeps a run at thousands
// of inputs a second.
constexpr Qx5DeviceExercise::Limits kLimits{2, 1LL << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Qx5DeviceExercise::exercise(data, size, kLimits);
    return 0;
}
