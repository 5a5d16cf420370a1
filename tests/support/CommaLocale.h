#pragma once
// The process locale switched to one whose decimal point is a comma, for the
// tests of number texts that must not follow the locale: the C locale (as a
// Python program's setlocale(LC_ALL, "") sets it) and the global C++ locale
// (as a C++ host may set it) both. A stock Debian
// machine has no such locale installed (C.UTF-8 writes "."), so the first
// use generates de_DE.UTF-8 with localedef, from the sources of Debian's
// locales package, into a temporary folder that LOCPATH names while a switch
// is in force. Tests skip with reason() when neither way gives one.

#include <locale>
#include <string>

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

private:
    std::string m_savedLocale;
    std::locale m_savedGlobal;
    bool m_hadLocpath = false;
    std::string m_savedLocpath;
    bool m_switched = false;
};

}  // namespace TovTest
