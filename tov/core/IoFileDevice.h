#pragma once
// Byte device over a file. It reads and writes at explicit offsets against a
// position of its own, so every copy of the device (a process forked from the
// one that opened it) reads the file's bytes whatever the others do with the
// same open file; short reads are served from a small read-ahead and short
// writes gathered, as a stdio stream would. Only a regular file opens: a
// FIFO, socket, device or folder is refused at once, without blocking (open
// returns false), and so is an existing name of one when writing. Maps file
// regions into memory on request and reports the file's status-change time as
// a Julian day. One thread at a time uses a device.

#include <string>

#include "tov/core/IoDevice.h"

namespace Tov {

class TOV_EXPORT IoFileDevice : public IoBaseDevice {
public:
    class Impl;

    IoFileDevice();
    explicit IoFileDevice(const std::wstring& fileName);
    explicit IoFileDevice(const std::string& fileNameUtf8);  // std::range_error on invalid UTF-8
    // Closes a stream still open (errors ignored) and releases live mappings;
    // owners close explicitly to learn about failures.
    ~IoFileDevice() override;

    void setFileName(const std::wstring& fileName);
    void setFileName(const std::string& fileNameUtf8);
    std::wstring fileName() const;
    std::string fileNameUtf8() const;

    // Status-change time of the open file as a Julian day number.
    double fileCreationTime() const;
    // The file descriptor. Bytes written reach it at flush(), a read, a
    // mapping or close().
    int handle() const;
    void flush();

    bool atEnd() const override;
    // std::system_error when buffered writes could not be written out or the
    // system reports a failed close (a write it could not finish, EIO); the
    // device is closed and its descriptor released all the same.
    void close() override;
    // False when the file cannot be opened or is not a regular file (errno
    // tells which: EISDIR for a folder, ENOTSUP for anything else).
    bool open(OpenMode mode) override;
    // The next open() that writes a new file (Write or WriteUpdate) takes
    // fd, a new empty regular file open for reading and writing (the hidden
    // file of a replacement), instead of opening the file by its name; the
    // device owns fd from here on and closes it when it goes unopened.
    TOV_INTERNAL void takeNewFile(int fd) noexcept;
    // Closes without writing: the bytes still gathered are dropped. For a
    // copy of a writer in a process that did not open it (a forked child),
    // which must change nothing of the file.
    TOV_INTERNAL void abandon() noexcept;
    long long pos() const override;
    void seek(long long offset, Origin origin) override;
    long long size() override;
    size_t readData(void* dst, size_t n) override;
    size_t writeData(const void* src, size_t n) override;
    // Null when the range reaches past the end of the file or the system
    // refuses the mapping; std::system_error when the file's size cannot be
    // read.
    void* map(long long position, size_t length) override;
    void unmap(void* address) override;

private:
    Impl& impl() const;
};

}  // namespace Tov
