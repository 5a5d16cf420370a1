// Frame objects open TIFF files through the TIFF device, which is not part of
// the library yet: until then a set answers its documents but no pixels.

#include <stdexcept>

#include "tov/jsonset/JsonFileDeviceImpl.h"

namespace Tov {

std::unique_ptr<IoImageDataDevice> JsonFileDevice::Impl::imageData(std::uint32_t) {
    checkOpen();
    throw std::logic_error("JsonFileDevice: frames need the TIFF device");
}

}  // namespace Tov
