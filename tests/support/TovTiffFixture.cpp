/*
 * Builds TIFF images of several pages in memory through libtiff, with private metadata tags, and
 * encodes the records those tags hold. writeExampleTiff turns each example frame into a Page,
 * RecordTags::tags supplies the tag values, tiffImage writes the pages and writeTiffFile puts the
 * bytes on disk. libtiff works through callbacks over a MemoryFile that lives for one tiffImage
 * call, as does the string that keeps its first error. For each page the private tags must be
 * registered before they are set, and the fields must be set before the pixels are written.
 */
#include "support/TovTiffFixture.h"

#include <algorithm>
#include <array>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/metadata/JsonMetadata.h"

namespace TovTest {

namespace {

using nlohmann::json;

// --- libtiff over a growing byte vector ---------------------------------------

struct MemoryFile {
    Bytes bytes;
    toff_t pos = 0;
};

tmsize_t readProc(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    if (f->pos >= f->bytes.size()) return 0;
    const auto n = std::min<toff_t>(static_cast<toff_t>(size), f->bytes.size() - f->pos);
    std::memcpy(buf, f->bytes.data() + f->pos, n);
    f->pos += n;
    return static_cast<tmsize_t>(n);
}

// libtiff also goes back to fill in directory offsets, so a write inside the vector replaces bytes
// and leaves its size alone. With 9 bytes and `pos` 10, writing 4 bytes gives size 14 with byte 9
// zero.
tmsize_t writeProc(thandle_t h, void* buf, tmsize_t size) {
    auto* f = static_cast<MemoryFile*>(h);
    const auto end = f->pos + static_cast<toff_t>(size);
    // A write past the end leaves a gap (libtiff skips the pad byte after an
    // odd-sized value): zeros, so that the same pages give the same bytes.
    if (end > f->bytes.size()) f->bytes.resize(end, 0);
    std::memcpy(f->bytes.data() + f->pos, buf, static_cast<size_t>(size));
    f->pos = end;
    return size;
}

toff_t seekProc(thandle_t h, toff_t offset, int whence) {
    auto* f = static_cast<MemoryFile*>(h);
    if (whence == SEEK_SET) f->pos = offset;
    // toff_t is unsigned, so a negative offset arrives wrapped and the sum wraps back to the
    // intended position.
    if (whence == SEEK_CUR) f->pos += offset;
    if (whence == SEEK_END) f->pos = f->bytes.size() + offset;
    return f->pos;
}

int closeProc(thandle_t) {
    return 0;
}

toff_t sizeProc(thandle_t h) {
    return static_cast<MemoryFile*>(h)->bytes.size();
}

// Returning 0 refuses memory mapping, so libtiff uses readProc; a mapped pointer would dangle once
// a write made the vector grow.
int mapProc(thandle_t, void**, toff_t*) {
    return 0;
}

void unmapProc(thandle_t, void*, toff_t) {}

int errorHandler(TIFF*, void* user, const char* module, const char* format, va_list ap) {
    char text[512];
    std::vsnprintf(text, sizeof text, format, ap);
    auto* message = static_cast<std::string*>(user);
    // Only the first message is kept, as later ones tend to be consequences of it. Returning 1
    // stops libtiff from calling its global handlers too, so nothing is printed.
    if (message->empty()) *message = std::string(module != nullptr ? module : "libtiff") + ": " + text;
    return 1;
}

int warningHandler(TIFF*, void*, const char*, const char*, va_list) {
    return 1;
}

// --- Private tag registration --------------------------------------------------

// libtiff keeps the name pointers of registered fields: they must be static.
constexpr std::array<std::pair<std::uint32_t, const char*>, 9> kTagNames{{
    {65325, "TOVAcqTime"},
    {65326, "TOVCalibration"},
    {65327, "TOVAspect"},
    {65328, "TOVCompPlanes"},
    {65329, "TOVPosition"},
    {65330, "TOVData"},
    {65331, "TOVDataSeq"},
    {65332, "TOVVariant"},
    {65333, "TOVVariantSeq"},
}};

const char* tagName(std::uint32_t tag) {
    for (const auto& [t, name] : kTagNames)
        if (t == tag) return name;
    throw std::invalid_argument("TIFF fixture: not a private tag: " + std::to_string(tag));
}

// Every private tag the pages use, with one type each.
std::vector<TIFFFieldInfo> fieldInfo(const std::vector<Page>& pages) {
    std::map<std::uint32_t, TIFFDataType> types;
    for (const Page& page : pages)
        for (const TagValue& value : page.tags) {
            const auto [it, added] = types.emplace(value.tag, value.type);
            if (!added && it->second != value.type)
                throw std::invalid_argument("TIFF fixture: one tag, two types");
        }
    std::vector<TIFFFieldInfo> info;
    // TIFF_VARIABLE2 with the pass-count flag set makes TIFFSetField expect a 32-bit count and
    // then a pointer, which is what writePage passes. Another setting here would make the variadic
    // call misread its arguments.
    for (const auto& [tag, type] : types)
        info.push_back(
            {tag, TIFF_VARIABLE2, TIFF_VARIABLE2, type, FIELD_CUSTOM, 1, 1, const_cast<char*>(tagName(tag))});
    return info;
}

// `message` refers to the string the error handler fills, so it already holds the error of a
// libtiff call made in the same argument list.
void check(bool ok, const std::string& what, const std::string& message) {
    if (!ok)
        throw std::runtime_error("TIFF fixture: " + what + (message.empty() ? "" : " (" + message + ")"));
}

void writePage(TIFF* tif, const Page& page, const std::string& message) {
    const bool separate = page.planarConfig == PLANARCONFIG_SEPARATE;
    const std::uint32_t rows = page.rowsPerStrip == 0 ? page.height : page.rowsPerStrip;
    bool ok = TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, page.width) &&
              TIFFSetField(tif, TIFFTAG_IMAGELENGTH, page.height) &&
              TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, page.bitsPerSample) &&
              TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, page.samplesPerPixel) &&
              TIFFSetField(tif, TIFFTAG_PLANARCONFIG, page.planarConfig) &&
              TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, page.photometric) &&
              TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    if (page.tileWidth != 0)
        ok = ok && TIFFSetField(tif, TIFFTAG_TILEWIDTH, page.tileWidth) &&
             TIFFSetField(tif, TIFFTAG_TILELENGTH, page.tileLength);
    else
        ok = ok && TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rows);
    const unsigned colour = page.photometric == PHOTOMETRIC_RGB ? 3 : 1;
    if (page.samplesPerPixel > colour) {
        // Samples beyond the colour ones are declared as extra: RGB with 5 samples has 2 of them,
        // grey with 3 also has 2.
        const std::vector<std::uint16_t> extra(page.samplesPerPixel - colour, EXTRASAMPLE_UNSPECIFIED);
        ok = ok &&
             TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, static_cast<std::uint16_t>(extra.size()), extra.data());
    }
    check(ok, "a basic field is refused", message);
    for (const TagValue& value : page.tags) {
        // The count is in values, not bytes: 16 bytes of TIFF_DOUBLE are 2 values.
        const auto count = static_cast<std::uint32_t>(value.bytes.size() / TIFFDataWidth(value.type));
        check(TIFFSetField(tif, value.tag, count, value.bytes.data()) == 1,
              "private tag " + std::to_string(value.tag) + " is refused", message);
    }

    // A copy, because libtiff takes a non-const buffer and may swap its bytes in place when the
    // file's byte order differs from the host's.
    Bytes pixels = page.pixels;
    if (pixels.empty()) pixels.assign(page.pixelBytes(), 0);
    check(pixels.size() == page.pixelBytes(), "pixel buffer of the wrong size", "");
    const unsigned planes = separate ? page.samplesPerPixel : 1;
    if (page.tileWidth != 0) {
        // Tiles of whole tile rows; the part past the image's edges is zero.
        const size_t pixelBytes = page.rowBytes() / page.width;
        Bytes tile;
        for (unsigned p = 0; p < planes; ++p)
            for (std::uint32_t y = 0; y < page.height; y += page.tileLength)
                for (std::uint32_t x = 0; x < page.width; x += page.tileWidth) {
                    tile.assign(static_cast<size_t>(page.tileWidth) * page.tileLength * pixelBytes, 0);
                    for (std::uint32_t r = 0; r < page.tileLength && y + r < page.height; ++r) {
                        const size_t n = std::min(page.tileWidth, page.width - x) * pixelBytes;
                        std::memcpy(tile.data() + r * page.tileWidth * pixelBytes,
                                    pixels.data() + p * page.planeBytes() + (y + r) * page.rowBytes() +
                                        x * pixelBytes,
                                    n);
                    }
                    check(TIFFWriteEncodedTile(tif,
                                               TIFFComputeTile(tif, x, y, 0, static_cast<std::uint16_t>(p)),
                                               tile.data(), static_cast<tmsize_t>(tile.size())) >= 0,
                          "tile write failed", message);
                }
        check(TIFFWriteDirectory(tif) == 1, "directory write failed", message);
        return;
    }
    // Strips are numbered through all planes, one plane after another: 8 rows at 4 per strip and 2
    // planes give strips 0 and 1 for the first plane, 2 and 3 for the second. The counter is
    // therefore not reset between planes.
    tstrip_t strip = 0;
    for (unsigned p = 0; p < planes; ++p)
        for (std::uint32_t row = 0; row < page.height; row += rows) {
            const std::uint32_t n = std::min(rows, page.height - row);
            char* start = pixels.data() + p * page.planeBytes() + row * page.rowBytes();
            check(TIFFWriteEncodedStrip(tif, strip++, start, static_cast<tmsize_t>(n * page.rowBytes())) >= 0,
                  "strip write failed", message);
        }
    check(TIFFWriteDirectory(tif) == 1, "directory write failed", message);
}

