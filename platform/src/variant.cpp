// Variants and their conversions, done the way the automation run time does them
// but independent of the locale: a period is always the decimal separator.
#include "qv/variant.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "qv/error.h"
#include "qv/text.h"

namespace qv {

namespace {

constexpr int32_t kInvalidUseOfNull = 94;
constexpr int32_t kSubscriptOutOfRange = 9;

// Currency limits, in ten-thousandths.
constexpr int64_t kCurrencyMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kCurrencyMin = std::numeric_limits<int64_t>::min();


// The automation date range: 100-01-01 to 9999-12-31 23:59:59.
constexpr double kMinDateSerial = -657434.0;
constexpr double kMaxDateSerial = 2958465.99999999;

// A decimal number as digits and a power of ten: value = digits * 10^exponent.
struct Decimal {
  bool negative = false;
  std::string digits;  // no leading zeros; empty for zero
  int exponent = 0;
};

// Parses a whole text as a number ("  -12.5e3 ", "&H1F", "&O17"). Blanks around
// the number are allowed, nothing else. Hexadecimal and octal forms give their
// integer value in *integer.
enum class ParseResult { Decimal, Integer, Invalid };

ParseResult ParseNumberText(std::string_view text, Decimal& dec, int64_t& integer) {
  std::string_view s = text::Trim(text);
  if (s.empty()) return ParseResult::Invalid;
  if (s[0] == '&') {
    int base = 8;
    size_t i = 1;
    if (i < s.size() && (s[i] == 'H' || s[i] == 'h')) { base = 16; ++i; }
    else if (i < s.size() && (s[i] == 'O' || s[i] == 'o')) { ++i; }
    if (i >= s.size()) return ParseResult::Invalid;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '7') d = c - '0';
      else if (base == 16 && c >= '8' && c <= '9') d = c - '0';
      else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
      else return ParseResult::Invalid;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) return ParseResult::Invalid;
    }
    // As the run time: values that fit 16 bits are Integer, otherwise Long, both
    // read as two's complement.
    if (v <= 0xFFFF) integer = static_cast<int16_t>(static_cast<uint16_t>(v));
    else integer = static_cast<int32_t>(static_cast<uint32_t>(v));
    return ParseResult::Integer;
  }
  size_t i = 0;
  dec = Decimal{};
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
      if (!(dec.digits.empty() && c == '0')) dec.digits += c;  // no leading zeros
      if (point) ++fractionDigits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!anyDigit) return ParseResult::Invalid;
  int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E' || s[i] == 'd' || s[i] == 'D')) {
    ++i;
    bool expNegative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      expNegative = s[i] == '-';
      ++i;
    }
    if (i >= s.size() || !std::isdigit(static_cast<unsigned char>(s[i]))) return ParseResult::Invalid;
    for (; i < s.size() && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      exp = exp * 10 + (s[i] - '0');
      if (exp > 100000) exp = 100000;
    }
    if (expNegative) exp = -exp;
  }
  if (i != s.size()) return ParseResult::Invalid;
  dec.exponent = static_cast<int>(exp) - fractionDigits;
  // Drop trailing zeros of the digits into the exponent.
  while (!dec.digits.empty() && dec.digits.back() == '0') {
    dec.digits.pop_back();
    ++dec.exponent;
  }
  if (dec.digits.empty()) dec.exponent = 0;
  return ParseResult::Decimal;
}

double DecimalToDouble(const Decimal& dec) {
  if (dec.digits.empty()) return 0.0;
  std::string text = (dec.negative ? "-" : "") + dec.digits + "e" + std::to_string(dec.exponent);
  return std::strtod(text.c_str(), nullptr);  // inf on overflow
}

