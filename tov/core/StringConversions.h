#pragma once
// The one place where text changes encoding. Wide strings hold one UTF-32 code
// point per (4-byte) character; UTF-16 strings hold code units in machine
// order. No byte-order mark is written or consumed.
//
// Malformed input throws std::range_error, with no partial result:
// - towards UTF-8/UTF-16, a character above 0x10FFFF or a surrogate:
//   "wstring_convert: to_bytes error";
// - from UTF-8, a bad lead or continuation byte, an overlong form, an encoded
//   surrogate, a value above 0x10FFFF or a truncated sequence:
//   "wstring_convert: from_bytes error";
// - from UTF-16, an unpaired surrogate: "wstring_convert: to_bytes error".

#include <string>

#include "tov/core/Export.h"

namespace Tov {
namespace StringConversions {

TOV_EXPORT std::string wstring_to_utf8(const std::wstring& text);
TOV_EXPORT std::wstring utf8_to_wstring(const std::string& text);
TOV_EXPORT std::u16string wstring_to_utf16(const std::wstring& text);
TOV_EXPORT std::wstring utf16_to_wstring(const std::u16string& text);

}  // namespace StringConversions
}  // namespace Tov
