// Formatting of the legacy strings: the conversions of each width, the texts
// that are built explicitly (NaN, %p, narrow texts in wide formats), locale
// independence and formats that cannot succeed.

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdarg>
#include <limits>
#include <string>

#include "support/CommaLocale.h"
#include "tov/legacy/CZxString.h"

namespace {

using TovLegacy::CZxStringA;
using TovLegacy::CZxStringW;

// The sign of this value does not matter to the rows below: kNaN and -kNaN are both expected as
// "nan".
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

struct WideRow {
    const char* name;
    CZxStringW result;
    const wchar_t* expected;
};

// Builds each row's text in one expression. FormatV's result is dropped, so a format that fails
// shows up as a text that differs from the expected one.
CZxStringW wf(const wchar_t* format, ...) {
    CZxStringW s;
    va_list args;
    va_start(args, format);
    s.FormatV(format, args);
    va_end(args);
    return s;
}

TEST(StringFormat, WideConversions) {
    // A bare %s or %c takes wide arguments, while %-5s and %3c take narrow ones, so a width
    // changes the argument type a caller must pass. Short sizes keep the low bits: 70000 - 65536 =
    // 4464 for %hd, and 257 - 256 = 1 for %hhu. 1.005 prints as 1.00 because the nearest double
    // lies just below it, and 2.25 is an exact tie that goes to the even digit, 2.2.
    const WideRow rows[] = {
        {"%s takes wide text", wf(L"%s", L"wide \u00E9"), L"wide \u00E9"},
        {"%S takes narrow UTF-8", wf(L"%S", "narrow \xC3\xA9"), L"narrow \u00E9"},
        {"%hs takes narrow UTF-8", wf(L"[%hs]", "zx_int32"), L"[zx_int32]"},
        {"%ls takes wide text", wf(L"%ls", L"x"), L"x"},
        {"%-5s keeps the printf meaning", wf(L"%-5s|", "ab"), L"ab   |"},
        {"%.2s counts characters", wf(L"%.2hs|%.1ls", "\xC3\xA9\xC3\xA9\xC3\xA9", L"xyz"), L"\u00E9\u00E9|x"},
        {"%c takes a wide character", wf(L"%c", L'\u20AC'), L"\u20AC"},
        {"%5c takes a byte", wf(L"%3c", 'A'), L"  A"},
        {"null text", wf(L"%s", static_cast<const wchar_t*>(nullptr)), L"(null)"},
        {"integers", wf(L"%d %u %lld %llu %x %05d %+d", -7, 7u, -1LL << 40, ~0ULL, 255, 42, 3),
         L"-7 7 -1099511627776 18446744073709551615 ff 00042 +3"},
        {"size and short", wf(L"%zu %hd %hhu", static_cast<size_t>(9), 70000, 257), L"9 4464 1"},
        {"doubles", wf(L"%.15f|%.2f|%g|%e", 0.1, 1.005, 1e20, 12.5),
         L"0.100000000000000|1.00|1e+20|1.250000e+01"},
        {"NaN", wf(L"%f %.15f %F %5f", kNaN, -kNaN, kNaN, kNaN), L"nan nan NAN   nan"},
        {"infinity", wf(L"%f %f %+f %E", kInf, -kInf, kInf, kInf), L"inf -inf +inf INF"},
        {"%p", wf(L"%p %p", static_cast<void*>(nullptr), reinterpret_cast<void*>(0xABCDEF)), L"0x0 0xabcdef"},
        {"%% then s", wf(L"100%% %%s"), L"100% %ls"},
        {"star width and precision", wf(L"[%*.*f]", 8, 3, 3.14159), L"[   3.142]"},
        {"long double", wf(L"%.1Lf", 2.25L), L"2.2"},
    };
    // The UTF-8 form puts the wide result into the failure message as readable narrow text.
    for (const auto& row : rows)
        EXPECT_EQ(row.result, row.expected) << row.name << ": " << row.result.GetUtf8();
}

TEST(StringFormat, NarrowConversions) {
    CZxStringA s;
    EXPECT_EQ(s.Format("%d", 42), "42");
    // Depends on the "42" left by the line before: AppendFormat keeps the old text, Format
    // replaces it.
    EXPECT_EQ(s.AppendFormat("-%s", "x"), "42-x");
    EXPECT_EQ(s.Format("%ls|%lc|%c", L"\u00E9", L'\u20AC', 'z'), "\xC3\xA9|\xE2\x82\xAC|z");
    // Narrow precision counts bytes: the first character takes 2 of the 3, and the second would
    // end at byte 4, so it is left out whole.
    EXPECT_EQ(s.Format("%.3ls|", L"\u00E9\u00E9"), "\xC3\xA9|");  // a precision never cuts a sequence
    EXPECT_EQ(s.Format("%p|%f|%.3f", static_cast<void*>(nullptr), -kNaN, 2.0), "0x0|nan|2.000");
}

TEST(StringFormat, LongResultsGrowAsNeeded) {
    CZxStringW s;
    // The next step meets the boundary only if a fresh string has room for exactly 15 characters,
    // hence an ASSERT.
    ASSERT_EQ(s.GetBufferLength(), 15u);
    s.Format(L"%s", L"exactly 15 char");  // 15 characters: the terminator needs a second attempt
    EXPECT_EQ(s, L"exactly 15 char");
    const std::wstring longText(1000, L'x');
    s.Format(L"<%s>", longText.c_str());
    // 1000 characters plus the two angle brackets; Mid(1, 1000) then drops both brackets again.
    EXPECT_EQ(s.GetLength(), 1002u);
    EXPECT_EQ(s.Mid(1, 1000), longText.c_str());
    CZxStringA n;
    n.Format("%s", std::string(300, 'y').c_str());
    EXPECT_EQ(n.GetLength(), 300u);
}

TEST(StringFormat, AppendingNumbers) {
    CZxStringW s(L"v=", 0);
    s.AddInt(-7);
    EXPECT_EQ(s, L"v=-7");
    // The second argument is the number of decimals, and nothing separates the numbers: "-7" and
    // "1.50" run together.
    s.AddDouble(1.5, 2);
    EXPECT_EQ(s, L"v=-71.50");
    // Zero decimals leave out the decimal point as well, so only "2" is added.
    s.AddDouble(2.0, 0);
    EXPECT_EQ(s, L"v=-71.502");
    CZxStringA a;
    // 0.25 is an exact tie at one decimal and goes to the even digit, so "123" is followed by
    // "0.2".
    a.AddInt(123).AddDouble(0.25, 1);
    EXPECT_EQ(a, "1230.2");
}

// Regression: a format that more room cannot cure used to be retried without end.
TEST(StringFormat, FailuresLeaveTheStringUnchanged) {
    // Each failing call is kept as a function, so that it can run on a string of its own.
    struct Row {
        const char* name;
        std::function<void(CZxStringW&)> run;
    };
    const Row rows[] = {
        {"%n",
         [](CZxStringW& s) {
             int n = 0;
             s.Format(L"ab%n", &n);
         }},
        {"positional", [](CZxStringW& s) { s.Format(L"%1$d", 5); }},
        {"dangling %", [](CZxStringW& s) { s.AppendFormat(L"abc%"); }},
        {"unknown conversion", [](CZxStringW& s) { s.Format(L"%y", 5); }},
        {"negative digits", [](CZxStringW& s) { s.AddDouble(1.5, -1); }},
        {"bad UTF-8 text", [](CZxStringW& s) { s.Format(L"%S", "\xC3"); }},
        {"lone high byte", [](CZxStringW& s) { s.Format(L"%3c", 0xE9); }},
        {"null format", [](CZxStringW& s) { s.Format(nullptr); }},
    };
    for (const auto& row : rows) {
        // A fresh string for each row keeps one row's damage from hiding or causing another's
        // failure.
        CZxStringW s(L"before", 0);
        row.run(s);
        EXPECT_EQ(s, L"before") << row.name;
    }
    // All three failures share this string, so the single check at the end covers each of them. A
    // surrogate on its own has no UTF-8 form, which is why %ls fails here.
    CZxStringA a("before", 0);
    a.Format("%ls", L"\xD800");
    a.Format("%n", nullptr);
    a.AddDouble(1.0, -2);
    EXPECT_EQ(a, "before");
}

// Numbers use "." and no grouping whatever the process locale says.
TEST(StringFormat, NumbersIgnoreTheProcessLocale) {
    // Declared outside the block because the results are compared after the comma locale object is
    // gone.
    CZxStringW w;
    CZxStringA a;
    {
        TovTest::CommaLocale comma;
        if (!comma.available()) GTEST_SKIP() << comma.reason();
        // Proves that the C library now really uses a comma; without this the test could pass with
        // nothing tested.
        ASSERT_EQ(std::string(std::localeconv()->decimal_point), ",");
        // The ' flag asks printf for digit grouping, yet 1234567 must come out without separators.
        w.Format(L"%.2f %'d %g %e", 1.5, 1234567, 0.25, 12.5);
        a.Format("%.3f %'.1f", 2.5, 1234.5);
    }
    EXPECT_EQ(w.GetUtf8(), "1.50 1234567 0.25 1.250000e+01");
    EXPECT_EQ(a, "2.500 1234.5");
}

}  // namespace
