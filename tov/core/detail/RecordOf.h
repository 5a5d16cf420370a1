#pragma once
// A record of Tov::IoImageFileRecords filled from its JSON form, for every
// layer that reads documents into records (the devices, the facade).

#include <nlohmann/json.hpp>

#include "tov/core/IoImageFileRecords.h"

namespace Tov::detail {

// The record's defaults, then what its conversion reads of the value (and
// the JSON library's errors, as the conversion gives them).
template <class Record>
Record recordOf(const nlohmann::json& value) {
    Record record{};
    value.get_to(record);
    return record;
}

}  // namespace Tov::detail
