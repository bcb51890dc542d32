// The texts of numbers (see number_text.h), and Val's leading number and the
// text of a double.
#include "number_text.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "qv/error.h"
#include "qv/text.h"

namespace qv {
namespace number_text {
namespace {
// Currency limits, in ten-thousandths.
constexpr int64_t kCurrencyMax = std::numeric_limits<int64_t>::max();
// kCurrencyMin's magnitude is one more than kCurrencyMax, so DecimalToScaled allows one extra step
// on the negative side and maps that value straight to kCurrencyMin.
constexpr int64_t kCurrencyMin = std::numeric_limits<int64_t>::min();
}  // namespace

// Parses a whole text as a number ("  -12.5e3 ", "&H1F", "&O17"). Blanks around
// the number are allowed, nothing else. Hexadecimal and octal forms give their
// integer value in *integer.
ParseResult ParseNumberText(std::string_view text, Decimal& dec, int64_t& integer) {
  // An empty text, or one of blanks only, trims to nothing and is Invalid.
  std::string_view s = text::Trim(text);
  if (s.empty()) return ParseResult::Invalid;
  // Only 'H' switches the base to 16, so "&O17" and a bare "&17" are both octal and both give 15.
  if (s[0] == '&') {
    int base = 8;
    size_t i = 1;
    if (i < s.size() && (s[i] == 'H' || s[i] == 'h')) { base = 16; ++i; }
    else if (i < s.size() && (s[i] == 'O' || s[i] == 'o')) { ++i; }
    // A lone "&", "&H" or "&O" has no digits and is Invalid.
    if (i >= s.size()) return ParseResult::Invalid;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      // Digits 0 to 7 are valid in both bases; 8, 9 and the letters a to f only in hex. Any other
      // character, including a blank between digits, makes the whole text Invalid.
      if (c >= '0' && c <= '7') d = c - '0';
      else if (base == 16 && c >= '8' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return ParseResult::Invalid;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      // The check after each digit keeps v within 32 bits, so the next v * base cannot overflow
      // the uint64; "&H100000000" is Invalid.
      if (v > 0xFFFFFFFFull) return ParseResult::Invalid;
    }
    // As the run time: values that fit 16 bits are Integer, otherwise Long, both
    // read as two's complement.
    if (v <= 0xFFFF) integer = static_cast<int16_t>(static_cast<uint16_t>(v));
    else integer = static_cast<int32_t>(static_cast<uint32_t>(v));
    // Example: "&HFFFF" is 65535, which fits 16 bits and becomes the Integer -1, while "&H10000"
    // is 65536 and stays 65536 as a Long.
    return ParseResult::Integer;
  }
  size_t i = 0;
  // dec is reset so nothing from a previous call remains; `integer` is left untouched on this
  // path.
  dec = Decimal{};
  // Only one leading sign is taken. In "--1" the second '-' ends the digit loop before any digit,
  // so the text is Invalid.
  if (s[i] == '+' || s[i] == '-') {
    dec.negative = s[i] == '-';
    ++i;
  }
  bool anyDigit = false;
  bool point = false;
  int fractionDigits = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      // Skipped leading zeros still count as fraction digits after the point. Example: "0.05"
      // gives digits "5" and fractionDigits 2, so the exponent is -2.
      if (!(dec.digits.empty() && c == '0')) dec.digits += c;  // no leading zeros
      if (point) ++fractionDigits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  // "+", "." and "-." have no digit and are Invalid; ".5" and "5." are accepted.
  if (!anyDigit) return ParseResult::Invalid;
  int64_t exp = 0;
  // 'D' and 'd' mark an exponent the same way as 'E', so "1.5D2" is 150.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    // An exponent letter needs at least one digit after its optional sign, so "1e" and "1e+" are
    // Invalid.
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return ParseResult::Invalid;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      exp = exp * 10 + (s[i] - '0');
      // The clamp keeps exp within int range however many exponent digits follow, so the
      // conversion to int below cannot overflow.
      if (exp > 100000) exp = 100000;
    }
    if (expNegative) exp = -exp;
  }
  // Anything left after the number and its exponent, such as "12abc" or "1e5x", makes the text
  // Invalid.
  if (i != s.size()) return ParseResult::Invalid;
  // Example: "-12.5e3" gives digits "125", fractionDigits 1 and exp 3, so exponent 2 and the value
  // is -125 * 10^2.
  dec.exponent = static_cast<int>(exp) - fractionDigits;
  // Drop trailing zeros of the digits into the exponent.
  while (!dec.digits.empty() && dec.digits.back() == '0') {
    dec.digits.pop_back();
    ++dec.exponent;
  }
  // Every spelling of zero ("0", "0.00", "0e7") ends with empty digits and exponent 0. The
  // negative flag stays set for "-0".
  if (dec.digits.empty()) dec.exponent = 0;
  return ParseResult::Decimal;
}

