// A program that links the shared library and calls nothing of it before
// main(): the legacy record schemas are registered while the library loads, so
// the first statement of main() already finds them. (Were they registered on
// first use instead, the count below would still be 0.)
#include <cstdio>

#include "tov/legacy/CZxVariant.h"

int main() {
    using namespace TovLegacy;
    // Set by the library's static initialiser, and by nothing else.
    const int registered = countOfRegisteredRuntypes;
    // A lookup that registers nothing: -1 for a record type not registered.
    const int pictureMetadata = CZxVariant::GetRunTypeIndex(CZxVariantRunType("RZxPictureMetadata"), false);
    if (registered != 56 || pictureMetadata < 0) {
        std::printf("at the start of main: %d registrations, RZxPictureMetadata at %d\n", registered,
                    pictureMetadata);
        return 1;
    }
    std::printf("registered before main\n");
    return 0;
}