Bytes bytesOf(const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    return Bytes(p, p + size);
}

// The length counts characters, not bytes, and each character becomes two bytes, low byte first:
// "ab" gives 2, 0, 0, 0, 0x61, 0, 0x62, 0. Names should be ASCII, since a multi-byte character
// would be split into separate units.
void appendName(Bytes& out, const std::string& name) {
    appendU32(out, static_cast<std::uint32_t>(name.size()));
    for (const char c : name) {
        out.push_back(c);
        out.push_back(0);
    }
}

}  // namespace

// --- Public helpers --------------------------------------------------------------

TagValue byteTag(std::uint32_t tag, const Bytes& bytes) {
    return {tag, TIFF_BYTE, bytes};
}

TagValue doubleTag(std::uint32_t tag, double value) {
    return {tag, TIFF_DOUBLE, bytesOf(&value, sizeof value)};
}

TagValue shortTag(std::uint32_t tag, std::uint16_t value) {
    return {tag, TIFF_SHORT, bytesOf(&value, sizeof value)};
}

// For whole-byte depths, as `bitsPerSample / 8` drops a remainder. Width 10 with 3 samples of 16
// bits gives 60 bytes, or 20 with separate planes.
std::size_t Page::rowBytes() const {
    const unsigned samples = planarConfig == PLANARCONFIG_SEPARATE ? 1 : samplesPerPixel;
    return static_cast<std::size_t>(width) * samples * (bitsPerSample / 8);
}

