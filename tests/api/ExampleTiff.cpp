/*
 * Turns the Qx5 example into TIFF pages in memory, one for each frame, and writes them in a single
 * call at the end.
 */
#include "api/ExampleTiff.h"

#include <utility>
#include <vector>

#include "support/TovTiffFixture.h"

namespace TovApiTest {

void writePrivateTagTiff(const std::string& path, const TovTest::Qx5Example& e, std::uint32_t rowsPerStrip) {
    TovTest::RecordTags tags;
    tags.records = e.rawMetadata();
    tags.records.erase("Attributes_dic");
    // All frame times are gathered before the first page is built, because every page takes its
    // tags from this one record.
    for (unsigned seq = 0; seq < e.sequenceCount(); ++seq) tags.frameTimes.push_back(e.frameTimeMs(seq));
    tags.compPlanes = 1;
    std::vector<TovTest::Page> pages;
    for (const TovTest::Frame& frame : e.frames()) {
        TovTest::Page page;
        page.width = e.width;
        page.height = e.height;
        page.bitsPerSample = 16;
        page.samplesPerPixel = static_cast<std::uint16_t>(e.channels);
        page.rowsPerStrip = rowsPerStrip;
        page.pixels.assign(frame.begin(), frame.end());
        page.tags = tags.tags();
        pages.push_back(std::move(page));
    }
    TovTest::writeTiffFile(path, pages);
}

}  // namespace TovApiTest
