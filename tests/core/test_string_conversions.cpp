/*
 * Checks the conversions between wide strings, UTF-8 and UTF-16 in both directions. Texts held in
 * all three encodings drive one parameterized test, which compares each conversion with the table
 * rather than with another conversion's result. Malformed input goes through a shared helper that
 * demands std::range_error with an exact message, so a changed text fails these tests as a missing
 * exception does.
 */
#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <stdexcept>
#include <string>

#include "tov/core/StringConversions.h"

namespace {

using namespace Tov::StringConversions;

struct Text {
    const char* name;
    std::wstring wide;
    std::string utf8;
    std::u16string utf16;
};

// GoogleTest finds this by argument-dependent lookup and so prints the name of a failing
// parameter.
void PrintTo(const Text& t, std::ostream* os) {
    *os << t.name;
}

// Code points above FFFF take two UTF-16 units: 1F600 less 10000 is F600, whose upper ten bits 3D
// give D83D and lower ten bits 200 give DE00. The embedded NUL needs explicit lengths, since a
// bare literal would end at it.
const Text kTexts[] = {
    {"empty", L"", "", u""},
    {"ascii", L"abc/def.qx5", "abc/def.qx5", u"abc/def.qx5"},
    {"twoByte", L"\u00E9", "\xC3\xA9", u"\u00E9"},
    {"threeByte", L"\u20AC\uFFFD", "\xE2\x82\xAC\xEF\xBF\xBD", u"\u20AC\uFFFD"},
    {"supplementary", L"\U0001F600", "\xF0\x9F\x98\x80", {0xD83D, 0xDE00}},
    {"byteOrderMarkIsKept", L"\uFEFFx", "\xEF\xBB\xBFx", u"\uFEFFx"},
    {"largestCodePoint", L"\U0010FFFF", "\xF4\x8F\xBF\xBF", {0xDBFF, 0xDFFF}},
    {"embeddedNul", std::wstring(L"a\0b", 3), std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
};

class ConversionRoundTrip : public ::testing::TestWithParam<Text> {};

TEST_P(ConversionRoundTrip, EveryDirectionAgrees) {
    const Text& t = GetParam();
    EXPECT_EQ(wstring_to_utf8(t.wide), t.utf8);
    EXPECT_EQ(utf8_to_wstring(t.utf8), t.wide);
    EXPECT_EQ(wstring_to_utf16(t.wide), t.utf16);
    EXPECT_EQ(utf16_to_wstring(t.utf16), t.wide);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Texts, ConversionRoundTrip, ::testing::ValuesIn(kTexts),
                         [](const auto& info) { return std::string(info.param.name); });

// An exception of another type is not caught here and fails the calling test.
void expectRangeError(const std::function<void()>& call, const char* text) {
    try {
        call();
        ADD_FAILURE() << "no std::range_error";
    } catch (const std::range_error& e) {
        EXPECT_STREQ(e.what(), text);
    }
}

TEST(StringConversions, RejectsMalformedUtf8) {
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"truncated two-byte at end", "ab\xC3"}, {"truncated four-byte", "\xF0\x9F\x98"},
        {"lone continuation byte", "\x80"},      {"continuation expected", "\xC3\x41"},
        {"overlong two-byte", "\xC0\xAF"},       {"overlong C1", "\xC1\xBF"},
        {"overlong three-byte", "\xE0\x80\xAF"}, {"overlong four-byte", "\xF0\x8F\xBF\xBF"},
        {"encoded surrogate", "\xED\xA0\x80"},   {"above 10FFFF", "\xF4\x90\x80\x80"},
        {"lead F5", "\xF5\x80\x80\x80"},         {"byte FF", "\xFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        expectRangeError([&] { utf8_to_wstring(c.bytes); }, "wstring_convert: from_bytes error");
    }
}

TEST(StringConversions, RejectsWideCharactersThatAreNoCodePoints) {
    // The values need a wchar_t wider than 16 bits: in 16 bits 0x110000 would become 0, a valid
    // character.
    for (wchar_t bad : {static_cast<wchar_t>(0x110000), static_cast<wchar_t>(0xD800),
                        static_cast<wchar_t>(0xDFFF), static_cast<wchar_t>(-1)}) {
        SCOPED_TRACE(static_cast<long>(bad));
        const std::wstring text = std::wstring(L"ok") + bad;
        expectRangeError([&] { wstring_to_utf8(text); }, "wstring_convert: to_bytes error");
        expectRangeError([&] { wstring_to_utf16(text); }, "wstring_convert: to_bytes error");
    }
}

TEST(StringConversions, RejectsUnpairedSurrogatesInUtf16) {
    const std::u16string cases[] = {
        {0xD800}, {u'a', 0xD83D}, {0xDE00, 0xD83D}, {0xD83D, u'a'}, {0xD83D, 0xD83D, 0xDE00},
    };
    for (const auto& text : cases)
        expectRangeError([&] { utf16_to_wstring(text); }, "wstring_convert: to_bytes error");
}

}  // namespace