// The decimal form of a double with 15 significant digits.
Decimal DoubleToDecimal(double d) {
  Decimal dec;
  if (d == 0.0) return dec;
  char buf[64];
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
  const int shift = dec.exponent + scale;  // digits * 10^shift
  std::string intDigits;
  std::string fracDigits;
  if (shift >= 0) {
    if (static_cast<int>(dec.digits.size()) + shift > 19) return false;
    intDigits = dec.digits + std::string(static_cast<size_t>(shift), '0');
  } else {
    const size_t cut = static_cast<size_t>(-shift);
    if (cut >= dec.digits.size()) {
      fracDigits = std::string(cut - dec.digits.size(), '0') + dec.digits;
    } else {
      intDigits = dec.digits.substr(0, dec.digits.size() - cut);
      fracDigits = dec.digits.substr(dec.digits.size() - cut);
    }
  }
  if (intDigits.size() > 19) return false;
  uint64_t v = 0;  // at most 19 digits: fits
  for (char c : intDigits) v = v * 10 + static_cast<uint64_t>(c - '0');
  if (!fracDigits.empty()) {
    const char first = fracDigits[0];
    const bool restNonZero = fracDigits.find_first_not_of('0', 1) != std::string::npos;
    if (first > '5' || (first == '5' && (restNonZero || (v & 1) != 0))) v += 1;
  }
  const uint64_t limit =
      dec.negative ? static_cast<uint64_t>(kCurrencyMax) + 1 : static_cast<uint64_t>(kCurrencyMax);
  if (v > limit) return false;
  if (dec.negative) out = v == limit ? kCurrencyMin : -static_cast<int64_t>(v);
  else out = static_cast<int64_t>(v);
  return true;
}

// Banker's rounding of a double to an integer within [lo, hi]; 6 on overflow.
int64_t RoundToRange(double d, int64_t lo, int64_t hi) {
  if (std::isnan(d)) RaiseRuntime(err::Overflow);
  const double r = std::nearbyint(d);  // the default rounding mode rounds half to even
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) RaiseRuntime(err::Overflow);
  return static_cast<int64_t>(r);
}

int64_t CurrencyToInteger(Currency c) {
  int64_t q = c.scaled / 10000;
  const int64_t r = c.scaled % 10000;  // same sign as scaled
  const int64_t absR = r < 0 ? -r : r;
  if (absR > 5000 || (absR == 5000 && (q % 2) != 0)) q += r < 0 ? -1 : 1;
  return q;
}

std::string CurrencyText(Currency c) {
  const bool negative = c.scaled < 0;
  const uint64_t mag =
      negative ? static_cast<uint64_t>(-(c.scaled + 1)) + 1 : static_cast<uint64_t>(c.scaled);
  const uint64_t whole = static_cast<uint64_t>(mag / 10000);
  unsigned frac = static_cast<unsigned>(mag % 10000);
  std::string s = (negative ? "-" : "") + std::to_string(whole);
  if (frac != 0) {
    char buf[8];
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
    case ParseResult::Integer: return static_cast<double>(integer);
    case ParseResult::Decimal: {
      const double d = DecimalToDouble(dec);
      if (std::isinf(d)) RaiseRuntime(err::Overflow);
      return d;
    }
    case ParseResult::Invalid: break;
  }
  RaiseRuntime(err::TypeMismatch);
}

bool ParseFixedDigits(std::string_view s, size_t& pos, size_t count, int& out) {
  if (pos + count > s.size()) return false;
  out = 0;
  for (size_t i = 0; i < count; ++i) {
    const char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  pos += count;
  return true;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]" (or with "T"), "HH:MM[:SS]".
bool ParseIsoDate(std::string_view text, Date& out) {
  std::string_view s = text::Trim(text);
  size_t pos = 0;
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0;
  double second = 0.0;
  bool haveDate = false;
  if (s.size() >= 10 && s[4] == '-') {
    if (!ParseFixedDigits(s, pos, 4, year) || s[pos++] != '-' || !ParseFixedDigits(s, pos, 2, month) ||
        pos >= s.size() || s[pos++] != '-' || !ParseFixedDigits(s, pos, 2, day))
      return false;
    if (month < 1 || month > 12 || day < 1) return false;
    static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    if (day > kDays[month - 1] || (month == 2 && day == 29 && !leap)) return false;
    haveDate = true;
    if (pos < s.size()) {
      if (s[pos] != ' ' && s[pos] != 'T') return false;
      ++pos;
    }
  }
  if (pos < s.size()) {
    if (!ParseFixedDigits(s, pos, 2, hour) || pos >= s.size() || s[pos++] != ':' ||
        !ParseFixedDigits(s, pos, 2, minute))
      return false;
    if (pos < s.size()) {
      int sec = 0;
      if (s[pos++] != ':' || !ParseFixedDigits(s, pos, 2, sec)) return false;
      second = sec;
      if (pos < s.size() && s[pos] == '.') {
        ++pos;
        double scale = 0.1;
        if (pos >= s.size()) return false;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
          second += (s[pos] - '0') * scale;
          scale /= 10;
          ++pos;
        }
      }
    }
    if (pos != s.size() || hour > 23 || minute > 59 || second >= 60.0) return false;
  } else if (!haveDate) {
    return false;
  }
  if (year < 100) return false;
  out = Date::fromParts(year, month, day, hour, minute, second);
  return true;
}

