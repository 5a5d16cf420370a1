// A picture record passed again for another frame is read into whenever its
// buffer holds that frame's rows at the frame's own stride, and then
// describes the frame written (its size stays the buffer's capacity); a
// record too small fails and stays as it was, buffer bytes included.
// Regressions: a record of a 64 x 48 two-component Qx5 frame took a
// one-component TIFF frame with success, rows 128 bytes apart under a record
// that still said 2 components and 256 bytes a row; then only a record equal
// in every field was read into, so a record made for 16 bits refused a frame
// of 12 significant bits in 16 (same rows), and a 64 x 48 record a 30 x 20
// frame.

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
using Bytes = std::vector<unsigned char>;

Handle opened(const std::string& path) {
    return Handle(Tov_FileOpenForReadUtf8(path.c_str()), Tov_FileClose);
}

Bytes bytesOf(const TovPicture& picture, size_t from, size_t to) {
    const auto* bytes = static_cast<const unsigned char*>(picture.buffer);
    return Bytes(bytes + from, bytes + to);
}

// Field by field, so that no layout (padding, pointer size) is assumed.
void expectFields(const TovPicture& got, const TovPicture& want) {
    EXPECT_EQ(got.width, want.width);
    EXPECT_EQ(got.height, want.height);
    EXPECT_EQ(got.bitsPerComponent, want.bitsPerComponent);
    EXPECT_EQ(got.components, want.components);
    EXPECT_EQ(got.widthBytes, want.widthBytes);
    EXPECT_EQ(got.size, want.size);
    EXPECT_EQ(got.buffer, want.buffer);
}

// A 64 x 48 frame of two 16-bit components, changed.
std::function<void(const std::string&, std::string*)> qx5(std::function<void(TovTest::Qx5Example&)> change) {
    return [change](const std::string& folder, std::string* path) {
        TovTest::Qx5Example e;
        e.timePoints = 1;
        e.zPlanes = 1;
        change(e);
        *path = folder + "/frame.qx5";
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
        *path = folder + "/frame.tif";
        TovTest::writeTiff(*path, spec);
    };
}

struct Geometry {
    TOVUINT width, height, bits, components;
};

struct ReuseCase {
    const char* name;
    Geometry record;  // as passed to Tov_InitPicture
    std::function<void(const std::string& folder, std::string* path)> write;
    bool holdsTheRows;
};

void PrintTo(const ReuseCase& c, std::ostream* os) {
    *os << c.name;
}

const Geometry kRecord{64, 48, 16, 2};  // 256 bytes a row, 12,288 in all

const ReuseCase kCases[] = {
    {"same_geometry_qx5", kRecord, qx5([](TovTest::Qx5Example&) {}), true},
    {"same_geometry_tiff", kRecord, tiff([](TovTest::TiffSpec&) {}), true},
    {"twelve_of_sixteen_bits", kRecord, qx5([](TovTest::Qx5Example& e) { e.bitsSignificant = 12; }), true},
    {"tiff_one_component", kRecord, tiff([](TovTest::TiffSpec& s) { s.samples = 1, s.extraSamples = 0; }),
     true},
    {"narrower", kRecord, qx5([](TovTest::Qx5Example& e) { e.width = 63; }), true},
    {"lower", kRecord, qx5([](TovTest::Qx5Example& e) { e.height = 47; }), true},
    {"one_component", kRecord, qx5([](TovTest::Qx5Example& e) { e.channels = 1; }), true},
    {"eight_bits_four_components_same_rows", kRecord,
     qx5([](TovTest::Qx5Example& e) { e.bitsInMemory = 8, e.bitsSignificant = 8, e.channels = 4; }), true},
    {"small_frame_in_a_larger_record",
     {64, 48, 8, 1},
     qx5([](TovTest::Qx5Example& e) {
         e.width = 30, e.height = 20, e.channels = 1, e.bitsInMemory = 8, e.bitsSignificant = 8;
     }),
     true},
    {"record_of_more_rows", {64, 49, 16, 2}, qx5([](TovTest::Qx5Example&) {}), true},
    {"wider", kRecord, qx5([](TovTest::Qx5Example& e) { e.width = 65; }), false},
    {"taller", kRecord, qx5([](TovTest::Qx5Example& e) { e.height = 49; }), false},
    {"more_components", kRecord, qx5([](TovTest::Qx5Example& e) { e.channels = 3; }), false},
    {"same_bytes_in_other_rows", {32, 96, 16, 2}, qx5([](TovTest::Qx5Example&) {}), true},
};

