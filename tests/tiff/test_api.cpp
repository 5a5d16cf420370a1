// TIFF files through the exported C interface: opened by name, their
// documents as JSON text, and frames into pictures with padded rows.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/TempDir.h"
#include "support/TiffFixture.h"
#include "tov/api/Tov.h"

namespace {

nlohmann::json takeJson(char* text) {
    if (text == nullptr) return nullptr;
    nlohmann::json parsed = nlohmann::json::parse(text);
    Tov_FileFreeString(text);
    return parsed;
}

TEST(TiffApi, OpensTiffNamesAndReadsTheFrame) {
    TovTest::TiffSpec s;
    s.width = 37;  // rows of 37 x 3 bytes are padded to 112
    s.height = 11;
    s.samples = 3;
    s.photometric = 2;
    TovTest::TempDir dir;
    for (const char* name : {"rgb.tif", "RGB.TIFF", "rgb.stk"}) {
        const std::string path = dir.file(name);
        TovTest::writeTiff(path, s);
        void* handle = Tov_FileOpenForReadUtf8(path.c_str());
        ASSERT_NE(handle, nullptr) << name;
        EXPECT_EQ(Tov_FileGetSeqCount(handle), 1u);
        const nlohmann::json attributes = takeJson(Tov_FileGetAttributes(handle));
        EXPECT_EQ(attributes.at("widthPx"), 37);
        EXPECT_EQ(attributes.at("componentCount"), 3);
        EXPECT_TRUE(takeJson(Tov_FileGetMetadata(handle)).is_object());

        TovPicture picture{};
        ASSERT_EQ(Tov_FileGetImageData(handle, 0, &picture), TOV_OK);
        ASSERT_EQ(picture.widthBytes, 112u);
        const std::vector<char> expected = TovTest::expectedFrame(s);
        for (uint32_t y = 0; y < s.height; ++y)
            EXPECT_EQ(std::memcmp(static_cast<char*>(picture.buffer) + y * picture.widthBytes,
                                  expected.data() + y * 37 * 3, 37 * 3),
                      0)
                << name << " row " << y;
        EXPECT_EQ(Tov_FileGetImageData(handle, 1, &picture), TOV_ERR_FAIL);
        Tov_DestroyPicture(&picture);
        Tov_FileClose(handle);
    }
}

TEST(TiffApi, BrokenTiffGivesNull) {
    TovTest::TempDir dir;
    std::vector<char> bytes = TovTest::tiffBytes(TovTest::TiffSpec{});
    bytes.resize(6);
    const std::string path = dir.file("cut.tif");
    FILE* f = std::fopen(path.c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
    EXPECT_EQ(Tov_FileOpenForReadUtf8(path.c_str()), nullptr);
    EXPECT_EQ(Tov_FileOpenForReadUtf8(dir.file("missing.tif").c_str()), nullptr);
}

}  // namespace
