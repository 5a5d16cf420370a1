// Writes a small Qx5 acquisition through the library's write path: two time
// points of three Z planes, two channels stored as interleaved components,
// 64 x 48 pixels of 16 bits, and each frame's acquisition time.
//
//   make_qx5 PATH [--lossless]
//
// --lossless stores every frame as one zlib stream.
//
// A Qx5 file is written in three steps on a device opened with
// IoDevice::WriteUpdate: the raw metadata (the legacy records as
// type-suffixed JSON: "Attributes_dic", "Experiment_dic", "Metadata_dic",
// "TextInfo_dic"), then one pixel buffer per sequence index, then any custom
// chunks; close() stores the chunk map.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "tov/qx5/Qx5FileDevice.h"

namespace {

constexpr unsigned kWidth = 64;
constexpr unsigned kHeight = 48;
constexpr unsigned kChannels = 2;
constexpr unsigned kTimePoints = 2;
constexpr unsigned kZPlanes = 3;
constexpr double kPeriodMs = 100.0;
constexpr double kZStepUm = 2.0;
// Rows are padded to a multiple of 4 bytes.
constexpr unsigned kRowBytes = (kWidth * kChannels * 2 + 3) / 4 * 4;

// Legacy loop kinds and compression codes.
constexpr unsigned kTimeLoop = 1;
constexpr unsigned kZStackLoop = 4;
constexpr int kLossless = 0;
constexpr int kUncompressed = 2;

// Items of legacy lists are named i0000000000_dic, i0000000001_dic, ...
std::string item(unsigned index) {
    char name[32];
    std::snprintf(name, sizeof name, "i%010u_dic", index);
    return name;
}

nlohmann::json acquisition(bool lossless) {
    using nlohmann::json;
    json attributes = {{"uiWidth_u32", kWidth},
                       {"uiWidthBytes_u32", kRowBytes},
                       {"uiHeight_u32", kHeight},
                       {"uiComp_u32", kChannels},
                       {"uiBpcInMemory_u32", 16},
                       {"uiBpcSignificant_u32", 16},
                       {"uiSequenceCount_u32", kTimePoints * kZPlanes},
                       {"eCompression_i32", lossless ? kLossless : kUncompressed}};
    if (lossless) attributes["dCompressionParam_dbl"] = 0.0;

    // The outermost loop first; each loop names the loops nested in it.
    const json zStack = {{"eType_u32", kZStackLoop},
                         {"uLoopPars_dic",
                          {{"uiCount_u32", kZPlanes},
                           {"dZLow_dbl", 0.0},
                           {"dZHigh_dbl", kZStepUm * (kZPlanes - 1)},
                           {"dZStep_dbl", kZStepUm},
                           {"iType_i32", 0}}}};
    const json experiment = {{"eType_u32", kTimeLoop},
                             {"uLoopPars_dic", {{"uiCount_u32", kTimePoints}, {"dPeriod_dbl", kPeriodMs}}},
                             {"uiNextLevelCount_u32", 1},
                             {"ppNextLevelEx_dic", {{item(0), zStack}}}};

    // One picture plane per channel: its name, display colour and component.
    const json channels = {
        {item(0), {{"sDescription_str", "DAPI"}, {"uiColor_u32", 0xFF0000u}, {"uiCompCount_u32", 1}}},
        {item(1), {{"sDescription_str", "GFP"}, {"uiColor_u32", 0x00FF00u}, {"uiCompCount_u32", 1}}}};
    const json metadata = {{"sPicturePlanes_dic", {{"uiCount_u32", kChannels}, {"sPlaneNew_dic", channels}}}};

    return {{"Attributes_dic", attributes},
            {"Experiment_dic", experiment},
            {"Metadata_dic", metadata},
            {"TextInfo_dic", {{"TextInfoItem_5_str", "make_qx5 example"}}}};
}

// Frame `seq`: a gradient per channel that moves with the sequence index.
Tov::ByteBuffer frame(unsigned seq) {
    Tov::ByteBuffer pixels(kRowBytes * kHeight, 0);
    for (unsigned y = 0; y < kHeight; ++y)
        for (unsigned x = 0; x < kWidth; ++x)
            for (unsigned c = 0; c < kChannels; ++c) {
                const std::uint16_t value = static_cast<std::uint16_t>(1000 * c + 100 * seq + 10 * y + x);
                std::memcpy(pixels.data() + y * kRowBytes + (x * kChannels + c) * 2, &value, 2);
            }
    return pixels;
}

// "AcqTimesCache": the acquisition time of every frame in milliseconds, as
// little-endian doubles.
Tov::ByteBuffer frameTimes() {
    Tov::ByteBuffer bytes(kTimePoints * kZPlanes * sizeof(double));
    for (unsigned seq = 0; seq < kTimePoints * kZPlanes; ++seq) {
        const double ms = kPeriodMs * (seq / kZPlanes) + 10.0 * (seq % kZPlanes);
        std::memcpy(bytes.data() + seq * sizeof ms, &ms, sizeof ms);
    }
    return bytes;
}

}  // namespace

int main(int argc, char** argv) {
    const bool lossless = argc == 3 && std::strcmp(argv[2], "--lossless") == 0;
    if (argc < 2 || argc > 3 || argv[1][0] == '-' || (argc == 3 && !lossless)) {
        std::fprintf(stderr, "usage: make_qx5 PATH [--lossless]\n");
        return 2;
    }
    try {
        Tov::Qx5FileDevice device{std::string(argv[1])};
        if (!device.open(Tov::IoDevice::WriteUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr)) {
            std::fprintf(stderr, "make_qx5: cannot create %s\n", argv[1]);
            return 1;
        }
        device.setRawMetadata(acquisition(lossless));
        for (unsigned seq = 0; seq < kTimePoints * kZPlanes; ++seq)
            if (!device.setImageData(frame(seq), seq)) throw std::runtime_error("frame refused");
        device.setChunkedData("CustomData|AcqTimesCache!", frameTimes());
        device.close();
    } catch (const std::exception& e) {
        std::fprintf(stderr, "make_qx5: %s\n", e.what());
        return 1;
    }
    return 0;
}
