#include "tov/legacy/CZxStringUtils.h"

#include <cstdint>
#include <limits>
#include <string>

namespace TovLegacy {
namespace {

template <class Ch>
bool isAsciiSpace(Ch c) {
    return c == Ch(' ') || (c >= Ch('\t') && c <= Ch('\r'));
}

// A decimal number at the start of text, read as the C library's strtol/strtoul
// read one but independent of the locale: white space, an optional sign, digits.
// The magnitude saturates at the largest 64-bit value.
template <class Ch>
struct Decimal {
    bool found = false;
    bool negative = false;
    bool overflow = false;
    uint64_t magnitude = 0;
};

template <class Ch>
Decimal<Ch> readDecimal(const Ch* text) {
    Decimal<Ch> d;
    if (!text) return d;
    while (isAsciiSpace(*text)) ++text;
    if (*text == Ch('+') || *text == Ch('-')) d.negative = *text++ == Ch('-');
    for (; *text >= Ch('0') && *text <= Ch('9'); ++text) {
        d.found = true;
        const uint64_t digit = static_cast<uint64_t>(*text - Ch('0'));
        if (d.magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10)
            d.overflow = true;
        else
            d.magnitude = d.magnitude * 10 + digit;
    }
    return d;
}

// As strtol: clamped to the 64-bit signed range.
template <class Ch>
int64_t signedValue(const Decimal<Ch>& d) {
    constexpr uint64_t maxPositive = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
    if (d.negative) {
        if (d.overflow || d.magnitude > maxPositive + 1) return std::numeric_limits<int64_t>::min();
        return static_cast<int64_t>(0 - d.magnitude);
    }
    if (d.overflow || d.magnitude > maxPositive) return std::numeric_limits<int64_t>::max();
    return static_cast<int64_t>(d.magnitude);
}

// As strtoul: the largest value on overflow, a negated value wraps.
template <class Ch>
uint64_t unsignedValue(const Decimal<Ch>& d) {
    if (d.overflow) return std::numeric_limits<uint64_t>::max();
    return d.negative ? 0 - d.magnitude : d.magnitude;
}

int lowInt(int64_t v) {
    return static_cast<int>(static_cast<uint32_t>(static_cast<uint64_t>(v)));
}

void appendUtf8(std::string& out, uint32_t u) {
    if (u < 0x80) {
        out += static_cast<char>(u);
    } else if (u < 0x800) {
        out += static_cast<char>(0xC0 | (u >> 6));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else if (u < 0x10000) {
        out += static_cast<char>(0xE0 | (u >> 12));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (u >> 18));
        out += static_cast<char>(0x80 | ((u >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (u & 0x3F));
    }
}

// Decodes at most maxBytes bytes, stopping at a 0 byte. No check for overlong
// forms, surrogates or values above 0x10FFFF. A sequence that a new lead byte, an
// ASCII byte or the end of the input cuts short is dropped and reported.
bool decodeUtf8(const char* utf8, CZxStringW& out, size_t maxBytes) {
    out.Empty();
    if (!utf8) return true;
    std::wstring decoded;
    bool ok = true;
    uint32_t a = 0;
    int pending = 0;
    auto cut = [&] {
        if (pending > 0) ok = false;
        a = 0;
        pending = 0;
    };
    for (size_t i = 0; i < maxBytes && utf8[i]; ++i) {
        const unsigned char b = static_cast<unsigned char>(utf8[i]);
        if (b < 0x80) {
            cut();
            decoded += static_cast<wchar_t>(b);
        } else if (b < 0xC0) {
            if (pending <= 0) {
                ok = false;  // a continuation byte without a lead byte
                continue;
            }
            a = (a << 6) | (b & 0x3F);
            if (--pending == 0) {
                decoded += static_cast<wchar_t>(a);
                a = 0;
            }
        } else if (b < 0xF8) {
            cut();
            if (b < 0xE0) {
                a = b & 0x1F;
                pending = 1;
            } else if (b < 0xF0) {
                a = b & 0x0F;
                pending = 2;
            } else {
                a = b & 0x07;
                pending = 3;
            }
        }
        // 0xF8 to 0xFF: skipped
    }
    cut();
    out.AddString(decoded.c_str());
    return ok;
}

}  // namespace

bool CZxStringUtils::WtoUTF8(const wchar_t* text, CZxStringA& out) {
    out.Empty();
    if (!text) return true;
    std::string utf8;
    bool ok = true;
    for (; *text; ++text) {
        const int32_t u = static_cast<int32_t>(*text);
        // Negative units are as far out of range as those above 0x10FFFF.
        if (u < 0 || u > 0x10FFFF) {
            utf8 += '!';
            ok = false;
        } else {
            appendUtf8(utf8, static_cast<uint32_t>(u));
        }
    }
    out.AddString(utf8.c_str());
    return ok;
}

bool CZxStringUtils::UTF8toW(const char* utf8, CZxStringW& out) {
    return decodeUtf8(utf8, out, std::numeric_limits<size_t>::max());
}

bool CZxStringUtils::UTF8toWn(const char* utf8, CZxStringW& out, unsigned int maxBytes) {
    return decodeUtf8(utf8, out, maxBytes);
}

bool CZxStringUtils::ToNumber(CZxStringW text, unsigned int& value) {
    const auto d = readDecimal(text.GetString());
    if (d.found) value = static_cast<unsigned int>(unsignedValue(d));
    return true;
}

bool CZxStringUtils::ToNumber(CZxStringW text, int& value) {
    const auto d = readDecimal(text.GetString());
    if (d.found) value = lowInt(signedValue(d));
    return true;
}

bool CZxStringUtils::ToNumber(CZxStringA text, unsigned int& value) {
    const auto d = readDecimal(text.GetString());
    value = d.found ? static_cast<unsigned int>(lowInt(signedValue(d))) : 0u;
    return true;
}

bool CZxStringUtils::ToNumber(CZxStringA text, int& value) {
    const auto d = readDecimal(text.GetString());
    value = d.found ? lowInt(signedValue(d)) : 0;
    return true;
}

size_t CZxStringUtils::GetWStringLen(const wchar_t* text) {
    size_t n = 0;
    if (text)
        while (text[n]) ++n;
    return n;
}

void CZxStringUtils::WStringCopy(wchar_t* dest, const wchar_t* src, int max) {
    if (!dest) return;
    int n = 0;
    if (src)
        for (; n < max && src[n]; ++n) dest[n] = src[n];
    dest[n] = 0;
}

}  // namespace TovLegacy
