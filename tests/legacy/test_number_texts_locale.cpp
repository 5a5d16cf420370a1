// Regression: the number texts of the variant kinds and of the XML forms
// followed the process locale, so under a decimal-comma locale 0.5 was
// written "0,500000000000000", "2.75" read back as 2, and a version-2 file's
// XML metadata lost every fraction. Each text is written and read here under
// such a locale.

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "legacy/test_lite_variant_support.h"
#include "legacy/test_xml_support.h"
#include "support/CommaLocale.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxString.h"
#include "tov/legacy/CZxVariant.h"

using namespace TovLegacy;

namespace {

using LiteVariantTest::Bytes;

class NumberTextsUnderCommaLocale : public ::testing::Test {
protected:
    void SetUp() override {
        TOV_SKIP_WITHOUT_COMMA_LOCALE(comma);
        ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
    }
    TovTest::CommaLocale comma;
};

std::string written(const CZxVariant& v) {
    CZxStringW text;
    EXPECT_TRUE(v.Write(text));
    return text.GetUtf8();
}

TEST_F(NumberTextsUnderCommaLocale, VariantTextFormsUseAPoint) {
    EXPECT_EQ(written(CZxVariant(0.5, L"v")), "0.500000000000000");
    EXPECT_EQ(written(CZxVariant(-1234567, L"v")), "-1234567");
    EXPECT_EQ(written(CZxVariant(18446744073709551615ull, L"v")), "18446744073709551615");

    CZxVariant d(0.0, L"d");
    ASSERT_TRUE(d.Read(L"2.75"));
    EXPECT_EQ(d.GetDouble(), 2.75);
    ASSERT_TRUE(d.Read(L" -1.5e3"));
    EXPECT_EQ(d.GetDouble(), -1500.0);
    ASSERT_TRUE(d.Read(L"2,75"));  // a comma is no decimal point in any locale
    EXPECT_EQ(d.GetDouble(), 2.0);
    CZxVariant i(0, L"i");
    ASSERT_TRUE(i.Read(L"-42"));
    EXPECT_EQ(i.GetZx_int32(), -42);
}

TEST_F(NumberTextsUnderCommaLocale, XmlFormOfVariantsKeepsFractions) {
    EXPECT_EQ(XmlTest::saveUtf8(CZxVariant(0.1, L"d"), 0),
              XmlTest::document("<d runtype=\"double\" value=\"0.1\"/>"));
    EXPECT_NE(XmlTest::saveWide(CZxVariant(0.1, L"d"), 0).GetUtf8().find("value=\"0.100000000000000\""),
              std::string::npos);

    CZxVariant loaded;
    ASSERT_EQ(XmlTest::loadUtf8(loaded, XmlTest::document("<d runtype=\"double\" value=\"2.75\"/>")), 0);
    EXPECT_EQ(loaded.GetDouble(), 2.75);
    ASSERT_EQ(XmlTest::loadWide(loaded, XmlTest::saveWide(CZxVariant(0.125, L"d"), 0)), 0);
    EXPECT_EQ(loaded.GetDouble(), 0.125);
}

TEST_F(NumberTextsUnderCommaLocale, XmlFormOfLiteVariantsKeepsFractions) {
    CZxLiteVariantW w;
    w.Set(2.75, L"d");
    w.Set(-3LL, L"l");
    const Bytes stored = LiteVariantTest::finalize(w);

    const std::string text =
        "<d runtype=\"double\" value=\"2.750000000000000\"/><l runtype=\"zx_int64\" value=\"-3\"/>";

    CZxLiteVariantR r;
    LiteVariantTest::load(r, stored);
    CZxStringW xml;
    ASSERT_EQ(r.LiteVariantToXML(xml), 0);
    EXPECT_EQ(xml.GetUtf8(), text);

    CZxLiteVariantR back;
    CZxStringW wide(text.c_str(), 0);
    ASSERT_EQ(back.LiteVariantFromXML(wide), 0);
    EXPECT_EQ(LiteVariantTest::bytesOf(back), stored);
}

}  // namespace
