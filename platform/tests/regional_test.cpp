// Amounts in the regional format of the process, under a decimal-point and a
// decimal-comma locale (this thread's own, so other tests keep theirs).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "locale_testing.h"
#include "qv/error.h"
#include "qv/regional.h"

namespace {

using qv::Currency;

using qv::test::ThreadNumericLocale;

int32_t NumberOf(const std::string& text) {
  try {
    qv::regional::ParseCurrency(text);
  } catch (const qv::ComError& e) {
    return e.number();
  }
  return 0;
}

struct Case {
  int64_t scaled;
  std::string point, comma;  // the text under each locale
};
const std::vector<Case> kCases = {
    {12345000, "1234.5", "1234,5"}, {-12345000, "-1234.5", "-1234,5"}, {10000, "1", "1"},
    {1, "0.0001", "0,0001"},        {0, "0", "0"},                     {9223372036854775807, "922337203685477.5807", "922337203685477,5807"},
};

TEST(Regional, AmountsUnderADecimalPointLocale) {
  ThreadNumericLocale c("C");
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(qv::regional::DecimalSeparator(), ".");
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.point);
    EXPECT_EQ(qv::regional::CurrencyText(Currency::fromScaled(k.scaled)), k.point);
    EXPECT_EQ(qv::regional::ParseCurrency(k.point).scaled, k.scaled);
  }
  EXPECT_EQ(qv::regional::ParseCurrency(" +12.00 ").scaled, 120000);
  EXPECT_EQ(qv::regional::ParseCurrency("0.00005").scaled, 0);  // half to even
  EXPECT_EQ(qv::regional::ParseCurrency("0.00015").scaled, 2);
}

TEST(Regional, AmountsUnderADecimalCommaLocale) {
  ThreadNumericLocale german("de_DE.UTF-8");
  ASSERT_TRUE(german.ok()) << "the locale de_DE.UTF-8 is missing (scripts/setup makes it)";
  EXPECT_EQ(qv::regional::DecimalSeparator(), ",");
  for (const Case& k : kCases) {
    SCOPED_TRACE(k.comma);
    EXPECT_EQ(qv::regional::CurrencyText(Currency::fromScaled(k.scaled)), k.comma);
    EXPECT_EQ(qv::regional::ParseCurrency(k.comma).scaled, k.scaled);
  }
  // An amount written under a decimal-point locale is refused, never read as
  // grouped digits (ten thousand times the amount).
  EXPECT_EQ(NumberOf("1234.5"), qv::err::TypeMismatch);
  EXPECT_EQ(NumberOf("1.234,5"), qv::err::TypeMismatch);
}

TEST(Regional, TextsThatAreNoAmount) {
  ThreadNumericLocale c("C");
  for (const char* text : {"", " ", "abc", "12a", "1.2.3", "--1", "1e3", "&H10", ".", "-"}) {
    EXPECT_EQ(NumberOf(text), qv::err::TypeMismatch) << "\"" << text << "\"";
  }
  EXPECT_EQ(NumberOf("922337203685477.5808"), qv::err::Overflow);
  EXPECT_EQ(qv::regional::ParseCurrency("-922337203685477.5808").scaled, INT64_MIN);
  EXPECT_EQ(qv::regional::ParseCurrency(".5").scaled, 5000);
}

}  // namespace
