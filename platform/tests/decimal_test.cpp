// Exact decimals for amounts, and the ROUND(<column>/<literal>, <digits>) terms
// of a statement that the data access evaluates exactly.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "qv/db.h"
#include "qv/decimal.h"

namespace {

using qv::decimal::Int128;

// A text read as ten-thousandths ("" when it is no decimal number).
std::string TenThousandths(const std::optional<qv::decimal::Decimal>& d) {
  // An empty optional, which is what every refused text in the cases below gives, becomes "" so
  // that a refusal compares like any other expected text.
  if (!d) return "";
  // Scaled gives the value as whole ten-thousandths, or nothing when it does not fit; "too long"
  // marks that case apart from a refusal.
  const auto v = qv::decimal::Scaled(*d, 4);
  return v ? qv::decimal::Text(*v, 4, 4) : "too long";
}

// Half away from zero: "0.00005" becomes 0.0001 and "-0.00005" becomes -0.0001, while
// "0.000049999" falls to 0.0000. "-0" shows no sign.
TEST(Decimal, TextsReadExactlyAndRoundHalfAwayFromZero) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"195.58", "195.5800"},     {" -12.5 ", "-12.5000"},  {"+7", "7.0000"},
      {"12.", "12.0000"},         {".5", "0.5000"},         {"0.00005", "0.0001"},
      {"-0.00005", "-0.0001"},    {"0.000049999", "0.0000"}, {"999999031.94", "999999031.9400"},
      {"-0", "0.0000"},           {"", ""},                 {"-", ""},
      {"1e5", ""},                {"1.2.3", ""},            {"12a", ""},
      {"1234567890123456789012345678901234567", ""},  // more than 36 digits
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(TenThousandths(qv::decimal::FromText(text)), expected) << '"' << text << '"';
  // A literal has no sign and no blanks.
  EXPECT_FALSE(qv::decimal::FromLiteral("-1"));
  // FromLiteral reads only what a statement's unsigned divisor can be, so a sign or a blank that
  // FromText accepts is refused here.
  EXPECT_FALSE(qv::decimal::FromLiteral(" 1"));
  // The fifth place, 3, is below half, so 1.95583 drops to 1.9558.
  EXPECT_EQ(TenThousandths(qv::decimal::FromLiteral("1.95583")), "1.9558");
}

TEST(Decimal, DoublesReadOnTheirShortestDecimalForm) {
  const std::vector<std::pair<double, const char*>> cases = {
      {51.13, "51.1300"}, {2.675, "2.6750"}, {0.1 + 0.2, "0.3000"}, {-1.00005, "-1.0001"},
      {1e-9, "0.0000"},   {0.0, "0.0000"},   {-0.0, "0.0000"},      {123456789012.3456, "123456789012.3456"},
  };
  for (const auto& [x, expected] : cases) EXPECT_EQ(TenThousandths(qv::decimal::FromDouble(x)), expected) << x;
  // An infinite double has no decimal form and is refused.
  EXPECT_FALSE(qv::decimal::FromDouble(1.0 / 0.0));
}

// The digits and exponent are those of the shortest form, whether or not the
// double has at most four places and lies below 10^11.
TEST(Decimal, DoublesGiveTheDigitsOfTheirShortestForm) {
  struct Case {
    double x;
    long long digits;
    int exp;
    bool negative;
  };
  // The value is digits times 10^exp. Trailing zeros move into the exponent, so 1200.0 is 12 with
  // exponent 2, and zero of either sign is 0, exponent 0, not negative.
  const std::vector<Case> cases = {
      {51.13, 5113, -2, false},
      {1200.0, 12, 2, false},
      {-0.5, 5, -1, true},
      {0.0001, 1, -4, false},
      {2.675, 2675, -3, false},
      {99999999999.9999, 999999999999999, -4, false},
      {-99999999999.9999, 999999999999999, -4, true},
      {1e11, 1, 11, false},
      {123456789012.3456, 1234567890123456, -4, false},
      {0.1 + 0.2, 30000000000000004, -17, false},
      {0.00001, 1, -5, false},
      {1.00005, 100005, -5, false},
      {0.0, 0, 0, false},
      {-0.0, 0, 0, false},
  };
  for (const Case& c : cases) {
    const auto d = qv::decimal::FromDouble(c.x);
    ASSERT_TRUE(d) << c.x;
    EXPECT_EQ(static_cast<long long>(d->digits), c.digits) << c.x;
    EXPECT_EQ(d->exp, c.exp) << c.x;
    EXPECT_EQ(d->negative, c.negative) << c.x;
  }
}

