#pragma once
// The basic fields of a TIFF directory as the format strategies use them,
// and the private tags every handle the device opens is taught.

#include <array>
#include <cstdint>

#include "tov/core/Export.h"
#include "tov/tiff/TifFileDevice.h"

namespace Tov {

// Read from the handle's current directory when a file is opened, written
// into a new file's first directory before its first frame. Plain values,
// copied into the format strategy.
struct TOV_INTERNAL TifFileDevice::Fields {
    bool modified = false;        // changed for writing, write() not yet run
    bool interpretation = false;  // colour: photometric 2 (RGB), 3 (palette), 4 and above
    bool rgba = false;            // read through libtiff's RGBA interface: photometric 4 and above
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t bitsPerSample = 0;   // 32 for floating-point samples of any width up to 32
    uint32_t maxSampleValue = 0;  // 0 when the file has none
    uint32_t sampleFormat = 0;    // 1 unsigned, 3 IEEE float (signed and complex are refused)
    uint32_t samplesPerPixel = 0;
    uint32_t planarConfig = 0;  // 1 contiguous, 2 separate planes
    uint32_t photometric = 0;   // 0 MinIsWhite, 1 MinIsBlack, 2 RGB, 3 palette, ...
    uint32_t tileWidth = 0;     // 0 for a striped file
    uint32_t tileLength = 0;
    uint32_t rowsPerStrip = 0;  // 0 for a tiled file; never above the height
    uint32_t compression = 0;   // libtiff's code

    Fields() = default;
    // The fields of the current directory; a missing required field throws
    // std::runtime_error ("missing IMAGEWIDTH tag", ...), and so do
    // samples of more than 32 bits, signed or complex samples and MinIsWhite
    // floats.
    explicit Fields(TIFF* handle);

    // Sets the fields on a handle being written; false at the first field
    // libtiff refuses, `modified` then stays set.
    bool write(TIFF* handle);
};

// One private tag as libtiff's field information needs it. `type` holds
// libtiff's TIFFDataType value; a count of -3 is libtiff's marker for a
// variable count passed as a 32-bit number.
struct TifPrivateTag {
    uint32_t tag;
    short readCount;
    short writeCount;
    int type;
    const char* name;
};

namespace TifTags {
constexpr uint32_t acqTime = 65325;
constexpr uint32_t calibration = 65326;
constexpr uint32_t aspect = 65327;
constexpr uint32_t compPlanes = 65328;
constexpr uint32_t position = 65329;
constexpr uint32_t data = 65330;
constexpr uint32_t dataSeq = 65331;
constexpr uint32_t variant = 65332;
constexpr uint32_t variantSeq = 65333;

// libtiff's type codes used below.
constexpr int typeByte = 1;
constexpr int typeShort = 3;
constexpr int typeLong = 4;
constexpr int typeDouble = 12;
constexpr short variableCount = -3;
}  // namespace TifTags

// Every entry is a custom field (field bit 65), may change (1) and passes
// its count with the values (1). The blob tags take 32-bit counts, so blobs
// above 65535 bytes survive.
inline constexpr std::array<TifPrivateTag, 14> tifPrivateTags{{
    {TifTags::acqTime, 1, 1, TifTags::typeDouble, "TOVAcqTime"},
    {TifTags::calibration, 1, 1, TifTags::typeDouble, "TOVCalibration"},
    {TifTags::aspect, 1, 1, TifTags::typeDouble, "TOVAspect"},
    {TifTags::compPlanes, 1, 1, TifTags::typeDouble, "TOVCompPlanes"},
    {TifTags::position, TifTags::variableCount, TifTags::variableCount, TifTags::typeDouble, "TOVPosition"},
    {TifTags::data, TifTags::variableCount, TifTags::variableCount, TifTags::typeByte, "TOVData"},
    {TifTags::dataSeq, TifTags::variableCount, TifTags::variableCount, TifTags::typeByte, "TOVDataSeq"},
    {TifTags::variant, TifTags::variableCount, TifTags::variableCount, TifTags::typeByte, "TOVVariant"},
    {TifTags::variantSeq, TifTags::variableCount, TifTags::variableCount, TifTags::typeByte, "TOVVariantSeq"},
    {34412, TifTags::variableCount, TifTags::variableCount, TifTags::typeByte, "TIF_CZ_LSMINFO"},
    {34413, TifTags::variableCount, TifTags::variableCount, TifTags::typeByte, "TIF_CZ_LSMINFODATA"},
    {34414, 1, 1, TifTags::typeByte, "TIF_CZ_LSMINFOHACK"},
    {40961, 1, 1, TifTags::typeShort, "EXIFTAG_COLORSPACE"},
    {33560, 1, 1, TifTags::typeLong, "TIF_SIS_INFO"},
}};

// Teaches the handle the private tags (after the open: tags the first
// directory carries keep the definitions libtiff made for them).
TOV_INTERNAL void registerTifPrivateTags(TIFF* handle);

}  // namespace Tov
