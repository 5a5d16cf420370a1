/*
 * Holds the single table of image-file formats and lends it out as a read-only view; entry order
 * matters, since the first match wins.
 */
#include "tov/facade/detail/ImageFileFormats.h"

#include "tov/jsonset/JsonFileDevice.h"
#include "tov/qx5/Qx5FileDevice.h"
#include "tov/tiff/TifFileDevice.h"

namespace Tov::detail {
namespace {

constexpr ImageFileFormat kFormats[] = {
    imageFileFormat<Qx5FileDevice>(),
    imageFileFormat<TifFileDevice>(),
    imageFileFormat<JsonFileDevice>(/*isSet=*/true),
};

}  // namespace

std::span<const ImageFileFormat> imageFileFormats() {
    return kFormats;
}

}  // namespace Tov::detail