class ReusedPicture : public ::testing::TestWithParam<ReuseCase> {};

TEST_P(ReusedPicture, IsReadIntoWhenItHoldsTheFramesRows) {
    TovTest::TempDir dir;
    std::string path;
    GetParam().write(dir.path().string(), &path);
    const Handle handle = opened(path);
    ASSERT_NE(handle, nullptr);

    const Geometry g = GetParam().record;
    TovPicture picture{};
    ASSERT_NE(Tov_InitPicture(&picture, g.width, g.height, g.bits, g.components), 0u);
    std::memset(picture.buffer, 0x5A, picture.size);
    const TovPicture before = picture;

    TovPicture own{};  // the frame in a record of its own
    ASSERT_EQ(Tov_FileGetImageData(handle.get(), 0, &own), TOV_OK);
    const int code = Tov_FileGetImageData(handle.get(), 0, &picture);
    if (GetParam().holdsTheRows) {
        ASSERT_EQ(code, TOV_OK);
        TovPicture want = own;
        want.size = before.size;
        want.buffer = before.buffer;
        expectFields(picture, want);
        EXPECT_EQ(bytesOf(picture, 0, own.size), bytesOf(own, 0, own.size));
        EXPECT_EQ(bytesOf(picture, own.size, picture.size), Bytes(picture.size - own.size, 0));
    } else {
        EXPECT_EQ(code, TOV_ERR_FAIL);
        expectFields(picture, before);
        EXPECT_EQ(bytesOf(picture, 0, picture.size), Bytes(before.size, 0x5A));
    }
    Tov_DestroyPicture(&own);
    Tov_DestroyPicture(&picture);
}

INSTANTIATE_TEST_SUITE_P(Frames, ReusedPicture, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<ReuseCase>& info) {
                             return std::string(info.param.name);
                         });

// A record one byte short of the frame's rows is refused and left as it was;
// an empty record whose read fails is given back empty, with nothing to free.
TEST(ReusedPicture, FailedReadsLeaveTheRecordAsItWas) {
    TovTest::TempDir dir;
    std::string path;
    qx5([](TovTest::Qx5Example& e) { e.timePoints = 2; })(dir.path().string(), &path);
    const Handle handle = opened(path);
    ASSERT_NE(handle, nullptr);

    TovPicture shorter{};
    ASSERT_EQ(Tov_InitPicture(&shorter, 64, 48, 16, 2), 256u * 48);
    std::memset(shorter.buffer, 0x5A, shorter.size);
    shorter.size -= 1;
    shorter.width = 9;  // stale fields stay stale: nothing was written
    const TovPicture before = shorter;
    EXPECT_EQ(Tov_FileGetImageData(handle.get(), 0, &shorter), TOV_ERR_FAIL);
    expectFields(shorter, before);
    EXPECT_EQ(bytesOf(shorter, 0, shorter.size), Bytes(shorter.size, 0x5A));
    Tov_DestroyPicture(&shorter);

    TovTest::Qx5Example gap;
    gap.timePoints = 2;
    gap.zPlanes = 1;
    const std::string gapped = dir.file("gap.qx5");
    const std::vector<char> image =
        TovTest::withoutChunks(TovTest::exampleQx5Image(gap), {"ImageDataSeq|1!"});
    std::ofstream(gapped, std::ios::binary).write(image.data(), static_cast<std::streamsize>(image.size()));
    const Handle withGap = opened(gapped);
    ASSERT_NE(withGap, nullptr);
    TovPicture empty{};
    empty.width = 7;  // a caller's leftover in an empty record
    const TovPicture emptyBefore = empty;
    EXPECT_EQ(Tov_FileGetImageData(withGap.get(), 1, &empty), TOV_ERR_FAIL);
    expectFields(empty, emptyBefore);
}

}  // namespace
