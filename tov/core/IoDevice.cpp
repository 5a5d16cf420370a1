/*
 * Keeps the open mode of a byte device in an Impl object and checks transfers against it; a
 * derived device passes its own Impl to the protected constructor and supplies the readData and
 * writeData that getChar and putChar go through.
 */
#include "tov/core/IoDevice.h"

#include <stdexcept>

#include "tov/core/detail/IoBaseDeviceImpl.h"

namespace Tov {

IoDevice::~IoDevice() = default;

IoBaseDevice::Impl::~Impl() = default;

void IoBaseDevice::Impl::close() {
    mode = NotOpen;
}

bool IoBaseDevice::Impl::open(OpenMode newMode) {
    if (mode != NotOpen) throw std::logic_error("already open");
    mode = newMode;
    // Opening with NotOpen leaves the device closed and returns false.
    return mode != NotOpen;
}

void IoBaseDevice::Impl::requireOpen(bool ready) const {
    // The caller's own condition comes in as ready; IoFileDevice passes whether its descriptor is
    // valid.
    if (mode == NotOpen || !ready) throw std::logic_error("device is not open");
}

void IoBaseDevice::Impl::requireReadable(bool ready) const {
    // Update allows both directions: WriteUpdate, 0x102, masked with 0x101 leaves 0x100, so it may
    // read.
    if ((mode & (Read | Update)) == 0 || !ready) throw std::logic_error("device is not open for read");
}

void IoBaseDevice::Impl::requireWritable(bool ready) const {
    if ((mode & (Write | Append | Update)) == 0 || !ready)
        throw std::logic_error("device is not open for write");
}

IoBaseDevice::IoBaseDevice() : m_impl(std::make_unique<Impl>()) {}

IoBaseDevice::IoBaseDevice(std::unique_ptr<Impl> impl) : m_impl(std::move(impl)) {}

IoBaseDevice::~IoBaseDevice() = default;

IoDevice::OpenMode IoBaseDevice::openMode() const {
    return m_impl->mode;
}

void IoBaseDevice::close() {
    m_impl->close();
}

bool IoBaseDevice::open(OpenMode mode) {
    return m_impl->open(mode);
}

bool IoBaseDevice::getChar(char* c) {
    char byte = 0;
    const bool one = readData(&byte, 1) == 1;
    // A null c discards the byte, but the position has still moved past it.
    if (c) *c = one ? byte : '\0';
    return one;
}

bool IoBaseDevice::putChar(char c) {
    return writeData(&c, 1) == 1;
}

void IoBaseDevice::setOpenMode(OpenMode mode) {
    m_impl->mode = mode;
}

}  // namespace Tov
