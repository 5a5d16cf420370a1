#pragma once
// Saving and loading the XML form of variants through the serializer's
// parameter records (defined in test_xml.cpp), for the suites that need it.

#include <string>

#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"

namespace XmlTest {

// A parameter list holding one pointer named `name`.
TovLegacy::CZxVariant parameter(void* pointer, const wchar_t* name);
// The saved text of `v`; the save must return `expected`.
std::string saveUtf8(const TovLegacy::CZxVariant& v, int expected);
TovLegacy::CZxStringW saveWide(const TovLegacy::CZxVariant& v, int expected);
// Load's result for `document`, read into `target`.
int loadUtf8(TovLegacy::CZxVariant& target, const std::string& document);
int loadWide(TovLegacy::CZxVariant& target, const TovLegacy::CZxStringW& document);
// `item` inside the declaration and root element of a saved document.
std::string document(const std::string& item);

}  // namespace XmlTest
