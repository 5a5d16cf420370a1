// The XML form of variants: the exact saved text of both forms and the value
// escapes, through a save and a load.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "legacy/test_xml_support.h"
#include "tov/legacy/CZxSerializerXMLString.h"
#include "tov/legacy/CZxVariant.h"
#include "tov/legacy/CZxXMLAPI.h"

using namespace TovLegacy;

namespace VariantTest {  // test_variant.cpp
std::string printed(const std::function<void()>& action);
}  // namespace VariantTest

namespace XmlTest {

// Stores the bare pointer under its key in a one-entry list. The list does not keep the pointed-to
// object alive, so the caller must, and a void pointer carries no type, so the object has to be of
// the class the key stands for.
CZxVariant parameter(void* pointer, const wchar_t* name) {
    CZxVariant parameters(CZxListVariant(), L"parameters");
    parameters.Append(CZxVariant(pointer, name));
    return parameters;
}

// The target starts as "untouched", so a caller that expects a failure can see from the returned
// text that Save() wrote nothing.
std::string saveUtf8(const CZxVariant& v, int expected) {
    CZxStringA out("untouched", 0);
    CZxVariant parameters = parameter(&out, L"stringUTF8");
    EXPECT_EQ(CZxSerializerXMLString().Save(parameters, v), expected);
    return out.GetString();
}

CZxStringW saveWide(const CZxVariant& v, int expected) {
    CZxStringW out(L"untouched", 0);
    CZxVariant parameters = parameter(&out, L"string");
    EXPECT_EQ(CZxSerializerXMLString().Save(parameters, v), expected);
    return out;
}

// The road the metadata translation takes: raw UTF-8 bytes and their length.
int loadUtf8(CZxVariant& target, const std::string& document) {
    CZxVariant parameters = parameter(const_cast<char*>(document.data()), L"rawStringUTF8");
    // The length travels as a second entry because a raw pointer has none; without it Load()
    // returns -9.
    parameters.Append(CZxVariant(static_cast<unsigned int>(document.size()), L"rawStringLen"));
    return CZxSerializerXMLString().Load(target, parameters);
}

int loadWide(CZxVariant& target, const CZxStringW& document) {
    // parameter() needs a pointer to a non-const string, so the argument is copied into a local
    // that lives through the call.
    CZxStringW copy(document);
    return CZxSerializerXMLString().Load(target, parameter(&copy, L"string"));
}

// Serves as the expected text for saves and as input for loads, so it must match the saved prolog
// character for character.
std::string document(const std::string& item) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><variant version=\"1.0\">" + item + "</variant>";
}

}  // namespace XmlTest

