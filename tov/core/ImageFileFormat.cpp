#include "tov/core/detail/ImageFileFormat.h"

#include <stdexcept>

namespace Tov::detail {
namespace {

template <class Char>
bool hasExtensionOf(std::basic_string_view<Char> name, std::span<const std::string_view> extensions) {
    const auto dot = name.rfind(Char('.'));
    if (dot == name.npos) throw std::out_of_range("file name without an extension");
    const auto extension = name.substr(dot);
    for (const std::string_view wanted : extensions) {
        if (extension.size() != wanted.size()) continue;
        bool same = true;
        for (size_t i = 0; i < wanted.size() && same; ++i) {
            // Compared in the character's own width: a wide character past
            // 8 bits is never taken for the letter of its low byte.
            Char c = extension[i];
            if (c >= Char('A') && c <= Char('Z')) c = static_cast<Char>(c - Char('A') + Char('a'));
            same = c == static_cast<Char>(static_cast<unsigned char>(wanted[i]));
        }
        if (same) return true;
    }
    return false;
}

}  // namespace

bool hasExtension(std::string_view name, std::span<const std::string_view> extensions) {
    return hasExtensionOf(name, extensions);
}

bool hasExtension(std::wstring_view name, std::span<const std::string_view> extensions) {
    return hasExtensionOf(name, extensions);
}

}  // namespace Tov::detail
