// Writes TIFF files through the library for the Python tests, each from the
// samples a test wrote beside it:
//
//   tiff_layout_writer LIST
//
// LIST is a JSON array with one object per file:
//   "path"        the TIFF file; its samples are in PATH.raw, every page's
//                 rows one after the other, components interleaved, in the
//                 machine's byte order
//   "attributes"  the attributes document of the file
//   "metadata"    (optional) the metadata document, set after the attributes
//   "pages"       how many frames the file gets (each a page)
//   "call"        how each frame is written: "packed" (setPackedImage),
//                 "strip" (writeCurrentStrip strip by strip), "tile"
//                 (writeCurrentTile tile by tile) or "plane"
//                 (writeCurrentPlane)
//   "road"        "device" (the TIFF device), "facade" (Tov::IoImageFile) or
//                 "set" (PATH names a set document, written through the
//                 facade with a time loop of the pages, each frame one TIFF
//                 file of all its components, frameN.tif)
// A file that fails stops the program with its error.

#include <cstdio>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/IoImageDataDevice.h"
#include "tov/facade/IoImageFile.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace {

using nlohmann::json;

std::vector<char> readBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// One frame's samples through the call the case names.
void writeFrame(Tov::IoImageDataDevice& frame, const std::string& call, const char* src, long long stride) {
    if (call == "packed") {
        frame.setPackedImage(src, stride);
    } else if (call == "plane") {
        frame.setCurrentPlane(0);
        frame.writeCurrentPlane(src, stride);
    } else if (call == "strip") {
        long long rows = 0;
        if (!frame.isStriped(&rows)) throw std::runtime_error("the frame is not striped");
        for (long long y = 0; y < frame.height(); y += rows) {
            frame.setCurrentStrip(y);
            frame.writeCurrentStrip(src + y * stride, stride);
        }
    } else if (call == "tile") {
        long long tw = 0, th = 0;
        if (!frame.isTiled(&tw, &th)) throw std::runtime_error("the frame is not tiled");
        const long long pixel = frame.componentsPerPixel() * frame.bitsPerComponentStored() / 8;
        for (long long y = 0; y < frame.height(); y += th)
            for (long long x = 0; x < frame.width(); x += tw) {
                frame.setCurrentTile(x, y);
                frame.writeCurrentTile(src + y * stride + x * pixel, stride);
            }
    } else {
        throw std::runtime_error("unknown call " + call);
    }
}

// The frames of the case; `set`, when the file is a set, gets each frame's
// one file named before it is written (a frame is then one file of every
// component).
template <class File>
void writeFrames(File& file, const json& entry, const std::vector<char>& samples, Tov::JsonFileDevice* set) {
    const json& a = entry.at("attributes");
    const long long stride = a.at("widthPx").get<long long>() * a.at("componentCount").get<long long>() *
                             (a.at("bitsPerComponentInMemory").get<long long>() / 8);
    const long long page = stride * a.at("heightPx").get<long long>();
    const int pages = entry.at("pages").get<int>();
    if (static_cast<long long>(samples.size()) != page * pages)
        throw std::runtime_error("samples of another size");
    for (int p = 0; p < pages; ++p) {
        if (set != nullptr) set->setFrameRef(p, {"frame" + std::to_string(p) + ".tif"});
        std::unique_ptr<Tov::IoImageDataDevice> frame = file.imageData(static_cast<unsigned>(p));
        if (!frame->open(Tov::IoImageDataDevice::Write)) throw std::runtime_error("a frame did not open");
        writeFrame(*frame, entry.at("call").get<std::string>(), samples.data() + p * page, stride);
        frame->close();
    }
    file.close();
}

void writeFile(const json& entry) {
    const std::string path = entry.at("path").get<std::string>();
    const std::vector<char> samples = readBytes(path + ".raw");
    const auto options = Tov::IoImageFileDevice::DefaultOptions;
    const std::string road = entry.at("road").get<std::string>();
    if (road == "facade" || road == "set") {
        std::unique_ptr<Tov::IoImageFileDevice> device = Tov::IoImageFile::createIoImageFileDevice(path);
        auto* set = dynamic_cast<Tov::JsonFileDevice*>(device.get());
        Tov::IoImageFile file(std::move(device));
        if (!file.open(Tov::IoDevice::Write, options, nullptr)) throw std::runtime_error("open failed");
        auto attributes = entry.at("attributes").get<Tov::IoImageFile::Attributes>();
        const int pages = entry.at("pages").get<int>();
        if (road == "set") attributes.sequenceCount = pages;
        file.setAttributes(attributes);
        if (road == "set")
            file.setExperiment({{Tov::IoImageFile::ExperimentLoopType::TimeLoop, pages, 0, {}}});
        if (entry.contains("metadata")) file.setMetadata(entry["metadata"].get<Tov::IoImageFile::Metadata>());
        writeFrames(file, entry, samples, set);
        return;
    }
    Tov::TifFileDevice file(path);
    if (!file.open(Tov::IoDevice::Write, options, nullptr)) throw std::runtime_error("open failed");
    file.setAttributes(entry.at("attributes"));
    if (entry.contains("metadata")) file.setMetadata(entry["metadata"]);
    writeFrames(file, entry, samples, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: tiff_layout_writer LIST\n");
        return 2;
    }
    std::string current;
    try {
        const std::vector<char> text = readBytes(argv[1]);
        for (const json& entry : json::parse(text.begin(), text.end())) {
            current = entry.value("path", std::string());
            writeFile(entry);
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tiff_layout_writer: %s: %s\n", current.c_str(), e.what());
        return 1;
    }
}
