/*
 * Shows and reads currency amounts with the decimal separator of the C library's current locale.
 * Output takes the locale-independent text from number_text and swaps its period for the
 * separator. Input accepts only a sign, digits and one separator, rewrites the separator to a
 * period, and hands the result to number_text for exact parsing and half-to-even scaling to
 * ten-thousandths.
 */
#include "qv/regional.h"

#include <clocale>

#include "number_text.h"
#include "qv/error.h"
#include "qv/text.h"

namespace qv::regional {

std::string DecimalSeparator() {
  const lconv* conv = std::localeconv();
  // A missing or empty decimal point in the locale falls back to ".".
  if (conv == nullptr || conv->decimal_point == nullptr || *conv->decimal_point == '\0') return ".";
  return conv->decimal_point;
}

std::string CurrencyText(Currency amount) {
  std::string text = number_text::CurrencyText(amount);
  const size_t point = text.find('.');
  if (point != std::string::npos) text.replace(point, 1, DecimalSeparator());
  return text;
}

Currency ParseCurrency(const std::string& input) {
  const std::string separator = DecimalSeparator();
  const std::string_view trimmed = text::Trim(input);
  // Only a sign, digits and one separator of this locale; the rest is no amount here.
  std::string plain;
  size_t i = 0;
  if (i < trimmed.size() && (trimmed[i] == '-' || trimmed[i] == '+')) plain += trimmed[i++];
  bool digits = false, separated = false;
  // The separator can be longer than one character; it is matched as a whole substring, and only
  // once.
  while (i < trimmed.size()) {
    const char c = trimmed[i];
    if (c >= '0' && c <= '9') {
      plain += c;
      digits = true;
      ++i;
    } else if (!separated && trimmed.substr(i, separator.size()) == separator) {
      plain += '.';
      separated = true;
      i += separator.size();
    } else {
      // Anything else, such as thousands separators, an exponent, a second separator, or a period
      // when the locale uses a comma, raises a type mismatch.
      RaiseRuntime(err::TypeMismatch);
    }
  }
  if (!digits) RaiseRuntime(err::TypeMismatch);
  number_text::Decimal exact;
  int64_t unused = 0;
  if (number_text::ParseNumberText(plain, exact, unused) != number_text::ParseResult::Decimal)
    RaiseRuntime(err::TypeMismatch);
  int64_t scaled = 0;
  // Scale 4 turns the amount into ten-thousandths, so "12,5" under a comma locale becomes 125000.
  // An amount beyond the int64 range raises Overflow.
  if (!number_text::DecimalToScaled(exact, 4, scaled)) RaiseRuntime(err::Overflow);
  return Currency::fromScaled(scaled);
}

}  // namespace qv::regional
