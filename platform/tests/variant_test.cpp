// Variant conversions as the run time does them, as one table of cases: each
// case converts a value with one function and expects its text or an error number.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>

#include "qv/error.h"
#include "qv/suite_flags.h"
#include "qv/variant.h"

namespace {

using qv::Currency;
using qv::Date;
using qv::Variant;

// One conversion per member. Apply maps each to a Variant method and OpName gives its label in
// failure messages.
enum class Op { CStr, CInt, CLng, CDbl, CCur, CBool, CDate, Val };

const char* OpName(Op op) {
  switch (op) {
    case Op::CStr: return "CStr";
    case Op::CInt: return "CInt";
    case Op::CLng: return "CLng";
    case Op::CDbl: return "CDbl";
    case Op::CCur: return "CCur";
    case Op::CBool: return "CBool";
    case Op::CDate: return "CDate";
    case Op::Val: return "Val";
  }
  return "?";
}

// The result as text ("2", "True", "0.1235") or "error <number>".
std::string Apply(Op op, const Variant& v) {
  // A ComError becomes the text "error N", so a case expects an error the same way it expects a
  // value. Any other exception escapes and fails the test.
  try {
    switch (op) {
      case Op::CStr: return v.toString();
      case Op::CInt: return std::to_string(v.toInteger());
      case Op::CLng: return std::to_string(v.toLong());
      case Op::CDbl: return qv::DoubleText(v.toDouble());
      // Wrapping the result in a Variant lets currency and booleans print as CStr would: scaled
      // 15000 gives "1.5" and true gives "True".
      case Op::CCur: return Variant(v.toCurrency()).toString();
      case Op::CBool: return Variant(v.toBool()).toString();
      case Op::CDate: return v.toDate().toIso();
      // Val reads the leading number of the value's text form, so "1 2 3" gives 123 and "abc"
      // gives 0 rather than an error.
      case Op::Val: return qv::DoubleText(qv::LeadingNumber(v.toString()));
    }
  } catch (const qv::ComError& e) {
    // Every error must also carry the standard run-time description of its number, not a custom
    // text.
    EXPECT_EQ(e.description(), qv::RuntimeDescription(e.number())) << "error " << e.number();
    return "error " + std::to_string(e.number());
  }
  // Reached only for an Op outside the eight enumerators, since each case of the switch returns.
  return "?";
}

// One row of the table: the conversion, its input and the text Apply is expected to give.
struct Case {
  Op op;
  Variant in;
  std::string expected;
};

Variant I(int16_t i) { return Variant(i); }
Variant L(int32_t i) { return Variant(i); }
Variant D(double d) { return Variant(d); }
// Currency is built from its scaled integer, ten thousand units per one: C(25000) is 2.5 and C(-1)
// is -0.0001.
Variant C(int64_t scaled) { return Variant(Currency::fromScaled(scaled)); }

TEST(VariantConversions, AsTheRunTimeDoesThem) {
  // The rounding rows show round-half-to-even. CLng of 2.5 gives 2 and of 3.5 gives 4, while
  // 2.50001 is past the half and gives 3. CCur rounds the same way at the fourth decimal, so
  // 0.00005 gives 0 and 0.00015 gives 0.0002. The rows also expect "&HFFFF" to give -1, not 65535.
  const Case cases[] = {
      // CStr of every kind
      {Op::CStr, Variant(), ""},
      {Op::CStr, Variant::null(), "error 94"},
      {Op::CStr, I(-7), "-7"},
      {Op::CStr, L(2147483647), "2147483647"},
      {Op::CStr, D(1.5), "1.5"},
      {Op::CStr, D(0.1 + 0.2), "0.3"},  // 15 significant digits
      {Op::CStr, D(1.0 / 3), "0.333333333333333"},
      {Op::CStr, D(-1234567.25), "-1234567.25"},
      {Op::CStr, D(123456789012345.0), "123456789012345"},
      {Op::CStr, D(1e15), "1E+15"},
      {Op::CStr, D(1.5e-7), "1.5E-07"},
      {Op::CStr, D(-0.0), "0"},
      {Op::CStr, D(100.0), "100"},
      {Op::CStr, C(15000), "1.5"},
      {Op::CStr, C(12345), "1.2345"},
      {Op::CStr, C(-1), "-0.0001"},
      {Op::CStr, C(1000000), "100"},
      {Op::CStr, C(std::numeric_limits<int64_t>::min()), "-922337203685477.5808"},
      {Op::CStr, Variant(true), "True"},
      {Op::CStr, Variant(false), "False"},
      {Op::CStr, Variant(Date::fromParts(2002, 1, 1)), "2002-01-01 00:00:00"},
      {Op::CStr, Variant(Date::fromParts(1999, 12, 31, 23, 59, 58.5)), "1999-12-31 23:59:58.500"},
      {Op::CStr, Variant(qv::ObjectPtr()), "error 13"},
      // CLng / CInt: banker's rounding, overflow, numeric text
      {Op::CLng, D(2.5), "2"},
      {Op::CLng, D(3.5), "4"},
      {Op::CLng, D(-2.5), "-2"},
      {Op::CLng, D(-3.5), "-4"},
      {Op::CLng, D(2.50001), "3"},
      {Op::CLng, D(2147483647.4), "2147483647"},
      {Op::CLng, D(2147483647.5), "error 6"},
      {Op::CLng, D(-2147483648.5), "-2147483648"},
      {Op::CLng, D(1e300), "error 6"},
      {Op::CLng, C(25000), "2"},
      {Op::CLng, C(35000), "4"},
      {Op::CLng, C(-25001), "-3"},
      {Op::CLng, Variant("  12 "), "12"},
      {Op::CLng, Variant("-1.5"), "-2"},
      {Op::CLng, Variant("1e3"), "1000"},
      {Op::CLng, Variant("&H10"), "16"},
      {Op::CLng, Variant("&HFFFF"), "-1"},
      {Op::CLng, Variant("&O17"), "15"},
      {Op::CLng, Variant("12abc"), "error 13"},
      {Op::CLng, Variant("abc"), "error 13"},
      {Op::CLng, Variant(""), "error 13"},
      {Op::CLng, Variant("1,5"), "error 13"},  // no locale's separators
      {Op::CLng, Variant("3000000000"), "error 6"},
      {Op::CLng, Variant(), "0"},
      {Op::CLng, Variant::null(), "error 94"},
      {Op::CLng, Variant(true), "-1"},
      {Op::CInt, D(32767.5), "error 6"},
      {Op::CInt, D(-32768.4), "-32768"},
      {Op::CInt, L(40000), "error 6"},
      {Op::CInt, D(0.5), "0"},
      {Op::CInt, D(1.5), "2"},
      {Op::CInt, Variant(" 7 "), "7"},
      // CDbl
      {Op::CDbl, Variant(" 1.25 "), "1.25"},
      {Op::CDbl, Variant(".5"), "0.5"},
      {Op::CDbl, Variant("-2E-2"), "-0.02"},
      {Op::CDbl, Variant("1e999"), "error 6"},
      {Op::CDbl, Variant("1.2.3"), "error 13"},
      {Op::CDbl, C(12345), "1.2345"},
      {Op::CDbl, Variant(qv::SafeArray()), "error 13"},
      // CCur: banker's rounding to four decimals, overflow
      {Op::CCur, D(1.23456), "1.2346"},
      {Op::CCur, D(0.00005), "0"},
      {Op::CCur, D(0.00015), "0.0002"},
      {Op::CCur, D(2.00025), "2.0002"},
      {Op::CCur, D(-2.00035), "-2.0004"},
      {Op::CCur, D(1.95583), "1.9558"},
      {Op::CCur, Variant("0.12345"), "0.1234"},
      {Op::CCur, Variant("0.12355"), "0.1236"},
      {Op::CCur, Variant(" -6.55957 "), "-6.5596"},
      {Op::CCur, Variant("922337203685477.5807"), "922337203685477.5807"},
      {Op::CCur, Variant("922337203685477.5808"), "error 6"},
      {Op::CCur, Variant("-922337203685477.5808"), "-922337203685477.5808"},
      {Op::CCur, D(1e15), "error 6"},
      {Op::CCur, Variant("x"), "error 13"},
      {Op::CCur, L(-3), "-3"},
      {Op::CCur, Variant::null(), "error 94"},
      // CBool
      {Op::CBool, Variant(" true "), "True"},
      {Op::CBool, Variant("FALSE"), "False"},
      {Op::CBool, Variant("0"), "False"},
      {Op::CBool, Variant("-2.5"), "True"},
      {Op::CBool, Variant("yes"), "error 13"},
      {Op::CBool, D(0.0), "False"},
      {Op::CBool, C(1), "True"},
      // CDate
      {Op::CDate, Variant("2002-01-01"), "2002-01-01 00:00:00"},
      {Op::CDate, Variant("2001-12-31 13:45:10"), "2001-12-31 13:45:10"},
      {Op::CDate, Variant("2001-12-31T13:45:10.250"), "2001-12-31 13:45:10.250"},
      {Op::CDate, Variant("2001-02-29"), "error 13"},
      {Op::CDate, Variant("31.12.2001"), "error 13"},
      {Op::CDate, D(0.0), "1899-12-30 00:00:00"},
      {Op::CDate, D(-1.25), "1899-12-29 06:00:00"},
      {Op::CDate, D(37257.5), "2002-01-01 12:00:00"},
      {Op::CDate, D(1e9), "error 6"},
      // Val: the leading number of a text
      {Op::Val, Variant("1.0"), "1"},
      {Op::Val, Variant(" 1"), "1"},
      {Op::Val, Variant("1abc"), "1"},
      {Op::Val, Variant("abc"), "0"},
      {Op::Val, Variant(""), "0"},
      {Op::Val, Variant("  -12.5kg"), "-12.5"},
      {Op::Val, Variant("1e2"), "100"},
      {Op::Val, Variant("1e"), "1"},
      {Op::Val, Variant("2.3.4"), "2.3"},
      {Op::Val, Variant("1 2 3"), "123"},  // blanks inside are skipped, as Val does
      {Op::Val, Variant("&H10"), "16"},
      {Op::Val, Variant("&HFFFF"), "-1"},
      {Op::Val, Variant("&O10x"), "8"},
      {Op::Val, Variant("5.01.2"), "5.01"},
  };
  // &c - cases is the index of the row, so a failure names which entry of the table went wrong.
  for (const auto& c : cases)
    EXPECT_EQ(Apply(c.op, c.in), c.expected) << OpName(c.op) << " of case #" << (&c - cases);
}

// Each row is checked three ways: parts to serial, serial to ISO text, and ISO text parsed back to
// the same text.
TEST(VariantConversions, DatesRoundTripThroughTheirParts) {
  struct DateCase {
    int y, m, d, hh, mi;
    double s;
    // Days counted from 1899-12-30, the day of serial 0, with the fraction as the time of day:
    // 37257.75 is 2002-01-01 18:00.
    double serial;
    const char* iso;
  } dates[] = {
      {1899, 12, 30, 0, 0, 0, 0.0, "1899-12-30 00:00:00"},
      {1900, 1, 1, 0, 0, 0, 2.0, "1900-01-01 00:00:00"},
      {2002, 1, 1, 18, 0, 0, 37257.75, "2002-01-01 18:00:00"},
      {1899, 12, 29, 6, 0, 0, -1.25, "1899-12-29 06:00:00"},
      {2000, 2, 29, 0, 0, 0, 36585.0, "2000-02-29 00:00:00"},
      {2001, 13, 1, 0, 0, 0, 37257.0, "2002-01-01 00:00:00"},  // months carry into the year
  };
  for (const auto& c : dates) {
    const Date d = Date::fromParts(c.y, c.m, c.d, c.hh, c.mi, c.s);
    // A negative serial keeps its time fraction positive. -1.25 is day -1 (1899-12-29) plus 0.25
    // of a day, so 06:00 and not 18:00 of the day before.
    EXPECT_DOUBLE_EQ(d.serial, c.serial) << c.iso;
    EXPECT_EQ(d.toIso(), c.iso);
    EXPECT_EQ(Variant(c.iso).toDate().toIso(), c.iso);
  }
  // A time a hair before midnight rounds to the next day, not to "24:00:00".
  EXPECT_EQ(Date{37257.0 - 1e-10}.toIso(), "2002-01-01 00:00:00");
}

// Comparison is by value across the numeric kinds: Integer 2, Long 2 and Double 2.0 are equal, and
// so are scaled Currency 25000 and Double 2.5. A string never equals a number, Empty is not Long
// 0, and objects compare by identity.
TEST(VariantConversions, TypesAndComparison) {
  EXPECT_EQ(Variant().type(), qv::VarType::Empty);
  EXPECT_EQ(Variant::null().type(), qv::VarType::Null);
  EXPECT_EQ(I(1).type(), qv::VarType::Integer);
  EXPECT_EQ(L(1).type(), qv::VarType::Long);
  EXPECT_EQ(C(1).type(), qv::VarType::Currency);
  EXPECT_EQ(Variant("x").type(), qv::VarType::String);
  EXPECT_EQ(Variant(qv::SafeArray()).type(), qv::VarType::Array);
  EXPECT_TRUE(C(1).isNumeric());
  EXPECT_FALSE(Variant("1").isNumeric());

  EXPECT_EQ(I(2), L(2));
  EXPECT_EQ(L(2), D(2.0));
  EXPECT_EQ(C(25000), D(2.5));
  EXPECT_FALSE(L(1) == Variant("1"));
  EXPECT_FALSE(Variant() == L(0));
  EXPECT_EQ(Variant::null(), Variant::null());
  auto obj = std::make_shared<qv::Object>();
  EXPECT_EQ(Variant(obj), Variant(obj));
  EXPECT_FALSE(Variant(obj) == Variant(std::make_shared<qv::Object>()));
  // Arrays compare element by element and by lower bound, so the same element with bounds 0 and 1
  // is unequal.
  EXPECT_EQ(Variant(qv::SafeArray({L(1), "a"}, 1)), Variant(qv::SafeArray({L(1), "a"}, 1)));
  EXPECT_FALSE(Variant(qv::SafeArray({L(1)}, 0)) == Variant(qv::SafeArray({L(1)}, 1)));

  EXPECT_EQ(Variant(obj).toObject(), obj);
  // toObject on a non-object must raise ObjectRequired. ADD_FAILURE catches the case where it
  // returns instead.
  try {
    (void)L(1).toObject();
    ADD_FAILURE();
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), qv::err::ObjectRequired);
  }
  EXPECT_EQ(Variant(obj).as<qv::Object>(), obj);
}

