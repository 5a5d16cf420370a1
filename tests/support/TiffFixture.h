#pragma once
// Small TIFF files written through libtiff for the tests: any depth, sample
// layout, photometric interpretation, strips or tiles, and the sample values
// of a deterministic pattern, with the frame bytes the library must make of
// them.

#include <cstdint>
#include <string>
#include <vector>

namespace TovTest {

struct TiffSpec {
    uint32_t width = 16;
    uint32_t height = 8;
    uint16_t bits = 8;
    uint16_t samples = 1;
    uint16_t photometric = 1;  // MinIsBlack
    uint16_t planar = 1;
    uint16_t sampleFormat = 1;
    uint16_t compression = 1;
    uint32_t rowsPerStrip = 4;  // 0 with tiles, else the strip height (0xFFFFFFFF: one strip)
    uint32_t tileWidth = 0;
    uint32_t tileLength = 0;
    uint16_t maxSampleValue = 0;    // 0: tag not written
    uint16_t extraSamples = 0;      // written as unassociated alpha or unspecified
    bool eightBitColormap = false;  // palette entries stored as 8-bit values, as some writers do
};

// Sample s of pixel (x, y) in the file, below 2^bits.
uint64_t patternSample(const TiffSpec& spec, uint32_t x, uint32_t y, uint32_t s);

// Palette entry k (red, green, blue) of the palette fixtures.
void patternColor(uint32_t k, uint16_t rgb[3]);

// Writes the pattern (a palette for photometric 3) into a new file.
void writeTiff(const std::string& path, const TiffSpec& spec);
// The same file as bytes.
std::vector<char> tiffBytes(const TiffSpec& spec);

// The packed frame (rows of width x channels samples of the stored width,
// no padding) the library must deliver for the pattern.
std::vector<char> expectedFrame(const TiffSpec& spec);

// A classic little-endian TIFF of one directory, put together byte by byte
// for layouts and damage that libtiff will not write: the header, the
// directory at offset 8, values that do not fit an entry, then the strips
// back to back. Entries are BYTE (1), SHORT (3) or LONG (4); StripOffsets
// and StripByteCounts are added from `strips`.
struct RawEntry {
    uint16_t tag;
    uint16_t type;
    std::vector<uint32_t> values;
};
std::vector<char> rawTiff(std::vector<RawEntry> entries, const std::vector<std::vector<char>>& strips);
// The entries of a striped image: size, depth, samples, photometric
// interpretation, compression and rows per strip; further tags are appended.
std::vector<RawEntry> rawStripEntries(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                                      uint16_t photometric, uint16_t compression, uint32_t rowsPerStrip);

// The value of every directory entry with `tag` in a little-endian classic
// TIFF image becomes `value` (and its type `type`, count 1).
void patchTag(std::vector<char>& bytes, uint16_t tag, uint16_t type, uint32_t value);
// The entry with `tag` of a rawTiff image (LONG values stored after the
// directory) keeps its first `count` values; with `index` below that, value
// `index` becomes `value` first.
void patchArray(std::vector<char>& bytes, uint16_t tag, uint32_t count, uint32_t index, uint32_t value);

}  // namespace TovTest