double DecimalToDouble(const Decimal& dec) {
  // Empty digits return +0.0, even when negative is set.
  if (dec.digits.empty()) return 0.0;
  // strtod does the rounding to the nearest double. Example: digits "125", exponent 2 and negative
  // give "-125e2", which reads as -12500.
  std::string text = (dec.negative ? "-" : "") + dec.digits + "e" + std::to_string(dec.exponent);
  return std::strtod(text.c_str(), nullptr);  // inf on overflow
}

// The decimal form of a double with 15 significant digits.
Decimal DoubleToDecimal(double d) {
  Decimal dec;
  // Zero, including -0.0, gives empty digits, exponent 0 and negative false.
  if (d == 0.0) return dec;
  char buf[64];
  // %.14e writes one digit, a point and 14 more digits, so the C library has already rounded to 15
  // significant digits.
  std::snprintf(buf, sizeof buf, "%.14e", d);  // "-1.23456789012345e+02"
  const char* p = buf;
  if (*p == '-') {
    dec.negative = true;
    ++p;
  }
  std::string digits;
  for (; *p && *p != 'e'; ++p)
    if (*p != '.') digits += *p;
  const int exp = std::atoi(p + 1);
  // This is the power of ten of the last of the 15 digits. Example: 123.456 prints as
  // "1.23456000000000e+02", giving digits "123456000000000" and exponent 2 - 14 = -12. Dropping
  // the nine trailing zeros below leaves "123456" with exponent -3.
  dec.exponent = exp - static_cast<int>(digits.size() - 1);
  size_t start = digits.find_first_not_of('0');
  dec.digits = start == std::string::npos ? std::string() : digits.substr(start);
  while (!dec.digits.empty() && dec.digits.back() == '0') {
    dec.digits.pop_back();
    ++dec.exponent;
  }
  return dec;
}

// value * 10^scale rounded half to even into an int64; false on overflow.
bool DecimalToScaled(const Decimal& dec, int scale, int64_t& out) {
  out = 0;
  if (dec.digits.empty()) return true;
  // The value equals the digit string times 10^shift. Example: 12.345 (digits "12345", exponent
  // -3) at scale 4 gives shift 1, so the result is 123450.
  const int shift = dec.exponent + scale;  // digits * 10^shift
  std::string intDigits;
  std::string fracDigits;
  if (shift >= 0) {
    // An int64 has at most 19 digits, so a longer whole part is rejected before the padded string
    // is built. Values of 19 digits are checked against the limit below.
    if (static_cast<int>(dec.digits.size()) + shift > 19) return false;
    intDigits = dec.digits + std::string(static_cast<size_t>(shift), '0');
  } else {
    // With a negative shift the last `cut` digits are the fraction. Example: digits "123456" and
    // shift -2 give whole "1234" and fraction "56". If the cut reaches past the first digit, zeros
    // are padded in front and the whole part is empty: digits "5" and shift -3 give fraction "005"
    // and v 0.
    const size_t cut = static_cast<size_t>(-shift);
    if (cut >= dec.digits.size()) {
      fracDigits = std::string(cut - dec.digits.size(), '0') + dec.digits;
    } else {
      intDigits = dec.digits.substr(0, dec.digits.size() - cut);
      fracDigits = dec.digits.substr(dec.digits.size() - cut);
    }
  }
  // This rejects a whole part cut from more than 19 digits, for example 25 digits with a cut of 2.
  if (intDigits.size() > 19) return false;
  uint64_t v = 0;  // at most 19 digits: fits
  for (char c : intDigits) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (!fracDigits.empty()) {
    const char first = fracDigits[0];
    const bool restNonZero = fracDigits.find_first_not_of('0', 1) != std::string::npos;
    // Half to even: round up when the first dropped digit is above 5, or is exactly 5 with a later
    // nonzero digit or an odd kept value. Example at scale 4: 0.00015 has v 1, which is odd, so it
    // becomes 2; 0.00005 has v 0, which is even, so it stays 0.
    if (first > '5' || (first == '5' && (restNonZero || (v & 1) != 0))) v += 1;
  }
  // The negative limit is one higher: it is the magnitude of kCurrencyMin.
  const uint64_t limit =
      dec.negative ? static_cast<uint64_t>(kCurrencyMax) + 1 : static_cast<uint64_t>(kCurrencyMax);
  if (v > limit) return false;
  // Negating v when it equals 2^63 would overflow an int64, so that one case is assigned
  // kCurrencyMin directly.
  if (dec.negative) out = v == limit ? kCurrencyMin : -static_cast<int64_t>(v);
  else out = static_cast<int64_t>(v);
  return true;
}

