/*
 * Turns raw metadata, frames and extra chunks into a Qx5 file or an in-memory image by driving the
 * library's own device through one write sequence, which ends with closing it. The file and memory
 * routes differ in what the device writes to, not in the steps. The in-memory functions keep a
 * plain pointer to a buffer whose ownership has moved into a device or container, so they copy the
 * bytes out after closing that owner but while it is still alive. Qx5Example derives metadata,
 * pixels and times from the same few fields, so a test can check what it reads back against
 * sample() and frameTimeMs().
 */
#include "support/Qx5Fixture.h"

#include <cstring>
#include <memory>
#include <stdexcept>

#include "tov/core/IoMemoryBuffer.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/qx5/detail/Qx5FileDeviceImpl.h"

namespace TovTest {

namespace {

using nlohmann::json;

// Legacy loop kinds of the experiment record.
constexpr unsigned kTimeLoop = 1;
constexpr unsigned kZStackLoop = 4;
// Legacy compression codes: 0 lossless, 1 lossy, anything else none.
constexpr int kLossless = 0;
constexpr int kNoCompression = 2;

// Index 7 gives "i0000000007_dic". A 32-bit unsigned has at most ten digits, so the padding length
// cannot go below zero.
std::string itemName(unsigned index) {
    std::string digits = std::to_string(index);
    return "i" + std::string(10 - digits.size(), '0') + digits + "_dic";
}

// The position of a frame in the vector is its sequence index. A refused open or frame throws
// before close() is reached, which leaves the device to its destructor.
void fill(Tov::Qx5FileDevice& device, const json& raw, const std::vector<Frame>& frames,
          const Chunks& chunks) {
    if (!device.open(Tov::IoDevice::WriteUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("Qx5 fixture: cannot open the file for writing");
    device.setRawMetadata(raw);
    for (size_t k = 0; k < frames.size(); ++k)
        if (!device.setImageData(frames[k], static_cast<unsigned>(k)))
            throw std::runtime_error("Qx5 fixture: frame " + std::to_string(k) + " refused");
    for (const auto& [name, data] : chunks) device.setChunkedData(name, data);
    device.close();
}

}  // namespace

void writeQx5File(const std::string& path, const json& raw, const std::vector<Frame>& frames,
                  const Chunks& chunks) {
    Tov::Qx5FileDevice device(path);
    fill(device, raw, frames, chunks);
}

std::vector<char> qx5Image(const json& raw, const std::vector<Frame>& frames, const Chunks& chunks) {
    auto memory = std::make_unique<Tov::IoMemoryBuffer>();
    // Taken before the move below empties the unique_ptr; the buffer itself lives on inside the
    // device.
    Tov::IoMemoryBuffer* bytes = memory.get();
    const auto device = Tov::DeviceOverImpl<Tov::Qx5FileDevice>::make(
        std::make_unique<Tov::Qx5FileDevice::Impl>(std::move(memory)));
    fill(*device, raw, frames, chunks);
    const char* data = static_cast<const char*>(bytes->data());
    // A copy, because the buffer goes away with the device on return.
    return std::vector<char>(data, data + bytes->size());
}

std::vector<char> withoutChunks(const std::vector<char>& image, const std::vector<std::string>& names) {
    auto memory = std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data());
    Tov::IoMemoryBuffer* bytes = memory.get();
    Tov::Qx5FileDevice::ChunkedDevice container(std::move(memory));
    if (!container.open(Tov::IoDevice::ReadUpdate, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("Qx5 fixture: image does not open");
    for (const std::string& name : names) container.removeChunkFromMap(name);
    // The bytes are fetched only after closing, so that they include the new map; address and size
    // are asked for again because the buffer may have grown.
    container.close();
    const char* data = static_cast<const char*>(bytes->data());
    return std::vector<char>(data, data + bytes->size());
}

Tov::ByteBuffer chunkOf(const std::vector<char>& image, const std::string& name) {
    auto memory = std::make_unique<Tov::IoMemoryBuffer>(image.size(), image.data());
    Tov::Qx5FileDevice::ChunkedDevice container(std::move(memory));
    if (!container.open(Tov::IoDevice::Read, Tov::IoImageFileDevice::DefaultOptions, nullptr))
        throw std::runtime_error("Qx5 fixture: image does not open");
    // Loaded into a local while the container is open, so that it can be closed before the data is
    // returned.
    Tov::ByteBuffer data = container.loadChunk(name);
    container.close();
    return data;
}

Frame readFrame(Tov::IoImageFileDevice& device, unsigned seq, Tov::IoImageDataDevice::OpenMode mode) {
    const auto frame = device.imageData(seq);
    if (!frame->open(mode)) throw std::runtime_error("Qx5 fixture: frame does not open");
    // The same stride sizes the buffer and is handed to packedImage, so the two cannot disagree
    // about where a row starts.
    const long long stride = frame->packedLineSize(4);
    Frame pixels(static_cast<size_t>(stride * frame->height()));
    frame->packedImage(pixels.data(), stride);
    frame->close();
    return pixels;
}

Tov::ByteBuffer doubles(const std::vector<double>& values) {
    Tov::ByteBuffer bytes(values.size() * sizeof(double));
    // An empty vector may have a null data(), which memcpy does not accept even for zero bytes.
    // The doubles are copied in the byte order of the host.
    if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
    return bytes;
}

unsigned Qx5Example::rowSize() const {
    const unsigned bytes = bitsInMemory <= 8 ? 1 : 2;
    // Adding 3 before the integer division rounds up to a multiple of 4: 5 pixels of 3 one-byte
    // channels are 15 bytes and give 16, while the default 64 x 2 x 2 = 256 stays as it is.
    return (width * bytes * channels + 3) / 4 * 4;
}

unsigned Qx5Example::sample(unsigned seq, unsigned x, unsigned y, unsigned c) const {
    // Shifting a 32-bit value by 32 is undefined, so that width gets its full mask separately; 12
    // significant bits give 4095.
    const unsigned mask = bitsSignificant >= 32 ? ~0u : (1u << bitsSignificant) - 1;
    // Frame 1, row 3, column 2, channel 0 gives 1009 + 393 + 14 = 1416, which 8 significant bits
    // cut to 136. Overflow is harmless, as unsigned arithmetic wraps.
    return (seq * 1009u + y * 131u + x * 7u + c * 50021u) & mask;
}

json Qx5Example::rawMetadata() const {
    const unsigned bytes = bitsInMemory <= 8 ? 1 : 2;
    json attributes = {
        {"uiWidth_u32", width},
        {"uiWidthBytes_u32", rowSize()},
        {"uiHeight_u32", height},
        {"uiComp_u32", channels},
        {"uiBpcInMemory_u32", bytes * 8},
        {"uiBpcSignificant_u32", bitsSignificant},
        {"uiSequenceCount_u32", sequenceCount()},
        {"eCompression_i32", lossless ? kLossless : kNoCompression},
    };
    if (lossless) attributes["dCompressionParam_dbl"] = 0.0;

    // The top is the position of the last plane, one step short of count times step: 3 planes lie
    // at 0, 2 and 4. zPlanes must be at least 1, since the subtraction is unsigned.
    const json zStack = {{"eType_u32", kZStackLoop},
                         {"uLoopPars_dic",
                          {{"uiCount_u32", zPlanes},
                           {"dZLow_dbl", 0.0},
                           {"dZHigh_dbl", 2.0 * (zPlanes - 1)},
                           {"dZStep_dbl", 2.0},
                           {"iType_i32", 0}}}};
    // The Z loop is the single next level of the time loop, so the frame count is the product of
    // both, 2 x 3 = 6 by default. The doubled braces around itemName(0) make an object with one
    // member; a single pair would make an array of two.
    const json time = {{"eType_u32", kTimeLoop},
                       {"uLoopPars_dic", {{"uiCount_u32", timePoints}, {"dPeriod_dbl", 100.0}}},
                       {"uiNextLevelCount_u32", 1},
                       {"ppNextLevelEx_dic", {{itemName(0), zStack}}}};

    static const char* const names[] = {"DAPI", "GFP", "RFP", "Cy5"};
    static const unsigned colors[] = {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu};
    // Started as an object so that it is written as an empty one, not as null, when there are no
    // channels.
    json planes = json::object();
    for (unsigned c = 0; c < channels; ++c)
        planes[itemName(c)] = {{"sDescription_str", names[c % 4]},
                               {"uiColor_u32", colors[c % 4]},
                               {"uiCompCount_u32", 1},
                               {"uiSampleIndex_u32", 0}};
    const json pictures = {{"uiCount_u32", channels}, {"sPlaneNew_dic", planes}};

    return {{"Attributes_dic", attributes},
            {"Experiment_dic", time},
            {"Metadata_dic", {{"sPicturePlanes_dic", pictures}}},
            {"TextInfo_dic", {{"TextInfoItem_4_str", "fixture"}, {"TextInfoItem_5_str", "Qx5 example"}}}};
}

std::vector<Frame> Qx5Example::frames() const {
    const unsigned bytes = bitsInMemory <= 8 ? 1 : 2;
    std::vector<Frame> out;
    for (unsigned seq = 0; seq < sequenceCount(); ++seq) {
        Frame frame(static_cast<size_t>(rowSize()) * height);
        // The loops below do not touch the padding at the end of a row; clearing it first keeps
        // the whole frame deterministic, so frames can be compared byte by byte.
        std::memset(frame.data(), 0, frame.size());
        for (unsigned y = 0; y < height; ++y)
            for (unsigned x = 0; x < width; ++x)
                for (unsigned c = 0; c < channels; ++c) {
                    // Channels of one pixel lie side by side: with 2 channels of 2 bytes, column 3
                    // of channel 1 starts (3 x 2 + 1) x 2 = 14 bytes into its row.
                    char* p = frame.data() + static_cast<size_t>(y) * rowSize() + (x * channels + c) * bytes;
                    const unsigned value = sample(seq, x, y, c);
                    if (bytes == 1) {
                        *p = static_cast<char>(value);
                    } else {
                        // Narrowed first so that exactly two bytes are copied; memcpy also spares
                        // the char buffer any alignment demand.
                        const auto v16 = static_cast<unsigned short>(value);
                        std::memcpy(p, &v16, 2);
                    }
                }
        out.push_back(std::move(frame));
    }
    return out;
}

Chunks Qx5Example::chunks() const {
    std::vector<double> times;
    // One time per frame in sequence order; the default six frames give 0 to 500 ms, 48 bytes in
    // all.
    for (unsigned seq = 0; seq < sequenceCount(); ++seq) times.push_back(frameTimeMs(seq));
    return {{"CustomData|AcqTimesCache!", doubles(times)}};
}

void writeExampleQx5(const std::string& path, const Qx5Example& example) {
    writeQx5File(path, example.rawMetadata(), example.frames(), example.chunks());
}

std::vector<char> exampleQx5Image(const Qx5Example& example) {
    return qx5Image(example.rawMetadata(), example.frames(), example.chunks());
}

}  // namespace TovTest
