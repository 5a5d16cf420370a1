#pragma once
// CZxSerializerXMLString: the XML form of a variant, as one document without
// line breaks:
//   <?xml version="1.0" encoding="UTF-8"?><variant version="1.0">ITEM</variant>
// where ITEM is the variant's element: a list (records included) as a start tag
// with its runtype and the items of its members, anything else as an empty tag
// with its runtype and value. The wide form starts with U+FEFF and declares
// "UTF-16"; it writes doubles with "%.15f", the UTF-8 form with "%.15g".
//
// Parameters (members of a list variant, found by name):
//   "string"        voidPtr to a CZxStringW: the document to load, or the one Save fills
//   "rawString"     voidPtr to wide text of "rawStringLen" characters
//   "stringUTF8"    voidPtr to a CZxStringA: the document to load, or the one Save fills
//   "rawStringUTF8" voidPtr to UTF-8 bytes, "rawStringLen" of them
//   "rawStringLen"  any kind readable as zx_uint32
//
// Results: 0; -4 when no known parameter is present (or its pointer is null);
// -9 for a missing "rawStringLen", text that is not well-formed XML (silently),
// a wrong root element or a missing version "1.0" (after printing "Error:
// structure of the data inside XML not valid"), nesting deeper than
// CZxXMLAPI::kMaxDepth (loading prints the same message). A failed load leaves
// the target as it was: value, name and type-change permission. A document
// whose root holds no item succeeds and leaves the target untouched. Wide text
// that UTF-8 cannot carry (a surrogate, a value above U+10FFFF) makes the wide
// loaders throw std::range_error before anything is parsed.

#include "tov/core/Export.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/IZxSerializer.h"

namespace TovLegacy {

class TOV_EXPORT CZxSerializerXMLString : public IZxSerializer {
public:
    int Load(CZxVariant& target, const CZxVariant& parameters) override;
    int Save(CZxVariant& parameters, const CZxVariant& source) override;
    ~CZxSerializerXMLString() override = default;

    static int VariantFromXML(CZxVariant& target, const CZxStringW& text);
    static int VariantFromXML(CZxVariant& target, const wchar_t* text, unsigned int length);
    static int VariantFromXML_UTF8(CZxVariant& target, const CZxStringA& text);
    static int VariantFromXML_UTF8(CZxVariant& target, const char* text, unsigned int length);
    // Append the variant's item element; 0, or -9 (nothing appended) for a tree
    // deeper than CZxXMLAPI::kMaxDepth.
    static int VariantToXML(CZxStringW& out, const CZxVariant& source);
    static int VariantToXML_UTF8(CZxStringA& out, const CZxVariant& source);
};

}  // namespace TovLegacy
