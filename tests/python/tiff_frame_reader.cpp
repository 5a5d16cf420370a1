// Reads frame 0 of TIFF files through the C++ device, the road beside the C
// interface: the device opens the file, the frame gives its packed image
// (rows of width x channels samples, no padding) with failures thrown.
//
//   tiff_frame_reader LIST
//
// LIST names one file a line. For each, FILE.frame receives the frame's
// bytes, or FILE.error the text of what refused it ("open failed" when the
// device declined the file). One process serves a whole table of files.

#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tov/core/IoDevice.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

std::vector<char> readFrame(const std::string& path) {
    Tov::TifFileDevice device(path);
    if (!device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("open failed");
    std::unique_ptr<Tov::IoImageDataDevice> frame = device.imageData(0);
    frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
    if (!frame->open(Tov::IoImageDataDevice::Read)) throw std::runtime_error("frame did not open");
    const long long stride = frame->packedLineSize(1);
    std::vector<char> bytes(static_cast<size_t>(stride * frame->height()));
    frame->packedImage(bytes.data(), stride);
    return bytes;
}

void write(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(data, static_cast<std::streamsize>(size));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tiff_frame_reader LIST\n";
        return 2;
    }
    std::ifstream list(argv[1]);
    std::string path;
    while (std::getline(list, path)) {
        if (path.empty()) continue;
        try {
            const std::vector<char> bytes = readFrame(path);
            write(path + ".frame", bytes.data(), bytes.size());
        } catch (const std::exception& e) {
            const std::string text = e.what();
            write(path + ".error", text.data(), text.size());
        }
    }
    return 0;
}
