#pragma once
// The process locale switched to one whose decimal point is a comma, for the
// tests of number texts that must not follow the locale: the C locale (as a
// Python program's setlocale(LC_ALL, "") sets it) and the global C++ locale
// (as a C++ host may set it) both. A stock Debian
// machine has no such locale installed (C.UTF-8 writes "."), so the first
// use generates de_DE.UTF-8 with localedef, from the sources of Debian's
// locales package, into a temporary folder that LOCPATH names while a switch
// is in force. Tests skip with reason() when neither way gives one, unless
// the environment says one must be had (TOV_REQUIRE_LOCALES=1, as
// scripts/test.sh sets after installing and generating one): then they fail.

#include <gtest/gtest.h>

#include <locale>
#include <string>

// In a test body or SetUp: skips (or, when a comma locale is required, fails)
// the test when `comma` could not switch to a comma locale.
#define TOV_SKIP_WITHOUT_COMMA_LOCALE(comma)                                               \
    do {                                                                                   \
        if (!(comma).available()) {                                                        \
            if (::TovTest::CommaLocale::required())                                        \
                GTEST_FAIL() << (comma).reason() << " (TOV_REQUIRE_LOCALES asks for one)"; \
            GTEST_SKIP() << (comma).reason();                                              \
        }                                                                                  \
    } while (0)

namespace TovTest {

class CommaLocale {
public:
    // Sets LC_ALL and the global C++ locale to the comma locale; the
    // destructor puts back the locales and the LOCPATH that were in force.
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;

    bool available() const { return m_switched; }
    // Why no comma locale could be had.
    const std::string& reason() const;
    // TOV_REQUIRE_LOCALES is set to anything but "" or "0": a missing comma
    // locale is a fault of the environment, not a reason to skip.
    static bool required();

private:
    std::string m_savedLocale;
    std::locale m_savedGlobal;
    bool m_hadLocpath = false;
    std::string m_savedLocpath;
    bool m_switched = false;
};

}  // namespace TovTest
