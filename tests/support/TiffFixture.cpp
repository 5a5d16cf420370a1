/*
 * Builds small TIFF images from a specification and works out the frame bytes a reader should
 * deliver for them. patternSample feeds both sides: writeTiff packs its values into strips or
 * tiles for libtiff, while expectedFrame lays the same values out as an unpacked frame, so a
 * change to the pattern moves both together. A second route does without libtiff: rawTiff
 * assembles a directory and strips byte by byte, and patchTag and patchArray then alter a finished
 * little-endian image in place. Nothing is kept between calls.
 */
#include "support/TiffFixture.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include <tiffio.h>

#include "support/TempDir.h"

namespace TovTest {

namespace {

uint64_t maxValue(unsigned bits) {
    return bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
}

unsigned storage(unsigned bits) {
    return bits <= 8 ? 1 : bits <= 16 ? 2 : 4;
}

// Samples per pixel in one sample plane, and the sample planes.
unsigned perPlane(const TiffSpec& s) {
    return s.planar == 2 ? 1 : s.samples;
}
unsigned planeCount(const TiffSpec& s) {
    return s.planar == 2 ? s.samples : 1;
}

// Rounds up, since rows start on byte boundaries: 10 pixels of one 1-bit sample take 2 bytes.
// writeTiff also uses it as the byte offset of a tile's left edge, which is exact because libtiff
// writes only tile widths that are multiples of 16.
size_t rowBytes(const TiffSpec& s, uint32_t pixels) {
    return (size_t(pixels) * s.bits * perPlane(s) + 7) / 8;
}

// Appends a value of `bits` bits MSB-first (below 8 and 10 to 14 bits),
// otherwise in native order.
struct BitWriter {
    std::vector<uint8_t>& out;
    unsigned bits;
    uint64_t acc = 0;
    unsigned have = 0;
    // `v` must be below 2^bits: the packed branch ORs it in without masking, so a larger value
    // would spill into the sample before it.
    void put(uint64_t v) {
        if (bits % 8 == 0) {
            const size_t at = out.size();
            out.resize(at + bits / 8);
            std::memcpy(out.data() + at, &v, bits / 8);
            return;
        }
        // Two 12-bit values 0xABC and 0xDEF: the first call emits AB and keeps 4 bits, the second
        // emits CD and EF. Bits already written stay in `acc` above `have`, and the cast to a byte
        // drops them.
        acc = (acc << bits) | v;
        have += bits;
        while (have >= 8) {
            out.push_back(static_cast<uint8_t>(acc >> (have - 8)));
            have -= 8;
        }
    }
    void flush() {
        // The remaining bits go to the top of the last byte with zeros below: one-bit samples 1,
        // 0, 1 give 0xA0.
        if (have > 0) out.push_back(static_cast<uint8_t>(acc << (8 - have)));
        have = 0;
        acc = 0;
    }
};

// Row y of sample plane p, packed as the file stores it.
std::vector<uint8_t> packedRow(const TiffSpec& s, uint32_t y, unsigned p) {
    std::vector<uint8_t> row;
    BitWriter w{row, s.bits};
    for (uint32_t x = 0; x < s.width; ++x)
        for (unsigned k = 0; k < perPlane(s); ++k) w.put(patternSample(s, x, y, s.planar == 2 ? p : k));
    w.flush();
    return row;
}

void check(int ok, const char* what) {
    if (ok != 1) throw std::runtime_error(std::string("fixture: ") + what);
}

}  // namespace

// Pixel (2, 3), sample 1 gives v = 14 + 39 + 5 + 6 = 64: returned as 64 at 8 bits, as 64 * 2533
// modulo 4096 = 2368 at 12 bits, and as the bit pattern of 16.0f for float samples.
uint64_t patternSample(const TiffSpec& spec, uint32_t x, uint32_t y, uint32_t s) {
    // With black at 0, expectedFrame can take each colour from a single ink.
    if (spec.photometric == PHOTOMETRIC_SEPARATED && s == 3) return 0;  // no black ink
    const uint64_t v = uint64_t(x) * 7 + uint64_t(y) * 13 + uint64_t(s) * 5 + (uint64_t(x) * y) % 11;
    if (spec.sampleFormat == 3) {
        const float f = static_cast<float>(v) * 0.25f;
        uint32_t bitsOf;
        std::memcpy(&bitsOf, &f, 4);
        return bitsOf;
    }
    // Deep samples also reach their high bits.
    return (spec.bits > 8 ? v * 0x9E5 : v) & maxValue(spec.bits);
}

void patternColor(uint32_t k, uint16_t rgb[3]) {
    rgb[0] = static_cast<uint16_t>(k * 257 ^ 0x1234);
    rgb[1] = static_cast<uint16_t>(k * 911 + 0x0800);
    rgb[2] = static_cast<uint16_t>(0xFFFF - k * 131);
}

// Depth and sample count are set before the fields that depend on them: libtiff reads 2^bits
// colour map values per channel and checks the extra samples against SamplesPerPixel. The fields
// have to be in place before the first strip or tile is written.
void writeTiff(const std::string& path, const TiffSpec& s) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (tif == nullptr) throw std::runtime_error("fixture: cannot create " + path);
    check(TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, s.width), "width");
    check(TIFFSetField(tif, TIFFTAG_IMAGELENGTH, s.height), "height");
    check(TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, s.bits), "bits");
    check(TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, s.samples), "samples");
    check(TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, s.photometric), "photometric");
    check(TIFFSetField(tif, TIFFTAG_PLANARCONFIG, s.planar), "planar");
    check(TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, s.sampleFormat), "sample format");
    check(TIFFSetField(tif, TIFFTAG_COMPRESSION, s.compression), "compression");
    if (s.maxSampleValue != 0) check(TIFFSetField(tif, TIFFTAG_MAXSAMPLEVALUE, s.maxSampleValue), "max");
    if (s.photometric == PHOTOMETRIC_SEPARATED)
        check(TIFFSetField(tif, TIFFTAG_INKSET, INKSET_CMYK), "inkset");
    if (s.extraSamples != 0) {
        std::vector<uint16_t> kinds(s.extraSamples, EXTRASAMPLE_UNSPECIFIED);
        check(TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, s.extraSamples, kinds.data()), "extra samples");
    }
    if (s.photometric == PHOTOMETRIC_PALETTE) {
        const size_t n = size_t(1) << s.bits;
        std::vector<uint16_t> r(n), g(n), b(n);
        for (size_t k = 0; k < n; ++k) {
            uint16_t rgb[3];
            patternColor(static_cast<uint32_t>(k), rgb);
            const unsigned shift = s.eightBitColormap ? 8 : 0;
            r[k] = static_cast<uint16_t>(rgb[0] >> shift);
            g[k] = static_cast<uint16_t>(rgb[1] >> shift);
            b[k] = static_cast<uint16_t>(rgb[2] >> shift);
        }
        check(TIFFSetField(tif, TIFFTAG_COLORMAP, r.data(), g.data(), b.data()), "colormap");
    }
    if (s.tileWidth != 0) {
        check(TIFFSetField(tif, TIFFTAG_TILEWIDTH, s.tileWidth), "tile width");
        check(TIFFSetField(tif, TIFFTAG_TILELENGTH, s.tileLength), "tile length");
        const size_t tileRow = rowBytes(s, s.tileWidth);
        for (unsigned p = 0; p < planeCount(s); ++p)
            for (uint32_t y = 0; y < s.height; y += s.tileLength)
                for (uint32_t x = 0; x < s.width; x += s.tileWidth) {
                    // Edge tiles are written at full size, so the part outside the image keeps
                    // these zeros.
                    std::vector<uint8_t> tile(tileRow * s.tileLength, 0);
                    const size_t from = rowBytes(s, x);
                    for (uint32_t r = 0; r < s.tileLength && y + r < s.height; ++r) {
                        const std::vector<uint8_t> row = packedRow(s, y + r, p);
                        // The last tile of a row takes only what is left: with 20 grey 8-bit
                        // pixels and tiles 16 wide, the second tile starts at byte 16 and copies
                        // 4.
                        const size_t n = std::min(tileRow, row.size() - from);
                        std::memcpy(tile.data() + r * tileRow, row.data() + from, n);
                    }
                    if (TIFFWriteEncodedTile(tif, TIFFComputeTile(tif, x, y, 0, static_cast<uint16_t>(p)),
                                             tile.data(), static_cast<tmsize_t>(tile.size())) < 0)
                        throw std::runtime_error("fixture: tile write");
                }
    } else {
        check(TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, s.rowsPerStrip), "rows per strip");
        // With 0xFFFFFFFF rows per strip the step becomes the height, so one strip is written. The
        // value must not be 0 here, or `y` would never advance.
        const uint32_t rows = std::min(s.rowsPerStrip, s.height);
        for (unsigned p = 0; p < planeCount(s); ++p)
            for (uint32_t y = 0; y < s.height; y += rows) {
                std::vector<uint8_t> strip;
                for (uint32_t r = y; r < y + rows && r < s.height; ++r) {
                    const std::vector<uint8_t> row = packedRow(s, r, p);
                    strip.insert(strip.end(), row.begin(), row.end());
                }
                if (TIFFWriteEncodedStrip(tif, TIFFComputeStrip(tif, y, static_cast<uint16_t>(p)),
                                          strip.data(), static_cast<tmsize_t>(strip.size())) < 0)
                    throw std::runtime_error("fixture: strip write");
            }
    }
    // Closing writes the directory, so the file can be read only after this.
    TIFFClose(tif);
}

