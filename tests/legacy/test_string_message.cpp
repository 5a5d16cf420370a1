/*
 * Captures standard output around calls that print legacy messages and compares it byte for byte.
 * Message text must come out as UTF-8, with percent signs untouched and no line end added.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "tov/legacy/CZxString.h"
#include "tov/legacy/LegacyMessage.h"

namespace {

std::string printed(void (*print)()) {
    ::testing::internal::CaptureStdout();
    print();
    return ::testing::internal::GetCapturedStdout();
}

TEST(LegacyMessage, PrintsUtf8VerbatimWithoutLineEnd) {
    EXPECT_EQ(printed([] { TovLegacy::PrintLegacyMessage(L"Error: can't find: '\u00E9%s%n' runtype!"); }),
              "Error: can't find: '\xC3\xA9%s%n' runtype!");
    EXPECT_EQ(printed([] { TovLegacy::PrintLegacyMessageUtf8("Error: 100% \xE2\x82\xAC"); }),
              "Error: 100% \xE2\x82\xAC");
    EXPECT_EQ(printed([] { TovLegacy::PrintLegacyMessage(TovLegacy::CZxStringW(L"Error: x", 0)); }),
              "Error: x");
    EXPECT_EQ(printed([] { TovLegacy::PrintLegacyMessage(nullptr); }), "");
}

TEST(LegacyMessage, WorksAfterNarrowOutputAndWithBadCodePoints) {
    EXPECT_EQ(printed([] {
                  // Byte output gives stdout a narrow orientation, after which wide output
                  // functions would fail on it.
                  std::printf("narrow first|");
                  // A surrogate and a value past 0x10FFFF each become U+FFFD (EF BF BD), and the
                  // text after them still prints.
                  const wchar_t text[] = {L'E', wchar_t(0xD800), wchar_t(0x110000), L'!', 0};
                  TovLegacy::PrintLegacyMessage(text);
              }),
              "narrow first|E\xEF\xBF\xBD\xEF\xBF\xBD!");
}

}  // namespace
