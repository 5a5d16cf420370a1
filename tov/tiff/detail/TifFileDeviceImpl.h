#pragma once
// The state behind Tov::TifFileDevice: the byte device, the libtiff handle
// and the format strategy chosen when the file was opened.

#include <memory>
#include <string>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/IoDevice.h"
#include "tov/core/detail/DeviceOverImpl.h"
#include "tov/tiff/TifFileDevice.h"
#include "tov/tiff/detail/TifInternal.h"

namespace Tov {

// The device's state. The device counts as open exactly when `format` is set.
class TOV_TIFF_INTERNAL TifFileDevice::Impl {
public:
    Impl();
    explicit Impl(std::unique_ptr<IoDevice> device);
    // Closes the handle when set (flushing a file being written).
    virtual ~Impl();

    Impl(const Impl&) = delete;
    Impl& operator=(const Impl&) = delete;

    bool open(IoDevice::OpenMode mode);
    void close();
    bool isOpen() const { return format != nullptr; }
    // std::logic_error "device is not open" while closed.
    BaseFormat& strategy() const;

    ByteBuffer customData(const std::string& name);
    ByteBuffer customData(const std::string& name, unsigned seq);

    std::unique_ptr<IoDevice> device;
    TIFF* handle = nullptr;
    BaseFormat* format = nullptr;  // owned
    // libtiff's last error message on this handle (its warnings are dropped).
    std::string libtiffMessage;
};

}  // namespace Tov
