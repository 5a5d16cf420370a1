// Files written through the library for an independent reader: the Python
// tests run this case with TOV_TIFF_EXPORT_DIR set and read the files with
// tifffile. Without the variable the files go to a temporary folder and are
// read back here.
//
// Samples: (x * 7 + y * 131 + c * 50021) masked to the depth for integers,
// x + y / 2 + c for floats; c counts the frame's components (blue, green,
// red for colour frames).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/TempDir.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

struct Export {
    const char* file;
    int width, height, bits, components, tile;
    const char* compression;
    bool isFloat;
};

const Export exports[] = {
    {"grey8.tif", 37, 11, 8, 1, 0, "none", false},
    {"grey16_tiles.tif", 37, 21, 16, 1, 16, "none", false},
    {"grey16_lzw.tif", 40, 9, 16, 1, 0, "lossless", false},
    {"rgb8.tif", 13, 7, 8, 3, 0, "none", false},
    {"rgb16_tiles_lzw.tif", 35, 20, 16, 3, 16, "lossless", false},
    {"float32.tif", 9, 5, 32, 1, 0, "none", true},
};

std::vector<char> samples(const Export& e) {
    const size_t bytes = size_t(e.bits) / 8;
    std::vector<char> out(size_t(e.width) * e.height * e.components * bytes);
    for (int y = 0; y < e.height; ++y)
        for (int x = 0; x < e.width; ++x)
            for (int c = 0; c < e.components; ++c) {
                char* at = out.data() + ((size_t(y) * e.width + x) * e.components + c) * bytes;
                if (e.isFloat) {
                    const float v = float(x) + float(y) / 2 + float(c);
                    std::memcpy(at, &v, 4);
                } else {
                    const uint64_t v = (uint64_t(x) * 7 + uint64_t(y) * 131 + uint64_t(c) * 50021) &
                                       ((uint64_t(1) << e.bits) - 1);
                    std::memcpy(at, &v, bytes);
                }
            }
    return out;
}

TEST(TiffExport, LibraryWrittenFiles) {
    TovTest::TempDir temp;
    const char* exportDir = std::getenv("TOV_TIFF_EXPORT_DIR");
    const std::string dir = exportDir ? std::string(exportDir) : temp.path().string();
    for (const Export& e : exports) {
        const std::string path = dir + "/" + e.file;
        const std::vector<char> pixels = samples(e);
        const long long stride = static_cast<long long>(e.width) * e.components * (e.bits / 8);
        {
            Tov::TifFileDevice device(path);
            ASSERT_TRUE(device.open(Tov::IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr));
            device.setAttributes({{"widthPx", e.width},
                                  {"heightPx", e.height},
                                  {"bitsPerComponentInMemory", e.bits},
                                  {"bitsPerComponentSignificant", e.bits},
                                  {"componentCount", e.components},
                                  {"compressionType", e.compression},
                                  {"pixelDataType", e.isFloat ? "float" : "unsigned"},
                                  {"tileWidthPx", e.tile},
                                  {"tileHeightPx", e.tile}});
            auto frame = device.imageData(0);
            ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Write));
            frame->setPackedImage(pixels.data(), stride);
            device.close();
        }
        Tov::TifFileDevice device(path);
        ASSERT_TRUE(device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
            << e.file;
        auto frame = device.imageData(0);
        ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Read));
        std::vector<char> back(pixels.size());
        frame->packedImage(back.data(), stride);
        EXPECT_EQ(back, pixels) << e.file;
    }
}

}  // namespace
