// Writes the Qx5 files the Python tests and benchmarks need: without options
// the example acquisition of the fixture library (TovTest::Qx5Example), else
// other geometries, files without some frame chunks, files with extra
// chunks, files with no frame chunks at all (metadata for many frames,
// cheap to write), and channels without a name.
//
//   qx5_fixture_writer PATH [--width N] [--height N] [--channels N] [--time N]
//       [--z N] [--bits-in-memory 8|16] [--bits N] [--lossless] [--no-frames]
//       [--drop-frame SEQ]... [--chunk NAME TEXT]... [--unnamed-channel C]...

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/Qx5Fixture.h"

namespace {

bool number(const char* text, unsigned* out) {
    char* end = nullptr;
    const unsigned long value = std::strtoul(text, &end, 10);
    if (end == text || *end != '\0' || value > 0xFFFFFFFFul) return false;
    *out = static_cast<unsigned>(value);
    return true;
}

int usage() {
    std::fprintf(
        stderr,
        "usage: qx5_fixture_writer PATH [--width N] [--height N] [--channels N] [--time N] [--z N]\n"
        "       [--bits-in-memory 8|16] [--bits N] [--lossless] [--no-frames] [--drop-frame SEQ]...\n"
        "       [--chunk NAME TEXT]... [--unnamed-channel C]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    TovTest::Qx5Example example;
    TovTest::Chunks extra;
    std::vector<std::string> dropped;
    std::vector<unsigned> unnamed;  // channels whose plane has no description
    bool frames = true;
    const char* path = nullptr;
    const struct {
        const char* option;
        unsigned TovTest::Qx5Example::*field;
    } numeric[] = {
        {"--width", &TovTest::Qx5Example::width},
        {"--height", &TovTest::Qx5Example::height},
        {"--channels", &TovTest::Qx5Example::channels},
        {"--time", &TovTest::Qx5Example::timePoints},
        {"--z", &TovTest::Qx5Example::zPlanes},
        {"--bits-in-memory", &TovTest::Qx5Example::bitsInMemory},
        {"--bits", &TovTest::Qx5Example::bitsSignificant},
    };
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        bool known = false;
        for (const auto& n : numeric)
            if (std::strcmp(arg, n.option) == 0) {
                if (i + 1 >= argc || !number(argv[++i], &(example.*n.field))) return usage();
                known = true;
            }
        if (known) continue;
        unsigned seq = 0;
        if (std::strcmp(arg, "--lossless") == 0) {
            example.lossless = true;
        } else if (std::strcmp(arg, "--no-frames") == 0) {
            frames = false;
        } else if (std::strcmp(arg, "--drop-frame") == 0 && i + 1 < argc && number(argv[i + 1], &seq)) {
            dropped.push_back("ImageDataSeq|" + std::to_string(seq) + "!");
            ++i;
        } else if (std::strcmp(arg, "--unnamed-channel") == 0 && i + 1 < argc && number(argv[i + 1], &seq)) {
            unnamed.push_back(seq);
            ++i;
        } else if (std::strcmp(arg, "--chunk") == 0 && i + 2 < argc) {
            const std::string text = argv[i + 2];
            extra.emplace_back(argv[i + 1], Tov::ByteBuffer(text.begin(), text.end()));
            i += 2;
        } else if (path == nullptr && arg[0] != '-') {
            path = arg;
        } else {
            return usage();
        }
    }
    if (path == nullptr) return usage();
    try {
        TovTest::Chunks chunks = example.chunks();
        chunks.insert(chunks.end(), extra.begin(), extra.end());
        const std::vector<TovTest::Frame> pixels = frames ? example.frames() : std::vector<TovTest::Frame>();
        nlohmann::json raw = example.rawMetadata();
        // Plane items are named by their zero-padded index, so the object's
        // order is the channel order.
        nlohmann::json& planes = raw["Metadata_dic"]["sPicturePlanes_dic"]["sPlaneNew_dic"];
        for (const unsigned c : unnamed) {
            if (c >= planes.size()) throw std::runtime_error("--unnamed-channel: no such channel");
            std::next(planes.begin(), c)->erase("sDescription_str");
        }
        if (dropped.empty()) {
            TovTest::writeQx5File(path, raw, pixels, chunks);
        } else {
            const std::vector<char> image =
                TovTest::withoutChunks(TovTest::qx5Image(raw, pixels, chunks), dropped);
            std::ofstream out(path, std::ios::binary);
            out.write(image.data(), static_cast<std::streamsize>(image.size()));
            if (!out) throw std::runtime_error("cannot write " + std::string(path));
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "qx5_fixture_writer: %s\n", e.what());
        return 1;
    }
    return 0;
}
