// Writes a small plain TIFF file through the library's TIFF device: one frame
// of 64 x 48 pixels, one 16-bit grey component, stored in strips without
// compression. A TIFF device is written through the common device interface:
// the attributes document first, then the frame's pixels.
//
//   make_tiff PATH
//
// Pixel (x, y) holds 64 y + x. QX5Reader reads the file back through the
// library (examples/read_qx5.py PATH).

#include <cstdint>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/tiff/TifFileDevice.h"

namespace {

constexpr int kWidth = 64, kHeight = 48;

void writeTiff(const std::string& path) {
    Tov::TifFileDevice tiff(path);
    if (!tiff.open(Tov::IoDevice::Write, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("cannot create " + path);
    // Keys missing here keep their defaults: unsigned samples, no tiles.
    tiff.setAttributes({{"widthPx", kWidth},
                        {"heightPx", kHeight},
                        {"componentCount", 1},
                        {"bitsPerComponentInMemory", 16},
                        {"bitsPerComponentSignificant", 16},
                        {"compressionType", "none"}});

    std::vector<std::uint16_t> pixels(kWidth * kHeight);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) pixels[y * kWidth + x] = static_cast<std::uint16_t>(kWidth * y + x);
    auto frame = tiff.imageData(0);  // sets the TIFF fields of the attributes
    if (!frame->open(Tov::IoImageDataDevice::Write)) throw std::runtime_error("cannot write the frame");
    frame->setPackedImage(pixels.data(), kWidth * 2);
    frame->close();
    tiff.close();  // writes the TIFF directory
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_tiff PATH\n");
        return 2;
    }
    try {
        writeTiff(argv[1]);
        std::printf("%s: one frame of %d x %d, 16-bit grey\n", argv[1], kWidth, kHeight);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_tiff: %s\n", e.what());
        return 1;
    }
}
