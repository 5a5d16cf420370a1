// Writes seed inputs for fuzz_tiff_device into the folder named by the first
// argument: small TIFF files made by the test fixture writer, one per sample
// layout the device reads (depths 1 to 32, grey, MinIsWhite, RGB contiguous
// and planar, palette, CMYK through the RGBA interface, strips and tiles,
// LZW and deflate), each a few hundred bytes; and small acquisitions with
// the private metadata tags (records as lite variants or XML, several pages
// per frame, sample planes per page), each a few KB.

#include <string>
#include <vector>

#include <tiffio.h>

#include "fuzz/SeedFolder.h"
#include "support/Qx5Fixture.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"

namespace {

// Two time points of two channels, 8 x 4 pixels: `pagesPerFrame` pages of
// `samples` samples each. The records may claim more time points and Z
// planes than the two frames stored.
TovTest::Bytes acquisition(bool xml, unsigned pagesPerFrame, uint16_t samples, uint16_t planar,
                           unsigned claimedTimePoints = 2, unsigned claimedZPlanes = 1) {
    TovTest::Qx5Example example;
    example.timePoints = claimedTimePoints;
    example.zPlanes = claimedZPlanes;
    nlohmann::json records = example.rawMetadata();
    records.erase("Attributes_dic");
    TovTest::RecordTags tags;
    tags.records = records;
    tags.xml = xml;
    tags.frameTimes = {0.0, 100.0};
    tags.compPlanes = pagesPerFrame;
    tags.extraData = {{"Note", {1, 2, 3}}};
    std::vector<TovTest::Page> pages(2 * pagesPerFrame);
    for (size_t p = 0; p < pages.size(); ++p) {
        pages[p].samplesPerPixel = samples;
        pages[p].planarConfig = planar;
        pages[p].pixels.assign(pages[p].pixelBytes(), static_cast<char>(p));
        pages[p].tags = tags.tags();
    }
    return TovTest::tiffImage(pages);
}

}  // namespace

int main(int argc, char** argv) {
    FuzzSeeds::Folder folder(argc, argv);
    struct Seed {
        const char* name;
        uint16_t bits, samples, photometric, planar, compression;
        bool tiled;
    };
    const Seed seeds[] = {
        {"grey1", 1, 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE, false},
        {"grey4_white", 4, 1, PHOTOMETRIC_MINISWHITE, 1, COMPRESSION_NONE, false},
        {"grey8_tiles", 8, 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE, true},
        {"grey12", 12, 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE, false},
        {"grey16_lzw", 16, 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_LZW, false},
        {"grey16_deflate_tiles", 16, 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_ADOBE_DEFLATE, true},
        {"grey32", 32, 1, PHOTOMETRIC_MINISBLACK, 1, COMPRESSION_NONE, false},
        {"rgb8", 8, 3, PHOTOMETRIC_RGB, 1, COMPRESSION_NONE, false},
        {"rgb8_planar_tiles", 8, 3, PHOTOMETRIC_RGB, 2, COMPRESSION_NONE, true},
        {"rgb16_lzw", 16, 3, PHOTOMETRIC_RGB, 1, COMPRESSION_LZW, false},
        {"palette4", 4, 1, PHOTOMETRIC_PALETTE, 1, COMPRESSION_NONE, false},
        {"palette8_planar", 8, 1, PHOTOMETRIC_PALETTE, 2, COMPRESSION_NONE, false},
        {"cmyk_strips", 8, 4, PHOTOMETRIC_SEPARATED, 1, COMPRESSION_NONE, false},
        {"cmyk_tiles", 8, 4, PHOTOMETRIC_SEPARATED, 1, COMPRESSION_NONE, true},
    };
    for (const Seed& s : seeds) {
        TovTest::TiffSpec spec;
        spec.width = s.tiled ? 20 : 9;
        spec.height = s.tiled ? 18 : 7;
        spec.bits = s.bits;
        spec.samples = s.samples;
        spec.photometric = s.photometric;
        spec.planar = s.planar;
        spec.compression = s.compression;
        spec.rowsPerStrip = s.tiled ? 0 : 3;
        spec.tileWidth = spec.tileLength = s.tiled ? 16 : 0;
        folder.save(std::string(s.name) + ".tif", TovTest::tiffBytes(spec));
    }
    folder.save("private_tags.tif", acquisition(false, 2, 1, PLANARCONFIG_CONTIG));
    folder.save("private_tags_xml.tif", acquisition(true, 1, 2, PLANARCONFIG_CONTIG));
    folder.save("private_tags_planes.tif", acquisition(false, 2, 2, PLANARCONFIG_SEPARATE));
    // Loops of 2^24 frames in a file of two.
    folder.save("private_tags_claims_2to24_frames.tif",
                acquisition(false, 1, 1, PLANARCONFIG_CONTIG, 4096, 4096));
    return 0;
}
