// Type-suffixed JSON: item names and Base64.
#include <charconv>
#include <string>

#include "tov/legacy/Base64Coder.h"
#include "tov/metadata/JsonMetadata.h"

namespace Tov::JsonMetadata {

std::string makeJsonArrayNameFromIndex(int index) {
    // "i" and 10 zero-filled digits, written without a locale.
    char digits[16];
    const auto end = std::to_chars(digits, digits + sizeof digits, index).ptr;
    const auto length = static_cast<std::size_t>(end - digits);
    std::string name = "i";
    if (index < 0) {
        name += '-';
        name.append(length < 10 ? 10 - length : 0, '0');
        name.append(digits + 1, end);
    } else {
        name.append(length < 10 ? 10 - length : 0, '0');
        name.append(digits, end);
    }
    return name;
}

std::string makeJsonItemName(const std::string& name, const std::string& suffix) {
    return name + "_" + suffix;
}

std::string makeVariantItemName(const std::string& key, std::string& suffix) {
    const std::size_t split = key.rfind('_');
    if (split == std::string::npos) {
        suffix = key;
        return key;
    }
    suffix = key.substr(split + 1);
    return key.substr(0, split);
}

nlohmann::json encodeBase64(const void* data, std::size_t size) {
    if (!data || size == 0) return nullptr;
    TovLegacy::Base64Coder coder;
    coder.Encode(static_cast<const unsigned char*>(data), size);
    unsigned int length = 0;
    const char* text = coder.EncodedBuffer(&length);
    return std::string(text, length);
}

std::vector<unsigned char> decodeBase64(const nlohmann::json& text) {
    // An empty byte array is written as null: read it back as one, so that such a record can
    // be written again.
    if (text.is_null()) return {};
    const std::string base64 = text.get<std::string>();  // type error 302 for a non-string
    TovLegacy::Base64Coder coder;
    coder.DecodeA(reinterpret_cast<const unsigned char*>(base64.data()),
                  static_cast<unsigned int>(base64.size()));
    std::size_t count = 0;
    const unsigned char* bytes = coder.DecodedBuffer(&count);
    if (!bytes || count == 0) return {};
    return std::vector<unsigned char>(bytes, bytes + count);
}

}  // namespace Tov::JsonMetadata
