// Fuzz target: a TIFF file image in memory through the TIFF device, every
// query of the device exercise asked (the documents, the loop table, the
// blobs of the private tags) and the first frames read, leniently and
// strictly. An exception of ours or of the JSON library is an accepted
// outcome; a crash, a sanitizer report, a hang or any other exception (such
// as std::bad_alloc from a size the file claims) is a finding.

#include <cstddef>
#include <cstdint>

#include "fuzz/TiffDeviceExercise.h"

namespace {

// Frames above 1 MiB are opened but not read, and four frames are tried:
// thousands of inputs a second, and frames after the first still reached.
constexpr TiffDeviceExercise::Limits kLimits{4, 1LL << 20};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TiffDeviceExercise::exercise(data, size, kLimits);
    return 0;
}
