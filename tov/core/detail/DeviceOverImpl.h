#pragma once
// The one way to a device built over an implementation object of the
// library's or a test's making (a byte device of its own, an Impl subclass),
// and to the implementation object of a device the library made. Programs
// cannot complete an Impl, so the devices' constructors from one are private
// and hidden; this template is their friend.

#include <memory>
#include <utility>

namespace Tov {

template <class Device>
struct DeviceOverImpl {
    // std::invalid_argument for a null implementation.
    static std::unique_ptr<Device> make(std::unique_ptr<typename Device::Impl> impl) {
        return std::unique_ptr<Device>(new Device(std::move(impl)));
    }
    static typename Device::Impl& implOf(Device& device) { return *device.m_impl; }
};

}  // namespace Tov
