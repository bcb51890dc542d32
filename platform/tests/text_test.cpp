// The kit's text helpers: ASCII-only case folding whatever the locale, the two
// kinds of trimming, hexadecimal digits.
#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "qv/text.h"

namespace {

namespace text = qv::text;

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(TextHelpers, CaseIsFoldedForAsciiLettersOnly) {
  // A Turkish or German locale must not change how names compare or sort.
  std::setlocale(LC_ALL, "C.UTF-8");
  struct Case {
    std::string a, b;
    int order;
  };
  const Case cases[] = {
      {"Berlin", "BERLIN", 0},   {"berlin", "Bonn", -1},   {"ann", "Ann", 0},
      {"Ann", "anna", -1},       {"", "", 0},              {"z", "", 1},
      {"I", "i", 0},             {"\xC3\x84", "\xC3\xA4", -1},  // Ä and ä: not ASCII, compared as bytes
      {"a_b", "A[b", 1},  // '_' (0x5F) after '[' (0x5B): bytes compared after folding
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " / " + c.b);
    EXPECT_EQ(Sign(text::CompareNoCase(c.a, c.b)), c.order);
    EXPECT_EQ(Sign(text::CompareNoCase(c.b, c.a)), -c.order);
    EXPECT_EQ(text::EqualsNoCase(c.a, c.b), c.order == 0);
  }
}

TEST(TextHelpers, TrimmingBlanksOrSpacesOnly) {
  EXPECT_EQ(text::Trim(" \t\r\n a b \f\v"), "a b");
  EXPECT_EQ(text::TrimEnd("  a  \n"), "  a");
  EXPECT_EQ(text::TrimSpaces("  a\tb\t  "), "a\tb\t");
  EXPECT_EQ(text::TrimSpaces("    "), "");
}

TEST(TextHelpers, HexDigitsInEitherCase) {
  const std::string digits = "0123456789abcdefABCDEF";
  const int values[] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 10, 11, 12, 13, 14, 15};
  for (size_t i = 0; i < digits.size(); ++i) EXPECT_EQ(text::HexDigitValue(digits[i]), values[i]) << digits[i];
  for (char c : std::string("gG/:@`\0 ", 8)) EXPECT_EQ(text::HexDigitValue(c), -1) << int(c);
}

}  // namespace