std::size_t Page::planeBytes() const {
    return rowBytes() * height;
}

// Separate planes follow one another in `pixels`, so the total is the same in both layouts: 10 x 4
// pixels with 3 samples of 16 bits take 240 bytes either way.
std::size_t Page::pixelBytes() const {
    return planeBytes() * (planarConfig == PLANARCONFIG_SEPARATE ? samplesPerPixel : 1);
}

Bytes tiffImage(const std::vector<Page>& pages, const char* mode) {
    MemoryFile file;
    std::string message;
    TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
    TIFFOpenOptionsSetErrorHandlerExtR(options, errorHandler, &message);
    TIFFOpenOptionsSetWarningHandlerExtR(options, warningHandler, nullptr);
    TIFF* tif = TIFFClientOpenExt("fixture", mode, &file, readProc, writeProc, seekProc, closeProc, sizeProc,
                                  mapProc, unmapProc, options);
    // libtiff has copied the handlers by now, so the options can go whether or not the open
    // succeeded.
    TIFFOpenOptionsFree(options);
    check(tif != nullptr, "libtiff refuses to open", message);
    try {
        const std::vector<TIFFFieldInfo> info = fieldInfo(pages);
        for (const Page& page : pages) {
            // Every new directory starts from libtiff's own fields again.
            if (!page.tags.empty())
                check(TIFFMergeFieldInfo(tif, info.data(), static_cast<std::uint32_t>(info.size())) == 0,
                      "private tags not registered", message);
            writePage(tif, page, message);
        }
    } catch (...) {
        // TIFFClose may still write through the callbacks, so it has to run while `file` and
        // `message` exist.
        TIFFClose(tif);
        throw;
    }
    TIFFClose(tif);
    // Closing flushes what libtiff still holds, so the bytes are complete only now. std::move is
    // needed because a member of a local object is not moved on return by itself.
    return std::move(file.bytes);
}

