#pragma once
// Byte device over a growable byte buffer that it owns: file images held in
// memory, and chunk maps being assembled before they are written.

#include "tov/core/IoDevice.h"

namespace Tov {

class TOV_EXPORT IoMemoryBuffer : public IoBaseDevice {
public:
    class Impl;

    IoMemoryBuffer();
    // n bytes copied from data, or left unfilled when data is null.
    IoMemoryBuffer(size_t n, const void* data);
    explicit IoMemoryBuffer(const ByteBuffer& bytes);
    explicit IoMemoryBuffer(ByteBuffer&& bytes);  // copies; the argument keeps its bytes
    ~IoMemoryBuffer() override;

    // Resize to n bytes (new ones unfilled), then copy n bytes from data when
    // it is not null. Position, append origin and mode are kept.
    void setData(size_t n, const void* data);
    void setData(const ByteBuffer& bytes);
    void setData(ByteBuffer&& bytes);

    char* data();
    const char* data() const;
    // The number of bytes held, in any state.
    long long size() override;
    long long size() const;

    bool atEnd() const override;
    bool open(OpenMode mode) override;
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    size_t readData(void* dst, size_t n) override;
    size_t writeData(const void* src, size_t n) override;
    void* map(long long position, size_t length) override;
    void unmap(void* address) override;

private:
    Impl& impl() const;
};

}  // namespace Tov
