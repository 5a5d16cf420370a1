#pragma once
// The example acquisition of the Qx5 fixtures as a TIFF with the private
// tags, for the api tests that read one file of each kind.

#include <cstdint>
#include <string>

#include "support/Qx5Fixture.h"

namespace TovApiTest {

// One page per frame, its channels side by side (16-bit samples, rows of
// 4-byte multiples), the records and frame times in tags; rowsPerStrip 0
// stores each page in one strip.
void writePrivateTagTiff(const std::string& path, const TovTest::Qx5Example& example,
                         std::uint32_t rowsPerStrip);

}  // namespace TovApiTest