void writeTiffFile(const std::string& path, const std::vector<Page>& pages) {
    const Bytes image = tiffImage(pages);
    std::ofstream out(path, std::ios::binary);
    out.write(image.data(), static_cast<std::streamsize>(image.size()));
    if (!out) throw std::runtime_error("TIFF fixture: cannot write " + path);
}

void appendU32(Bytes& out, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}

Bytes doubleBytes(const std::vector<double>& values) {
    return bytesOf(values.data(), values.size() * sizeof(double));
}

// The layout is the entry count, then name, data size and offset for each entry, then the data
// back to back. Offsets count from the start of the blob: a single entry "ab" has its data at 4 +
// 12 + 4 = 20. An empty list gives just a count of 0.
Bytes namedBlob(const std::vector<NamedData>& entries) {
    // Data follow the directory: its size first, then the offsets.
    std::size_t offset = 4;
    for (const NamedData& e : entries) offset += 12 + 2 * e.name.size();
    Bytes out;
    appendU32(out, static_cast<std::uint32_t>(entries.size()));
    for (const NamedData& e : entries) {
        appendName(out, e.name);
        appendU32(out, static_cast<std::uint32_t>(e.data.size()));
        appendU32(out, static_cast<std::uint32_t>(offset));
        offset += e.data.size();
    }
    // Must keep the order of the loop above, which gave out the offsets on that assumption.
    for (const NamedData& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
    return out;
}

Bytes sequenceBlob(const std::vector<SequenceData>& entries) {
    std::size_t offset = 4;
    // 8 bytes for name length and sequence count, 2 per name character, 12 for each sequence's
    // number, size and offset. A single entry "ab" with two sequences starts its data at 4 + 8 + 4
    // + 24 = 40; if the first holds 5 bytes, the second is at 45.
    for (const SequenceData& e : entries) offset += 8 + 2 * e.name.size() + 12 * e.sequences.size();
    Bytes out;
    appendU32(out, static_cast<std::uint32_t>(entries.size()));
    for (const SequenceData& e : entries) {
        appendName(out, e.name);
        appendU32(out, static_cast<std::uint32_t>(e.sequences.size()));
        for (const auto& [seq, data] : e.sequences) {
            appendU32(out, seq);
            appendU32(out, static_cast<std::uint32_t>(data.size()));
            appendU32(out, static_cast<std::uint32_t>(offset));
            offset += data.size();
        }
    }
    for (const SequenceData& e : entries)
        for (const auto& sequence : e.sequences)
            out.insert(out.end(), sequence.second.begin(), sequence.second.end());
    return out;
}

Bytes liteVariantRecord(const std::string& wrapper, const json& record) {
    json wrapped;
    wrapped[wrapper] = record;
    TovLegacy::CZxLiteVariantW writer;
    Tov::JsonMetadata::makeCZxLiteVariantWFromJson_low(writer, wrapped);
    TovLegacy::CZxLiteVariantR reader;
    writer.Finalize(reader, 0);
    return bytesOf(reader.GetData(), reader.GetSize());
}

Bytes xmlRecord(const std::wstring& name, const json& record) {
    TovLegacy::CZxVariant variant;
    variant.SetName(TovLegacy::CZxStringW(name.c_str(), 0));
    Tov::JsonMetadata::makeCZxVariantFromJson(variant, record);
    TovLegacy::CZxStringA text;
    // The parameters carry only the address of `text`, so it has to outlive Save, and its contents
    // are read only after Save has returned 0.
    void* target = &text;
    TovLegacy::CZxVariant parameters;
    parameters.Append(TovLegacy::CZxVariant(target, TovLegacy::CZxStringW(L"stringUTF8", 0)));
    TovLegacy::CZxSerializerXMLString serializer;
    if (serializer.Save(parameters, variant) != 0)
        throw std::runtime_error("TIFF fixture: XML record not saved");
    return bytesOf(text.GetString(), text.GetLength());
}

std::vector<TagValue> RecordTags::tags() const {
    struct Record {
        const char* key;
        const char* name;
        const char* wrapper;
        const wchar_t* element;
    };
    static constexpr Record kNamed[] = {
        {"Experiment_dic", "ExperimentTiffV1_0", "SZxExperiment", L"Experiment"},
        {"TextInfo_dic", "TextInfoTiffV1_0", "SZxImageTextInfo", L"TextInfo"},
    };
    // `records` is const here, and reading a missing key of a const json is undefined, so callers
    // test contains first.
    const auto encode = [this](const Record& r) {
        return xml ? xmlRecord(r.element, records[r.key]) : liteVariantRecord(r.wrapper, records[r.key]);
    };
    std::vector<NamedData> named;
    for (const Record& r : kNamed)
        if (records.contains(r.key)) named.push_back({r.name, encode(r)});
    std::vector<SequenceData> perSequence;
    const Record metadata{"Metadata_dic", "MetadataTiffV1_0", "SZxPictureMetadata", L"PictureMetadata"};
    if (records.contains(metadata.key)) perSequence.push_back({metadata.name, {{0, encode(metadata)}}});

    // XML records go to a tag of their own (Variant), while lite variant records share the Data
    // tag with the frame times and the extra data, which stay there in both forms.
    std::vector<NamedData> data = xml ? std::vector<NamedData>() : named;
    if (!frameTimes.empty()) data.push_back({"AcqTimesCache", doubleBytes(frameTimes)});
    data.insert(data.end(), extraData.begin(), extraData.end());

    std::vector<TagValue> tags;
    // Tags without content are left out rather than written empty; a `compPlanes` of 0 also means
    // no tag.
    if (compPlanes != 0) tags.push_back(doubleTag(TovTag::CompPlanes, compPlanes));
    if (!data.empty()) tags.push_back(byteTag(TovTag::Data, namedBlob(data)));
    if (xml && !named.empty()) tags.push_back(byteTag(TovTag::Variant, namedBlob(named)));
    if (!perSequence.empty())
        tags.push_back(byteTag(xml ? TovTag::VariantSeq : TovTag::DataSeq, sequenceBlob(perSequence)));
    return tags;
}

void writeExampleTiff(const std::string& path, const Qx5Example& e) {
    RecordTags tags;
    tags.records = e.rawMetadata();
    tags.records.erase("Attributes_dic");
    // The times of all sequences are collected before the pages are built, since every page
    // carries the same full set of tags.
    for (unsigned seq = 0; seq < e.sequenceCount(); ++seq) tags.frameTimes.push_back(e.frameTimeMs(seq));
    tags.compPlanes = 1;
    std::vector<Page> pages;
    for (const Frame& frame : e.frames()) {
        Page page;
        page.width = e.width;
        page.height = e.height;
        page.bitsPerSample = 16;
        page.samplesPerPixel = static_cast<std::uint16_t>(e.channels);
        page.rowsPerStrip = 8;
        // writePage refuses a buffer of the wrong size, so a non-empty frame must come to exactly
        // width * height * channels * 2 bytes.
        page.pixels.assign(frame.begin(), frame.end());  // rows of 4-byte multiples: no padding
        page.tags = tags.tags();
        pages.push_back(std::move(page));
    }
    writeTiffFile(path, pages);
}

}  // namespace TovTest