namespace {

using namespace XmlTest;
using VariantTest::printed;

std::string utf8(const CZxStringW& s) {
    return s.GetUtf8();
}

CZxVariant listOf(std::initializer_list<CZxVariant> members, const wchar_t* name) {
    CZxVariant list(CZxListVariant(), name);
    for (const CZxVariant& member : members) list.Append(member);
    return list;
}

struct SavedCase {
    const char* label;
    // A function, not a finished variant, so that the value is built when the test runs and the
    // record case looks up its runtype then, rather than while the tests are being listed.
    std::function<CZxVariant()> make;
    const char* utf8Item;  // the item element of the UTF-8 form
    const char* wideItem;  // of the wide form, when it differs
};

class XmlSaved : public testing::TestWithParam<SavedCase> {};

TEST_P(XmlSaved, WritesTheExactDocument) {
    const CZxVariant v = GetParam().make();
    EXPECT_EQ(saveUtf8(v, 0), document(GetParam().utf8Item));
    const char* wideItem = GetParam().wideItem ? GetParam().wideItem : GetParam().utf8Item;
    // saveWide() returns wide text, and the comparison converts it to UTF-8. Its leading
    // byte-order mark U+FEFF therefore shows up as the bytes EF BB BF, while the declaration still
    // says UTF-16. The UTF-8 form above has no such mark.
    EXPECT_EQ(utf8(saveWide(v, 0)),
              "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-16\"?><variant version=\"1.0\">" +
                  std::string(wideItem) + "</variant>");
}

INSTANTIATE_TEST_SUITE_P(
    Examples, XmlSaved,
    testing::Values(
        SavedCase{"int32", [] { return CZxVariant(5, L"a"); }, "<a runtype=\"zx_int32\" value=\"5\"/>",
                  nullptr},
        SavedCase{"doubleShortestInUtf8", [] { return CZxVariant(0.1, L"d"); },
                  "<d runtype=\"double\" value=\"0.1\"/>",
                  "<d runtype=\"double\" value=\"0.100000000000000\"/>"},
        SavedCase{"emptyListHasBothTags", [] { return CZxVariant(CZxListVariant(), L"l"); },
                  "<l runtype=\"CZxListVariant\"></l>", nullptr},
        SavedCase{
            "listInMemberOrder",
            [] {
                return listOf({CZxVariant(true, L"b"), CZxVariant(L"x y", L"s"), CZxVariant(7ULL, L"u")},
                              L"l");
            },
            "<l runtype=\"CZxListVariant\"><b runtype=\"bool\" value=\"true\"/><s runtype=\"CZxStringW\" "
            "value=\"x y\"/><u runtype=\"zx_uint64\" value=\"7\"/></l>",
            nullptr},
        SavedCase{"record", [] { return CZxVariant(CZxVariantRunType("RZxIPoint"), L"pt"); },
                  "<pt runtype=\"RZxIPoint\"><x runtype=\"zx_int32\" value=\"0\"/><y runtype=\"zx_int32\" "
                  "value=\"0\"/></pt>",
                  nullptr},
        SavedCase{"bytesAsBase64Unescaped",
                  [] {
                      // The bits of FB FF 3F regroup into 62, 63, 60, 63, which Base64 writes as
                      // "+/8/". The bytes thus produce both of its non-alphanumeric characters and
                      // show that neither is escaped.
                      const unsigned char bytes[] = {0xFB, 0xFF, 0x3F};
                      return CZxVariant(CZxByteArray(bytes, sizeof bytes, 1024), L"ba");
                  },
                  "<ba runtype=\"CZxByteArray\" value=\"+/8/\"/>", nullptr},
        SavedCase{"noValue", [] { return CZxVariant(CZxVariantRunType("unknown"), L"n"); },
                  "<n runtype=\"unknown\" value=\"\"/>", nullptr},
        // Regression: a variant that never had a name wrote an element without one.
        SavedCase{"unnamedIsNoName", [] { return CZxVariant(); }, "<no_name runtype=\"unknown\" value=\"\"/>",
                  nullptr},
        SavedCase{"unnamedMember",
                  [] {
                      CZxVariant list(CZxListVariant(), L"l");
                      list.Append(CZxVariant());
                      return list;
                  },
                  "<l runtype=\"CZxListVariant\"><no_name runtype=\"unknown\" value=\"\"/></l>", nullptr},
        SavedCase{"escapes", [] { return CZxVariant(L"q\"l<g>a&n\nr\r\tc\x01", L"s"); },
                  "<s runtype=\"CZxStringW\" "
                  "value=\"q&#x0022;l&#x003C;g>a&#x0026;n&#x000a;r&#x000d;\tc\xF3\xB0\x80\x81\"/>",
                  nullptr}),
    [](const auto& info) { return std::string(info.param.label); });

struct EscapeCase {
    const char* label;
    const wchar_t* text;
    const wchar_t* escaped;
};

class XmlEscape : public testing::TestWithParam<EscapeCase> {};

TEST_P(XmlEscape, EscapesAmpersandsUnlessAWellFormedReference) {
    CZxStringW text(GetParam().text, 0);
    // Rewrites the string in place, so the same object is compared afterwards.
    CZxXMLAPI::ValidateXML_AttValue(text);
    EXPECT_EQ(utf8(text), utf8(CZxStringW(GetParam().escaped, 0)));
}

// An ampersand stays raw only when it starts a complete decimal or lower-case-x hexadecimal
// reference to a character XML permits. 1114112 is 0x110000, one past the last code point. The
// 20-digit number would overflow 64 bits and must be refused, not wrapped round to a valid code.
INSTANTIATE_TEST_SUITE_P(
    References, XmlEscape,
    testing::Values(EscapeCase{"decimal", L"&#65;", L"&#65;"}, EscapeCase{"hex", L"&#x1F600;", L"&#x1F600;"},
                    EscapeCase{"plainAmpersand", L"a&b", L"a&#x0026;b"},
                    EscapeCase{"trailingAmpersand", L"a&", L"a&#x0026;"},
                    // Regression: these were written raw, so the document could not load.
                    EscapeCase{"noSemicolon", L"&#12", L"&#x0026;#12"},
                    EscapeCase{"noDigits", L"&#;", L"&#x0026;#;"},
                    EscapeCase{"endsAfterHash", L"&#", L"&#x0026;#"},
                    EscapeCase{"badHexDigit", L"&#xG;", L"&#x0026;#xG;"},
                    EscapeCase{"capitalX", L"&#X41;", L"&#x0026;#X41;"},
                    EscapeCase{"forbiddenCharacter", L"&#0;", L"&#x0026;#0;"},
                    EscapeCase{"surrogate", L"&#xD800;", L"&#x0026;#xD800;"},
                    EscapeCase{"beyondUnicode", L"&#1114112;", L"&#x0026;#1114112;"},
                    EscapeCase{"hugeNumber", L"&#99999999999999999999;", L"&#x0026;#99999999999999999999;"}),
    [](const auto& info) { return std::string(info.param.label); });

struct RoundTripCase {
    const char* label;
    const wchar_t* text;
    const wchar_t* readBack;  // null: the text itself
};

class XmlRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(XmlRoundTrip, StringValueThroughBothForms) {
    const CZxStringW expected(GetParam().readBack ? GetParam().readBack : GetParam().text, 0);
    const CZxVariant source(CZxStringW(GetParam().text, 0), L"s");

    CZxVariant viaUtf8;
    // Fatal, because the value read on the next line is there only after a successful load.
    ASSERT_EQ(loadUtf8(viaUtf8, saveUtf8(source, 0)), 0);
    EXPECT_EQ(utf8(viaUtf8.GetCZxStringW()), utf8(expected));

