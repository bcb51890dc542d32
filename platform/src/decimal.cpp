// Exact decimal arithmetic for amounts (see qv/decimal.h).
#include "qv/decimal.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "qv/text.h"

namespace qv::decimal {

// Accepts only digits with at most one point, so a sign, a space or a second point makes it fail,
// as does text with no digit at all, such as "" or ".". For example, "12.50" gives digits 1250 and
// exp -2; the trailing zero is kept.
std::optional<Decimal> FromLiteral(std::string_view text) {
  Decimal d;
  int fraction = 0, count = 0;
  bool afterPoint = false;
  for (char c : text) {
    if (c == '.' && !afterPoint) {
      afterPoint = true;
      continue;
    }
    // More than 36 digits is refused, which keeps digits below 10^36.
    if (!std::isdigit(static_cast<unsigned char>(c)) || ++count > 36) return std::nullopt;
    d.digits = d.digits * 10 + (c - '0');
    if (afterPoint) ++fraction;
  }
  if (count == 0) return std::nullopt;
  d.exp = -fraction;
  return d;
}

std::optional<Decimal> FromText(std::string_view text) {
  std::string_view s = qv::text::Trim(text);
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  auto d = FromLiteral(s);
  // Zero never comes out negative, so "-0.00" equals "0".
  if (d) d->negative = negative && d->digits != 0;
  return d;
}

std::optional<Decimal> FromDouble(double x) {
  if (!std::isfinite(x)) return std::nullopt;
  // An amount of at most four places (nearly every one) without text: below
  // 10^11 two numbers a ten-thousandth apart are different doubles, so when
  // n / 10^4 reads back as x, n / 10^4 is the value of x's shortest form, and
  // n without its trailing zeros is that form's digits.
  if (std::fabs(x) < 1.0e11) {
    // Example: for x = 1.25, n is 12500, which reads back exactly. Stripping zeros gives 1250 with
    // exp -3, then 125 with exp -2.
    int64_t n = std::llround(x * 10000.0);
    if (static_cast<double>(n) / 10000.0 == x) {
      Decimal d;
      if (n == 0) return d;
      d.negative = n < 0;
      d.exp = -4;
      // n is nonzero here, so the loop ends; % and / strip zeros from negative n just as from
      // positive n.
      for (; n % 10 == 0; n /= 10) ++d.exp;
      d.digits = n < 0 ? -static_cast<Int128>(n) : static_cast<Int128>(n);
      return d;
    }
  }
  char buf[64];
  // The shortest scientific form, such as "1.5e+20", gives digits 15 with one fraction digit and
  // exp10 20, so exp is 19.
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  if (res.ec != std::errc()) return std::nullopt;
  Decimal d;
  const char* p = buf;
  if (*p == '-') {
    d.negative = true;
    ++p;
  }
  int fraction = 0;
  bool afterPoint = false;
  for (; p < res.ptr && *p != 'e'; ++p) {
    if (*p == '.') {
      afterPoint = true;
      continue;
    }
    d.digits = d.digits * 10 + (*p - '0');
    if (afterPoint) ++fraction;
  }
  // Text with no exponent part is refused.
  if (p == res.ptr) return std::nullopt;
  int exp10 = 0;
  const char* e = p + 1;
  if (e < res.ptr && *e == '+') ++e;  // from_chars takes no plus sign
  if (std::from_chars(e, res.ptr, exp10).ptr != res.ptr) return std::nullopt;
  d.exp = exp10 - fraction;
  if (d.digits == 0) d.negative = false;
  return d;
}

Int128 Pow10(int n) {
  Int128 r = 1;
  while (n-- > 0) r *= 10;
  return r;
}

// Rounds half away from zero when b is positive. Example: a = -25 and b = 10 give q = -2 and r =
// -5; since 10 >= 10, the result is -3.
Int128 DivRound(Int128 a, Int128 b) {
  const Int128 q = a / b, r = a % b;
  if (2 * (r < 0 ? -r : r) >= b) return q + (a < 0 ? -1 : 1);
  return q;
}

// Gives d as a count of units of 10^-scale. Example: digits 125, exp -2 and scale 4 give shift 2
// and 12500. Any result at or above 2^100 fails.
std::optional<Int128> Scaled(const Decimal& d, int scale) {
  constexpr Int128 kLimit = static_cast<Int128>(1) << 100;
  const int shift = d.exp + scale;
  Int128 v = d.digits;
  if (shift >= 0) {
    for (int i = 0; i < shift; ++i) {
      if (v >= kLimit) return std::nullopt;
      v *= 10;
    }
  } else {
    // More than 38 places below the unit round to nothing.
    v = -shift > 38 ? 0 : DivRound(v, Pow10(-shift));
  }
  if (v >= kLimit) return std::nullopt;
  return d.negative ? -v : v;
}

std::string Text(Int128 v, int scale, int decimals) {
  std::string out;
  AppendText(out, v, scale, decimals);
  return out;
}

void AppendText(std::string& out, Int128 v, int scale, int decimals) {
  char text[kTextMax];
  out.append(text, WriteText(text, v, scale, decimals));
}

// Writes v, a count of units of 10^-scale, with exactly `decimals` places and no terminating NUL,
// and returns the end. Example: v 12345, scale 4 and decimals 2 give divisor 100, q 123 and r 45;
// since 90 < 100, the text is "1.23".
char* WriteText(char* out, Int128 v, int scale, int decimals) {
  constexpr Int128 kSmall = static_cast<Int128>(1) << 62;
  // With at most 18 places and |v| below 2^62, the divisor and a both fit in int64.
  if (decimals < scale && scale - decimals <= 18 && v < kSmall && v > -kSmall) {
    // The usual amount: rounded by 64-bit division, as DivRound does.
    int64_t divisor = 1;
    for (int i = decimals; i < scale; ++i) divisor *= 10;
    const int64_t a = static_cast<int64_t>(v), q = a / divisor, r = a % divisor;
    v = 2 * (r < 0 ? -r : r) >= divisor ? q + (a < 0 ? -1 : 1) : q;
  } else if (decimals < scale) {
    v = DivRound(v, Pow10(scale - decimals));
  } else {
    v *= Pow10(decimals - scale);
  }
  const bool negative = v < 0;
  if (negative) v = -v;
  char digits[64];
  char* end = digits + sizeof digits;
  char* p = end;
  if (v <= static_cast<Int128>(UINT64_MAX)) {
    // The usual amount: digits by 64-bit division.
    uint64_t u = static_cast<uint64_t>(v);
    do {
      *--p = static_cast<char>('0' + static_cast<int>(u % 10));
      u /= 10;
    } while (u > 0);
  } else {
    do {
      *--p = static_cast<char>('0' + static_cast<int>(v % 10));
      v /= 10;
    } while (v > 0);
  }
  while (end - p <= decimals) *--p = '0';
  if (negative) *out++ = '-';
  const size_t whole = static_cast<size_t>(end - p - decimals);
  std::memcpy(out, p, whole);
  out += whole;
  if (decimals > 0) {
    *out++ = '.';
    std::memcpy(out, end - decimals, static_cast<size_t>(decimals));
    out += decimals;
  }
  return out;
}

}  // namespace qv::decimal
