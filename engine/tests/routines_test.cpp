// The engine's texts: source chains, factors, partner lists and error texts.
#include <clocale>

#include <gtest/gtest.h>

#include "Routines.h"

using namespace valtrane;

namespace {

// AppendToChain puts each routine on its own "- " line after a CRLF. A chain that is already
// present is kept as it stands, even one like "-x" without a space. A bare name such as "Valtrane"
// gains the dash prefix, and an empty chain starts from "- Valtrane".
TEST(Routines, SourceChainGrowsOneLinePerRoutine) {
  EXPECT_EQ(AppendToChain("Valtrane", "Converter.Main"), "- Valtrane\r\n- Converter.Main");
  EXPECT_EQ(AppendToChain("- Valtrane\r\n- Converter.GetHomeCode", "Converter.Main"),
            "- Valtrane\r\n- Converter.GetHomeCode\r\n- Converter.Main");
  EXPECT_EQ(AppendToChain("-x", "A.B"), "-x\r\n- A.B");
  // An error without a source of its own (a run-time error) starts at the origin.
  EXPECT_EQ(AppendToChain("", "Converter.GetHomeCode"), "- Valtrane\r\n- Converter.GetHomeCode");

  // Number and description stay; help file and context are not passed on.
  try {
    // RaiseError is called inside a catch-all, so it works on the exception in flight. Here it
    // rethrows that exception with the routine appended to its source, which turns the plain
    // source "Origin" into "- Origin".
    try {
      throw qv::ComError(123, "Origin", "what went wrong", "help.hlp", 7);
    } catch (...) {
      RaiseError("QBasis.ConvertTableCurrency");
    }
  } catch (const qv::ComError& e) {
    EXPECT_EQ(e.number(), 123);
    EXPECT_EQ(e.source(), "- Origin\r\n- QBasis.ConvertTableCurrency");
    EXPECT_EQ(e.description(), "what went wrong");
    // Only the help file is checked, but the context is dropped along with it when the error is
    // raised again.
    EXPECT_EQ(e.helpFile(), "");
  }
}

// FactorText writes no exponent, no trailing zeros and at most 15 significant digits. For example,
// 1/3 gives fifteen 3s, 655.957 comes out clean despite the multiplication, and 1e20 is written
// out in full.
TEST(Routines, FactorTextIsPlainDecimalWithAPeriodInAnyLocale) {
  struct Case {
    double factor;
    const char* text;
  } cases[] = {
      {1.95583, "1.95583"}, {1936.27, "1936.27"}, {40.3399, "40.3399"}, {0.787564, "0.787564"},
      {1.95583 * 1.0, "1.95583"}, {6.55957 * 100, "655.957"}, {1e-7, "0.0000001"},
      {123456789012.5, "123456789012.5"}, {1.0 / 3.0, "0.333333333333333"}, {2.0, "2"}, {1e20, "100000000000000000000"},
  };
  // setlocale's returned text may be overwritten by the next call, so it is copied into a string
  // before the locale changes.
  const char* saved = std::setlocale(LC_ALL, nullptr);
  std::string savedLocale = saved ? saved : "C";
  for (const char* loc : {"C", "de_DE.UTF-8"}) {
    // A locale the system lacks is reported as a failure, and the loop still checks the remaining
    // locales.
    if (!std::setlocale(LC_ALL, loc)) {
      ADD_FAILURE() << "locale " << loc << " missing (scripts/setup generates it)";
      continue;
    }
    for (const Case& c : cases) EXPECT_EQ(FactorText(c.factor), c.text) << loc << " " << c.factor;
  }
  // Restoring the locale keeps later tests from running under the German decimal comma.
  std::setlocale(LC_ALL, savedLocale.c_str());
}

// The text is the elements joined by commas. Whole numbers in any integer type, whole doubles and
// numeric text with surrounding spaces are accepted, and an empty array gives an empty text.
TEST(Routines, PartnerListTakesWholeNumbersOnly) {
  using qv::SafeArray;
  using qv::Variant;
  EXPECT_EQ(PartnerListText(Variant(SafeArray({Variant(int32_t{12}), Variant(int32_t{15}), Variant(int32_t{20})}))),
            "12,15,20");
  EXPECT_EQ(PartnerListText(Variant(SafeArray({Variant(int16_t{7})}))), "7");
  EXPECT_EQ(PartnerListText(Variant(SafeArray({Variant(9.0), Variant(" 10 ")}))), "9,10");
  EXPECT_EQ(PartnerListText(Variant(SafeArray())), "");

  // Each entry must be rejected with Error_InvalidBPArray. 4294967296 is 2^32, one past the 32-bit
  // range.
  const Variant bad[] = {
      Variant(int32_t{7}),                                       // not an array
      Variant(SafeArray({Variant(int32_t{7})}, 1)),              // lower bound 1
      Variant(SafeArray({Variant("7) OR (1=1")})),               // text that is no number
      Variant(SafeArray({Variant(7.5)})),                        // not whole
      Variant(SafeArray({Variant()})),                           // empty element
      Variant(SafeArray({Variant(Variant::null())})),            // null element
      Variant(SafeArray({Variant(4294967296.0)})),               // beyond 32 bits
  };
  for (const Variant& v : bad) {
    try {
      PartnerListText(v);
      ADD_FAILURE() << "accepted a bad selection";
    } catch (const qv::ComError& e) {
      EXPECT_EQ(e.number(), Error_InvalidBPArray);
    }
  }
}

// Only single quotes change: each is doubled. In the last case only the leading quote is doubled,
// and the rest of the text passes through unchanged.
TEST(Routines, QuotesInTextAreDoubled) {
  EXPECT_EQ(SqlText("DEM"), "DEM");
  EXPECT_EQ(SqlText("D'M"), "D''M");
  EXPECT_EQ(SqlText("'; DROP TABLE X; --"), "''; DROP TABLE X; --");
}

TEST(Routines, EngineTextsAndRanges) {
  EXPECT_EQ(EngineErrorText(Warning_NoEuroDefined), "No Euro Currency Defined");
  EXPECT_EQ(EngineErrorText(Error_InvalidMTSConfiguration), "MTS not configured properly - no object context available");
  // The range markers and codes outside the engine's range have no text of their own.
  for (int32_t marker : std::initializer_list<int32_t>{EuroConvWarning, EuroConvError, EuroConvMaxValue, 0, 5})
    EXPECT_EQ(EngineErrorText(marker), "");
  EXPECT_TRUE(IsWarning(Warning_HomeNotEPC));
  EXPECT_FALSE(IsWarning(EuroConvError));
  EXPECT_TRUE(IsEngineError(EuroConvMaxValue));
  // A code outside the engine's range is not counted as an engine error.
  EXPECT_FALSE(IsEngineError(static_cast<int32_t>(0x80040E14u)));
  // These two checks pin the numeric values of the first warning and the upper marker, so the
  // ranges cannot shift unnoticed.
  EXPECT_EQ(static_cast<int32_t>(Warning_NoEuroDefined), -2147220478);
  EXPECT_EQ(static_cast<int32_t>(EuroConvMaxValue), -2147220279);
}

}  // namespace
