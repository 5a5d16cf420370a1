// The XML form of lite variants (LiteVariantToXML / LiteVariantFromXML), the
// reader's Trace and the variant dumps (CZxVariant::Trace / TraceLow).
#include <gtest/gtest.h>

#include <string>

#include "legacy/test_lite_variant_support.h"
#include "tov/legacy/CZxLiteVariantR.h"
#include "tov/legacy/CZxLiteVariantW.h"
#include "tov/legacy/CZxVariant.h"

using namespace TovLegacy;
using namespace LiteVariantTest;

namespace {

// Pins the XML text that readers and variants produce, and the bytes that come back from it. Test
// data is built with a CZxLiteVariantW and finalized into Bytes; xmlOf loads such bytes into a
// reader and converts them to XML, while fromXml scans XML into a reader and returns its bytes.
// Chaining the two gives the round trips that several tests compare, as bytes or as UTF-8 text.
// The trace tests compare dumps instead, taken from a string or from captured standard output.
std::wstring xmlOf(const Bytes& bytes) {
    CZxLiteVariantR r;
    load(r, bytes);
    CZxStringW out;
    EXPECT_EQ(r.LiteVariantToXML(out), 0);
    return out.GetString();
}

// The 0 passed with the text does not cut it: the string is taken up to its terminator. A non-zero
// result is recorded without stopping, since ASSERT_EQ cannot be used in a function that returns a
// value, so the caller still gets the reader's bytes.
Bytes fromXml(const std::wstring& text) {
    CZxLiteVariantR r;
    CZxStringW wide(text.c_str(), 0);
    EXPECT_EQ(r.LiteVariantFromXML(wide), 0);
    return bytesOf(r);
}

// Takes a plain function pointer, so only lambdas without captures fit; the object they work on
// has to travel through argument.
std::string captured(void (*action)(const void*), const void* argument) {
    testing::internal::CaptureStdout();
    action(argument);
    return testing::internal::GetCapturedStdout();
}

std::string utf8(const std::wstring& text) {
    return CZxStringW(text.c_str(), 0).GetUtf8();
}

// One item of every kind in a record level, with a nested plain level.
Bytes everyKind() {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    // This name is special: its string becomes the runtype of level R and gets no element of its
    // own. Level L has no such item and comes out as CZxListVariant.
    w.Set(L"RZxFoo", L"__m_runType");
    w.Set(5, L"a");
    w.Set(true, L"t");
    w.Set(2.5, L"d");
    w.Set(L"hi", L"s");
    const unsigned char raw[] = {1, 2, 3};
    w.Set(raw, 3ull, L"b");
    // A length of 0 still stores an item, which is written as value="".
    w.Set(raw, 0ull, L"e");
    w.Set(4294967295u, L"u");
    w.Set(-3LL, L"l");
    w.Set(18446744073709551615ull, L"ul");
    w.Set(reinterpret_cast<void*>(0x1234), L"p");
    w.LevelBegin(L"L");
    w.Set(1, L"x");
    w.LevelEnd();
    w.LevelEnd();
    return finalize(w);
}

// Has to follow everyKind item by item, in the order of its Set calls. Doubles carry 15 decimals
// and byte arrays are Base64: the bytes 1, 2, 3 split into the six-bit groups 0, 16, 8, 3, which
// gives AQID.
const std::wstring kEveryKindXml =
    L"<R runtype=\"RZxFoo\"><a runtype=\"zx_int32\" value=\"5\"/><t runtype=\"bool\" value=\"true\"/>"
    L"<d runtype=\"double\" value=\"2.500000000000000\"/><s runtype=\"CZxStringW\" value=\"hi\"/>"
    L"<b runtype=\"CZxByteArray\" value=\"AQID\"/><e runtype=\"CZxByteArray\" value=\"\"/>"
    L"<u runtype=\"zx_uint32\" value=\"4294967295\"/><l runtype=\"zx_int64\" value=\"-3\"/>"
    L"<ul runtype=\"zx_uint64\" value=\"18446744073709551615\"/><p runtype=\"voidPtr\" value=\"0x1234\"/>"
    L"<L runtype=\"CZxListVariant\"><x runtype=\"zx_int32\" value=\"1\"/></L></R>";

Bytes levelOf(std::initializer_list<int> values) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    const wchar_t* names[] = {L"a", L"b", L"c", L"d"};
    int i = 0;
    // There are four names, so a list of more than four values would read past the array.
    for (const int v : values) w.Set(v, names[i++]);
    w.LevelEnd();
    return finalize(w);
}

// Begins each level inside the one before and calls no LevelEnd, so finalize gets the writer with
// all of them still open.
Bytes nestedLevels(int depth) {
    CZxLiteVariantW w;
    for (int i = 0; i < depth; ++i) w.LevelBegin(L"n");
    return finalize(w);
}

}  // namespace

