#include "tov/legacy/detail/CZxNumberText.h"

#include <locale.h>
#include <stdlib.h>
#include <wchar.h>

#include <cstdarg>
#include <cstdio>

namespace TovLegacy {
namespace detail {
namespace {

// The "C" locale, made once and never freed: number texts may be made during
// the destruction of other statics.
locale_t cLocale() {
    static const locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    return loc;
}

// Switches the calling thread to the "C" locale for the lifetime of the
// guard; other threads keep theirs.
class CLocaleScope {
public:
    CLocaleScope() {
        if (locale_t loc = cLocale()) m_previous = uselocale(loc);
    }
    ~CLocaleScope() {
        if (m_previous) uselocale(m_previous);
    }
    CLocaleScope(const CLocaleScope&) = delete;
    CLocaleScope& operator=(const CLocaleScope&) = delete;

private:
    locale_t m_previous = nullptr;
};

}  // namespace

std::string NumberText(const char* format, ...) {
    CLocaleScope locale;
    char small[64];  // every number of the library fits; longer texts take a second pass
    va_list args;
    va_start(args, format);
    va_list again;
    va_copy(again, args);
    const int needed = std::vsnprintf(small, sizeof small, format, args);
    va_end(args);
    std::string out;
    if (needed > 0 && static_cast<size_t>(needed) < sizeof small) {
        out.assign(small, static_cast<size_t>(needed));
    } else if (needed > 0) {
        out.resize(static_cast<size_t>(needed));
        std::vsnprintf(out.data(), out.size() + 1, format, again);
    }
    va_end(again);
    return out;
}

bool ScanNumberText(const wchar_t* text, const wchar_t* format, ...) {
    CLocaleScope locale;
    va_list args;
    va_start(args, format);
    const int assigned = std::vswscanf(text, format, args);
    va_end(args);
    return assigned == 1;
}

double TextToDouble(const wchar_t* text, const wchar_t** end) {
    wchar_t* stop = nullptr;
    const locale_t loc = cLocale();  // null only when out of memory
    const double value = loc ? wcstod_l(text, &stop, loc) : wcstod(text, &stop);
    if (end) *end = stop;
    return value;
}

long long TextToInt64(const wchar_t* text, const wchar_t** end) {
    wchar_t* stop = nullptr;
    const locale_t loc = cLocale();  // null only when out of memory
    const long long value = loc ? wcstoll_l(text, &stop, 10, loc) : wcstoll(text, &stop, 10);
    if (end) *end = stop;
    return value;
}

unsigned long long TextToUInt64(const wchar_t* text, const wchar_t** end) {
    wchar_t* stop = nullptr;
    const locale_t loc = cLocale();  // null only when out of memory
    const unsigned long long value = loc ? wcstoull_l(text, &stop, 10, loc) : wcstoull(text, &stop, 10);
    if (end) *end = stop;
    return value;
}

}  // namespace detail
}  // namespace TovLegacy