Date DateFromNumber(double d) {
  if (std::isnan(d) || d < kMinDateSerial || d > kMaxDateSerial) RaiseRuntime(err::Overflow);
  return Date{d};
}

[[noreturn]] void RaiseNull() { RaiseRuntime(kInvalidUseOfNull); }

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

// ---- Date ----

// ---- Variant ----

Variant::Variant(SafeArray a) : v_(std::make_shared<SafeArray>(std::move(a))) {}

VarType Variant::type() const {
  return std::visit(Overloaded{
                        [](const Empty&) { return VarType::Empty; },
                        [](const Null&) { return VarType::Null; },
                        [](int16_t) { return VarType::Integer; },
                        [](int32_t) { return VarType::Long; },
                        [](double) { return VarType::Double; },
                        [](const Currency&) { return VarType::Currency; },
                        [](const std::string&) { return VarType::String; },
                        [](const Date&) { return VarType::Date; },
                        [](bool) { return VarType::Boolean; },
                        [](const ObjectPtr&) { return VarType::Object; },
                        [](const std::shared_ptr<SafeArray>&) { return VarType::Array; },
                    },
                    v_);
}

bool Variant::isNumeric() const {
  switch (type()) {
    case VarType::Integer:
    case VarType::Long:
    case VarType::Double:
    case VarType::Currency:
    case VarType::Boolean: return true;
    default: return false;
  }
}

std::string Variant::toString() const {
  return std::visit(Overloaded{
                        [](const Empty&) -> std::string { return {}; },
                        [](const Null&) -> std::string { RaiseNull(); },
                        [](int16_t i) { return std::to_string(i); },
                        [](int32_t i) { return std::to_string(i); },
                        [](double d) { return DoubleText(d); },
                        [](const Currency& c) { return CurrencyText(c); },
                        [](const std::string& s) { return s; },
                        [](const Date& d) { return d.toIso(); },
                        [](bool b) -> std::string { return b ? "True" : "False"; },
                        [](const ObjectPtr&) -> std::string { RaiseRuntime(err::TypeMismatch); },
                        [](const std::shared_ptr<SafeArray>&) -> std::string { RaiseRuntime(err::TypeMismatch); },
                    },
                    v_);
}

double Variant::toDouble() const {
  return std::visit(Overloaded{
                        [](const Empty&) { return 0.0; },
                        [](const Null&) -> double { RaiseNull(); },
                        [](int16_t i) { return static_cast<double>(i); },
                        [](int32_t i) { return static_cast<double>(i); },
                        [](double d) { return d; },
                        [](const Currency& c) { return c.toDouble(); },
                        [](const std::string& s) { return TextToDouble(s); },
                        [](const Date& d) { return d.serial; },
                        [](bool b) { return b ? -1.0 : 0.0; },
                        [](const ObjectPtr&) -> double { RaiseRuntime(err::TypeMismatch); },
                        [](const std::shared_ptr<SafeArray>&) -> double { RaiseRuntime(err::TypeMismatch); },
                    },
                    v_);
}

