#pragma once
// The public frame metadata document of one frame: every channel entry of the channel metadata
// document with the frame's acquisition time and stage position added, and the file's contents.
// Built on every request from documents the device has cached, so it must stay cheap.

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tov/core/Export.h"

namespace Tov::JsonMetadata {

// `globalMetadata`, `channelMetadata` and `experiment` are the file's cached documents;
// `frameTimeMs` the frame's time from the start of the acquisition (NaN or infinite: not
// recorded, the file-wide time is reported); `loopIndexes` the frame's row of the loop-index
// table. `selector` is a JSON pointer into the result (empty: the whole document); a member or
// element that is not there reads as null. An invalid pointer, or one that runs into a number,
// string or boolean, raises the JSON library's parse or out-of-range error.
TOV_EXPORT nlohmann::json frameMetadata(const nlohmann::json& globalMetadata,
                                        const nlohmann::json& channelMetadata,
                                        const nlohmann::json& experiment, double frameTimeMs,
                                        const std::vector<unsigned>& loopIndexes,
                                        const std::string& selector);

}  // namespace Tov::JsonMetadata
