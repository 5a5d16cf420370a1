#pragma once
// Conversion of one legacy experiment record into a loop object of the experiment document.
// Internal to tov/metadata.
#include <nlohmann/json.hpp>

namespace Tov::JsonMetadata {

// {"type", "count"[, "parameters"]} of one legacy experiment record; null for a record without
// a loop (kind 11 or above, no "uLoopPars_dic", a null parameter record).
nlohmann::json loadExperimentLoopOld(const nlohmann::json& record);

// The time period object of a period record ("startMs", "periodMs", "durationMs", "periodDiff");
// null when its "uiCount_u32" is 0. Stores that count into *count when it is not 0.
nlohmann::json readTimePeriod(const nlohmann::json& record, int* count);

}  // namespace Tov::JsonMetadata