// at() takes subscripts in the array's own bounds, here 1 to 3, and returns a reference that
// assignment changes in place.
TEST(SafeArrays, KeepTheirBounds) {
  qv::SafeArray a({L(10), L(20), L(30)}, 1);
  EXPECT_EQ(a.lowerBound(), 1);
  EXPECT_EQ(a.upperBound(), 3);
  EXPECT_EQ(a.at(1), L(10));
  EXPECT_EQ(a.at(3), L(30));
  a.at(2) = "x";
  EXPECT_EQ(a.at(2), Variant("x"));
  // Both ends of the int32_t range are tried as well, so the bound check must hold without
  // wrapping. Each miss raises error 9 with its description.
  for (int32_t outside : {0, 4, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()}) {
    try {
      (void)a.at(outside);
      ADD_FAILURE() << outside;
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), 9);
      EXPECT_EQ(e.description(), "Subscript out of range");
    }
  }
  // A default array has no elements: upperBound is -1 and any at() throws.
  const qv::SafeArray empty;
  EXPECT_EQ(empty.upperBound(), -1);
  EXPECT_THROW((void)empty.at(0), qv::ComError);

  const Variant v(qv::SafeArray({L(1)}));
  EXPECT_EQ(v.array().size(), 1u);
  // array() on a non-array value raises TypeMismatch rather than returning an empty array.
  try {
    (void)L(1).array();
    ADD_FAILURE();
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), qv::err::TypeMismatch);
  }
}

