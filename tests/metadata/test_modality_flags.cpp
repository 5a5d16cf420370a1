/*
 * Runs a table of bit masks through translateModalityFlags and compares the resulting name lists,
 * order included. When neither 0x1 nor 0x2 is set, the component count decides: 3 gives
 * brightfield, while 1 and 4 give fluorescence. The function appends to the array it is handed, so
 * the table test starts each case with an empty one and a second test begins with a name already
 * there.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tov/metadata/ModalityFlags.h"

namespace {

using nlohmann::json;
using Tov::JsonMetadata::translateModalityFlags;

// The mask has 64 bits so that a case can set bit 32, which the translation drops.
struct ModalityCase {
    const char* what;
    std::uint64_t mask;
    int components;
    std::vector<std::string> names;
};

// The last mask has 28 bits set, one for each name listed with it; bits 2, 3, 19 and 31 are left
// out.
const ModalityCase kModalityCases[] = {
    {"no modality bit, colour: brightfield", 0, 3, {"brightfield"}},
    {"no modality bit, mono: fluorescence", 0, 1, {"fluorescence"}},
    {"no modality bit, four components: fluorescence", 0, 4, {"fluorescence"}},
    {"other bits without 0x1 or 0x2 are not translated", 0x2000, 1, {"fluorescence"}},
    {"table order, not bit order", 0x3, 1, {"fluorescence", "brightfield"}},
    {"spectral confocal", 0x200201, 1, {"fluorescence", "laserScanConfocal", "spectral"}},
    {"JTW before sora", 0x40000081, 1, {"fluorescence", "JTW", "sora"}},
    {"bits above 32 are ignored", 0x100000001ull, 1, {"fluorescence"}},
    {"bit 32 alone counts as no bit", 0x100000000ull, 3, {"brightfield"}},
    {"bit 31 has no name", 0x80000001ull, 1, {"fluorescence"}},
    {"dsdConfocal after dorxNF, RCM after it",
     0xC02041,
     1,
     {"fluorescence", "dorxIF", "dorxNF", "dsdConfocal", "RCM"}},
    {"every named bit",
     0x7FF7FFF3,
     1,
     {"fluorescence",
      "brightfield",
      "phaseContrast",
      "diContrast",
      "camera",
      "laserScanConfocal",
      "spinningDiskConfocal",
      "sweptFieldConfocalSlit",
      "sweptFieldConfocalPinhole",
      "multiphoton",
      "spectral",
      "dorxIF",
      "dorxNF",
      "dsdConfocal",
      "RCM",
      "JTW",
      "sora",
      "liveSR",
      "SIM",
      "aux",
      "TIRF",
      "pmt",
      "iSIM",
      "transmitDetector",
      "nonDescannedDetector",
      "virtualFilter",
      "gaasp",
      "remainder"}},
};

TEST(ModalityFlags, TranslatesMasksInTableOrder) {
    for (const ModalityCase& c : kModalityCases) {
        json flags = json::array();
        translateModalityFlags(flags, c.mask, c.components);
        EXPECT_EQ(flags, json(c.names)) << c.what;
    }
}

TEST(ModalityFlags, AppendsAfterExistingNames) {
    // 0x101 yields fluorescence and camera. The camera already present is neither moved nor merged
    // with the new one.
    json flags = {"camera"};
    translateModalityFlags(flags, 0x101, 1);
    EXPECT_EQ(flags, json({"camera", "fluorescence", "camera"}));
}

}  // namespace
