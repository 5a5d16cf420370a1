// libFuzzer target: any bytes handed to the lite-variant reader, walked with
// every operation. A crash, sanitizer report, hang or runaway allocation is a
// finding; -9 and defaults are the expected outcome for malformed input.

#include <cstddef>
#include <cstdint>

#include "fuzz/LiteVariantExercise.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    LiteVariantExercise::exercise(data, size);
    return 0;
}
