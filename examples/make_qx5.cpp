// Writes a small Qx5 example file through the library's write path: two time
// points of three Z planes, two channels, 16-bit, 64 x 48 pixels.
//
//   make_qx5 PATH [--lossless] [--bits N]
//
// --lossless stores every frame as one zlib stream; --bits N (9 to 16)
// records N significant bits, the samples staying within them.

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>

#include "qx5/Qx5Fixture.h"

int main(int argc, char** argv) {
    TovTest::Qx5Example example;
    const char* path = nullptr;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lossless") == 0) {
            example.lossless = true;
        } else if (std::strcmp(argv[i], "--bits") == 0 && i + 1 < argc) {
            const long bits = std::strtol(argv[++i], nullptr, 10);
            if (bits < 9 || bits > 16) {
                std::fprintf(stderr, "make_qx5: --bits takes 9 to 16\n");
                return 2;
            }
            example.bitsSignificant = static_cast<unsigned>(bits);
        } else if (path == nullptr && argv[i][0] != '-') {
            path = argv[i];
        } else {
            path = nullptr;
            break;
        }
    }
    if (path == nullptr) {
        std::fprintf(stderr, "usage: make_qx5 PATH [--lossless] [--bits N]\n");
        return 2;
    }
    try {
        TovTest::writeExampleQx5(path, example);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_qx5: %s\n", e.what());
        return 1;
    }
    return 0;
}
