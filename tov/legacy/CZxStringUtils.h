#pragma once
// CZxStringUtils: stateless helpers around the legacy strings. The UTF-8
// conversions here work by hand and never throw: bad input is reported through
// the bool result. Number parsing is locale independent.

#include "tov/core/Export.h"
#include "tov/legacy/CZxString.h"

namespace TovLegacy {

class TOV_EXPORT CZxStringUtils {
public:
    // out receives the UTF-8 form; a code unit above 0x10FFFF (or negative) becomes
    // "!" and the result is false.
    static bool WtoUTF8(const wchar_t* text, CZxStringA& out);
    // out receives the decoded characters; false when a continuation byte has no
    // lead byte or a sequence is cut short (the cut sequence is dropped).
    static bool UTF8toW(const char* utf8, CZxStringW& out);
    // As UTF8toW over at most maxBytes bytes, stopping earlier at a 0 byte.
    static bool UTF8toWn(const char* utf8, CZxStringW& out, unsigned int maxBytes);
    // Unsigned or signed decimal at the start of the text (leading white space
    // skipped); without a number value is unchanged. Always true.
    static bool ToNumber(CZxStringW text, unsigned int& value);
    static bool ToNumber(CZxStringW text, int& value);
    // The low 32 bits of the text's decimal value (atol), 0 without a number.
    static bool ToNumber(CZxStringA text, unsigned int& value);
    static bool ToNumber(CZxStringA text, int& value);
    static size_t GetWStringLen(const wchar_t* text);
    // At most max characters and a 0 (dest needs max + 1); max <= 0: only the 0.
    static void WStringCopy(wchar_t* dest, const wchar_t* src, int max);
    static void Initialize() {}
    static void Uninitialize() {}
};

}  // namespace TovLegacy
