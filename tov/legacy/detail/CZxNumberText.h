#pragma once
// Internal: every number text the legacy library writes or reads. The C
// library's conversions follow the process locale (a program that called
// setlocale(LC_ALL, "") on a desktop with a decimal comma would write "0,5"
// and read "2.75" as 2); these run them in the "C" locale for the calling
// thread alone, so texts always use "." and no grouping.

#include <string>

namespace TovLegacy {
namespace detail {

// printf of `format` and its arguments (numbers only; the texts are ASCII).
std::string NumberText(const char* format, ...) __attribute__((format(printf, 1, 2)));

// swscanf of `text` with a format of one conversion; true when it assigned.
bool ScanNumberText(const wchar_t* text, const wchar_t* format, ...);

// wcstod, wcstoll and wcstoull (base 10): leading blanks, a sign, the number;
// `end` (may be null) receives where the number ends, `text` when none.
double TextToDouble(const wchar_t* text, const wchar_t** end = nullptr);
long long TextToInt64(const wchar_t* text, const wchar_t** end = nullptr);
unsigned long long TextToUInt64(const wchar_t* text, const wchar_t** end = nullptr);

}  // namespace detail
}  // namespace TovLegacy
