// Writes a small file through the file device, reads it back, maps part of it
// and copies it into a memory buffer: the byte devices every image file goes
// through.
//
//   byte_devices [file]     (default: byte_devices.bin in the current folder)

#include <cstdio>
#include <exception>
#include <string>

#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "byte_devices.bin";
    try {
        Tov::IoFileDevice file(path);
        if (!file.open(Tov::IoDevice::Write)) {
            std::fprintf(stderr, "cannot create %s\n", path.c_str());
            return 1;
        }
        const std::string text = "frames and metadata travel through byte devices\n";
        for (int i = 0; i < 100; ++i) file.writeData(text.data(), text.size());
        file.close();

        if (!file.open(Tov::IoDevice::Read)) {
            std::fprintf(stderr, "cannot open %s\n", path.c_str());
            return 1;
        }
        const long long size = file.size();
        file.seek(-static_cast<long long>(text.size()), Tov::IoDevice::End);
        const Tov::ByteBuffer last = file.readSome(text.size());
        const char* mapped = static_cast<const char*>(file.map(7, 6));
        std::printf("%s: %lld bytes, last line: %.*s", file.fileNameUtf8().c_str(), size,
                    static_cast<int>(last.size()), last.data());
        if (mapped) {
            std::printf("mapped bytes 7 to 12: %.6s\n", mapped);
            file.unmap(const_cast<char*>(mapped));
        }
        file.seek(0, Tov::IoDevice::Begin);
        Tov::IoMemoryBuffer memory;
        memory.setData(file.readSome(static_cast<size_t>(size)));
        file.close();
        std::printf("memory buffer holds %lld bytes, first byte '%c'\n", memory.size(), memory.data()[0]);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "error: %s\n", e.what());
        return 1;
    }
}
