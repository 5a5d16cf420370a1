// Hostile TIFF images: cut, with flipped bits, and with absurd sizes and
// counts in their directory. They must open or be refused, and read or
// throw, without any fault the sanitizers see.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include <tiffio.h>

#include "support/TiffFixture.h"
#include "tiff/TiffExercise.h"

namespace {

using TovTest::TiffSpec;

std::vector<TiffSpec> baseSpecs() {
    std::vector<TiffSpec> specs;
    TiffSpec s;
    s.width = 40;
    s.height = 20;
    s.bits = 16;
    s.compression = COMPRESSION_LZW;
    specs.push_back(s);  // striped, compressed
    s.compression = COMPRESSION_NONE;
    s.bits = 12;
    s.rowsPerStrip = 0;
    s.tileWidth = s.tileLength = 16;
    specs.push_back(s);  // tiled, packed samples
    s.bits = 8;
    s.photometric = PHOTOMETRIC_PALETTE;
    specs.push_back(s);  // tiled palette
    s.photometric = PHOTOMETRIC_SEPARATED;
    s.samples = 4;
    specs.push_back(s);  // tiled RGBA path
    s.photometric = PHOTOMETRIC_RGB;
    s.samples = 3;
    s.planar = 2;
    s.tileWidth = s.tileLength = 0;
    s.rowsPerStrip = 7;
    specs.push_back(s);  // separate planes
    return specs;
}

TEST(TiffHostile, CutImages) {
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        ASSERT_TRUE(TovTest::exerciseTiffImage(whole.data(), whole.size()));
        const size_t step = std::max<size_t>(1, whole.size() / 97);
        for (size_t n = 0; n < whole.size(); n += step) {
            // A block of exactly the cut size, so reads past it are seen.
            std::vector<char> cut(whole.begin(), whole.begin() + static_cast<long>(n));
            TovTest::exerciseTiffImage(cut.data(), cut.size());
        }
    }
}

TEST(TiffHostile, FlippedBits) {
    uint32_t state = 0x9E3779B9u;
    const auto next = [&] {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    };
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        for (int round = 0; round < 150; ++round) {
            std::vector<char> bytes = whole;
            // The directory sits at the end of libtiff's files: aim half the
            // flips there.
            for (int k = 0; k < 4; ++k) {
                const size_t from = (k % 2 == 0) ? 0 : bytes.size() * 3 / 4;
                const size_t at = from + next() % (bytes.size() - from);
                bytes[at] = static_cast<char>(bytes[at] ^ (1u << (next() % 8)));
            }
            TovTest::exerciseTiffImage(bytes.data(), bytes.size());
        }
    }
}

// The value of every directory entry with `tag` in a little-endian classic
// TIFF image becomes `value` (and its type `type`, count 1).
void patchTag(std::vector<char>& bytes, uint16_t tag, uint16_t type, uint32_t value) {
    uint32_t ifd;
    std::memcpy(&ifd, bytes.data() + 4, 4);
    uint16_t entries;
    std::memcpy(&entries, bytes.data() + ifd, 2);
    for (uint16_t i = 0; i < entries; ++i) {
        char* entry = bytes.data() + ifd + 2 + 12 * i;
        uint16_t t;
        std::memcpy(&t, entry, 2);
        if (t != tag) continue;
        const uint32_t one = 1;
        std::memcpy(entry + 2, &type, 2);
        std::memcpy(entry + 4, &one, 4);
        std::memcpy(entry + 8, &value, 4);
    }
}

TEST(TiffHostile, AbsurdSizesAndCounts) {
    struct Patch {
        uint16_t tag;
        uint16_t type;
        uint32_t value;
    };
    const Patch patches[] = {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 0xFFFFFFFFu},
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, 0},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 0x7FFFFFFFu},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, 1u << 20},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 0xFFFF},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 64},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, 24},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 0xFFFF},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, 2},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 1},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, 0},
        {TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, 0xFFFFFFF0u},
        {TIFFTAG_STRIPOFFSETS, TIFF_LONG, 0xFFFFFFF0u},
        {TIFFTAG_TILEWIDTH, TIFF_LONG, 0xFFFFFFF0u},
        {TIFFTAG_TILELENGTH, TIFF_LONG, 16},
        {TIFFTAG_TILEBYTECOUNTS, TIFF_LONG, 0x7FFFFFFFu},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_RGB},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_PALETTE},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_YCBCR},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, PHOTOMETRIC_SEPARATED},
        {TIFFTAG_PLANARCONFIG, TIFF_SHORT, 2},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, COMPRESSION_ADOBE_DEFLATE},
        {TIFFTAG_SAMPLEFORMAT, TIFF_SHORT, SAMPLEFORMAT_IEEEFP},
        {TIFFTAG_MAXSAMPLEVALUE, TIFF_SHORT, 0xFFFF},
    };
    for (const TiffSpec& spec : baseSpecs()) {
        const std::vector<char> whole = TovTest::tiffBytes(spec);
        for (const Patch& p : patches) {
            std::vector<char> bytes = whole;
            patchTag(bytes, p.tag, p.type, p.value);
            TovTest::exerciseTiffImage(bytes.data(), bytes.size());
        }
    }
}

}  // namespace
