// A picture record filled by one frame and passed again for another: it is
// read into only when it describes that frame in every field, else the call
// fails and the record, buffer bytes included, stays as it was. Regression:
// a record of a 64 x 48 two-component Qx5 frame took a one-component TIFF
// frame with success, rows 128 bytes apart under a record that still said 2
// components and 256 bytes a row.

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "support/Qx5Fixture.h"
#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"

namespace {

using Handle = std::unique_ptr<void, void (*)(void*)>;

Handle opened(const std::string& path) {
    return Handle(Tov_FileOpenForReadUtf8(path.c_str()), Tov_FileClose);
}

// The frame the record is filled by first: 64 x 48, two 16-bit components.
TovTest::Qx5Example first() {
    TovTest::Qx5Example e;
    e.timePoints = 1;
    e.zPlanes = 1;
    return e;
}

struct OtherFrame {
    const char* name;
    std::function<void(const std::string& folder, std::string* path)> write;
    bool describedByTheRecord;
};

void PrintTo(const OtherFrame& c, std::ostream* os) {
    *os << c.name;
}

std::function<void(const std::string&, std::string*)> qx5(std::function<void(TovTest::Qx5Example&)> change) {
    return [change](const std::string& folder, std::string* path) {
        TovTest::Qx5Example e = first();
        change(e);
        *path = folder + "/other.qx5";
        TovTest::writeExampleQx5(*path, e);
    };
}

std::function<void(const std::string&, std::string*)> tiff(std::function<void(TovTest::TiffSpec&)> change) {
    return [change](const std::string& folder, std::string* path) {
        TovTest::TiffSpec spec;
        spec.width = 64;
        spec.height = 48;
        spec.bits = 16;
        spec.samples = 2;
        spec.extraSamples = 1;
        change(spec);
        *path = folder + "/other.tif";
        TovTest::writeTiff(*path, spec);
    };
}

class ReusedPicture : public ::testing::TestWithParam<OtherFrame> {};

TEST_P(ReusedPicture, IsReadIntoOnlyWhenItDescribesTheFrame) {
    TovTest::TempDir dir;
    const std::string firstPath = dir.file("first.qx5");
    TovTest::writeExampleQx5(firstPath, first());
    std::string otherPath;
    GetParam().write(dir.path().string(), &otherPath);

    const Handle a = opened(firstPath), b = opened(otherPath);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    TovPicture picture{};
    ASSERT_EQ(Tov_FileGetImageData(a.get(), 0, &picture), TOV_OK);
    ASSERT_EQ(picture.widthBytes, 256u);
    std::memset(picture.buffer, 0x5A, picture.size);
    const TovPicture before = picture;

    TovPicture own{};  // the other frame in a record of its own
    ASSERT_EQ(Tov_FileGetImageData(b.get(), 0, &own), TOV_OK);
    const int code = Tov_FileGetImageData(b.get(), 0, &picture);
    if (GetParam().describedByTheRecord) {
        EXPECT_EQ(code, TOV_OK);
        EXPECT_EQ(std::memcmp(picture.buffer, own.buffer, own.size), 0);
    } else {
        EXPECT_EQ(code, TOV_ERR_FAIL);
        const auto* bytes = static_cast<const unsigned char*>(picture.buffer);
        EXPECT_EQ(std::vector<unsigned char>(bytes, bytes + picture.size),
                  std::vector<unsigned char>(before.size, 0x5A));
    }
    // Either way the record describes what its buffer holds.
    EXPECT_EQ(std::memcmp(&picture, code == TOV_OK ? &own : &before, sizeof picture - sizeof(void*)), 0);
    EXPECT_EQ(picture.buffer, before.buffer);
    Tov_DestroyPicture(&own);
    Tov_DestroyPicture(&picture);
}

INSTANTIATE_TEST_SUITE_P(
    FramesThatDifferInOneField, ReusedPicture,
    ::testing::Values(
        OtherFrame{"tiff_one_component",
                   tiff([](TovTest::TiffSpec& s) { s.samples = 1, s.extraSamples = 0; }), false},
        OtherFrame{"tiff_same_geometry", tiff([](TovTest::TiffSpec&) {}), true},
        OtherFrame{"qx5_same_geometry", qx5([](TovTest::Qx5Example& e) { e.timePoints = 2; }), true},
        OtherFrame{"wider", qx5([](TovTest::Qx5Example& e) { e.width = 65; }), false},
        OtherFrame{"narrower", qx5([](TovTest::Qx5Example& e) { e.width = 63; }), false},
        OtherFrame{"taller", qx5([](TovTest::Qx5Example& e) { e.height = 49; }), false},
        OtherFrame{"lower", qx5([](TovTest::Qx5Example& e) { e.height = 47; }), false},
        OtherFrame{"one_component", qx5([](TovTest::Qx5Example& e) { e.channels = 1; }), false},
        OtherFrame{"eight_bits_four_components_same_rows", qx5([](TovTest::Qx5Example& e) {
                       e.bitsInMemory = 8, e.bitsSignificant = 8, e.channels = 4;
                   }),
                   false},
        OtherFrame{"twelve_significant_bits", qx5([](TovTest::Qx5Example& e) { e.bitsSignificant = 12; }),
                   false}),
    [](const ::testing::TestParamInfo<OtherFrame>& info) { return std::string(info.param.name); });

// A record larger than the frame's (a buffer of more rows) that otherwise
// describes it is still no record of the frame; an empty record whose read
// fails is given back empty, with nothing to free.
TEST(ReusedPicture, FailedReadsLeaveTheRecordAsItWas) {
    TovTest::TempDir dir;
    const std::string path = dir.file("first.qx5");
    TovTest::writeExampleQx5(path, first());
    const Handle handle = opened(path);
    ASSERT_NE(handle, nullptr);

    TovPicture larger{};
    ASSERT_EQ(Tov_InitPicture(&larger, 64, 49, 16, 2), 256u * 49);
    EXPECT_EQ(Tov_FileGetImageData(handle.get(), 0, &larger), TOV_ERR_FAIL);
    EXPECT_EQ(larger.height, 49u);
    Tov_DestroyPicture(&larger);

    TovPicture roomier{};  // the frame's fields over a buffer of one more row
    ASSERT_EQ(Tov_InitPicture(&roomier, 64, 49, 16, 2), 256u * 49);
    roomier.height = 48;
    std::memset(roomier.buffer, 0x5A, roomier.size);
    EXPECT_EQ(Tov_FileGetImageData(handle.get(), 0, &roomier), TOV_OK);
    EXPECT_EQ(roomier.size, 256u * 49);
    const auto* tail = static_cast<const unsigned char*>(roomier.buffer) + 256 * 48;
    EXPECT_EQ(std::vector<unsigned char>(tail, tail + 256), std::vector<unsigned char>(256, 0));
    Tov_DestroyPicture(&roomier);

    TovTest::Qx5Example gap = first();
    gap.timePoints = 2;
    const std::string gapped = dir.file("gap.qx5");
    const std::vector<char> image =
        TovTest::withoutChunks(TovTest::exampleQx5Image(gap), {"ImageDataSeq|1!"});
    std::ofstream(gapped, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    const Handle withGap = opened(gapped);
    ASSERT_NE(withGap, nullptr);
    TovPicture empty{};
    empty.width = 7;  // a caller's leftover in an empty record
    EXPECT_EQ(Tov_FileGetImageData(withGap.get(), 1, &empty), TOV_ERR_FAIL);
    EXPECT_EQ(empty.buffer, nullptr);
    EXPECT_EQ(empty.size, 0u);
    EXPECT_EQ(empty.width, 7u);
    EXPECT_EQ(empty.height, 0u);
}

}  // namespace
