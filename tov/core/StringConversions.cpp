/*
 * Converts text between UTF-8, UTF-16 and wide strings, with the wide string as the hub: UTF-8 and
 * UTF-16 meet only through it. Each converter walks its input once, checks a character before
 * appending it to a local string, and returns that string at the end, so a throw discards what was
 * built. Nothing is kept between calls.
 */
#include "tov/core/StringConversions.h"

#include <cstdint>
#include <stdexcept>

// Hand-written so that exactly the malformed inputs are rejected (lone
// surrogates, truncated and overlong sequences, values above 0x10FFFF) on every
// standard library, with the same texts and without partial results.

namespace Tov {
namespace StringConversions {
namespace {

constexpr const char* kToBytesError = "wstring_convert: to_bytes error";
constexpr const char* kFromBytesError = "wstring_convert: from_bytes error";

bool isScalarValue(std::uint32_t c) {
    return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF);
}

std::uint32_t codePoint(wchar_t c) {
    static_assert(sizeof(wchar_t) == 4, "wide strings hold UTF-32");
    // Where wchar_t is signed, a negative character becomes a number far above 0x10FFFF here, so
    // isScalarValue refuses it.
    return static_cast<std::uint32_t>(c);
}

// Expects a value that isScalarValue has passed: the last branch takes everything from 0x10000 up
// without a check. For example, 0x20AC gives E2 82 AC.
void appendUtf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

std::string wstring_to_utf8(const std::wstring& text) {
    std::string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const std::uint32_t c = codePoint(w);
        if (!isScalarValue(c)) throw std::range_error(kToBytesError);
        appendUtf8(out, c);
    }
    return out;
}

std::wstring utf8_to_wstring(const std::string& text) {
    std::wstring out;
    // Enough for any input, since each wide character uses up at least one byte.
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* const end = p + text.size();
    while (p < end) {
        const unsigned char lead = *p;
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++p;
            continue;
        }
        int length = 0;
        std::uint32_t c = 0;
        std::uint32_t least = 0;  // smallest value of that length: anything below is overlong
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2, c = lead & 0x1F, least = 0x80;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3, c = lead & 0x0F, least = 0x800;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4, c = lead & 0x07, least = 0x10000;
        } else {
            throw std::range_error(kFromBytesError);  // continuation byte, C0/C1 or F5..FF
        }
        // Must come before the loop, which reads p[1] to p[length - 1] without looking at `end`.
        if (end - p < length) throw std::range_error(kFromBytesError);
        for (int i = 1; i < length; ++i) {
            if ((p[i] & 0xC0) != 0x80) throw std::range_error(kFromBytesError);
            c = (c << 6) | (p[i] & 0x3F);
        }
        // The lead byte alone cannot rule these out: E0 80 80 decodes to 0, below 0x800; ED A0 80
        // to the surrogate 0xD800; F4 90 80 80 to 0x110000.
        if (c < least || !isScalarValue(c)) throw std::range_error(kFromBytesError);
        out.push_back(static_cast<wchar_t>(c));
        p += length;
    }
    return out;
}

std::u16string wstring_to_utf16(const std::wstring& text) {
    std::u16string out;
    out.reserve(text.size());
    for (wchar_t w : text) {
        const std::uint32_t c = codePoint(w);
        if (!isScalarValue(c)) throw std::range_error(kToBytesError);
        if (c < 0x10000) {
            out.push_back(static_cast<char16_t>(c));
        } else {
            // For 0x1F600 the offset is 0xF600: its upper bits, 0x3D, give D83D and its low ten
            // bits, 0x200, give DE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
        }
    }
    return out;
}

std::wstring utf16_to_wstring(const std::u16string& text) {
    std::wstring out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const std::uint32_t unit = text[i];
        if (unit < 0xD800 || unit > 0xDFFF) {
            out.push_back(static_cast<wchar_t>(unit));
            continue;
        }
        // A low surrogate cannot come first, and the length test keeps text[i + 1] inside the
        // string.
        if (unit > 0xDBFF || i + 1 == text.size()) throw std::range_error(kToBytesError);
        const std::uint32_t low = text[i + 1];
        if (low < 0xDC00 || low > 0xDFFF) throw std::range_error(kToBytesError);
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. No range check is needed, as the
        // highest pair, DBFF DFFF, gives exactly 0x10FFFF.
        out.push_back(static_cast<wchar_t>(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00)));
        // Steps over the low surrogate, which would otherwise be read as an unpaired one.
        ++i;
    }
    return out;
}

}  // namespace StringConversions
}  // namespace Tov
