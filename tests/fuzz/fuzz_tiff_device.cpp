// Fuzz target: a TIFF file image in memory opened through the TIFF device,
// its documents derived and its first frame read, leniently and strictly.
// Any exception derived from std::exception is an accepted outcome; a crash,
// a sanitizer report or a hang is not.

#include <cstddef>
#include <cstdint>

#include "tiff/TiffExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Frames above 1 MiB are opened but not read: thousands of inputs a second.
    TovTest::exerciseTiffImage(data, size, 1LL << 20);
    return 0;
}
