#pragma once
// The one road by which the legacy library prints its messages ("Error: ..."):
// the text goes to standard output as UTF-8, unchanged, without a line end, and is
// never used as a format. Characters that are no Unicode scalar value are written
// as U+FFFD. Printing never throws. The texts the library passes here are kept
// exactly: callers and tests match the printed output.

#include <string_view>

#include "tov/core/Export.h"

namespace TovLegacy {

// Wide (UTF-32) text, NUL-terminated; null prints nothing. A CZxStringW converts
// to this implicitly.
TOV_EXPORT void PrintLegacyMessage(const wchar_t* text);
// Text that is UTF-8 already.
TOV_EXPORT void PrintLegacyMessageUtf8(std::string_view text);

}  // namespace TovLegacy
