#pragma once
// The TIFF image-file device, over a byte device (a file by path, or a file
// image in memory) that libtiff reaches only through client procedures.
// The device knows no TIFF layout itself: after libtiff has opened the file
// it registers the private tags and hands every question to a format
// strategy, BaseFormat (any TIFF, one frame) or its subclass TovFormat
// (multi-page files carrying acquisition metadata in private tags). Frames
// are ImageData objects on that strategy; their property 3
// (PropertyStrictTiff) turns a frame that cannot be decoded from zeroed rows
// into an exception.
//
// libtiff's messages go to handlers of the handle itself: warnings are
// dropped, the last error is kept with the device and added to the text of a
// failed read that a strict frame throws. Nothing process-wide is touched,
// so other libtiff users keep their handlers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"
#include "tov/core/IoImageDataDevice.h"
#include "tov/core/IoImageFileDevice.h"

// libtiff's handle, as tiffio.h declares it; callers need no libtiff headers.
typedef struct tiff TIFF;

namespace Tov {

class TOV_EXPORT TifFileDevice : public IoImageFileDevice {
public:
    class Impl;
    struct Fields;
    class BaseFormat;
    class TovFormat;
    class ImageData;

    // The text from the last "." on, ASCII lower-cased, is ".tif", ".tiff" or
    // ".stk"; a name without any "." throws std::out_of_range.
    static bool isAcceptableFilename(const std::wstring& filename);
    static bool isAcceptableFilename(const std::string& filenameUtf8);

    // None of the constructors opens anything. The default one has no byte
    // device and never opens (file operations only).
    TifFileDevice();
    explicit TifFileDevice(const std::wstring& path);
    explicit TifFileDevice(const std::string& pathUtf8);
    TifFileDevice(size_t size, const void* data);
    ~TifFileDevice() override;

    TifFileDevice(const TifFileDevice&) = delete;
    TifFileDevice& operator=(const TifFileDevice&) = delete;

    // Modes 1 (read) and 2 (write a new file; the byte device is opened
    // 0x102, readable too, where it allows that, because libtiff reads back
    // directory links); anything else, including append, returns false with
    // the byte device left closed. Options and error pointer are not used.
    bool open(IoDevice::OpenMode mode, OpenOptions options, int* error) override;
    void close() override;
    IoDevice::OpenMode openMode() override;
    std::string filename() override;
    unsigned sequenceCount() override;
    bool sequenceIndex(const std::vector<unsigned>& coords, unsigned* seq) override;
    std::vector<unsigned> loopIndexes(unsigned seq) override;
    std::vector<std::vector<unsigned>> allLoopIndexes() override;
    nlohmann::json rawMetadata() override;
    nlohmann::json attributes() override;
    // Writing only: std::logic_error on a device open for reading. The frame's
    // samples are written as they are, so only 8-, 16- and 32-bit unsigned
    // and 32-bit float samples of 1 to 65535 components are taken; any other
    // bitsPerComponentInMemory, pixelDataType or componentCount throws
    // std::invalid_argument and changes nothing.
    void setAttributes(const nlohmann::json& attributes) override;
    nlohmann::json metadata() override;
    // Writing only: std::logic_error on a device open for reading.
    void setMetadata(const nlohmann::json& metadata) override;
    nlohmann::json frameMetadata(unsigned seq, const std::string& pointer) override;
    void setFrameMetadata(unsigned seq, const nlohmann::json& frameMetadata) override;
    nlohmann::json experiment() override;
    void setExperiment(const nlohmann::json& experiment) override;
    nlohmann::json textInfo() override;
    void setTextInfo(const nlohmann::json& textInfo) override;
    // Writes pending fields of a new file first (std::runtime_error when
    // libtiff refuses one); the frame is not opened and its index unchecked.
    std::unique_ptr<IoImageDataDevice> imageData(unsigned seq) override;
    nlohmann::json customMetadata(const std::string& name) override;
    nlohmann::json customMetadata(const std::string& name, unsigned seq) override;

private:
    // Over an implementation object: reached through DeviceOverImpl
    // (tov/core/detail/DeviceOverImpl.h), never by programs.
    TOV_INTERNAL explicit TifFileDevice(std::unique_ptr<Impl> impl);
    template <class Device>
    friend struct DeviceOverImpl;

    std::unique_ptr<Impl> m_impl;
};

}  // namespace Tov
