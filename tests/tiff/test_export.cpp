// Files written through the library for an independent reader: the Python
// tests run these cases with TOV_TIFF_EXPORT_DIR set and read the files with
// tifffile. Without the variable the files go to a temporary folder and are
// read back here.
//
// Samples: (x * 7 + y * 131 + c * 50021) masked to the depth for integers,
// x + y / 2 + c for floats; c counts the frame's components (blue, green,
// red for colour frames).

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <tiffio.h>

#include "support/TempDir.h"
#include "tov/api/Tov.h"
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

nlohmann::json attributesOf(const Export& e) {
    return {{"widthPx", e.width},
            {"heightPx", e.height},
            {"bitsPerComponentInMemory", e.bits},
            {"bitsPerComponentSignificant", e.bits},
            {"componentCount", e.components},
            {"compressionType", e.compression},
            {"pixelDataType", e.isFloat ? "float" : "unsigned"},
            {"tileWidthPx", e.tile},
            {"tileHeightPx", e.tile}};
}

long long rowBytes(const Export& e) {
    return static_cast<long long>(e.width) * e.components * (e.bits / 8);
}

void writeFile(const std::string& path, const Export& e, const std::vector<char>& pixels) {
    Tov::TifFileDevice device(path);
    ASSERT_TRUE(device.open(Tov::IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr));
    device.setAttributes(attributesOf(e));
    auto frame = device.imageData(0);
    ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Write));
    frame->setPackedImage(pixels.data(), rowBytes(e));
    device.close();
}