std::vector<char> tiffBytes(const TiffSpec& spec) {
    // `dir` is declared first and so destroyed last: the stream is closed before the folder with
    // the file is removed.
    TempDir dir;
    const std::string path = dir.file("fixture.tif");
    writeTiff(path, spec);
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Colour images come out as blue, green, red without their extra samples; grey images keep all
// samples in file order. Photometric values above palette (3), such as separated (5), give one
// byte per channel.
std::vector<char> expectedFrame(const TiffSpec& s) {
    const bool rgba = s.photometric > PHOTOMETRIC_PALETTE;
    const bool colour = s.photometric >= PHOTOMETRIC_RGB;
    const unsigned bits = s.sampleFormat == 3 ? 32 : s.bits;
    const unsigned bytes = rgba ? 1 : storage(bits);
    const unsigned channels = colour ? 3 : s.samples;
    std::vector<char> out(size_t(s.width) * s.height * channels * bytes);
    const auto store = [&](uint32_t x, uint32_t y, unsigned c, uint64_t v) {
        std::memcpy(out.data() + ((size_t(y) * s.width + x) * channels + c) * bytes, &v, bytes);
    };
    // Sample c of a pixel as the frame stores it: below 9 bits moved to the
    // top of the byte with the low bits set, a MinIsWhite grey sample (the
    // first; extra samples stay as stored) inverted first.
    const auto stored = [&](uint64_t v, unsigned c) {
        // `c` is the sample's index in the file, not in the frame. A 4-bit 5 becomes 0x5F, or 0xAF
        // when MinIsWhite turns it into 10 first.
        if (s.photometric == PHOTOMETRIC_MINISWHITE && c == 0) v = maxValue(s.bits) - v;
        // The general rule below would turn a 0 bit into 0x7F, so one-bit samples are mapped to 0
        // or 0xFF directly.
        if (s.bits == 1) return v ? uint64_t(0xFF) : uint64_t(0);
        if (s.bits < 8) return (v << (8 - s.bits)) | maxValue(8 - s.bits);
        return v;
    };
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            if (s.photometric == PHOTOMETRIC_PALETTE) {
                uint16_t rgb[3];
                patternColor(static_cast<uint32_t>(patternSample(s, x, y, 0)), rgb);
                // An 8-bit colour map is scaled to 16-bit samples by 257.
                for (unsigned c = 0; c < 3; ++c)
                    store(x, y, c,
                          s.bits <= 8          ? rgb[2 - c] >> 8
                          : s.eightBitColormap ? (rgb[2 - c] >> 8) * 257u
                                               : rgb[2 - c]);
            } else if (s.photometric == PHOTOMETRIC_SEPARATED) {
                // Ink to light, black ink 0: each colour is 255 minus its ink.
                for (unsigned c = 0; c < 3; ++c) store(x, y, c, 255 - patternSample(s, x, y, 2 - c));
            } else if (colour) {
                for (unsigned c = 0; c < 3; ++c) store(x, y, c, stored(patternSample(s, x, y, 2 - c), 2 - c));
            } else {
                for (unsigned c = 0; c < channels; ++c) store(x, y, c, stored(patternSample(s, x, y, c), c));
            }
        }
    return out;
}

