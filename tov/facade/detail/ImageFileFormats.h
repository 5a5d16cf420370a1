#pragma once
// The image-file formats of the library, one row each, in the order a name is
// tried against them: Qx5, TIFF, JSON set. The facade chooses among all of
// them; the C interface passes the set's row over (it reads single files).

#include <span>

#include "tov/core/detail/ImageFileFormat.h"

namespace Tov::detail {

std::span<const ImageFileFormat> imageFileFormats();

}  // namespace Tov::detail