namespace {
int64_t ToInteger64(const Variant::Storage& v, int64_t lo, int64_t hi) {
  return std::visit(Overloaded{
                        [](const Empty&) -> int64_t { return 0; },
                        [](const Null&) -> int64_t { RaiseNull(); },
                        [&](int16_t i) -> int64_t {
                          if (i < lo || i > hi) RaiseRuntime(err::Overflow);
                          return i;
                        },
                        [&](int32_t i) -> int64_t {
                          if (i < lo || i > hi) RaiseRuntime(err::Overflow);
                          return i;
                        },
                        [&](double d) { return RoundToRange(d, lo, hi); },
                        [&](const Currency& c) {
                          const int64_t i = CurrencyToInteger(c);
                          if (i < lo || i > hi) RaiseRuntime(err::Overflow);
                          return i;
                        },
                        [&](const std::string& s) { return RoundToRange(TextToDouble(s), lo, hi); },
                        [&](const Date& d) { return RoundToRange(d.serial, lo, hi); },
                        [](bool b) -> int64_t { return b ? -1 : 0; },
                        [](const ObjectPtr&) -> int64_t { RaiseRuntime(err::TypeMismatch); },
                        [](const std::shared_ptr<SafeArray>&) -> int64_t { RaiseRuntime(err::TypeMismatch); },
                    },
                    v);
}
}  // namespace

int16_t Variant::toInteger() const {
  return static_cast<int16_t>(ToInteger64(v_, std::numeric_limits<int16_t>::min(),
                                          std::numeric_limits<int16_t>::max()));
}

