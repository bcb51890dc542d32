// The texts of numbers: reading a whole text as a number the way the automation
// run time's conversions do (blanks around, "&H"/"&O" forms, exponents), exact
// decimal forms of doubles, and the texts of currency values. Independent of the
// locale: a period is always the decimal separator.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "qv/variant.h"

namespace qv::number_text {

// A decimal number as digits and a power of ten: value = digits * 10^exponent.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros; empty for zero
  int exponent = 0;
};

enum class ParseResult { Decimal, Integer, Invalid };
// Parses a whole text as a number ("  -12.5e3 ", "&H1F", "&O17"). Blanks around
// the number are allowed, nothing else. Hexadecimal and octal forms give their
// integer value in `integer`.
ParseResult ParseNumberText(std::string_view text, Decimal& dec, int64_t& integer);
// The nearest double; infinite on overflow.
double DecimalToDouble(const Decimal& dec);
// The decimal form of a double with 15 significant digits.
Decimal DoubleToDecimal(double d);
// value * 10^scale rounded half to even into an int64; false on overflow.
bool DecimalToScaled(const Decimal& dec, int scale, int64_t& out);
// Reads the text of a number for a numeric conversion; raises 13 when it is no
// number and 6 when it overflows a double.
double TextToDouble(const std::string& text);
// A currency value's text: no exponent, no trailing zeros ("-12.5", "3").
std::string CurrencyText(Currency c);

}  // namespace qv::number_text