// The flag reader's leading number against Val: the same where both read a
// plain decimal number, different for blanks inside, "&H"/"&O" and overflow.
TEST(LeadingDecimalNumber, ReadsThePlainLeadingNumberWhereValDiffers) {
  // Infinity is what the flag reader gives for "1e999", where Val raises instead.
  const double inf = std::numeric_limits<double>::infinity();
  struct FlagCase {
    const char* text;
    double flag;
    std::optional<double> val;  // nullopt: Val overflows
  } flagCases[] = {
      {"1", 1, 1},         {"  1.0abc", 1, 1},   {"x", 0, 0},         {"", 0, 0},
      {"-2.5", -2.5, -2.5}, {"1e2", 100, 100},   {"1e", 1, 1},        {".5", 0.5, 0.5},
      {"1 0", 1, 10},      {"\t1", 1, 1},        {"&H1", 0, 1},       {"&O17", 0, 15},
      {"1e999", inf, std::nullopt},              {"1d2", 1, 100},     {"- 1", 0, -1},
  };
  // Where they differ: "1 0" gives 1 to the flag reader but 10 to Val, which skips inner blanks.
  // "&H1" gives 0 against 1. "1d2" gives 1 against 100, because Val reads d as an exponent. "- 1"
  // gives 0 against -1.
  for (const auto& c : flagCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(qv::LeadingDecimalNumber(c.text), c.flag);
    if (c.val) {
      EXPECT_EQ(qv::LeadingNumber(c.text), *c.val);
    } else {
      EXPECT_THROW(qv::LeadingNumber(c.text), qv::ComError);
    }
  }
}

}  // namespace
