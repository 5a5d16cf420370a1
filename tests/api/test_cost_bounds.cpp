// What the C interface costs for small files whose loops claim 2^24 frames:
// opening, the sequence count, coordinates both ways, the documents, the last
// frame's metadata and the first frame's pixels, measured as peak resident
// memory.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/PeakMemory.h"
#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TovTiffFixture.h"
#include "tov/api/Tov.h"

namespace {

using TovTest::Qx5Example;

// A time loop of 4096 around a Z stack of 4096 in the records; `stored`
// frames of 4 x 4 pixels.
Qx5Example claimed(unsigned frames) {
    Qx5Example e;
    e.timePoints = frames;
    e.zPlanes = 1;
    e.channels = 1;
    e.width = 4;
    e.height = 4;
    return e;
}

nlohmann::json claimingRecords() {
    Qx5Example e = claimed(4096);
    e.zPlanes = 4096;
    return e.rawMetadata();
}

void writeQx5Claim(const std::string& path) {
    const Qx5Example stored = claimed(1);
    TovTest::writeQx5File(path, claimingRecords(), stored.frames());
}

void writeTiffClaim(const std::string& path) {
    nlohmann::json records = claimingRecords();
    records.erase("Attributes_dic");
    TovTest::RecordTags tags;
    tags.records = records;
    tags.compPlanes = 1;
    std::vector<TovTest::Page> pages(2);
    for (TovTest::Page& page : pages) {
        page.pixels.assign(page.pixelBytes(), 7);
        page.tags = tags.tags();
    }
    TovTest::writeTiffFile(path, pages);
}

struct Claim {
    const char* name;
    const char* file;
    void (*write)(const std::string&);
    bool counted;  // the sequence count is answered (from the loop counts)
};

class CInterfaceClaims : public ::testing::TestWithParam<Claim> {};

TEST_P(CInterfaceClaims, QueriesStayWithinTheMemoryBudget) {
    const Claim& claim = GetParam();
    TovTest::TempDir dir;
    const std::string path = dir.file(claim.file);
    claim.write(path);
    TOVUINT count = 0;
    TOVUINT seq = 0;
    std::vector<TOVUINT> coords;
    const auto growth = TovTest::peakGrowthMb([&] {
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(handle, nullptr);
        count = Tov_FileGetSeqCount(handle);
        const TOVUINT last = count > 0 ? count - 1 : 0;
        coords.resize(Tov_FileGetCoordSize(handle));
        Tov_FileGetCoordsFromSeqIndex(handle, last, coords.data(), coords.size());
        Tov_FileGetSeqIndexFromCoords(handle, coords.data(), coords.size(), &seq);
        for (char* text : {Tov_FileGetExperiment(handle), Tov_FileGetMetadata(handle),
                           Tov_FileGetFrameMetadata(handle, last), Tov_FileGetAttributes(handle)})
            Tov_FileFreeString(text);
        TovPicture picture{};
        if (Tov_FileGetImageData(handle, 0, &picture) == TOV_OK) Tov_DestroyPicture(&picture);
        Tov_FileClose(handle);
    });
    if (!growth) GTEST_SKIP() << "the peak resident memory cannot be reset here";
    EXPECT_LT(*growth, 256.0) << claim.name;
    if (claim.counted) {
        EXPECT_EQ(count, 4096u * 4096u);
        EXPECT_EQ(coords, (std::vector<TOVUINT>{4095, 4095}));
        EXPECT_EQ(seq, 4096u * 4096u - 1);
    }
}

INSTANTIATE_TEST_SUITE_P(SmallFile, CInterfaceClaims,
                         ::testing::Values(Claim{"Qx5OfOneFrame", "claim.qx5", writeQx5Claim, true},
                                           // The private-tag TIFF device answers from the listed
                                           // table, which two pages do not earn.
                                           Claim{"TiffOfTwoPages", "claim.tif", writeTiffClaim, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
