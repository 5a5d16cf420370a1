#pragma once
// Internal: the printf engine behind CZxStringW/CZxStringA::Format. It writes
// numbers through the C library under the "C" locale (so "." and no grouping,
// whatever the process locale) and builds the texts that differ between C
// libraries itself: NaN ("nan"/"NAN", never signed), "%p" ("0x" + lowercase hex,
// "0x0" for null) and every string or character conversion (UTF-8 <-> UTF-32
// through Tov::StringConversions, never through the locale's multibyte rules).

#include <cstdarg>
#include <string>

namespace TovLegacy {
namespace detail {

// Appends the formatted text to out. Conversions follow printf of the output
// width: for wchar_t output "%s"/"%hs" take const char* and "%ls"/"%S" const
// wchar_t*, "%c" a byte and "%lc"/"%C" a wide character; for char output "%s" takes
// const char* and "%ls" const wchar_t*. Returns false (out partly written) for an
// invalid format ("%n", positional arguments, an unknown conversion, a dangling
// "%") or a text or character that cannot be converted.
template <class Ch>
bool formatPrintf(std::basic_string<Ch>& out, const Ch* format, va_list args);

}  // namespace detail
}  // namespace TovLegacy