std::string CurrencyText(Currency c) {
  const bool negative = c.scaled < 0;
  // Negating the minimum int64 would overflow, so the magnitude is taken as -(scaled + 1) + 1 in
  // unsigned arithmetic. Example: -5 gives 4 + 1 = 5.
  const uint64_t mag =
      negative ? static_cast<uint64_t>(-(c.scaled + 1)) + 1 : static_cast<uint64_t>(c.scaled);
  // Scaled values are in ten-thousandths: 125000 gives whole 12 and frac 5000, which prints as
  // "12.5".
  const uint64_t whole = static_cast<uint64_t>(mag / 10000);
  unsigned frac = static_cast<unsigned>(mag % 10000);
  std::string s = (negative ? "-" : "") + std::to_string(whole);
  // A value with no fraction prints without a point: 30000 gives "3".
  if (frac != 0) {
    char buf[8];
    // %04u keeps the fraction's leading zeros before the trailing ones are stripped. Example:
    // 120050 gives frac 50, then "0050", then "005", so the text is "12.005".
    std::snprintf(buf, sizeof buf, "%04u", frac);
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    s += "." + f;
  }
  return s;
}

// Reads the text of a number for a numeric conversion; 13 when it is no number.
double TextToDouble(const std::string& text) {
  Decimal dec;
  int64_t integer = 0;
  switch (ParseNumberText(text, dec, integer)) {
    // Hex and octal texts give their Integer or Long value, so "&HFFFF" reads as -1.0.
    case ParseResult::Integer: return static_cast<double>(integer);
    case ParseResult::Decimal: {
      const double d = DecimalToDouble(dec);
      // A decimal beyond the double range raises Overflow instead of returning infinity.
      if (std::isinf(d)) RaiseRuntime(err::Overflow);
      return d;
    }
    case ParseResult::Invalid: break;
  }
  // Invalid texts, including empty or blank ones, end in a type mismatch.
  RaiseRuntime(err::TypeMismatch);
}

}  // namespace number_text

// Val reads the longest leading number and returns 0 when there is none. Because blanks are
// removed first, "1 2 3abc" reads as 123.
double LeadingNumber(const std::string& text) {
  // Val ignores blanks, tabs and line feeds anywhere in the text.
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s += c;

  size_t i = 0;
  // These are the same & forms as ParseNumberText, but an invalid character only ends the number
  // instead of rejecting the text. "&HFFZ" gives 255, and a bare "&" or "&H" gives 0.
  if (i < s.size() && s[i] == '&') {
    int base = 8;
    ++i;
    if (i < s.size() && (s[i] == 'H' || s[i] == 'h')) { base = 16; ++i; }
    else if (i < s.size() && (s[i] == 'O' || s[i] == 'o')) { ++i; }
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '7') d = c - '0';
      else if (base == 16 && (c == '8' || c == '9')) d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else break;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      // More than 32 bits raises Overflow here, while ParseNumberText returns Invalid for the same
      // text.
      if (v > 0xFFFFFFFFull) RaiseRuntime(err::Overflow);
    }
    // The 16-bit and 32-bit two's complement reading is the same as ParseNumberText: "&HFFFF"
    // gives -1.
    if (v <= 0xFFFF) return static_cast<int16_t>(static_cast<uint16_t>(v));
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }

  std::string number;
  // The sign is copied into `number` so that strtod reads it.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) number += s[i++];
  bool anyDigit = false;
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      number += c;
      anyDigit = true;
    } else if (c == '.' && !point) {
      number += c;
      point = true;
    } else {
      break;
    }
  }
  // With no digit, such as "abc", "-" or ".", the result is 0 rather than an error.
  if (!anyDigit) return 0.0;
  // The exponent is appended only when it has a digit, so "12e" and "12e+" read as 12. 'D' is
  // rewritten as 'e' for strtod, so "1.5D2" reads as 150.
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    size_t j = i + 1;
    std::string exponent = "e";
    if (j < s.size() && (s[j] == '+' || s[j] == '-')) exponent += s[j++];
    bool expDigits = false;
    for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
      exponent += s[j];
      expDigits = true;
    }
    if (expDigits) number += exponent;
  }
  // `number` holds only a sign, digits, one point and an optional exponent in strtod's own form.
  const double d = std::strtod(number.c_str(), nullptr);
  if (std::isinf(d)) RaiseRuntime(err::Overflow);
  // -0.0 compares equal to 0.0, so "-0" returns +0.0.
  return d == 0.0 ? 0.0 : d;
}

std::string DoubleText(double d) {
  // NaN and the infinities get these words instead of the C library's spellings.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  if (d == 0.0) return "0";  // also -0
  char buf[64];
  // %.15G gives up to 15 significant digits without trailing zeros. It switches to exponent form
  // only for exponents below -4 or from 15 up, so 0.1 gives "0.1" and 1e20 gives "1E+20".
  std::snprintf(buf, sizeof buf, "%.15G", d);
  std::string s = buf;
  const size_t e = s.find('E');
  if (e == std::string::npos) return s;
  // "1.5E+020" style of the C library -> "1.5E+20": sign always, at least two digits.
  std::string mantissa = s.substr(0, e);
  // %G always writes a sign right after 'E'.
  const char sign = s[e + 1];
  // Leading zeros are removed only while more than two digits remain, so "E-05" keeps both of its
  // digits.
  std::string digits = s.substr(e + 2);
  while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
  return mantissa + "E" + sign + digits;
}

}  // namespace qv