int32_t Variant::toLong() const {
  return static_cast<int32_t>(ToInteger64(v_, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
}

Currency Variant::toCurrency() const {
  auto fromDecimal = [](const Decimal& dec) {
    int64_t scaled = 0;
    if (!DecimalToScaled(dec, 4, scaled)) RaiseRuntime(err::Overflow);
    return Currency::fromScaled(scaled);
  };
  auto fromDouble = [&](double d) {
    if (!std::isfinite(d)) RaiseRuntime(err::Overflow);
    // Rounded on the decimal value the double stands for (15 digits), so that
    // 2.00015 goes to 2.0002 even though its binary value lies just below.
    return fromDecimal(DoubleToDecimal(d));
  };
  return std::visit(Overloaded{
                        [](const Empty&) { return Currency{}; },
                        [](const Null&) -> Currency { RaiseNull(); },
                        [](int16_t i) { return Currency::fromScaled(static_cast<int64_t>(i) * 10000); },
                        [](int32_t i) { return Currency::fromScaled(static_cast<int64_t>(i) * 10000); },
                        [&](double d) { return fromDouble(d); },
                        [](const Currency& c) { return c; },
                        [&](const std::string& s) {
                          Decimal dec;
                          int64_t integer = 0;
                          switch (ParseNumberText(s, dec, integer)) {
                            case ParseResult::Integer: return Currency::fromScaled(integer * 10000);
                            case ParseResult::Decimal: return fromDecimal(dec);
                            case ParseResult::Invalid: break;
                          }
                          RaiseRuntime(err::TypeMismatch);
                        },
                        [&](const Date& d) { return fromDouble(d.serial); },
                        [](bool b) { return Currency::fromScaled(b ? -10000 : 0); },
                        [](const ObjectPtr&) -> Currency { RaiseRuntime(err::TypeMismatch); },
                        [](const std::shared_ptr<SafeArray>&) -> Currency { RaiseRuntime(err::TypeMismatch); },
                    },
                    v_);
}

bool Variant::toBool() const {
  return std::visit(Overloaded{
                        [](const Empty&) { return false; },
                        [](const Null&) -> bool { RaiseNull(); },
                        [](int16_t i) { return i != 0; },
                        [](int32_t i) { return i != 0; },
                        [](double d) { return d != 0.0; },
                        [](const Currency& c) { return c.scaled != 0; },
                        [](const std::string& s) {
                          const std::string_view t = text::Trim(s);
                          if (text::EqualsNoCase(t, "True")) return true;
                          if (text::EqualsNoCase(t, "False")) return false;
                          return TextToDouble(s) != 0.0;
                        },
                        [](const Date& d) { return d.serial != 0.0; },
                        [](bool b) { return b; },
                        [](const ObjectPtr&) -> bool { RaiseRuntime(err::TypeMismatch); },
                        [](const std::shared_ptr<SafeArray>&) -> bool { RaiseRuntime(err::TypeMismatch); },
                    },
                    v_);
}

Date Variant::toDate() const {
  return std::visit(Overloaded{
                        [](const Empty&) { return Date{}; },
                        [](const Null&) -> Date { RaiseNull(); },
                        [](int16_t i) { return DateFromNumber(i); },
                        [](int32_t i) { return DateFromNumber(i); },
                        [](double d) { return DateFromNumber(d); },
                        [](const Currency& c) { return DateFromNumber(c.toDouble()); },
                        [](const std::string& s) {
                          Date d;
                          if (!ParseIsoDate(s, d)) RaiseRuntime(err::TypeMismatch);
                          return d;
                        },
                        [](const Date& d) { return d; },
                        [](bool b) { return Date{b ? -1.0 : 0.0}; },
                        [](const ObjectPtr&) -> Date { RaiseRuntime(err::TypeMismatch); },
                        [](const std::shared_ptr<SafeArray>&) -> Date { RaiseRuntime(err::TypeMismatch); },
                    },
                    v_);
}

ObjectPtr Variant::toObject() const {
  if (const auto* o = std::get_if<ObjectPtr>(&v_)) return *o;
  RaiseRuntime(err::ObjectRequired);
}

const SafeArray& Variant::array() const { return *arrayPtr(); }

std::shared_ptr<SafeArray> Variant::arrayPtr() const {
  if (const auto* a = std::get_if<std::shared_ptr<SafeArray>>(&v_)) {
    if (*a) return *a;
  }
  RaiseRuntime(err::TypeMismatch);
}

bool operator==(const Variant& a, const Variant& b) {
  auto numericKind = [](const Variant& v) {
    const VarType t = v.type();
    return t == VarType::Integer || t == VarType::Long || t == VarType::Double || t == VarType::Currency;
  };
  if (numericKind(a) && numericKind(b)) {
    if (a.type() == VarType::Currency && b.type() == VarType::Currency)
      return a.toCurrency() == b.toCurrency();
    return a.toDouble() == b.toDouble();
  }
  if (a.storage().index() != b.storage().index()) return false;
  if (a.isArray()) {
    const SafeArray& x = a.array();
    const SafeArray& y = b.array();
    return x.lowerBound() == y.lowerBound() && x.items() == y.items();
  }
  return a.storage() == b.storage();
}

// ---- SafeArray ----

const Variant& SafeArray::at(int32_t index) const {
  const int64_t offset = static_cast<int64_t>(index) - lower_;
  if (offset < 0 || offset >= static_cast<int64_t>(items_.size())) RaiseRuntime(kSubscriptOutOfRange);
  return items_[static_cast<size_t>(offset)];
}

Variant& SafeArray::at(int32_t index) {
  return const_cast<Variant&>(static_cast<const SafeArray&>(*this).at(index));
}

// ---- Val and number text ----

double LeadingNumber(const std::string& text) {
  // Val ignores blanks, tabs and line feeds anywhere in the text.
  std::string s;
  s.reserve(text.size());
  for (char c : text)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') s += c;

  size_t i = 0;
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
      if (v > 0xFFFFFFFFull) RaiseRuntime(err::Overflow);
    }
    if (v <= 0xFFFF) return static_cast<int16_t>(static_cast<uint16_t>(v));
    return static_cast<int32_t>(static_cast<uint32_t>(v));
  }

  std::string number;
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
  if (!anyDigit) return 0.0;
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
  const double d = std::strtod(number.c_str(), nullptr);
  if (std::isinf(d)) RaiseRuntime(err::Overflow);
  return d == 0.0 ? 0.0 : d;
}

std::string DoubleText(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-Infinity" : "Infinity";
  if (d == 0.0) return "0";  // also -0
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.15G", d);
  std::string s = buf;
  const size_t e = s.find('E');
  if (e == std::string::npos) return s;
  // "1.5E+020" style of the C library -> "1.5E+20": sign always, at least two digits.
  std::string mantissa = s.substr(0, e);
  const char sign = s[e + 1];
  std::string digits = s.substr(e + 2);
  while (digits.size() > 2 && digits[0] == '0') digits.erase(0, 1);
  return mantissa + "E" + sign + digits;
}

}  // namespace qv
