#include "tov/tiff/detail/TifFields.h"

#include <stdexcept>
#include <vector>

#include <tiffio.h>

namespace Tov {

namespace {

// libtiff's varargs getters write the tag's own width: 16-bit tags into a
// 16-bit temporary, 32-bit ones into a 32-bit one.
bool get16(TIFF* handle, uint32_t tag, uint32_t* value, bool defaulted) {
    uint16_t v = 0;
    const int ok = defaulted ? TIFFGetFieldDefaulted(handle, tag, &v) : TIFFGetField(handle, tag, &v);
    if (ok == 1) *value = v;
    return ok == 1;
}

bool get32(TIFF* handle, uint32_t tag, uint32_t* value, bool defaulted) {
    uint32_t v = 0;
    const int ok = defaulted ? TIFFGetFieldDefaulted(handle, tag, &v) : TIFFGetField(handle, tag, &v);
    if (ok == 1) *value = v;
    return ok == 1;
}

void require(bool ok, const char* text) {
    if (!ok) throw std::runtime_error(text);
}

// Every sample past the photometric interpretation's own (grey 1, RGB 3) is
// declared an extra sample of unspecified meaning, as readers expect of a
// multi-sample grey page. A directory that needs none has none, also when an
// earlier write of its fields (another photometric) set some.
bool writeExtraSamples(TIFF* handle, uint32_t photometric, uint32_t samplesPerPixel) {
    const uint32_t own = photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (samplesPerPixel <= own) {
        uint16_t count = 0;
        uint16_t* kinds = nullptr;
        if (TIFFGetField(handle, TIFFTAG_EXTRASAMPLES, &count, &kinds) != 1) return true;
        uint16_t none = 0;
        return TIFFSetField(handle, TIFFTAG_EXTRASAMPLES, 0, &none) == 1 &&
               TIFFUnsetField(handle, TIFFTAG_EXTRASAMPLES) == 1;
    }
    const std::vector<uint16_t> kinds(samplesPerPixel - own, EXTRASAMPLE_UNSPECIFIED);
    return TIFFSetField(handle, TIFFTAG_EXTRASAMPLES, static_cast<int>(kinds.size()), kinds.data()) == 1;
}

}  // namespace

TifFileDevice::Fields::Fields(TIFF* handle) {
    require(get32(handle, TIFFTAG_IMAGEWIDTH, &width, false), "missing IMAGEWIDTH tag");
    require(get32(handle, TIFFTAG_IMAGELENGTH, &height, false), "missing IMAGELENGTH tag");
    struct Defaulted {
        uint32_t tag;
        uint32_t* member;
        const char* text;
    };
    const Defaulted defaulted[] = {
        {TIFFTAG_BITSPERSAMPLE, &bitsPerSample, "missing BITSPERSAMPLE tag"},
        {TIFFTAG_SAMPLESPERPIXEL, &samplesPerPixel, "missing SAMPLESPERPIXEL tag"},
        {TIFFTAG_PLANARCONFIG, &planarConfig, "missing PLANARCONFIG tag"},
        {TIFFTAG_PHOTOMETRIC, &photometric, "missing PHOTOMETRIC tag"},
        {TIFFTAG_SAMPLEFORMAT, &sampleFormat, "missing SAMPLEFORMAT tag"},
        {TIFFTAG_COMPRESSION, &compression, "missing COMPRESSION tag"},
    };
    for (const Defaulted& d : defaulted)
        require(get16(handle, d.tag, d.member, false) || get16(handle, d.tag, d.member, true), d.text);
    // Floats are served as 32-bit samples only; narrower ones fail when they
    // are read. Wider ones would come back as the halves of their bytes, so
    // such a file is refused.
    if (sampleFormat == SAMPLEFORMAT_IEEEFP) {
        require(bitsPerSample <= 32, "floating-point samples of more than 32 bits are not supported");
        bitsPerSample = 32;
    }
    // No frame storage holds wider integers either: their rows would read as
    // zeros with success.
    require(bitsPerSample <= 32, "samples of more than 32 bits are not supported");
    // The frames and the attributes know unsigned and float samples only:
    // signed ones would read as unsigned (-1 as 255) with success.
    require(sampleFormat != SAMPLEFORMAT_INT, "signed integer samples are not supported");
    require(sampleFormat != SAMPLEFORMAT_COMPLEXINT && sampleFormat != SAMPLEFORMAT_COMPLEXIEEEFP,
            "complex samples are not supported");
    // MinIsWhite turns into MinIsBlack by taking each sample from its
    // maximum; a float sample has none, and complementing its bits gives
    // another number.
    require(!(photometric == PHOTOMETRIC_MINISWHITE && sampleFormat == SAMPLEFORMAT_IEEEFP),
            "MinIsWhite floating-point samples are not supported");
    if (get32(handle, TIFFTAG_TILEWIDTH, &tileWidth, false)) {
        require(get32(handle, TIFFTAG_TILELENGTH, &tileLength, false), "missing TILELENGTH tag");
    } else {
        require(get32(handle, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip, false) ||
                    get32(handle, TIFFTAG_ROWSPERSTRIP, &rowsPerStrip, true),
                "missing ROWSPERSTRIP tag");
        // 0xFFFFFFFF (one strip) and every other value past the last row
        // mean the same strip: the rows of the image.
        if (rowsPerStrip > height) rowsPerStrip = height;
    }
    get16(handle, TIFFTAG_MAXSAMPLEVALUE, &maxSampleValue, false);
    interpretation = photometric >= PHOTOMETRIC_RGB;
    rgba = photometric > PHOTOMETRIC_PALETTE;
}

bool TifFileDevice::Fields::write(TIFF* handle) {
    const struct {
        uint32_t tag;
        uint32_t value;
        bool is16;
    } basic[] = {
        {TIFFTAG_IMAGEWIDTH, width, false},           {TIFFTAG_IMAGELENGTH, height, false},
        {TIFFTAG_BITSPERSAMPLE, bitsPerSample, true}, {TIFFTAG_SAMPLESPERPIXEL, samplesPerPixel, true},
        {TIFFTAG_PLANARCONFIG, planarConfig, true},   {TIFFTAG_PHOTOMETRIC, photometric, true},
        {TIFFTAG_SAMPLEFORMAT, sampleFormat, true},   {TIFFTAG_COMPRESSION, compression, true},
    };
    // Varargs setters promote 16-bit values to int and read 32-bit ones as
    // uint32; both are passed in the width libtiff reads.
    for (const auto& f : basic) {
        const int ok = f.is16 ? TIFFSetField(handle, f.tag, static_cast<int>(static_cast<uint16_t>(f.value)))
                              : TIFFSetField(handle, f.tag, f.value);
        if (ok != 1) return false;
    }
    if (!writeExtraSamples(handle, photometric, samplesPerPixel)) return false;
    // MaxSampleValue is a SHORT: a larger maximum (17 to 31 significant bits
    // of 32) is left out rather than cut to another value.
    if (maxSampleValue != 0 && maxSampleValue <= 0xFFFF &&
        TIFFSetField(handle, TIFFTAG_MAXSAMPLEVALUE, static_cast<int>(maxSampleValue)) != 1)
        return false;
    if (tileWidth != 0 && tileLength != 0) {
        TIFFDefaultTileSize(handle, &tileWidth, &tileLength);
        if (TIFFSetField(handle, TIFFTAG_TILEWIDTH, tileWidth) != 1 ||
            TIFFSetField(handle, TIFFTAG_TILELENGTH, tileLength) != 1)
            return false;
    } else if (rowsPerStrip != 0) {
        rowsPerStrip = TIFFDefaultStripSize(handle, rowsPerStrip);
        if (TIFFSetField(handle, TIFFTAG_ROWSPERSTRIP, rowsPerStrip) != 1) return false;
    }
    modified = false;
    return true;
}

void registerTifPrivateTags(TIFF* handle) {
    static const auto table = [] {
        std::array<TIFFFieldInfo, tifPrivateTags.size()> info{};
        for (size_t i = 0; i < tifPrivateTags.size(); ++i) {
            const TifPrivateTag& t = tifPrivateTags[i];
            info[i] = TIFFFieldInfo{t.tag,
                                    t.readCount,
                                    t.writeCount,
                                    static_cast<TIFFDataType>(t.type),
                                    FIELD_CUSTOM,
                                    1,
                                    1,
                                    const_cast<char*>(t.name)};
        }
        return info;
    }();
    if (TIFFMergeFieldInfo(handle, table.data(), static_cast<uint32_t>(table.size())) != 0)
        throw std::runtime_error("cannot register the private TIFF tags");
}

}  // namespace Tov