std::vector<RawEntry> rawStripEntries(uint32_t width, uint32_t height, uint16_t bits, uint16_t samples,
                                      uint16_t photometric, uint16_t compression, uint32_t rowsPerStrip) {
    return {
        {TIFFTAG_IMAGEWIDTH, TIFF_LONG, {width}},
        {TIFFTAG_IMAGELENGTH, TIFF_LONG, {height}},
        {TIFFTAG_BITSPERSAMPLE, TIFF_SHORT, std::vector<uint32_t>(samples, bits)},
        {TIFFTAG_COMPRESSION, TIFF_SHORT, {compression}},
        {TIFFTAG_PHOTOMETRIC, TIFF_SHORT, {photometric}},
        {TIFFTAG_SAMPLESPERPIXEL, TIFF_SHORT, {samples}},
        {TIFFTAG_ROWSPERSTRIP, TIFF_LONG, {rowsPerStrip}},
    };
}

std::vector<char> rawTiff(std::vector<RawEntry> entries, const std::vector<std::vector<char>>& strips) {
    // The zeros only reserve room: strip positions are known once the values outside the directory
    // have been placed.
    entries.push_back({TIFFTAG_STRIPOFFSETS, TIFF_LONG, std::vector<uint32_t>(strips.size())});
    std::vector<uint32_t> counts;
    for (const std::vector<char>& strip : strips) counts.push_back(static_cast<uint32_t>(strip.size()));
    entries.push_back({TIFFTAG_STRIPBYTECOUNTS, TIFF_LONG, counts});
    std::sort(entries.begin(), entries.end(),
              [](const RawEntry& a, const RawEntry& b) { return a.tag < b.tag; });

    std::vector<char> out;
    const auto put = [&out](uint64_t value, unsigned bytes, size_t at) {
        if (out.size() < at + bytes) out.resize(at + bytes);
        for (unsigned i = 0; i < bytes; ++i) out[at + i] = static_cast<char>(value >> (8 * i));
    };
    const auto width = [](uint16_t type) -> unsigned {
        return type == TIFF_BYTE ? 1 : type == TIFF_SHORT ? 2 : 4;
    };
    put(0x002A4949, 4, 0);  // "II", 42
    put(8, 4, 4);
    const size_t directory = 8;
    put(entries.size(), 2, directory);
    size_t extra = directory + 2 + 12 * entries.size() + 4;  // the next-directory link stays 0
    put(0, 4, extra - 4);
    // Values that do not fit the entry's four bytes go after the directory,
    // the strip offsets among them: their places are noted and filled last.
    size_t offsetsAt = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        const RawEntry& e = entries[i];
        const size_t at = directory + 2 + 12 * i;
        put(e.tag, 2, at);
        put(e.type, 2, at + 2);
        put(e.values.size(), 4, at + 4);
        const unsigned w = width(e.type);
        size_t valuesAt = at + 8;
        if (w * e.values.size() > 4) {
            put(extra, 4, at + 8);
            valuesAt = extra;
            // Rounded up to even, as TIFF wants value offsets on word boundaries: 5 bytes take 6.
            extra += (w * e.values.size() + 1) / 2 * 2;
        }
        if (e.tag == TIFFTAG_STRIPOFFSETS) offsetsAt = valuesAt;
        for (size_t k = 0; k < e.values.size(); ++k) put(e.values[k], w, valuesAt + k * w);
    }
    // The last array may end in a pad byte that was counted but not written; without this the
    // first strip would start on it.
    out.resize(std::max(out.size(), extra));
    for (size_t k = 0; k < strips.size(); ++k) {
        const size_t stripAt = out.size();
        put(stripAt, 4, offsetsAt + 4 * k);
        out.insert(out.end(), strips[k].begin(), strips[k].end());
    }
    return out;
}

