/*
 * Checks the string helpers: conversion between wide text and UTF-8, number parsing, and length
 * and copy of raw wide text. The converters report bad input through their result but still
 * deliver what they could convert, so the tables compare both. Output variables start with known
 * values, which shows whether a call replaced, kept or overran them.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cwchar>
#include <string>

#include "tov/legacy/CZxStringUtils.h"

namespace {

using TovLegacy::CZxStringA;
using TovLegacy::CZxStringUtils;
using TovLegacy::CZxStringW;

TEST(StringUtils, WtoUTF8) {
    struct Row {
        std::wstring text;
        std::string bytes;
        bool ok;
    };
    // Values outside the code point range become "!" and make the result false, but conversion
    // goes on: 0x110000 followed by "x" gives "!x".
    const Row rows[] = {
        {L"A", "A", true},
        {L"\u00E9", "\xC3\xA9", true},
        {L"\u20AC", "\xE2\x82\xAC", true},
        {L"\U0001F600", "\xF0\x9F\x98\x80", true},
        {std::wstring(1, wchar_t(0xD800)), "\xED\xA0\x80", true},  // surrogates are encoded as they are
        {std::wstring(1, wchar_t(0x110000)) + L"x", "!x", false},
        {std::wstring(1, static_cast<wchar_t>(-5)), "!", false},
        {L"", "", true},
    };
    for (const auto& row : rows) {
        // The old text must be replaced, also when the input is empty.
        CZxStringA out("old", 0);
        EXPECT_EQ(CZxStringUtils::WtoUTF8(row.text.c_str(), out), row.ok);
        EXPECT_EQ(std::string(out.GetString()), row.bytes);
    }
}

TEST(StringUtils, UTF8toW) {
    struct Row {
        const char* name;
        std::string bytes;
        std::wstring text;
        bool ok;
    };
    // Broken sequences are dropped and reported, and decoding resumes at the byte that cut them:
    // E2 C3 A9 loses E2 and still yields the character of C3 A9. Bytes F8 to FF are dropped
    // without being reported.
    const Row rows[] = {
        {"ascii", "abc", L"abc", true},
        {"two bytes", "\xC3\xA9", L"\u00E9", true},
        {"three bytes", "\xE2\x82\xAC", L"\u20AC", true},
        {"four bytes", "\xF0\x9F\x98\x80", L"\U0001F600", true},
        {"stray continuation",
         "\x80"
         "A",
         L"A", false},
        {"bytes F8 to FF skipped",
         "a\xF8\xFF"
         "b",
         L"ab", true},
        // Regression: a cut sequence used to leave its bits for the next lead byte
        // and report success.
        {"cut by ASCII",
         "\xE2\x82"
         "A",
         L"A", false},
        {"cut by a lead byte", "\xE2\xC3\xA9", L"\u00E9", false},
        {"cut by the end", "x\xC3", L"x", false},
    };
    for (const auto& row : rows) {
        CZxStringW out(L"old", 0);
        EXPECT_EQ(CZxStringUtils::UTF8toW(row.bytes.c_str(), out), row.ok) << row.name;
        EXPECT_EQ(std::wstring(out.GetString()), row.text) << row.name;
    }
    CZxStringW out;
    // The limit counts bytes of UTF-8, not characters.
    EXPECT_TRUE(CZxStringUtils::UTF8toWn("abcdef", out, 3));
    EXPECT_EQ(out, L"abc");
    EXPECT_FALSE(CZxStringUtils::UTF8toWn("\xC3\xA9", out, 1));  // the limit cuts the sequence
    // The "abc" of the earlier call is gone: a failed conversion does not keep the old output.
    EXPECT_TRUE(out.IsEmpty());
    // A 0 before the limit ends the text and is no error.
    EXPECT_TRUE(CZxStringUtils::UTF8toWn("ab\0cd", out, 5));
    EXPECT_EQ(out, L"ab");
}

TEST(StringUtils, ToNumber) {
    unsigned int u = 99;
    int i = 99;
    // Leading blanks are skipped and parsing stops at the first character that is no digit.
    EXPECT_TRUE(CZxStringUtils::ToNumber(CZxStringW(L"  42x", 0), u));
    EXPECT_EQ(u, 42u);
    EXPECT_TRUE(CZxStringUtils::ToNumber(CZxStringW(L"\t-17", 0), i));
    EXPECT_EQ(i, -17);
    // Values other than 0 tell "left alone" apart from "set to 0" in the checks below.
    u = 5;
    i = 5;
    CZxStringUtils::ToNumber(CZxStringW(L"x1", 0), u);
    CZxStringUtils::ToNumber(CZxStringW(L"", 0), i);
    EXPECT_EQ(u, 5u);  // the wide forms leave the value alone without a number
    EXPECT_EQ(i, 5);
    // A negative number wraps around in the unsigned form, so -1 becomes the largest value.
    CZxStringUtils::ToNumber(CZxStringW(L"-1", 0), u);
    EXPECT_EQ(u, UINT_MAX);
    CZxStringUtils::ToNumber(CZxStringA("x1", 0), u);
    CZxStringUtils::ToNumber(CZxStringA("abc", 0), i);
    EXPECT_EQ(u, 0u);  // the narrow forms take atol's 0
    EXPECT_EQ(i, 0);
    // 4294967297 is 2^32 + 1, which leaves 1.
    CZxStringUtils::ToNumber(CZxStringA(" +4294967297", 0), u);
    EXPECT_EQ(u, 1u);  // the low 32 bits
    CZxStringUtils::ToNumber(CZxStringA("-12", 0), i);
    EXPECT_EQ(i, -12);
}

TEST(StringUtils, WideTextHelpers) {
    EXPECT_EQ(CZxStringUtils::GetWStringLen(L""), 0u);
    EXPECT_EQ(CZxStringUtils::GetWStringLen(L"abc"), 3u);
    wchar_t dest[8];
    // The filler makes a write behind the terminator visible.
    std::wmemset(dest, L'q', 8);
    // The count leaves out the terminator: three characters go to 0 to 2, the 0 to index 3, and
    // index 4 keeps its filler. The destination therefore needs count + 1 places.
    CZxStringUtils::WStringCopy(dest, L"abcdef", 3);
    EXPECT_EQ(std::wstring(dest, 5), std::wstring(L"abc\0q", 5));
    CZxStringUtils::WStringCopy(dest, L"abc", 0);
    EXPECT_EQ(dest[0], 0);
    // A count beyond the source stops at the source's end.
    CZxStringUtils::WStringCopy(dest, L"ab", 5);
    EXPECT_STREQ(dest, L"ab");
}

}  // namespace
