#pragma once
// The legacy string classes: CZxStringW (wide, one UTF-32 code point per wchar_t)
// and CZxStringA (narrow, UTF-8 bytes). Both are reference-counted and copy on
// write (see CZxStringCore.h for the shared rules).
//
// A number given to a constructor, alone or next to a text, is a capacity hint,
// never a length: CZxStringW(L"abc", 0), CZxStringW("utf-8 text", 0).
//
// Formatting follows printf with fixed, locale-independent texts: numbers always
// use "." and no grouping, NaN prints "nan" ("NAN"), "%p" prints "0x" and lowercase
// hex digits ("0x0" for null). In the wide class "%s" takes a const wchar_t*, "%S"
// and "%hs" a const char* (UTF-8), "%c" a wchar_t; a conversion with flags, width
// or precision keeps printf's wide meaning ("%-5s" takes a const char*, "%ls" a
// const wchar_t*). In the narrow class "%s" takes a const char*, "%ls" a const
// wchar_t* (written as UTF-8). "%n" and positional arguments are refused.

#include <cstddef>
#include <cstdint>
#include <string>

#include "tov/core/Export.h"
#include "tov/legacy/CZxStringCore.h"

namespace TovLegacy {

class CZxStringA;

class TOV_EXPORT CZxStringW : public CZxStringCore<wchar_t, CZxStringW> {
    using Core = CZxStringCore<wchar_t, CZxStringW>;

public:
    CZxStringW() : Core() {}
    explicit CZxStringW(size_t capacity) : Core(capacity) {}
    CZxStringW(const CZxStringW& other) : Core(other) {}
    CZxStringW(const wchar_t* text, size_t capacity) : Core(text, capacity) {}
    // From NUL-terminated UTF-8; malformed text throws std::range_error.
    CZxStringW(const char* utf8, size_t capacity) : Core(utf8, capacity) {}
    ~CZxStringW() = default;

    CZxStringW& operator=(const CZxStringW& other) {
        assign(other);
        return *this;
    }
    using Core::operator=;
    // The wstring's characters up to its first 0.
    CZxStringW& operator=(const std::wstring& text);

    // Makes the buffer private and reserves n characters; a negative n fails.
    void Preallocate(int n);

    // The text as UTF-8; a character that is no Unicode scalar value throws
    // std::range_error. Reads the text pointer without a lock.
    std::string GetUtf8() const;
    // Copies min(length, size - 1) units and a 0; returns the count. size >= 1.
    int CopyToBufferA(char* buffer, int size) const;  // UTF-8 bytes (may cut a sequence)
    int CopyToBufferW(wchar_t* buffer, int size) const;

    using Core::Find;
    int Find(const wchar_t* pattern, int start) const;
    int FindNoCase(wchar_t c, int start) const;
    int FindNoCase(const wchar_t* pattern, int start) const;
    int Count(wchar_t c) const;

    CZxStringW& DeleteLeft(int count);   // Delete(0, count)
    CZxStringW& DeleteRight(int count);  // 1..length last characters
    int Remove(wchar_t c);               // the number removed
    void ReplaceAt(int index, int count, const wchar_t* text);

    // UTF-8 conversion helpers: the byte count of the text; with a buffer and a
    // limit >= 1 at most limit bytes are copied (a 0 only when shorter), with a
    // negative limit the whole text and its 0. The int argument has no effect.
    static size_t convert_to_mb(const wchar_t* text, int unused, char* buffer, long long limit);
    static size_t convert_to_unicode(const char* utf8, int unused, wchar_t* buffer, int limit);

private:
    friend Core;
};

class TOV_EXPORT CZxStringA : public CZxStringCore<char, CZxStringA> {
    using Core = CZxStringCore<char, CZxStringA>;

public:
    CZxStringA() : Core() {}
    explicit CZxStringA(size_t capacity) : Core(capacity) {}
    CZxStringA(const CZxStringA& other) : Core(other) {}
    CZxStringA(const char* text, size_t capacity) : Core(text, capacity) {}
    // From wide text, converted to UTF-8; an invalid code point throws std::range_error.
    CZxStringA(const wchar_t* text, size_t capacity) : Core(text, capacity) {}
    ~CZxStringA() = default;

    CZxStringA& operator=(const CZxStringA& other) {
        assign(other);
        return *this;
    }
    using Core::operator=;

    void Preallocate(size_t n);

    // A new narrow string holding the UTF-8 form of the wide text.
    static CZxStringA Utf8FromUtf16(const wchar_t* text);
    size_t CopyToBufferA(char* buffer, size_t size) const;
    size_t CopyToBufferW(wchar_t* buffer, size_t size) const;  // converted from UTF-8

    using Core::Find;
    int64_t Find(const char* pattern, size_t start) const;
    int FindNoCase(char c, size_t start) const;
    int64_t FindNoCase(const char* pattern, size_t start) const;

    CZxStringA& DeleteLeft(size_t count);
    CZxStringA& DeleteRight(size_t count);
    size_t Remove(char c);
    void ReplaceAt(size_t index, size_t count, const char* text);

    static size_t convert_to_mb(const wchar_t* text, int unused, char* buffer, long long limit, bool unused2);
    static size_t convert_to_unicode(const char* utf8, int unused, wchar_t* buffer, int limit);

private:
    friend Core;
};

extern template class CZxStringCore<wchar_t, CZxStringW>;
extern template class CZxStringCore<char, CZxStringA>;
extern template struct SZxStrBuff<wchar_t>;
extern template struct SZxStrBuff<char>;

// Compares ignoring ASCII case: 0 when equal, else the difference of the two
// lowered characters at the first difference.
TOV_EXPORT int tov_wcsicmp(const wchar_t* a, const wchar_t* b);

}  // namespace TovLegacy
