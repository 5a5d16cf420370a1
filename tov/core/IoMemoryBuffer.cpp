/*
 * Serves reads, writes, seeks and mappings from one growable byte buffer in memory. The state sits
 * in the Impl handed to the base class, whose mode decides which calls are allowed: open sets it,
 * and the transfer calls check it before touching the bytes. Reads and writes share one position.
 * setData, data and size skip that check, so the bytes can be filled before open and inspected in
 * any state.
 */
#include "tov/core/IoMemoryBuffer.h"

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "tov/core/detail/IoBaseDeviceImpl.h"

namespace Tov {
namespace {

// Writes never grow the bytes past this size.
constexpr unsigned long long kLargestSize = 0x7FFFFFFFFFFFFFFEull;

}  // namespace

class TOV_INTERNAL IoMemoryBuffer::Impl : public IoBaseDevice::Impl {
public:
    ByteBuffer bytes;
    // Set when a read gets fewer bytes than it asked for; seek, writeData, setData and open clear
    // it.
    bool atEnd = false;
    // Writes below this offset are moved up to it; it is 0 except in the append modes.
    long long appendOrigin = 0;
    // Never negative, but may lie past the end of the bytes.
    long long position = 0;

    long long size() const { return static_cast<long long>(bytes.size()); }
    // Compares addresses as integers because p may belong to an unrelated object; subtracting only
    // after address >= first keeps the difference from wrapping.
    bool owns(const void* p) const {
        const auto address = reinterpret_cast<std::uintptr_t>(p);
        const auto first = reinterpret_cast<std::uintptr_t>(bytes.data());
        return !bytes.empty() && address >= first && address - first < bytes.size();
    }
};

IoMemoryBuffer::IoMemoryBuffer() : IoBaseDevice(std::make_unique<Impl>()) {}

IoMemoryBuffer::IoMemoryBuffer(size_t n, const void* data) : IoMemoryBuffer() {
    setData(n, data);
}

IoMemoryBuffer::IoMemoryBuffer(const ByteBuffer& bytes) : IoMemoryBuffer() {
    impl().bytes = bytes;
}

IoMemoryBuffer::IoMemoryBuffer(ByteBuffer&& bytes) : IoMemoryBuffer() {
    impl().bytes = bytes;
}

IoMemoryBuffer::~IoMemoryBuffer() = default;

IoMemoryBuffer::Impl& IoMemoryBuffer::impl() const {
    // The cast holds because every constructor delegates to the default one, which installs this
    // Impl.
    return static_cast<Impl&>(baseImpl());
}

void IoMemoryBuffer::setData(size_t n, const void* data) {
    Impl& d = impl();
    if (n != 0 && data && d.owns(data)) {
        // The source is part of our own bytes: move it to the front before a
        // resize could free it.
        const size_t offset = static_cast<const char*>(data) - d.bytes.data();
        // With 10 bytes held and data at offset 4, n may be at most 6.
        if (n > d.bytes.size() - offset)
            throw std::invalid_argument("IoMemoryBuffer::setData: source runs past the end of the buffer");
        // Source and destination can overlap, hence memmove.
        std::memmove(d.bytes.data(), d.bytes.data() + offset, n);
        d.bytes.resize(n);
    } else {
        d.bytes.resize(n);
        if (n != 0 && data) std::memcpy(d.bytes.data(), data, n);
    }
    d.atEnd = false;
}

void IoMemoryBuffer::setData(const ByteBuffer& bytes) {
    Impl& d = impl();
    if (&bytes != &d.bytes) d.bytes = bytes;
    d.atEnd = false;
}

void IoMemoryBuffer::setData(ByteBuffer&& bytes) {
    Impl& d = impl();
    if (&bytes != &d.bytes) d.bytes = bytes;
    d.atEnd = false;
}

char* IoMemoryBuffer::data() {
    return impl().bytes.data();
}

const char* IoMemoryBuffer::data() const {
    return impl().bytes.data();
}

long long IoMemoryBuffer::size() {
    return impl().size();
}

long long IoMemoryBuffer::size() const {
    return impl().size();
}

bool IoMemoryBuffer::atEnd() const {
    impl().requireOpen();
    return impl().atEnd;
}

bool IoMemoryBuffer::open(OpenMode mode) {
    Impl& d = impl();
    if (d.mode != NotOpen) throw std::logic_error("already open");
    d.atEnd = false;
    switch (static_cast<unsigned>(mode)) {
        case Read:
        case ReadUpdate:
            d.appendOrigin = 0, d.position = 0;
            break;
        case Write:
        case WriteUpdate:
            d.bytes.clear();  // the reserved room stays
            d.appendOrigin = 0, d.position = 0;
            break;
        case Append:
        case AppendUpdate:
            // Position starts at 0 so that an updating append can read the old bytes; writeData
            // does the move to the origin.
            d.appendOrigin = d.size(), d.position = 0;
            break;
        default:
            return false;
    }
    // Stored last, so an unknown mode returns false with the device still not open.
    d.mode = mode;
    return true;
}

long long IoMemoryBuffer::pos() const {
    impl().requireOpen();
    return impl().position;
}

void IoMemoryBuffer::seek(long long offset, Origin origin) {
    Impl& d = impl();
    d.atEnd = false;
    d.requireOpen();
    long long base = 0;
    switch (origin) {
        case Begin:
            base = 0;
            break;
        case Current:
            base = d.position;
            break;
        case End:
            base = d.size();
            break;
        default:
            throw std::invalid_argument("origin is incorrect");
    }
    long long target = 0;
    if (__builtin_add_overflow(base, offset, &target))
        throw std::invalid_argument(offset < 0 ? "pos points before origin"
                                               : "pos points beyond the largest size");
    if (target < 0) throw std::invalid_argument("pos points before origin");
    // Not limited to the size: seeking 5 past the end of 10 bytes gives 15, where a read returns 0
    // and a 2-byte write makes the size 17 with bytes 10 to 14 zero.
    d.position = target;
}

size_t IoMemoryBuffer::readData(void* dst, size_t n) {
    Impl& d = impl();
    d.atEnd = false;
    d.requireReadable();
    if (d.position >= d.size()) {
        d.atEnd = true;
        return 0;
    }
    const auto remaining = static_cast<size_t>(d.size() - d.position);
    size_t count = n;
    // Reading exactly up to the end leaves atEnd false; with 2 bytes left, asking for 2 does not
    // set it, asking for 3 does.
    if (remaining < n) {
        count = remaining;
        d.atEnd = true;
    }
    if (count != 0) std::memcpy(dst, d.bytes.data() + d.position, count);
    d.position += static_cast<long long>(count);
    return count;
}

size_t IoMemoryBuffer::writeData(const void* src, size_t n) {
    Impl& d = impl();
    d.atEnd = false;
    d.requireWritable();
    if (d.position < d.appendOrigin) d.position = d.appendOrigin;
    const auto position = static_cast<unsigned long long>(d.position);
    // Testing n first keeps the subtraction from wrapping.
    if (n > kLargestSize || position > kLargestSize - n)
        throw std::length_error("IoMemoryBuffer::writeData: the buffer cannot grow that large");
    const size_t end = static_cast<size_t>(position + n);
    if (end > d.bytes.size()) {
        const size_t oldSize = d.bytes.size();
        d.bytes.resize(end);
        // Only the gap between the old end and the position is not overwritten below.
        if (position > oldSize)
            std::memset(d.bytes.data() + oldSize, 0, static_cast<size_t>(position) - oldSize);
    }
    if (n != 0) std::memcpy(d.bytes.data() + position, src, n);
    d.position += static_cast<long long>(n);
    return n;
}

// Returns a pointer into the buffer itself, not a copy, so a later write or setData that resizes
// the bytes can invalidate it.
void* IoMemoryBuffer::map(long long position, size_t length) {
    Impl& d = impl();
    d.requireReadable();
    // The order matters: the difference is cast to unsigned only once position is known to lie
    // within 0 and the size.
    if (position < 0 || position > d.size() || length > static_cast<size_t>(d.size() - position))
        throw std::logic_error("cannot map beyond end");
    return d.bytes.data() + position;
}

void IoMemoryBuffer::unmap(void* address) {
    Impl& d = impl();
    d.requireReadable();
    // Nothing is released here; the address is only checked to lie within the held bytes.
    if (!d.owns(address)) throw std::logic_error("invalid address");
}

}  // namespace Tov
