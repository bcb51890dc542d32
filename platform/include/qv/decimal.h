// Exact decimal arithmetic for amounts: decimal numbers as whole digits times a
// power of ten in 128 bits, read from a literal's text or a double's shortest
// decimal form, rounded half away from zero as SQL Server rounds.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qv::decimal {

// Sums of amounts in ten-thousandths, and exact quotients, need more than 64 bits.
__extension__ typedef __int128 Int128;

// digits x 10^exp, with its sign apart (digits >= 0).
struct Decimal {
  Int128 digits = 0;
  int exp = 0;
  bool negative = false;
};

// "123", "1.95583", "12.", ".5": digits with at most one point, nothing else;
// at most 36 digits.
std::optional<Decimal> FromLiteral(std::string_view text);
// The same with an optional sign and blanks around ("-12.5", " 3 ").
std::optional<Decimal> FromText(std::string_view text);
// The shortest decimal text that reads back as x; nothing for NaN and infinities.
std::optional<Decimal> FromDouble(double x);

Int128 Pow10(int n);
// a / b rounded half away from zero (b > 0).
Int128 DivRound(Int128 a, Int128 b);
// The value in units of 10^-scale, rounded half away from zero; nothing when it
// does not fit in 100 bits.
std::optional<Int128> Scaled(const Decimal& d, int scale);
// A value in units of 10^-scale as text with `decimals` places ("-0.05"),
// rounded half away from zero when it has more.
std::string Text(Int128 units, int scale, int decimals);
// The same appended to `out`.
void AppendText(std::string& out, Int128 units, int scale, int decimals);
// The same written at `out`, which has room for kTextMax characters; returns
// the end of what it wrote.
constexpr size_t kTextMax = 72;
char* WriteText(char* out, Int128 units, int scale, int decimals);

}  // namespace qv::decimal
