// Reads a JSON image set through the image-file facade and prints what the
// library sees, for the Python tests that write sets with other tools:
//
//   set_tool DOCUMENT
//
// prints one JSON object: "sequenceCount", "attributes", "loopIndexes" and
// "frames", each frame as rows of pixels of components ([y][x][c]).

#include <cstdint>
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/facade/IoImageFile.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: set_tool DOCUMENT\n");
        return 2;
    }
    try {
        Tov::IoImageFile set{std::string(argv[1])};
        if (!set.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr)) {
            std::fprintf(stderr, "set_tool: cannot open %s\n", argv[1]);
            return 1;
        }
        nlohmann::json out = {{"sequenceCount", set.sequenceCount()},
                              {"attributes", set.attributes()},
                              {"loopIndexes", set.allLoopIndexes()},
                              {"frames", nlohmann::json::array()}};
        for (unsigned s = 0; s < set.sequenceCount(); ++s) {
            auto frame = set.imageData(s);
            if (!frame->open(Tov::IoImageDataDevice::Read)) throw std::runtime_error("frame does not open");
            const long long width = frame->width(), height = frame->height(), channels = frame->channels();
            if (frame->bytesPerComponent() != 2)
                throw std::runtime_error("set_tool reads 16-bit frames only");
            std::vector<std::uint16_t> pixels(static_cast<std::size_t>(width * height * channels));
            frame->packedImage(pixels.data(), width * channels * 2);
            frame->close();
            nlohmann::json rows = nlohmann::json::array();
            for (long long y = 0; y < height; ++y) {
                nlohmann::json row = nlohmann::json::array();
                for (long long x = 0; x < width; ++x) {
                    const auto* pixel = &pixels[static_cast<std::size_t>((y * width + x) * channels)];
                    row.push_back(std::vector<std::uint16_t>(pixel, pixel + channels));
                }
                rows.push_back(std::move(row));
            }
            out["frames"].push_back(std::move(rows));
        }
        std::printf("%s\n", out.dump().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "set_tool: %s\n", e.what());
        return 1;
    }
    return 0;
}
