// Writes seed inputs for fuzz_tiff_device into the folder named by the first
// argument: small TIFF files made by the test fixture writer, one per sample
// layout the device reads (depths 1 to 32, grey, MinIsWhite, RGB contiguous
// and planar, palette, CMYK through the RGBA interface, strips and tiles,
// LZW and deflate), each a few hundred bytes; and small acquisitions with
// the private metadata tags (records as lite variants or XML, several pages
// per frame, sample planes per page, nested loops), each a few KB. Every
// seed must open and read whole through the device exercise, and the
// acquisitions must answer every query, so that the fuzzer starts on the
// road to the documents, the loop table and the frames after the first.

#include <cstdio>
#include <string>
#include <vector>

#include <tiffio.h>

#include "fuzz/SeedFolder.h"
#include "fuzz/TiffDeviceExercise.h"
#include "support/Qx5Fixture.h"
#include "support/TiffFixture.h"
#include "support/TovTiffFixture.h"

namespace {

// Time points by Z planes of two channels, 8 x 4 pixels: `pagesPerFrame`
// pages of `samples` samples each, for every frame the loops give or, when
// `storedFrames` is set, for that many (records that claim more frames than
// the file holds). The private tags go on every page, or (for a Z stack, to
// keep the seed small) on the last, where the device reads them.
TovTest::Bytes acquisition(bool xml, unsigned pagesPerFrame, uint16_t samples, uint16_t planar,
                           unsigned zPlanes = 1, unsigned timePoints = 2, unsigned storedFrames = 0) {
    TovTest::Qx5Example example;
    example.timePoints = timePoints;
    example.zPlanes = zPlanes;
    const unsigned frames = storedFrames ? storedFrames : example.sequenceCount();
    nlohmann::json records = example.rawMetadata();
    records.erase("Attributes_dic");
    TovTest::RecordTags tags;
    tags.records = records;
    tags.xml = xml;
    for (unsigned seq = 0; seq < frames; ++seq) tags.frameTimes.push_back(100.0 * seq);
    tags.compPlanes = pagesPerFrame;
    tags.extraData = {{"Note", {1, 2, 3}}};
    std::vector<TovTest::Page> pages(frames * pagesPerFrame);
    for (size_t p = 0; p < pages.size(); ++p) {
        pages[p].samplesPerPixel = samples;
        pages[p].planarConfig = planar;
        pages[p].pixels.assign(pages[p].pixelBytes(), static_cast<char>(p));
        if (zPlanes == 1 || p + 1 == pages.size()) pages[p].tags = tags.tags();
    }
    return TovTest::tiffImage(pages);
}

// Whether the device reads `bytes` whole: every frame tried in both passes,
// and, for an acquisition, every query answered.
bool readsWhole(const TovTest::Bytes& bytes, bool acquisition) {
    const DeviceExercise::Outcome o = TiffDeviceExercise::exercise(bytes.data(), bytes.size());
    return o.opened && o.frames > 0 && o.allRead() && (!acquisition || o.allAnswered());
}

}  // namespace

int main(int argc, char** argv) {
    FuzzSeeds::Folder folder(argc, argv);
    struct Seed {
        const char* name;
        uint16_t bits, samples, photometric, planar, compression;
        bool tiled;
    };
    const Seed layouts[] = {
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
    struct Output {
        std::string name;
        TovTest::Bytes bytes;
        bool acquisition;
    };
    std::vector<Output> seeds;
    for (const Seed& s : layouts) {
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
        const std::vector<char> bytes = TovTest::tiffBytes(spec);
        seeds.push_back({std::string(s.name) + ".tif", TovTest::Bytes(bytes.begin(), bytes.end()), false});
    }
    seeds.push_back({"private_tags.tif", acquisition(false, 2, 1, PLANARCONFIG_CONTIG), true});
    seeds.push_back({"private_tags_xml.tif", acquisition(true, 1, 2, PLANARCONFIG_CONTIG), true});
    seeds.push_back({"private_tags_planes.tif", acquisition(false, 2, 2, PLANARCONFIG_SEPARATE), true});
    seeds.push_back({"private_tags_loops.tif", acquisition(false, 1, 1, PLANARCONFIG_CONTIG, 2), true});
    seeds.push_back({"private_tags_loops_xml.tif", acquisition(true, 2, 1, PLANARCONFIG_CONTIG, 2), true});
    for (const Output& seed : seeds) {
        // A seed the device cannot read whole would start the fuzzer off the road.
        if (!readsWhole(seed.bytes, seed.acquisition)) {
            std::fprintf(stderr, "%s: the seed does not read whole\n", seed.name.c_str());
            return 1;
        }
        folder.save(seed.name, seed.bytes);
    }
    // Loops of 2^24 frames in a file of two: no seed to read whole, the
    // cost of a claim is what it starts the fuzzer on.
    folder.save("private_tags_claims_2to24_frames.tif",
                acquisition(false, 1, 1, PLANARCONFIG_CONTIG, 4096, 4096, 2));
    return 0;
}
