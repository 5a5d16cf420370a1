/*
 * Turns a modality bit mask into names by walking a fixed table, with a fallback on the component
 * count when neither basic light bit is set.
 */
#include "tov/metadata/ModalityFlags.h"

#include <array>

#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

namespace {

// One table row: a single-bit mask and the name appended when that bit is set.
struct ModalityBit {
    std::uint32_t bit;
    const char* name;
};

// The order of the rows is the order of the names in the output.
constexpr std::array<ModalityBit, 28> kModalityBits{{
    {0x1, "fluorescence"},
    {0x2, "brightfield"},
    {0x10, "phaseContrast"},
    {0x20, "diContrast"},
    {0x100, "camera"},
    {0x200, "laserScanConfocal"},
    {0x400, "spinningDiskConfocal"},
    {0x800, "sweptFieldConfocalSlit"},
    {0x1000, "sweptFieldConfocalPinhole"},
    {0x10000, "multiphoton"},
    {0x200000, "spectral"},
    {0x400000, "dorxIF"},
    {0x800000, "dorxNF"},
    {0x2000, "dsdConfocal"},
    {0x40, "RCM"},
    {0x80, "JTW"},
    {0x40000000, "sora"},
    {0x40000, "liveSR"},
    {0x4000, "SIM"},
    {0x20000000, "aux"},
    {0x20000, "TIRF"},
    {0x100000, "pmt"},
    {0x8000, "iSIM"},
    {0x1000000, "transmitDetector"},
    {0x2000000, "nonDescannedDetector"},
    {0x4000000, "virtualFilter"},
    {0x8000000, "gaasp"},
    {0x10000000, "remainder"},
}};

}  // namespace

void translateModalityFlags(nlohmann::json& flags, std::uint64_t mask, int componentCount) {
    // Bits 32 and up are dropped before any test.
    const auto low = static_cast<std::uint32_t>(mask);
    // The other bits are ignored here: mask 0x200 with three components gives "brightfield" alone.
    if ((low & 0x3u) == 0) {
        detail::append(flags, componentCount == 3 ? "brightfield" : "fluorescence");
        return;
    }
    // Table order decides: mask 0x2041 gives "fluorescence", "dsdConfocal", "RCM", although 0x40
    // is the lower bit.
    for (const ModalityBit& row : kModalityBits) {
        if (low & row.bit) detail::append(flags, row.name);
    }
}

}  // namespace Tov::JsonMetadata
