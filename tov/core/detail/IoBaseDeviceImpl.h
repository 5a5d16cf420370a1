#pragma once
// Implementation object of IoBaseDevice, for byte devices inside the library
// that install their own implementation class derived from it.

#include "tov/core/Export.h"
#include "tov/core/IoDevice.h"

namespace Tov {

class TOV_INTERNAL IoBaseDevice::Impl {
public:
    virtual ~Impl();
    virtual void close();
    // std::logic_error "already open" when a mode is recorded.
    virtual bool open(OpenMode mode);

    // The byte devices' one mode check each, with their kept texts:
    // std::logic_error "device is not open", "device is not open for read" or
    // "device is not open for write" unless the recorded mode allows it and
    // `ready` holds (a file device also needs its stream).
    void requireOpen(bool ready = true) const;
    void requireReadable(bool ready = true) const;
    void requireWritable(bool ready = true) const;

    OpenMode mode = NotOpen;
};

}  // namespace Tov
