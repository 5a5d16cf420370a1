#include "tov/legacy/LegacyMessage.h"

#include <cstdio>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "tov/core/StringConversions.h"

namespace TovLegacy {
namespace {

// One character at a time, so that a single bad code point costs only itself.
std::string toUtf8Lenient(const wchar_t* text, size_t length) {
    std::string out;
    out.reserve(length);
    for (size_t i = 0; i < length; ++i) {
        try {
            out += Tov::StringConversions::wstring_to_utf8(std::wstring(1, text[i]));
        } catch (const std::range_error&) {
            out += "\xEF\xBF\xBD";  // U+FFFD
        }
    }
    return out;
}

}  // namespace

void PrintLegacyMessageUtf8(std::string_view text) {
    // Bytes, never a format: a "%" in a runtype name or a file's text prints as is.
    // Writing bytes also keeps working after other narrow output on stdout.
    if (text.empty()) return;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void PrintLegacyMessage(const wchar_t* text) {
    if (!text) return;
    const size_t length = std::wcslen(text);
    std::string utf8;
    try {
        utf8 = Tov::StringConversions::wstring_to_utf8(std::wstring(text, length));
    } catch (const std::range_error&) {
        utf8 = toUtf8Lenient(text, length);
    } catch (...) {
        return;  // printing must not throw (bad_alloc)
    }
    PrintLegacyMessageUtf8(utf8);
}

}  // namespace TovLegacy
