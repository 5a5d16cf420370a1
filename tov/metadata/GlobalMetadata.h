#pragma once
// The global metadata document: what an image file records about its acquisition as a whole,
// condensed from the raw metadata document, the experiment and the text information. The
// channel and frame metadata documents are derived from it; devices build it once and cache it.

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::JsonMetadata {

// Builds the document with the sections "contents", "loops", "microscope", "position", "time" and
// "volume" (null where nothing filled a section). `experiment` is the experiment document or null,
// `textInfo` the text-information document or null, `fileCreationTime` a Julian day number (0
// when the data is not a file). Throws std::runtime_error "Cannot parse image attributes" when
// the raw document has no "Attributes_dic"; lets the JSON library's type errors through.
TOV_EXPORT nlohmann::json globalMetadata(const nlohmann::json& rawMetadata, const nlohmann::json& experiment,
                                         const nlohmann::json& textInfo, double fileCreationTime);

}  // namespace Tov::JsonMetadata
