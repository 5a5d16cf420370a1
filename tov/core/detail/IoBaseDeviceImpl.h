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

    OpenMode mode = NotOpen;
};

}  // namespace Tov
