#include "tov/core/detail/ByteDevice.h"

#include "tov/core/IoFileDevice.h"
#include "tov/core/IoMemoryBuffer.h"

namespace Tov::detail {
namespace {

// The one place that asks which byte device a format stands on.
IoFileDevice* fileOf(IoDevice* device) {
    return dynamic_cast<IoFileDevice*>(device);
}

const IoFileDevice* fileOf(const IoDevice* device) {
    return dynamic_cast<const IoFileDevice*>(device);
}

}  // namespace

void flushDevice(IoDevice& device) {
    if (IoFileDevice* file = fileOf(&device)) file->flush();
}

void syncDevice(IoDevice& device, Sync what) {
    IoFileDevice* file = fileOf(&device);
    if (file == nullptr) return;
    file->flush();
    syncFile(file->handle(), what);
}

void shrinkDevice(IoDevice& device, long long size) {
    if (size < 0) return;
    if (IoFileDevice* file = fileOf(&device)) {
        if (statusOf(file->handle()).st_size > size) truncateFile(file->handle(), size);
    } else if (auto* memory = dynamic_cast<IoMemoryBuffer*>(&device)) {
        if (memory->size() > size) memory->setData(static_cast<size_t>(size), nullptr);
    }
}

std::string deviceFileName(const IoDevice* device) {
    const IoFileDevice* file = fileOf(device);
    return file == nullptr ? std::string() : file->fileNameUtf8();
}

double deviceCreationTime(const IoDevice* device) {
    const IoFileDevice* file = fileOf(device);
    return file == nullptr ? 0.0 : file->fileCreationTime();
}

}  // namespace Tov::detail
