// Writes seed inputs for fuzz_tiff_device into the folder named by the first
// argument: small TIFF files made by the test fixture writer, one per sample
// layout the device reads (depths 1 to 32, grey, MinIsWhite, RGB contiguous
// and planar, palette, CMYK through the RGBA interface, strips and tiles,
// LZW and deflate), each a few hundred bytes.

#include <string>
#include <vector>

#include <tiffio.h>

#include "fuzz/SeedFolder.h"
#include "tiff/TiffFixture.h"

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
    return 0;
}
