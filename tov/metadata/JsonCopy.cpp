// Generic copies between JSON objects.
#include "tov/metadata/JsonMetadata.h"
#include "tov/metadata/detail/Json.h"

namespace Tov::JsonMetadata {

bool jcpy(nlohmann::json& dst, const std::string& dstKey, const nlohmann::json& src,
          const std::string& srcKey, JsonTest test, JsonConversion conv) {
    // When the key is missing or the test rejects the value, dst stays untouched, without even an
    // empty member.
    const nlohmann::json* v = detail::find(src, srcKey);
    if (!v || !test(*v)) return false;
    detail::member(dst, dstKey) = conv(*v);
    return true;
}

void jcpyarray(nlohmann::json& dst, const std::string& dstKey, const nlohmann::json& src,
               const std::vector<std::string>& srcKeys) {
    nlohmann::json& out = detail::member(dst, dstKey);
    out = nlohmann::json::array();
    for (const std::string& key : srcKeys) {
        // Missing keys leave no gap, so an element's position does not tell which key it came
        // from: with the second of three keys absent, the third value lands at index 1.
        if (const nlohmann::json* v = detail::find(src, key)) out.push_back(*v);
    }
}

void jcpyarray(nlohmann::json& dst, const std::string& dstKey, const nlohmann::json& src,
               const std::vector<std::string>& srcKeys, const nlohmann::json& fallback, JsonTest test,
               JsonConversion conv) {
    nlohmann::json& out = detail::member(dst, dstKey);
    out = nlohmann::json::array();
    for (const std::string& key : srcKeys) {
        const nlohmann::json* v = detail::find(src, key);
        // One element per key, so positions match srcKeys. The fallback passes through conv as
        // well and must therefore be in the source's form, not the converted one.
        out.push_back(conv(v && test(*v) ? *v : fallback));
    }
}

nlohmann::json jgetnotnull(const nlohmann::json& src, const std::vector<std::string>& keys) {
    // The order of the keys is their priority.
    for (const std::string& key : keys) {
        if (const nlohmann::json* v = detail::find(src, key)) return *v;
    }
    return nullptr;
}

}  // namespace Tov::JsonMetadata