TEST(LiteVariantXml, EveryItemTypeBecomesOneElement) {
    EXPECT_EQ(utf8(xmlOf(everyKind())), utf8(kEveryKindXml));
}

TEST(LiteVariantXml, TextReadsBackToTheSameBytes) {
    const Bytes bytes = everyKind();
    EXPECT_EQ(fromXml(xmlOf(bytes)), bytes);
}

TEST(LiteVariantXml, ConversionStartsAtTheCursorAndEndsWithItsLevel) {
    CZxLiteVariantR r;
    load(r, everyKind());
    ASSERT_EQ(r.LevelBegin(L"R", nullptr), 0);
    unsigned long long at = 0;
    ASSERT_EQ(r.Find(L"ul", at), 0);
    // Moves the cursor from the start of R to its item ul, so the items before it, a to l, must be
    // missing from the text.
    r.SetCurrentOffset(static_cast<size_t>(at));
    // The existing text shows that the conversion appends. The result has no </R>, because R was
    // entered before the call and only the rest of its items is converted.
    CZxStringW out(L"kept:", 0);
    ASSERT_EQ(r.LiteVariantToXML(out), 0);
    EXPECT_EQ(utf8(out.GetString()),
              "kept:<ul runtype=\"zx_uint64\" value=\"18446744073709551615\"/>"
              "<p runtype=\"voidPtr\" value=\"0x1234\"/>"
              "<L runtype=\"CZxListVariant\"><x runtype=\"zx_int32\" value=\"1\"/></L>");
}

