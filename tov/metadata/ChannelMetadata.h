#pragma once
// The public channel metadata document: the file's contents (frame and channel counts) and one
// entry per channel (picture plane) combining the channel's own description (name, colour,
// wavelengths) with the global loop map, microscope and volume, refined by the plane's and its
// sample's records (component count and ranges, pinhole, objective, modality, stage matrices).

#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::JsonMetadata {

// `globalMetadata` is the document of globalMetadata() for the same file; the component minima
// and maxima hold one value per component of all channels in channel order (empty when the
// device keeps no ranges). A file without a picture-metadata record gets one synthetic channel
// ("Mono" or "RGB"); then std::runtime_error "Cannot parse image attributes" without
// "Attributes_dic", "Wrong component count" when it gives no positive component count. A plane
// that the plane count promises but the list lacks fails with the JSON library's type error.
TOV_EXPORT nlohmann::json metadata(const nlohmann::json& rawMetadata, const nlohmann::json& globalMetadata,
                                   const std::vector<float>& componentMinima,
                                   const std::vector<float>& componentMaxima);

}  // namespace Tov::JsonMetadata
