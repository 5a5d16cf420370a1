#pragma once
// Imaging-modality names of a picture plane, from its modality bit mask.

#include <cstdint>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::JsonMetadata {

// Appends to `flags` (null becomes an array) the name of every modality bit set in the low 32 bits
// of `mask`, in a fixed order that is not the order of the bits. A mask with neither the
// fluorescence (0x1) nor the brightfield (0x2) bit gives one name only: "brightfield" for three
// components, "fluorescence" otherwise. Names already in `flags` are left as they are.
TOV_EXPORT void translateModalityFlags(nlohmann::json& flags, std::uint64_t mask, int componentCount);

}  // namespace Tov::JsonMetadata
