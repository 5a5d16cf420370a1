// The members in which the two widths differ: their own signatures, UTF-8 out
// of the wide class, and the narrow class's conversions from wide text.

#include "tov/legacy/CZxString.h"

#include <cstring>
#include <limits>
#include <string>

#include "tov/core/StringConversions.h"

namespace TovLegacy {
namespace {

// Fits the shared string core to the argument and result types of each width. The wide members
// take int, the narrow ones size_t, which is capped at the signed maximum so that a huge value
// does not arrive in the core as a negative one. Searching and editing then run in the core. Text
// for the other width is converted into a temporary first, so a conversion that throws leaves the
// caller's buffer unwritten.
int64_t clampStart(size_t start) {
    return start > static_cast<size_t>(std::numeric_limits<int64_t>::max())
               ? std::numeric_limits<int64_t>::max()
               : static_cast<int64_t>(start);
}

// Copies min(length, size - 1) units and a 0. A size below 1 leaves no room even
// for the terminator: nothing is written.
template <class Ch>
size_t copyOut(Ch* buffer, long long size, const Ch* text, size_t length) {
    if (!buffer || size < 1) return 0;
    // Sizes below 1 are gone by now, so size - 1 cannot wrap. "hello" with size 4 copies 3 units
    // and ends as "hel".
    const size_t n = std::min(length, static_cast<size_t>(size - 1));
    std::memcpy(buffer, text, n * sizeof(Ch));
    buffer[n] = 0;
    return n;
}

// A converted text into a caller's buffer: with limit >= 1 at most limit units (a
// 0 only when the text is shorter), with a negative limit all and the 0.
template <class Ch>
size_t convertOut(const std::basic_string<Ch>& converted, Ch* buffer, long long limit) {
    // A null buffer, or a limit of 0, makes this a pure length query.
    if (buffer) {
        if (limit >= 1) {
            const size_t n = std::min(converted.size(), static_cast<size_t>(limit));
            std::memcpy(buffer, converted.data(), n * sizeof(Ch));
            // "abc" with limit 5 gets its 0; with limit 3 the buffer is full and stays
            // unterminated.
            if (n < static_cast<size_t>(limit)) buffer[n] = 0;
        } else if (limit < 0) {
            // The caller must have room for the whole text plus one unit, since no limit applies
            // here.
            std::memcpy(buffer, converted.c_str(), (converted.size() + 1) * sizeof(Ch));
        }
    }
    // The full length, even after a cut, so a result above a positive limit tells the caller that
    // text is missing.
    return converted.size();
}

}  // namespace

// ---------------------------------------------------------------- wide

CZxStringW& CZxStringW::operator=(const std::wstring& text) {
    std::lock_guard lock(m_mutex);
    // The new text is built aside and then shared. adopt locks m_mutex again, so the mutex has to
    // be recursive.
    CZxStringW temp(text.c_str(), 0);
    adopt(temp);
    return *this;
}

void CZxStringW::Preallocate(int n) {
    // Cast to size_t, a negative n would ask for an enormous buffer.
    if (n >= 0) preallocate(static_cast<size_t>(n));
}

std::string CZxStringW::GetUtf8() const {
    return Tov::StringConversions::wstring_to_utf8(m_text);
}

int CZxStringW::CopyToBufferA(char* buffer, int size) const {
    std::lock_guard lock(m_mutex);
    // Sizes count bytes here: U+00E9 takes two, so a size of 2 copies just the first of them.
    const std::string utf8 = Tov::StringConversions::wstring_to_utf8(m_text);
    return static_cast<int>(copyOut(buffer, size, utf8.data(), utf8.size()));
}

int CZxStringW::CopyToBufferW(wchar_t* buffer, int size) const {
    std::lock_guard lock(m_mutex);
    return static_cast<int>(copyOut(buffer, size, m_text, m_buffer->m_length));
}

int CZxStringW::Find(const wchar_t* pattern, int start) const {
    return static_cast<int>(find_text(pattern, start, true));
}

int CZxStringW::FindNoCase(wchar_t c, int start) const {
    return find_char_nocase(c, start);
}

int CZxStringW::FindNoCase(const wchar_t* pattern, int start) const {
    return static_cast<int>(find_text(pattern, start, false));
}

int CZxStringW::Count(wchar_t c) const {
    return static_cast<int>(count_char(c));
}

CZxStringW& CZxStringW::DeleteLeft(int count) {
    // A negative count deletes to the end, so DeleteLeft(-1) empties the string.
    return Delete(0, count);
}

CZxStringW& CZxStringW::DeleteRight(int count) {
    delete_right(count);
    return *this;
}

int CZxStringW::Remove(wchar_t c) {
    return static_cast<int>(remove_char(c));
}

void CZxStringW::ReplaceAt(int index, int count, const wchar_t* text) {
    if (index < 0 || count < 1) return;
    replace_at(static_cast<size_t>(index), static_cast<size_t>(count), text);
}

size_t CZxStringW::convert_to_mb(const wchar_t* text, int, char* buffer, long long limit) {
    // Null converts like an empty text: the result is 0, and a buffer with a non-zero limit gets a
    // lone 0.
    return convertOut(Tov::StringConversions::wstring_to_utf8(text ? text : L""), buffer, limit);
}

size_t CZxStringW::convert_to_unicode(const char* utf8, int, wchar_t* buffer, int limit) {
    return convertOut(Tov::StringConversions::utf8_to_wstring(utf8 ? utf8 : ""), buffer, limit);
}

// ---------------------------------------------------------------- narrow

void CZxStringA::Preallocate(size_t n) {
    preallocate(n);
}

CZxStringA CZxStringA::Utf8FromUtf16(const wchar_t* text) {
    return CZxStringA(text, 0);
}

size_t CZxStringA::CopyToBufferA(char* buffer, size_t size) const {
    std::lock_guard lock(m_mutex);
    // Without the cap the cast could turn negative and copyOut would write nothing.
    if (size > static_cast<size_t>(std::numeric_limits<long long>::max()))
        size = std::numeric_limits<long long>::max();
    return copyOut(buffer, static_cast<long long>(size), m_text, m_buffer->m_length);
}

size_t CZxStringA::CopyToBufferW(wchar_t* buffer, size_t size) const {
    std::lock_guard lock(m_mutex);
    const std::wstring wide = Tov::StringConversions::utf8_to_wstring(m_text);
    if (size > static_cast<size_t>(std::numeric_limits<long long>::max()))
        size = std::numeric_limits<long long>::max();
    return copyOut(buffer, static_cast<long long>(size), wide.data(), wide.size());
}

int64_t CZxStringA::Find(const char* pattern, size_t start) const {
    return find_text(pattern, clampStart(start), true);
}

int CZxStringA::FindNoCase(char c, size_t start) const {
    return find_char_nocase(c, clampStart(start));
}

int64_t CZxStringA::FindNoCase(const char* pattern, size_t start) const {
    return find_text(pattern, clampStart(start), false);
}

CZxStringA& CZxStringA::DeleteLeft(size_t count) {
    delete_range(0, clampStart(count));
    return *this;
}

CZxStringA& CZxStringA::DeleteRight(size_t count) {
    // A count above the length removes nothing, whereas DeleteLeft then empties the string.
    delete_right(clampStart(count));
    return *this;
}

size_t CZxStringA::Remove(char c) {
    return static_cast<size_t>(remove_char(c));
}

void CZxStringA::ReplaceAt(size_t index, size_t count, const char* text) {
    // replace_at checks the range itself; one reaching past the end changes nothing.
    replace_at(index, count, text);
}

size_t CZxStringA::convert_to_mb(const wchar_t* text, int unused, char* buffer, long long limit, bool) {
    return CZxStringW::convert_to_mb(text, unused, buffer, limit);
}

size_t CZxStringA::convert_to_unicode(const char* utf8, int unused, wchar_t* buffer, int limit) {
    return CZxStringW::convert_to_unicode(utf8, unused, buffer, limit);
}

}  // namespace TovLegacy
