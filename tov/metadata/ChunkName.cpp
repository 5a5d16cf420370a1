// Chunk names: prefix, optional name, optional decimal number and "!".
#include <charconv>
#include <string>

#include "tov/metadata/JsonMetadata.h"

namespace Tov::JsonMetadata {

namespace {

// Decimal digits without grouping: a text stream would follow a global locale that groups
// digits ("ImageDataSeq|1,000!").
void appendNumber(std::string& out, unsigned int number) {
    char digits[16];
    const auto result = std::to_chars(digits, digits + sizeof digits, number);
    out.append(digits, result.ptr);
}

}  // namespace

std::string chunkName(const std::string& prefix, unsigned int number) {
    std::string name = prefix;
    appendNumber(name, number);
    name += '!';
    return name;
}

std::string chunkName(const std::string& prefix, const std::string& name) {
    return prefix + name + '!';
}

std::string chunkName(const std::string& prefix, const std::string& name, unsigned int number) {
    std::string result = prefix + name;
    appendNumber(result, number);
    result += '!';
    return result;
}

}  // namespace Tov::JsonMetadata
