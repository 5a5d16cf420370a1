#pragma once
// Multi-page TIFF files that carry acquisition metadata in the private tags,
// written in code through libtiff: pages of a chosen sample layout, each with
// its own private tags, and the blobs those tags hold (named entries, named
// entries per sequence index) with records built by the lite-variant writer
// or in the XML form of variants. Part of the test-support library, so the
// benchmarks and the fuzz seed writers use it too.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <tiffio.h>
#include <nlohmann/json.hpp>

#include "support/Qx5Fixture.h"
#include "tov/core/DefaultInitAllocator.h"

namespace TovTest {

using Bytes = Tov::ByteBuffer;

// The private tags of the acquisition software.
namespace TovTag {
constexpr std::uint32_t AcqTime = 65325;
constexpr std::uint32_t CompPlanes = 65328;
constexpr std::uint32_t Data = 65330;
constexpr std::uint32_t DataSeq = 65331;
constexpr std::uint32_t Variant = 65332;
constexpr std::uint32_t VariantSeq = 65333;
}  // namespace TovTag

// One private tag of a page: `bytes` holds the elements of `type` in host
// order (TIFFDataWidth(type) bytes each).
struct TagValue {
    std::uint32_t tag = 0;
    TIFFDataType type = TIFF_BYTE;
    Bytes bytes;
};
TagValue byteTag(std::uint32_t tag, const Bytes& bytes);
TagValue doubleTag(std::uint32_t tag, double value);
TagValue shortTag(std::uint32_t tag, std::uint16_t value);

// One page (directory). `pixels` are the decoded rows as libtiff stores
// them: for contiguous samples height rows of width x samples, for separate
// planes one such block of one sample per plane; empty means zeros.
struct Page {
    std::uint32_t width = 8;
    std::uint32_t height = 4;
    std::uint16_t bitsPerSample = 8;  // 8 or 16
    std::uint16_t samplesPerPixel = 1;
    std::uint16_t planarConfig = PLANARCONFIG_CONTIG;
    std::uint16_t photometric = PHOTOMETRIC_MINISBLACK;
    std::uint32_t rowsPerStrip = 0;  // 0: one strip per plane
    std::uint32_t tileWidth = 0;     // tiles instead of strips (multiples of 16)
    std::uint32_t tileLength = 0;
    Bytes pixels;
    std::vector<TagValue> tags;

    std::size_t rowBytes() const;    // one row of one plane
    std::size_t planeBytes() const;  // one plane (all planes of a contiguous page)
    std::size_t pixelBytes() const;  // all of `pixels`
};

// The pages as a TIFF image in memory; the writer registers every private
// tag it meets (one type per tag in a file) with a 32-bit element count.
// std::runtime_error with libtiff's message when libtiff refuses anything.
// `mode` is libtiff's: "w8" writes a BigTIFF file, "wb" a big-endian one.
Bytes tiffImage(const std::vector<Page>& pages, const char* mode = "w");
void writeTiffFile(const std::string& path, const std::vector<Page>& pages);

// Blob layout of "TOVData" and "TOVVariant": named entries. A name's bytes
// are stored one 16-bit unit each (byte b as unit b).
struct NamedData {
    std::string name;
    Bytes data;
};
Bytes namedBlob(const std::vector<NamedData>& entries);
// Blob layout of "TOVDataSeq" and "TOVVariantSeq": per name, the data of
// each sequence index.
struct SequenceData {
    std::string name;
    std::vector<std::pair<std::uint32_t, Bytes>> sequences;
};
Bytes sequenceBlob(const std::vector<SequenceData>& entries);
// Little-endian 32-bit numbers, for blobs made by hand.
void appendU32(Bytes& out, std::uint32_t value);
// Native doubles back to back, as "AcqTimesCache" holds them.
Bytes doubleBytes(const std::vector<double>& values);

// A record of type-suffixed JSON as one lite-variant buffer whose root level
// is named `wrapper` ("SZxExperiment", ...), as the acquisition software
// stores it; and the same record in the XML form of variants.
Bytes liteVariantRecord(const std::string& wrapper, const nlohmann::json& record);
Bytes xmlRecord(const std::wstring& name, const nlohmann::json& record);

// The private tags with which the acquisition software exports a file: the
// experiment and text records under "ExperimentTiffV1_0" and
// "TextInfoTiffV1_0" in "TOVData" (or, as XML, "TOVVariant"), the picture
// metadata under "MetadataTiffV1_0", sequence 0, in "TOVDataSeq" (or
// "TOVVariantSeq"), the frame times as "AcqTimesCache" and the pages per
// frame in "TOVCompPlanes".
struct RecordTags {
    nlohmann::json records;  // "Experiment_dic", "Metadata_dic", "TextInfo_dic", each optional
    bool xml = false;
    std::vector<double> frameTimes;  // "AcqTimesCache" unless empty
    double compPlanes = 0;           // "TOVCompPlanes" unless 0
    std::vector<NamedData> extraData;

    std::vector<TagValue> tags() const;
};

// The Qx5 example acquisition as a TIFF with the private tags: one page per
// frame, its channels side by side (strips of 8 rows), the records and frame
// times in tags.
void writeExampleTiff(const std::string& path, const Qx5Example& example);

}  // namespace TovTest
