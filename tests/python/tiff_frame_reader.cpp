// Reads frame 0 of TIFF files through the C++ device, the road beside the C
// interface: the device opens the file, the frame gives its packed image
// (rows of width x channels samples, no padding) with failures thrown.
//
//   tiff_frame_reader LIST
//
// LIST names one file a line. For each, FILE.frame receives the frame's
// bytes, or FILE.error the text of what refused it ("open failed" when the
// device declined the file). One process serves a whole table of files.
// A line "FILE<tab>S0,S1,..." reads those frames of the file in that order
// on one open device, the k-th into FILE.k.frame or FILE.k.error.

#include <exception>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tov/core/IoDevice.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

void openDevice(Tov::TifFileDevice& device) {
    if (!device.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("open failed");
}

std::vector<char> readFrame(Tov::TifFileDevice& device, unsigned seq) {
    std::unique_ptr<Tov::IoImageDataDevice> frame = device.imageData(seq);
    frame->setPropertyInt(Tov::IoImageDataDevice::PropertyStrictTiff, 1);
    if (!frame->open(Tov::IoImageDataDevice::Read)) throw std::runtime_error("frame did not open");
    // As the C interface does: what the file merely claims is refused before
    // a buffer is made for it.
    frame->checkBeforeRead();
    const long long stride = frame->packedLineSize(1);
    std::vector<char> bytes(static_cast<size_t>(stride * frame->height()));
    frame->packedImage(bytes.data(), stride);
    return bytes;
}

void write(const std::string& path, const char* data, size_t size) {
    std::ofstream out(path, std::ios::binary);
    out.write(data, static_cast<std::streamsize>(size));
}

// Calls read() and writes its bytes to `stem`.frame, or what it threw to
// `stem`.error.
template <class Read>
void answer(const std::string& stem, Read read) {
    try {
        const std::vector<char> bytes = read();
        write(stem + ".frame", bytes.data(), bytes.size());
    } catch (const std::exception& e) {
        const std::string text = e.what();
        write(stem + ".error", text.data(), text.size());
    }
}

// The frames of `order` ("0,1,2,0") of one open device.
void readFrames(const std::string& path, const std::string& order) {
    Tov::TifFileDevice device(path);
    std::string failure;
    try {
        openDevice(device);
    } catch (const std::exception& e) {
        failure = e.what();
    }
    std::istringstream list(order);
    std::string seq;
    for (unsigned k = 0; std::getline(list, seq, ','); ++k)
        answer(path + "." + std::to_string(k), [&] {
            if (!failure.empty()) throw std::runtime_error(failure);
            return readFrame(device, static_cast<unsigned>(std::stoul(seq)));
        });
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
        const size_t tab = path.find('\t');
        if (tab != std::string::npos) {
            readFrames(path.substr(0, tab), path.substr(tab + 1));
            continue;
        }
        answer(path, [&] {
            Tov::TifFileDevice device(path);
            openDevice(device);
            return readFrame(device, 0);
        });
    }
    return 0;
}
