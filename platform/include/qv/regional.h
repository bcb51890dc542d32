// Amounts as text in the regional format of the process: the decimal separator
// of the numeric locale in force on the calling thread (the program's, as
// setlocale set it, or a thread's own, as uselocale set it). The membership
// library stores spend limits in the directory this way.
#pragma once

#include <string>

#include "qv/variant.h"

namespace qv::regional {

// The decimal separator of the calling thread's numeric locale ("." or ",").
std::string DecimalSeparator();

// The shortest text of an amount: the locale's decimal separator, no digit
// grouping, no trailing zeros after the separator, a leading "-" when negative
// (1234.5 -> "1234,5" under a decimal-comma locale).
std::string CurrencyText(Currency amount);

// An amount read from text written that way: blanks around, an optional sign,
// digits with at most one decimal separator of the locale; more than four
// decimals round half to even. Digit grouping and the other locale's separator
// are refused, so an amount written under another locale is an error and never
// a value ten thousand times too large. Fails with run-time error 13 (type
// mismatch) for any other text and 6 (overflow) outside the currency range.
Currency ParseCurrency(const std::string& text);

}  // namespace qv::regional
