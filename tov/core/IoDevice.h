#pragma once
// Byte devices: one way to read, write, seek and map bytes, whether they live
// in a file (IoFileDevice) or in memory (IoMemoryBuffer).
//
// Positions, offsets and sizes are long long; byte counts of transfers and
// mapping lengths are size_t. A byte device is closed by close(); owners close
// it before destroying it.

#include <cstddef>
#include <memory>

#include "tov/core/DefaultInitAllocator.h"
#include "tov/core/Export.h"

namespace Tov {

class TOV_EXPORT IoDevice {
public:
    // Bits 1 read, 2 write (truncating), 4 append; 0x100 added to one of them
    // makes the device readable and writable. Only the six values 0x001,
    // 0x002, 0x004, 0x101, 0x102 and 0x104 open a device.
    enum OpenMode : unsigned {
        NotOpen = 0x000,
        Read = 0x001,
        Write = 0x002,
        Append = 0x004,
        Update = 0x100,
        ReadUpdate = 0x101,
        WriteUpdate = 0x102,
        AppendUpdate = 0x104,
    };
    // The numbering of SEEK_SET, SEEK_CUR and SEEK_END.
    enum Origin : int { Begin = 0, Current = 1, End = 2 };

    friend constexpr OpenMode operator|(OpenMode a, OpenMode b) {
        return static_cast<OpenMode>(static_cast<unsigned>(a) | static_cast<unsigned>(b));
    }

    virtual ~IoDevice();
    virtual OpenMode openMode() const = 0;
    virtual bool atEnd() const = 0;
    virtual void close() = 0;
    virtual bool open(OpenMode mode) = 0;
    virtual long long pos() const = 0;
    virtual void seek(long long offset, Origin origin) = 0;
    virtual long long size() = 0;
    virtual size_t readData(void* dst, size_t n) = 0;
    virtual size_t writeData(const void* src, size_t n) = 0;
    // Address of the byte at `position`, or null when no mapping was made
    // (the caller then reads the bytes instead).
    virtual void* map(long long position, size_t length) = 0;
    virtual void unmap(void* address) = 0;
};

// Open-mode bookkeeping and small conveniences shared by the byte devices; the
// state lives in an implementation object (see IoBaseDeviceImpl.h).
class TOV_EXPORT IoBaseDevice : public IoDevice {
public:
    class Impl;

    IoBaseDevice();
    ~IoBaseDevice() override;
    IoBaseDevice(const IoBaseDevice&) = delete;
    IoBaseDevice& operator=(const IoBaseDevice&) = delete;

    OpenMode openMode() const override;
    void close() override;
    bool open(OpenMode mode) override;

    bool isOpen() const { return openMode() != 0; }
    bool isReadible() const { return (openMode() & (Read | Update)) != 0; }
    bool isWritable() const { return (openMode() & (Write | Append | Update)) != 0; }
    bool isTruncated() const { return (openMode() & Write) != 0; }
    bool isSequential() const { return false; }

    // One byte through readData; *c receives it, or 0 when nothing was read.
    bool getChar(char* c);
    // One byte through writeData; true when exactly one byte was written.
    bool putChar(char c);
    // Overwrites the recorded mode; nothing is opened or closed.
    void setOpenMode(OpenMode mode);

    // Up to n bytes from the current position, in a buffer shrunk to the count read.
    template <class Buffer = ByteBuffer>
    Buffer readSome(size_t n) {
        Buffer buffer;
        buffer.resize(n);
        buffer.resize(readData(buffer.data(), n));
        return buffer;
    }

protected:
    explicit IoBaseDevice(std::unique_ptr<Impl> impl);
    Impl& baseImpl() const { return *m_impl; }

private:
    std::unique_ptr<Impl> m_impl;
};

}  // namespace Tov