TEST(Decimal, ScaledValuesAsTextAndQuotients) {
  struct Case {
    Int128 units;
    int scale, decimals;
    const char* text;
  };
  // The units are read at `scale` places and rounded half away from zero to `decimals` places. -5
  // at scale 4 is -0.0005, which rounds to zero and shows no sign, while -50 is -0.005, which
  // becomes -0.01. 2^62 is 4611686018427387904, so at scale 4 it ends in .7904 and rounds to .79.
  // -(2^62)-50 ends in .7954 and rounds to .80.
  const std::vector<Case> cases = {
      {511300, 4, 2, "51.13"},  {-5, 4, 2, "0.00"},     {-50, 4, 2, "-0.01"},    {5, 0, 3, "5.000"},
      {7, 8, 8, "0.00000007"},  {123456789, 8, 4, "1.2346"}, {0, 4, 4, "0.0000"}, {-123, 2, 0, "-1"},
      // Either side of 2^62, where the rounding leaves 64-bit division.
      {(static_cast<Int128>(1) << 62) - 1, 4, 2, "461168601842738.79"},
      {static_cast<Int128>(1) << 62, 4, 2, "461168601842738.79"},
      {-(static_cast<Int128>(1) << 62) + 50, 4, 2, "-461168601842738.79"},
      {-(static_cast<Int128>(1) << 62) - 50, 4, 2, "-461168601842738.80"},
      {qv::decimal::Pow10(30) + 5000, 4, 2, "100000000000000000000000000.50"},
      {-qv::decimal::Pow10(30) - 50, 4, 2, "-100000000000000000000000000.01"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qv::decimal::Text(c.units, c.scale, c.decimals), c.text) << c.text;
    std::string appended = "x,";
    // AppendText keeps what the string already holds and adds the same text that Text returns.
    qv::decimal::AppendText(appended, c.units, c.scale, c.decimals);
    EXPECT_EQ(appended, std::string("x,") + c.text);
  }
  // The quotient rounds half away from zero: 5/2 = 2.5 gives 3 and -5/2 gives -3, while 4/3 gives
  // 1.
  EXPECT_EQ(static_cast<long long>(qv::decimal::DivRound(5, 2)), 3);
  EXPECT_EQ(static_cast<long long>(qv::decimal::DivRound(-5, 2)), -3);
  EXPECT_EQ(static_cast<long long>(qv::decimal::DivRound(4, 3)), 1);
  EXPECT_EQ(static_cast<long long>(qv::decimal::DivRound(-4, 3)), -1);
}

// The terms found in a statement: outside its literals and comments only, and
// only where the divisor is a plain decimal literal.
TEST(QuotientRoundings, FindsTheTermsOutsideLiteralsAndComments) {
  struct Case {
    const char* sql;
    std::vector<std::string> found;  // "column/divisor,digits"
  };
  // Spaces and lower case are accepted, and the digits may be negative. A divisor with an exponent
  // is skipped, and so are text in quotes (with '' inside it), comments, quoted or bracketed
  // names, and a qualified X.ROUND.
  const std::vector<Case> cases = {
      {"UPDATE T SET A=ROUND(A/1.95583,2), B=NULLIF(ROUND(B/1.95583,2), NULL)", {"A/1.95583,2", "B/1.95583,2"}},
      {"UPDATE T SET A = round ( T.A / 40.3399 , -1 )", {"T.A/40.3399,-1"}},
      {"UPDATE T SET A=ROUND(A*1.95583, 4)", {}},
      {"UPDATE T SET A=ROUND(A/B,2)", {}},
      {"UPDATE T SET A=ROUND(A/1.5e3,2)", {}},
      {"UPDATE T SET A='ROUND(A/2,2)' WHERE B='it''s ROUND(B/2,2)'", {}},
      {"UPDATE T SET A=1 -- ROUND(A/2,2)\nWHERE B=ROUND(B/3,2)", {"B/3,2"}},
      {"UPDATE T SET A=1 /* ROUND(A/2,2) */, C=ROUND(C/4,0)", {"C/4,0"}},
      {"UPDATE T SET A=X.ROUND(A/2,2)", {}},
      {"UPDATE T SET \"ROUND(A/2,2)\"=1, [ROUND(B/2,2)]=2", {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> found;
    for (const qv::db::QuotientRounding& r : qv::db::QuotientRoundings(c.sql)) {
      found.push_back(r.column + "/" + r.divisor + "," + r.digits);
      // begin leaves at least five characters, room for ROUND, and end is one past the closing
      // parenthesis.
      EXPECT_EQ(std::string(c.sql).substr(r.begin, 5).size(), 5u);
      EXPECT_EQ(c.sql[r.end - 1], ')') << c.sql;
    }
    EXPECT_EQ(found, c.found) << c.sql;
  }
}

}  // namespace
