#pragma once
// An image file: open and close it, map sequence indexes to loop coordinates,
// read (and where the format allows, write) its metadata as JSON, and hand out
// one frame object per sequence. Implemented by the Qx5, TIFF and JSON-set
// devices. Every operation raises only exceptions derived from std::exception.

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/IoImageDataDevice.h"

namespace Tov {

class TOV_EXPORT IoImageFileDevice {
public:
    // Bit 0 loads the Qx5 chunk map at open, bit 1 stores it at close.
    enum OpenOptions : unsigned {
        NoOptions = 0x0,
        LoadChunkMap = 0x1,
        StoreChunkMap = 0x2,
        DefaultOptions = 0x3,
    };
    friend constexpr OpenOptions operator|(OpenOptions a, OpenOptions b) {
        return static_cast<OpenOptions>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
    }

    IoImageFileDevice() = default;
    IoImageFileDevice(const IoImageFileDevice&) = delete;
    IoImageFileDevice& operator=(const IoImageFileDevice&) = delete;

    virtual ~IoImageFileDevice();
    // False when the file cannot be opened or is not of the device's format;
    // a device may then store a code of its own through error. The Qx5 and
    // TIFF devices then leave errno at the error of the system call that
    // failed, or 0 when none did (the C interface reports which).
    virtual bool open(IoDevice::OpenMode mode, OpenOptions options, int* error) = 0;
    virtual void close() = 0;
    virtual IoDevice::OpenMode openMode() = 0;
    virtual std::string filename() = 0;  // UTF-8
    virtual unsigned sequenceCount() = 0;
    virtual bool sequenceIndex(const std::vector<unsigned>& loopIndexes, unsigned* index) = 0;
    virtual std::vector<unsigned> loopIndexes(unsigned index) = 0;
    virtual std::vector<std::vector<unsigned>> allLoopIndexes() = 0;
    virtual nlohmann::json rawMetadata() = 0;
    virtual nlohmann::json attributes() = 0;
    virtual void setAttributes(const nlohmann::json& attributes) = 0;
    virtual nlohmann::json metadata() = 0;
    virtual void setMetadata(const nlohmann::json& metadata) = 0;
    // pointer: a JSON pointer into the frame's document; empty for all of it.
    virtual nlohmann::json frameMetadata(unsigned index, const std::string& pointer) = 0;
    virtual void setFrameMetadata(unsigned index, const nlohmann::json& frameMetadata) = 0;
    virtual nlohmann::json experiment() = 0;
    virtual void setExperiment(const nlohmann::json& experiment) = 0;
    virtual nlohmann::json textInfo() = 0;
    virtual void setTextInfo(const nlohmann::json& textInfo) = 0;
    // A new, closed frame object; it must not outlive this device.
    virtual std::unique_ptr<IoImageDataDevice> imageData(unsigned index) = 0;
    virtual nlohmann::json customMetadata(const std::string& name) = 0;
    virtual nlohmann::json customMetadata(const std::string& name, unsigned index) = 0;
};

}  // namespace Tov
