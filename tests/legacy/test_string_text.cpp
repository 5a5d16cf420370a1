// Construction, conversion, character access, appending and comparison.

#include <gtest/gtest.h>

#include <clocale>
#include <cwchar>
#include <stdexcept>
#include <string>

#include "tov/legacy/CZxString.h"

namespace {

using TovLegacy::CZxStringA;
using TovLegacy::CZxStringW;

TEST(StringText, WideFromUtf8AndBack) {
    CZxStringW abc("abc", 0);
    EXPECT_EQ(abc.GetLength(), 3u);
    EXPECT_EQ(abc.GetBufferLength(), 15u);
    // The second argument asks for room and the string may take more: 0 gives 15 characters, 100
    // gives 127.
    EXPECT_EQ(CZxStringW(L"abc", 100).GetBufferLength(), 127u);
    CZxStringW e("\xC3\xA9", 0);
    ASSERT_EQ(e.GetLength(), 1u);
    EXPECT_EQ(e[0], L'\u00E9');
    EXPECT_EQ(e.GetUtf8(), "\xC3\xA9");
    CZxStringW emoji(L"\U0001F600", 0);
    EXPECT_EQ(emoji.GetUtf8(), "\xF0\x9F\x98\x80");
    EXPECT_STREQ(static_cast<const wchar_t*>(CZxStringW("x\xE2\x82\xAC", 0)), L"x\u20AC");
}

TEST(StringText, MalformedConversionsThrowAndLeaveTheStringAlone) {
    EXPECT_THROW(CZxStringW("\xC3", 0), std::range_error);
    EXPECT_THROW(CZxStringA(L"\xD800", 0), std::range_error);
    CZxStringW w(L"keep", 0);
    // A char of 0x80 or above is no complete UTF-8 sequence by itself, so it is refused, while 'A'
    // below is accepted.
    EXPECT_THROW(w.AddChar('\xE9'), std::range_error);
    EXPECT_THROW(w += "\xFF", std::range_error);
    EXPECT_THROW(w = "\x80", std::range_error);
    // One check covers the three failed changes above: each must throw before it touches the old
    // text.
    EXPECT_EQ(w, L"keep");
    w.AddChar('A');
    EXPECT_EQ(w, L"keepA");
    CZxStringA a("keep", 0);
    // 0x110000 is the first value past the last code point, 0x10FFFF.
    EXPECT_THROW(a = L"\x110000", std::range_error);
    EXPECT_EQ(a, "keep");
    // Wide text is taken without a check of its units; the lone surrogate is reported only when it
    // has to become UTF-8.
    CZxStringW bad(L"\xDC00", 0);
    EXPECT_THROW(bad.GetUtf8(), std::range_error);
}

TEST(StringText, AssignmentForms) {
    CZxStringW w;
    w = L"wide";
    EXPECT_EQ(w, L"wide");
    w = "utf8 \xC3\xA9";
    EXPECT_EQ(w, L"utf8 \u00E9");
    // The source holds five characters, but the assignment stops at the embedded 0 and keeps "ab".
    w = std::wstring(L"ab\0cd", 5);
    EXPECT_EQ(w, L"ab");
    w = L'z';
    EXPECT_EQ(w, L"z");
    w = 'y';
    EXPECT_EQ(w, L"y");
    w = L'\0';
    EXPECT_TRUE(w.IsEmpty());
    w = L"own";
    w = w.GetString();  // its own text: nothing happens
    EXPECT_EQ(w, L"own");

    CZxStringA a;
    a = L"\u20AC";
    EXPECT_EQ(a, "\xE2\x82\xAC");
    // A wide character is encoded, so one character becomes two bytes here, unlike the narrow char
    // assigned below.
    a = L'\u00E9';
    EXPECT_EQ(a, "\xC3\xA9");
    a = '\xE9';  // the byte unchanged
    EXPECT_EQ(a.GetLength(), 1u);
    // Plain char may be signed, and 0xE9 would then compare as a negative number without the cast.
    EXPECT_EQ(static_cast<unsigned char>(a[0]), 0xE9);
    EXPECT_EQ(CZxStringA::Utf8FromUtf16(L"\u00E9t\u00E9"), "\xC3\xA9t\xC3\xA9");
}

TEST(StringText, CharacterAccess) {
    CZxStringW abc(L"abc", 0);
    EXPECT_EQ(abc.GetAt(2), L'c');
    // Reading past the end yields 0, both just behind the text and further out.
    EXPECT_EQ(abc.GetAt(5), 0);
    EXPECT_EQ(abc[3], 0);
    EXPECT_EQ(abc.GetLastChar(), L'c');
    EXPECT_EQ(CZxStringW().GetLastChar(), 0);
    // Index 3 equals the length and so names no character: SetAt returns -6 and changes nothing.
    EXPECT_EQ(abc.SetAt(3, L'x'), -6);
    EXPECT_EQ(abc, L"abc");
    EXPECT_EQ(abc.SetAt(0, L'X'), 0);
    EXPECT_EQ(abc, L"Xbc");
    // Writing 0 inside the text ends it there, and the length follows: "Xbc" becomes "X".
    EXPECT_EQ(abc.SetAt(1, 0), 0);
    EXPECT_EQ(abc.GetLength(), 1u);
    EXPECT_EQ(abc, L"X");
}

TEST(StringText, Appending) {
    struct Row {
        const wchar_t* text;
        int count;
        const wchar_t* expected;
    };
    // The count is an upper limit: 3 cuts "abcdef" to "abc", 10 stops at the end of "abcd", and -1
    // takes the whole text. Null text adds nothing whatever the count.
    for (const Row& row : {Row{L"abcdef", 3, L"=abc"}, Row{L"abcd", 10, L"=abcd"}, Row{L"abc", -1, L"=abc"},
                           Row{nullptr, 5, L"="}, Row{L"", -1, L"="}, Row{L"abc", 0, L"="}}) {
        CZxStringW s(L"=", 0);
        s.AddChars(row.text, row.count);
        EXPECT_EQ(s, row.expected) << (row.text ? row.text : L"(null)") << " " << row.count;
    }
    CZxStringW s;
    s.AddString(L"a").AddChar(L'b').AddString("c").AddChar('d');
    s += L"e";
    s += "\xC3\xA9";
    s += L'f';
    // A 0 character adds nothing, so the length cannot run past the visible text.
    s.AddChar(L'\0');
    EXPECT_EQ(s, L"abcde\u00E9f");
    CZxStringA n;
    n.AddString(L"\u00E9").AddChar(L'\u20AC').AddChar('x');
    n += L"y";
    EXPECT_EQ(n,
              "\xC3\xA9\xE2\x82\xAC"
              "xy");
}

TEST(StringText, FreeConcatenation) {
    // Const operands force the operators to build a new string; the later check of ab confirms it
    // kept its text.
    const CZxStringW ab(L"ab", 0), cd(L"cd", 0);
    EXPECT_EQ(ab + cd, L"abcd");
    EXPECT_EQ(ab + L"x", L"abx");
    EXPECT_EQ(L"x" + ab, L"xab");
    EXPECT_EQ(ab + L'!', L"ab!");
    EXPECT_EQ(L'!' + ab, L"!ab");
    EXPECT_EQ(ab + L'\0', L"ab");
    EXPECT_EQ(ab, L"ab");
    EXPECT_EQ(CZxStringA("a", 0) + CZxStringA("b", 0) + "c" + 'd', "abcd");
}

TEST(StringText, CopyToBuffers) {
    const CZxStringW w(L"abcdef", 0);
    wchar_t wide[10];
    char narrow[10];
    // The size includes the terminator: 3 leaves room for two characters, and the returned count
    // leaves the terminator out.
    EXPECT_EQ(w.CopyToBufferW(wide, 3), 2);
    EXPECT_STREQ(wide, L"ab");
    EXPECT_EQ(w.CopyToBufferA(narrow, 3), 2);
    EXPECT_STREQ(narrow, "ab");
    EXPECT_EQ(CZxStringW(L"abc", 0).CopyToBufferA(narrow, 10), 3);
    EXPECT_STREQ(narrow, "abc");
    // The text needs 4 bytes and a size of 4 leaves room for 3, so the second character loses its
    // last byte.
    EXPECT_EQ(CZxStringW(L"\u00E9\u00E9", 0).CopyToBufferA(narrow, 4), 3);  // may cut a sequence
    const CZxStringA a("abcdef", 0);
    EXPECT_EQ(a.CopyToBufferA(narrow, 3), 2u);
    EXPECT_STREQ(narrow, "ab");
    // The count is in wide characters: three bytes of UTF-8 become two of them.
    EXPECT_EQ(CZxStringA("\xC3\xA9z", 0).CopyToBufferW(wide, 10), 2u);
    EXPECT_STREQ(wide, L"\u00E9z");
}

// Regression: a buffer size of 0 or less used to write the terminator before the
// start of the caller's buffer.
TEST(StringText, CopyToBufferWithoutRoomWritesNothing) {
    // The calls get a pointer one past the start, so a write before the buffer would hit element 0
    // and show up in the final comparison.
    char narrow[4] = {'q', 'q', 'q', 'q'};
    wchar_t wide[4] = {L'q', L'q', L'q', L'q'};
    const CZxStringW w(L"abc", 0);
    EXPECT_EQ(w.CopyToBufferA(narrow + 1, 0), 0);
    EXPECT_EQ(w.CopyToBufferA(narrow + 1, -3), 0);
    EXPECT_EQ(w.CopyToBufferW(wide + 1, 0), 0);
    EXPECT_EQ(w.CopyToBufferW(wide + 1, -1), 0);
    EXPECT_EQ(CZxStringA("abc", 0).CopyToBufferA(narrow + 1, 0), 0u);
    EXPECT_EQ(CZxStringA("abc", 0).CopyToBufferW(wide + 1, 0), 0u);
    EXPECT_EQ(std::string(narrow, 4), "qqqq");
    EXPECT_EQ(std::wstring(wide, 4), L"qqqq");
}

TEST(StringText, ConvertHelpers) {
    // The filler shows which bytes a call really wrote.
    char bytes[8] = "zzzzzzz";
    // With no buffer the call only measures: two bytes for the accented letter and one for "a".
    EXPECT_EQ(CZxStringW::convert_to_mb(L"\u00E9a", 0, nullptr, -1), 3u);
    // The full length comes back even though only two bytes fit, so a caller can detect a cut by
    // comparing it with the limit.
    EXPECT_EQ(CZxStringW::convert_to_mb(L"\u00E9a", 0, bytes, 2), 3u);
    EXPECT_EQ(std::string(bytes, 3), "\xC3\xA9z");  // no 0: the text is not shorter
    // Here the text is shorter than the limit, so a terminator follows it.
    EXPECT_EQ(CZxStringW::convert_to_mb(L"ab", 0, bytes, 5), 2u);
    EXPECT_STREQ(bytes, "ab");
    wchar_t wide[4];
    EXPECT_EQ(CZxStringW::convert_to_unicode("\xC3\xA9", 0, wide, -1), 1u);
    EXPECT_STREQ(wide, L"\u00E9");
}

TEST(StringText, ComparisonIsCodeUnitOrder) {
    const CZxStringW abc(L"abc", 0);
    EXPECT_EQ(abc.Compare(L"abd"), -1);
    EXPECT_EQ(abc.Compare(L"abc"), 0);
    EXPECT_EQ(abc.Compare(L"ab"), 1);
    EXPECT_EQ(abc.Compare(L"\u00E9"), -1);
    EXPECT_EQ(abc.CompareNoCase(L"ABC"), 0);
    // Compare gives just -1, 0 or 1, but CompareNoCase gives the difference of the first unequal
    // characters, here -1.
    EXPECT_EQ(abc.CompareNoCase(L"ABD"), L'c' - L'd');
    EXPECT_TRUE(abc.Equals("abc"));
    EXPECT_TRUE(abc.Equals(CZxStringW(L"abc", 0)));
    EXPECT_TRUE(abc.Less(L"abd") && abc.Less("b") && abc.LessEqual(abc) && !abc.Less(abc));
    EXPECT_TRUE(abc == CZxStringW("abc", 0));
    EXPECT_TRUE(abc != L"abd" && L"abd" != abc);
    EXPECT_TRUE(abc < L"abd" && L"abd" > abc && abc <= L"abc" && abc >= L"abc");
    EXPECT_TRUE(CZxStringW(L"b", 0) > abc && CZxStringW(L"b", 0) >= abc);
    // Narrow: byte order (B before a), bytes as unsigned values.
    const CZxStringA upperB("B", 0), lowerA("a", 0), high("\xC3\xA9", 0);
    EXPECT_TRUE(upperB < lowerA);
    // 0xC3 as a signed char would be negative and sort before "a"; this holds only if bytes
    // compare as unsigned.
    EXPECT_TRUE(lowerA < high);
    EXPECT_TRUE(high.Equals(L"\u00E9"));
    EXPECT_TRUE(lowerA.Less(L"b"));
    EXPECT_EQ(CZxStringA("abc", 0).CompareNoCase("ABC"), 0);
    // Without case "a" sorts before "B", the reverse of the byte order checked above.
    EXPECT_LT(CZxStringA("a", 0).CompareNoCase("B"), 0);
    EXPECT_EQ(TovLegacy::tov_wcsicmp(L"Hello", L"hELLO"), 0);
    EXPECT_EQ(TovLegacy::tov_wcsicmp(L"a", L"C"), L'a' - L'c');
}

// Case mapping must not follow the process locale (a host sets it from the
// environment): only ASCII letters change, bytes of 0x80 and above never.
TEST(StringText, CaseMappingIsAsciiOnlyWhateverTheLocale) {
    const char* previous = std::setlocale(LC_ALL, nullptr);
    // Copied because a later setlocale call may overwrite the text that the query returned.
    const std::string saved = previous ? previous : "C";
    for (const char* locale : {"C", "C.UTF-8", "en_US.UTF-8", "de_DE.ISO-8859-1"}) {
        // Locales that the system does not have are passed over.
        if (!std::setlocale(LC_ALL, locale)) continue;
        CZxStringW w(L"Ab\u00C9\u00E9\u0130", 0);
        w.MakeLower();
        EXPECT_EQ(w, L"ab\u00C9\u00E9\u0130") << locale;
        w.MakeUpper();
        EXPECT_EQ(w, L"AB\u00C9\u00E9\u0130") << locale;
        EXPECT_NE(CZxStringW(L"\u00C9", 0).CompareNoCase(L"\u00E9"), 0) << locale;
        // Holds an accented capital as UTF-8 and again as the single byte C9, which a Latin-1
        // locale would lower to E9.
        CZxStringA a("Ab\xC3\x89\xC9", 0);
        a.MakeLower();
        EXPECT_EQ(a, "ab\xC3\x89\xC9") << locale;
        a.MakeUpper();
        EXPECT_EQ(a, "AB\xC3\x89\xC9") << locale;
        EXPECT_NE(CZxStringA("\xC9", 0).CompareNoCase("\xE9"), 0) << locale;
    }
    // The locale belongs to the whole process, so later tests would otherwise run under the last
    // one set.
    std::setlocale(LC_ALL, saved.c_str());
}

}  // namespace