    CZxVariant viaWide;
    ASSERT_EQ(loadWide(viaWide, saveWide(source, 0)), 0);
    EXPECT_EQ(utf8(viaWide.GetCZxStringW()), utf8(expected));
}

// The z after \x01 ends the hex escape; a letter such as b would be taken as a further digit.
// U+F0000 has to come back as itself, although U+F0001 stands for a control character: mapping it
// back too would put a terminator into the text. "&amp;" has no #, so its ampersand is escaped and
// survives.
INSTANTIATE_TEST_SUITE_P(Texts, XmlRoundTrip,
                         testing::Values(RoundTripCase{"specials", L"q\"l<g>a&n\nr\rend", nullptr},
                                         RoundTripCase{"trailingAmpersand", L"fish&", nullptr},
                                         RoundTripCase{"loneAmpersand", L"&", nullptr},
                                         RoundTripCase{"control", L"a\x01z\x1F", nullptr},
                                         RoundTripCase{"nonAscii", L"\u00e9\u20ac\U0001F600", nullptr},
                                         RoundTripCase{"entityText", L"&amp;", nullptr},
                                         RoundTripCase{"malformedReference", L"x&#12 and &#;", nullptr},
                                         RoundTripCase{"privateUseZero", L"\U000F0000!", nullptr},
                                         // Attribute-value normalisation turns a raw TAB into a space.
                                         RoundTripCase{"tabBecomesSpace", L"a\tb", L"a b"},
                                         // A well-formed reference is resolved by the parser.
                                         RoundTripCase{"wellFormedReference", L"x&#65;&#x42;", L"xAB"},
                                         // The escapes' own texts are undone a second time.
                                         RoundTripCase{"escapeTextUndoneTwice", L"&#x003C;", L"<"}),
                         [](const auto& info) { return std::string(info.param.label); });

TEST(XmlForm, ListRoundTripsThroughEitherForm) {
    // 4000000000 does not fit a signed 32-bit integer, so the nested member shows that the
    // unsigned kind survives.
    const CZxVariant source = listOf({CZxVariant(-12, L"i"), CZxVariant(L"text", L"s"), CZxVariant(2.5, L"d"),
                                      listOf({CZxVariant(4000000000u, L"u")}, L"inner")},
                                     L"top");
    CZxVariant viaWide;
    ASSERT_EQ(loadWide(viaWide, saveWide(source, 0)), 0);
    EXPECT_TRUE(viaWide == source);
    // The name needs a check of its own, since == also holds between variants with different
    // names.
    EXPECT_EQ(utf8(viaWide.GetName()), "top");
    // The std::string on the right makes this a comparison of text; two const char pointers would
    // be compared by address.
    EXPECT_EQ(viaWide[L"inner"][L"u"].GetRunType().GetName().GetString(), std::string("zx_uint32"));

    CZxVariant viaUtf8;
    ASSERT_EQ(loadUtf8(viaUtf8, saveUtf8(source, 0)), 0);
    EXPECT_TRUE(viaUtf8 == source);
}

TEST(XmlForm, DoublePrecisionOfEachForm) {
    const CZxVariant third(1.0 / 3.0, L"d");
    CZxVariant back;
    ASSERT_EQ(loadUtf8(back, saveUtf8(third, 0)), 0);
    // A third is written with fifteen digits, so what comes back is the double nearest to
    // 0.333333333333333 and not 1.0 / 3.0.
    EXPECT_EQ(back.GetDouble(), 0.333333333333333);
    ASSERT_EQ(loadWide(back, saveWide(CZxVariant(1e-20, L"d"), 0)), 0);
    EXPECT_EQ(back.GetDouble(), 0.0);  // "%.15f" keeps fifteen decimals
}

TEST(XmlForm, SaveNeedsAKnownParameter) {
    CZxStringW wide;
    CZxVariant parameters = parameter(&wide, L"other");
    // A key that Save() does not know and a known key with a null pointer give the same -4.
    EXPECT_EQ(CZxSerializerXMLString().Save(parameters, CZxVariant(1, L"a")), -4);
    CZxVariant nullTarget = parameter(nullptr, L"stringUTF8");
    EXPECT_EQ(CZxSerializerXMLString().Save(nullTarget, CZxVariant(1, L"a")), -4);
}

TEST(XmlForm, VariantToXmlAppends) {
    // The text in place before the call shows that these functions append, and that they write the
    // bare element without the XML declaration and the variant root.
    CZxStringA out("<x>", 0);
    EXPECT_EQ(CZxSerializerXMLString::VariantToXML_UTF8(out, CZxVariant(1, L"a")), 0);
    EXPECT_EQ(std::string(out.GetString()), "<x><a runtype=\"zx_int32\" value=\"1\"/>");
    CZxStringW wide(L"<x>", 0);
    EXPECT_EQ(CZxSerializerXMLString::VariantToXML(wide, CZxVariant(1.5, L"a")), 0);
    EXPECT_EQ(utf8(wide), "<x><a runtype=\"double\" value=\"1.500000000000000\"/>");
}

}  // namespace