namespace {

// The directory entry with `tag` of a little-endian classic TIFF image, or
// null.
char* findEntry(std::vector<char>& bytes, uint16_t tag) {
    // Fields are copied out with memcpy because they need not be aligned. The host must be
    // little-endian, as nothing is swapped. The pointer returned leads into `bytes` and holds only
    // until the vector is resized.
    uint32_t ifd;
    std::memcpy(&ifd, bytes.data() + 4, 4);
    uint16_t entries;
    std::memcpy(&entries, bytes.data() + ifd, 2);
    for (uint16_t i = 0; i < entries; ++i) {
        char* entry = bytes.data() + ifd + 2 + 12 * i;
        uint16_t t;
        std::memcpy(&t, entry, 2);
        if (t == tag) return entry;
    }
    return nullptr;
}

}  // namespace

// Type, count and value sit at bytes 2, 4 and 8 of the entry. Values stored after the directory
// stay there, no longer referred to. Without the tag the image is left as it is.
void patchTag(std::vector<char>& bytes, uint16_t tag, uint16_t type, uint32_t value) {
    char* entry = findEntry(bytes, tag);
    if (entry == nullptr) return;
    const uint32_t one = 1;
    std::memcpy(entry + 2, &type, 2);
    std::memcpy(entry + 4, &one, 4);
    std::memcpy(entry + 8, &value, 4);
}

// Needs an array stored outside the entry, so at least two LONGs: with a single one, bytes 8 to 11
// hold the value itself and would be taken for an offset. An `index` at or above `count` changes
// nothing but the count.
void patchArray(std::vector<char>& bytes, uint16_t tag, uint32_t count, uint32_t index, uint32_t value) {
    char* entry = findEntry(bytes, tag);
    if (entry == nullptr) return;
    uint32_t at;
    std::memcpy(&at, entry + 8, 4);
    if (index < count) std::memcpy(bytes.data() + at + 4 * index, &value, 4);
    std::memcpy(entry + 4, &count, 4);
}

}  // namespace TovTest