// The frame read back through the C++ device, rows without padding.
std::vector<char> readBack(const std::string& path, size_t size) {
    Tov::TifFileDevice device(path);
    if (!device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("open failed");
    auto frame = device.imageData(0);
    if (!frame->open(Tov::IoImageDataDevice::Read)) throw std::runtime_error("frame did not open");
    std::vector<char> back(size);
    frame->packedImage(back.data(), frame->packedLineSize(1));
    return back;
}

// The frame read back through the C interface, its picture's padding cut off.
std::vector<char> readBackThroughC(const std::string& path, const Export& e) {
    void* handle = Tov_FileOpenForReadUtf8(path.c_str());
    if (handle == nullptr) throw std::runtime_error("the C interface did not open the file");
    TovPicture picture{};
    const int result = Tov_FileGetImageData(handle, 0, &picture);
    std::vector<char> back;
    const auto row = static_cast<size_t>(rowBytes(e));
    if (result == TOV_OK && picture.components == unsigned(e.components) &&
        picture.bitsPerComponent == unsigned(e.bits))
        for (int y = 0; y < e.height; ++y) {
            const char* at = static_cast<const char*>(picture.buffer) + size_t(y) * picture.widthBytes;
            back.insert(back.end(), at, at + row);
        }
    Tov_DestroyPicture(&picture);
    Tov_FileClose(handle);
    return back;
}

std::string exportFolder(const TovTest::TempDir& temp) {
    const char* exportDir = std::getenv("TOV_TIFF_EXPORT_DIR");
    return exportDir ? std::string(exportDir) : temp.path().string();
}

TEST(TiffExport, LibraryWrittenFiles) {
    TovTest::TempDir temp;
    const std::string dir = exportFolder(temp);
    for (const Export& e : exports) {
        const std::string path = dir + "/" + e.file;
        const std::vector<char> pixels = samples(e);
        writeFile(path, e, pixels);
        EXPECT_EQ(readBack(path, pixels.size()), pixels) << e.file;
    }
}

// Every depth, sample type and component count the attributes can name, each
// written as the caller's samples: it is read back with those samples (by the
// C++ device and the C interface here; with TOV_TIFF_EXPORT_DIR set, the
// files listed in "depths.txt", one a line as "file bits components float",
// by tifffile and QX5Reader), or setAttributes refuses it before the file
// holds anything but libtiff's header.
// Regression: 12-, 1- and 24-bit samples were written under a BitsPerSample
// of their depth, cut to its packed row length, and read back as other
// values.
TEST(TiffExport, EveryWriteDepthIsStoredAsWrittenOrRefused) {
    TovTest::TempDir temp;
    const std::string dir = exportFolder(temp);
    std::vector<long long> depths{-8, 48, 64};
    for (long long bits = 0; bits <= 33; ++bits) depths.push_back(bits);
    struct Case {
        long long bits;
        bool isFloat;
        long long components;
    };
    std::vector<Case> cases;
    for (const long long bits : depths)
        for (const bool isFloat : {false, true})
            for (long long components = 1; components <= 5; ++components)
                cases.push_back({bits, isFloat, components});
    for (const long long components : {-1LL, 0LL, 65535LL, 65536LL, 65537LL})
        cases.push_back({8, false, components});
    std::ofstream listing(dir + "/depths.txt");
    for (const Case& c : cases) {
        const std::string file = "depth_" + std::to_string(c.bits) + (c.isFloat ? "f" : "u") + "_" +
                                 std::to_string(c.components) + ".tif";
        const std::string path = dir + "/" + file;
        const Export e{file.c_str(), 9,        5, static_cast<int>(c.bits), static_cast<int>(c.components), 0,
                       "none",       c.isFloat};
        const bool storable = (c.isFloat ? c.bits == 32 : c.bits == 8 || c.bits == 16 || c.bits == 32) &&
                              c.components >= 1 && c.components <= 65535;
        if (!storable) {
            {
                Tov::TifFileDevice device(path);
                ASSERT_TRUE(
                    device.open(Tov::IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr));
                const nlohmann::json before = device.attributes();
                try {
                    device.setAttributes(attributesOf(e));
                    ADD_FAILURE() << file << ": setAttributes took it";
                } catch (const std::invalid_argument& error) {
                    EXPECT_EQ(std::string(error.what()).rfind("TifFileDevice::setAttributes: ", 0), 0u)
                        << error.what();
                }
                EXPECT_EQ(device.attributes(), before) << file << ": the refusal changed the fields";
                device.close();
            }
            EXPECT_LE(std::filesystem::file_size(path), 8u) << file << ": more than libtiff's header";
            EXPECT_EQ(Tov_FileOpenForReadUtf8(path.c_str()), nullptr) << file;
            continue;
        }
        const std::vector<char> pixels = samples(e);
        writeFile(path, e, pixels);
        EXPECT_EQ(readBack(path, pixels.size()), pixels) << file;
        EXPECT_EQ(readBackThroughC(path, e), pixels) << file;
        listing << file << " " << c.bits << " " << c.components << " " << (c.isFloat ? 1 : 0) << "\n";
    }
}

// The values of the first directory's ExtraSamples entry in a little-endian
// classic TIFF, none without the entry.
std::optional<std::vector<uint16_t>> extraSamplesOf(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<unsigned char> b{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    const auto u16 = [&](size_t at) { return static_cast<uint16_t>(b.at(at) | b.at(at + 1) << 8); };
    const auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
    EXPECT_EQ(u16(0), 0x4949u);
    const size_t directory = u32(4);
    for (size_t i = 0; i < u16(directory); ++i) {
        const size_t entry = directory + 2 + 12 * i;
        if (u16(entry) != TIFFTAG_EXTRASAMPLES) continue;
        const uint32_t count = u32(entry + 4);
        const size_t values = count <= 2 ? entry + 8 : u32(entry + 8);
        std::vector<uint16_t> kinds;
        for (uint32_t k = 0; k < count; ++k) kinds.push_back(u16(values + 2 * k));
        return kinds;
    }
    return std::nullopt;
}

// A three-component frame is RGB or three grey channels by the metadata set
// last before its first write; its ExtraSamples follow that one, also when
// the fields were already written under the other (each imageData call
// writes the fields that changed).
TEST(TiffExport, ExtraSamplesFollowThePhotometricWritten) {
    TovTest::TempDir temp;
    const nlohmann::json rgb = {{"channels", {{{"volume", {{"componentCount", 3}}}}}}};
    const nlohmann::json channel = {{"volume", {{"componentCount", 1}}}};
    const nlohmann::json grey = {{"channels", {channel, channel, channel}}};
    const struct {
        const char* name;
        std::vector<nlohmann::json> metadata;
        uint16_t photometric;
        std::optional<std::vector<uint16_t>> extra;
    } cases[] = {
        {"rgb", {}, PHOTOMETRIC_RGB, std::nullopt},
        {"grey", {grey}, PHOTOMETRIC_MINISBLACK, std::vector<uint16_t>{0, 0}},
        {"grey_then_rgb", {grey, rgb}, PHOTOMETRIC_RGB, std::nullopt},
        {"rgb_grey_rgb_grey", {rgb, grey, rgb, grey}, PHOTOMETRIC_MINISBLACK, std::vector<uint16_t>{0, 0}},
    };
    for (const auto& c : cases) {
        const Export e{c.name, 13, 7, 16, 3, 0, "none", false};
        const std::string path = temp.file(std::string(c.name) + ".tif");
        const std::vector<char> pixels = samples(e);
        {
            Tov::TifFileDevice device(path);
            ASSERT_TRUE(device.open(Tov::IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr));
            device.setAttributes(attributesOf(e));
            device.imageData(0);
            for (const nlohmann::json& metadata : c.metadata) {
                device.setMetadata(metadata);
                device.imageData(0);
            }
            auto frame = device.imageData(0);
            ASSERT_TRUE(frame->open(Tov::IoImageDataDevice::Write));
            frame->setPackedImage(pixels.data(), rowBytes(e));
            device.close();
        }
        EXPECT_EQ(extraSamplesOf(path), c.extra) << c.name;
        TIFF* tiff = TIFFOpen(path.c_str(), "r");
        ASSERT_NE(tiff, nullptr) << c.name;
        uint16_t photometric = 0;
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_PHOTOMETRIC, &photometric), 1);
        EXPECT_EQ(photometric, c.photometric) << c.name;
        TIFFClose(tiff);
        EXPECT_EQ(readBack(path, pixels.size()), pixels) << c.name;
    }
}

}  // namespace
