// Records of version-2 files, stored in the XML form of variants.
#include <cstdint>

#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/LegacyAllocations.h"

namespace Tov::JsonMetadata {

nlohmann::json jsonFromSerializedVariant(const ByteBuffer& buffer) {
    // A text that does not load is null; one that could not load for want of memory is an error.
    const detail::LegacyAllocationCheck allocations;
    TovLegacy::CZxVariant record;
    record.EnableTypeChange(true);

    void* text = const_cast<char*>(buffer.data());
    const auto length = static_cast<unsigned int>(buffer.size());
    TovLegacy::CZxVariant parameters;
    parameters.Append(TovLegacy::CZxVariant(text, TovLegacy::CZxStringW(L"rawStringUTF8", 0)));
    parameters.Append(TovLegacy::CZxVariant(length, TovLegacy::CZxStringW(L"rawStringLen", 0)));

    TovLegacy::CZxSerializerXMLString serializer;
    const int loaded = serializer.Load(record, parameters);
    allocations.check();
    if (loaded != 0) return nullptr;
    nlohmann::json result;
    makeJsonFromCZxVariant(result, record);
    return result;
}

}  // namespace Tov::JsonMetadata