// The scanner's intended limits: what it does not recognise it skips, and it
// takes texts as they stand (no escaping, nameless items named "no_name").
TEST(LiteVariantXml, ScannerRules) {
    struct Case {
        const char* what;
        std::wstring text;
        std::wstring readBackAs;
    };
    // Each text is scanned to bytes and written out again, so readBackAs shows what survived the
    // scan. In the second row the quote after x ends the scan: a is kept, s and c are lost, and R
    // is still closed properly.
    const Case cases[] = {
        {"a declaration and the root element are skipped; </variant> ends the scan",
         L"<?xml version=\"1.0\"?><variant version=\"1.0\"><R runtype=\"CZxListVariant\">"
         L"<a runtype=\"zx_int32\" value=\"1\"/></R></variant><b runtype=\"zx_int32\" value=\"2\"/>",
         L"<R runtype=\"CZxListVariant\"><a runtype=\"zx_int32\" value=\"1\"/></R>"},
        {"a double quote inside a value ends the scan there",
         L"<R runtype=\"CZxListVariant\"><a runtype=\"zx_int32\" value=\"1\"/>"
         L"<s runtype=\"CZxStringW\" value=\"x\"y\"/><c runtype=\"zx_int32\" value=\"3\"/></R>",
         L"<R runtype=\"CZxListVariant\"><a runtype=\"zx_int32\" value=\"1\"/></R>"},
        {"only the exact word true is true",
         L"<R runtype=\"CZxListVariant\"><t runtype=\"bool\" value=\"TRUE\"/></R>",
         L"<R runtype=\"CZxListVariant\"><t runtype=\"bool\" value=\"false\"/></R>"},
        {"unreadable numbers are 0, unknown runtypes and foreign tags are dropped",
         L"<R runtype=\"CZxListVariant\"><x runtype=\"zx_int32\" value=\"abc\"/><br/>"
         L"<y runtype=\"RZxWhatever\" value=\"1\"/><z runtype=\"double\" value=\"-0.5\"/></R>",
         L"<R runtype=\"CZxListVariant\"><x runtype=\"zx_int32\" value=\"0\"/>"
         L"<z runtype=\"double\" value=\"-0.500000000000000\"/></R>"},
        {"values are not unescaped",
         L"<R runtype=\"CZxListVariant\"><s runtype=\"CZxStringW\" value=\"a&amp;<b>\"/></R>",
         L"<R runtype=\"CZxListVariant\"><s runtype=\"CZxStringW\" value=\"a&amp;<b>\"/></R>"},
        {"a nameless item comes back named no_name",
         L"<R runtype=\"CZxListVariant\"><no_name runtype=\"zx_int32\" value=\"4\"/></R>",
         L"<R runtype=\"CZxListVariant\"><no_name runtype=\"zx_int32\" value=\"4\"/></R>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(utf8(xmlOf(fromXml(c.text))), utf8(c.readBackAs));
    }

    // The table can only start from text, where a name is present. Here the item is stored with a
    // null name, and the writing side has to supply no_name.
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    w.Set(4, nullptr);
    w.LevelEnd();
    EXPECT_EQ(utf8(xmlOf(finalize(w))),
              "<R runtype=\"CZxListVariant\"><no_name runtype=\"zx_int32\" value=\"4\"/></R>");
}

// Regression: the scanner skipped fixed numbers of characters without looking
// at what was left, so a text cut short was read past its end.
TEST(LiteVariantXml, EveryPrefixOfTheTextIsScannedSafely) {
    // The loop runs from the empty text to the full one, hence the <=. fromXml also expects result
    // 0 for each prefix, so a text cut short is a shorter scan and not an error.
    for (size_t n = 0; n <= kEveryKindXml.size(); ++n) {
        const Bytes bytes = fromXml(kEveryKindXml.substr(0, n));
        // Whatever was built is a sound buffer: its own text reads back to it.
        EXPECT_EQ(fromXml(xmlOf(bytes)), bytes) << n;
    }
}

TEST(LiteVariantXml, NestingIsCapped) {
    // 256 levels must survive the round trip and 300 must be refused; where between them the limit
    // lies is not pinned here.
    EXPECT_EQ(fromXml(xmlOf(nestedLevels(256))), nestedLevels(256));

    CZxLiteVariantR r;
    load(r, nestedLevels(300));
    CZxStringW out(L"kept", 0);
    EXPECT_EQ(r.LiteVariantToXML(out), -9);
    // A refused conversion leaves no partial text behind in the caller's string.
    EXPECT_EQ(utf8(out.GetString()), "kept");
    EXPECT_EQ(r.GetCurrentOffset(), 0u);  // every level entered on the way was left again
    EXPECT_EQ(r.FirstValue(), 0);
    EXPECT_EQ(r.GetCurrentType(), 11);
}

TEST(LiteVariantXml, UnknownItemTypeIsWrittenEmptyAndEndsTheWalk) {
    Bytes bytes = levelOf({1, 2, 3});
    // Offset 28 holds the type of item b, 2 for a 32-bit integer. The check guards the patch
    // below: if the layout moved, some other byte would be overwritten. With the unknown type, b
    // is written empty and c is not reached.
    ASSERT_EQ(bytes[28], 2);
    bytes[28] = 42;
    EXPECT_EQ(utf8(xmlOf(bytes)),
              "<R runtype=\"CZxListVariant\"><a runtype=\"zx_int32\" value=\"1\"/>"
              "<b runtype=\"\" value=\"\"/></R>");
}

TEST(LiteVariantXml, ReaderTracePrintsItsTextUnchanged) {
    CZxLiteVariantW w;
    w.LevelBegin(L"R");
    // The percent signs would be taken as conversions if the text were ever used as a printf
    // format, and %n would even write to memory.
    w.Set(L"100%s%n", L"p");
    w.LevelEnd();
    CZxLiteVariantR r;
    w.Finalize(r, 0);
    const std::string out = captured(
        [](const void* reader) {
            EXPECT_EQ(static_cast<CZxLiteVariantR*>(const_cast<void*>(reader))->Trace(), 0);
        },
        &r);
    EXPECT_EQ(out, "<R runtype=\"CZxListVariant\"><p runtype=\"CZxStringW\" value=\"100%s%n\"/></R>");
}

TEST(VariantTrace, DumpLinesEndInCrLfAndIndentByOneSpace) {
    CZxStringW out;
    EXPECT_EQ(utf8(CZxVariant::Trace(out, CZxVariant(CZxVariantRunType(), L"x")).GetString()),
              "<variant version=\"1.0\">\r\n<x runtype=\"unknown\" value=\"\"/>\r\n</variant>\r\n");

    CZxVariant list(CZxListVariant(), L"L");
    list.Append(CZxVariant(5, L"a"));
    CZxVariant inner(CZxListVariant(), L"M");
    inner.Append(CZxVariant(L"t%s", L"s"));
    list.Append(inner);
    const std::string expected =
        "<variant version=\"1.0\">\r\n<L runtype=\"CZxListVariant\">\r\n <a runtype=\"zx_int32\" "
        "value=\"5\"/>\r\n"
        " <M runtype=\"CZxListVariant\">\r\n  <s runtype=\"CZxStringW\" value=\"t%s\"/>\r\n </M>\r\n"
        "</L>\r\n</variant>\r\n";
    // out still holds the first dump, yet only the new one is expected, so Trace replaces the
    // contents.
    EXPECT_EQ(utf8(CZxVariant::Trace(out, list).GetString()), expected);

    // Printing gives the same text, in the same order.
    EXPECT_EQ(captured([](const void* v) { CZxVariant::Trace(*static_cast<const CZxVariant*>(v)); }, &list),
              expected);

    CZxStringW lines;
    // Called directly, TraceLow adds no variant element around the line, and the 2 becomes two
    // leading spaces.
    CZxVariant::TraceLow(&lines, CZxVariant(1, L"i"), false, 2);
    EXPECT_EQ(utf8(lines.GetString()), "  <i runtype=\"zx_int32\" value=\"1\"/>\r\n");
}
