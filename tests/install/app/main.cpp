// Built outside the tree against the installed library.
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "tov/core/Exception.h"
#include "tov/core/IoFileDevice.h"
// The facade's header under its former name still serves programs.
#include "tov/core/IoImageFile.h"
#include "tov/core/IoMemoryBuffer.h"
#include "tov/core/StringConversions.h"
#include "tov/jsonset/JsonFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

// A program cannot complete a device's implementation object, so it cannot
// build a device over one either.
template <class Device>
constexpr bool builtOverImpl = std::is_constructible_v<Device, std::unique_ptr<typename Device::Impl>>;
static_assert(!builtOverImpl<Tov::Qx5FileDevice> && !builtOverImpl<Tov::TifFileDevice> &&
              !builtOverImpl<Tov::JsonFileDevice>);

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    const std::string path = std::string(argv[1]) + "/app-\xC3\xA9.bin";
    Tov::IoFileDevice file(path);
    if (!file.open(Tov::IoDevice::WriteUpdate)) return 3;
    if (file.writeData("hello", 5) != 5) return 4;
    file.seek(0, Tov::IoDevice::Begin);
    // The byte buffer as the library's signatures spell it.
    using Bytes = std::vector<char, Tov::detail::default_init_allocator<char>>;
    static_assert(std::is_same_v<Bytes, Tov::ByteBuffer>);
    const Bytes back = file.readSome<Bytes>(5);
    file.close();

    Tov::IoMemoryBuffer memory(back);
    if (!memory.open(Tov::IoDevice::Read) || std::string(memory.data(), memory.size()) != "hello") return 5;
    memory.close();

    try {
        Tov::StringConversions::utf8_to_wstring("\xC3");
        return 6;
    } catch (const std::range_error&) {
    }
    try {
        throw Tov::Exception::Aborted();
    } catch (const std::runtime_error& e) {
        if (std::string(e.what()) != "aborted") return 7;
    }
    const Tov::IoImageFile none(path);  // a ".bin" file is of no format
    if (!none.isNull()) return 8;
    Tov::IoImageFile::Attributes attributes;
    if (nlohmann::json(attributes).at("compressionType") != "none") return 9;
    std::printf("ok\n");
    return 0;
}
