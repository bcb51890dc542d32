// Variants and their conversions, done the way the automation run time does them
// but independent of the locale. The texts of numbers are read and written in
// number_text.cpp, the texts of dates in calendar.cpp.
#include "qv/variant.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <string_view>

#include "calendar.h"
#include "number_text.h"
#include "qv/error.h"
#include "qv/text.h"

namespace qv {

namespace {

using number_text::CurrencyText;
using number_text::Decimal;
using number_text::DecimalToScaled;
using number_text::DoubleToDecimal;
using number_text::ParseNumberText;
using number_text::ParseResult;
using number_text::TextToDouble;

constexpr int32_t kInvalidUseOfNull = 94;
constexpr int32_t kSubscriptOutOfRange = 9;


// The automation date range: 100-01-01 to 9999-12-31 23:59:59.
constexpr double kMinDateSerial = -657434.0;
constexpr double kMaxDateSerial = 2958465.99999999;

// Banker's rounding of a double to an integer within [lo, hi]; 6 on overflow.
int64_t RoundToRange(double d, int64_t lo, int64_t hi) {
  // NaN is rejected first because every comparison with NaN is false and it would pass the range
  // test below.
  if (std::isnan(d)) RaiseRuntime(err::Overflow);
  const double r = std::nearbyint(d);  // the default rounding mode rounds half to even
  // Infinities fall outside too; for Integer, 32767.5 rounds to 32768 and overflows, while 2.5
  // gives 2 and 3.5 gives 4.
  if (r < static_cast<double>(lo) || r > static_cast<double>(hi)) RaiseRuntime(err::Overflow);
  return static_cast<int64_t>(r);
}

// scaled holds the value times 10000; halves round to even, so 2.5 (25000) gives 2, 3.5 gives 4
// and -2.6 (-26000: q -2, r -6000) gives -3.
int64_t CurrencyToInteger(Currency c) {
  int64_t q = c.scaled / 10000;
  const int64_t r = c.scaled % 10000;  // same sign as scaled
  const int64_t absR = r < 0 ? -r : r;
  if (absR > 5000 || (absR == 5000 && (q % 2) != 0)) q += r < 0 ? -1 : 1;
  return q;
}

Date DateFromNumber(double d) {
  // Values outside the automation date range, and NaN, raise Overflow instead of making a Date.
  if (std::isnan(d) || d < kMinDateSerial || d > kMaxDateSerial) RaiseRuntime(err::Overflow);
  return Date{d};
}

[[noreturn]] void RaiseNull() { RaiseRuntime(kInvalidUseOfNull); }

// Combines several lambdas into one visitor, so each std::visit below lists one case per stored
// alternative.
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

// bool and int16_t are separate alternatives, and each lambda takes its own exact type, so every
// alternative maps to one VarType.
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

// Boolean counts as numeric here, though operator== does not treat it as a number.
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

// Empty gives an empty string, Null raises error 94, objects and arrays raise a type mismatch.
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

// True becomes -1.0 and Empty 0.0; texts go through TextToDouble and dates give their serial.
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
// Shared by toInteger and toLong with that type's limits; Boolean gives -1 or 0 without a check,
// as both fit either type.
int64_t ToInteger64(const Variant::Storage& v, int64_t lo, int64_t hi) {
  return std::visit(Overloaded{
                        [](const Empty&) -> int64_t { return 0; },
                        [](const Null&) -> int64_t { RaiseNull(); },
                        [&](int16_t i) -> int64_t {
                          // Whole-number alternatives are only range-checked, never rounded.
                          if (i < lo || i > hi) RaiseRuntime(err::Overflow);
                          return i;
                        },
                        [&](int32_t i) -> int64_t {
                          if (i < lo || i > hi) RaiseRuntime(err::Overflow);
                          return i;
                        },
                        [&](double d) { return RoundToRange(d, lo, hi); },
                        [&](const Currency& c) {
                          // Currency is rounded half to even first, then checked against the
                          // range.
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

// The narrowing cast keeps the value, because ToInteger64 already raised Overflow outside the
// int16_t range.
int16_t Variant::toInteger() const {
  return static_cast<int16_t>(ToInteger64(v_, std::numeric_limits<int16_t>::min(),
                                          std::numeric_limits<int16_t>::max()));
}

int32_t Variant::toLong() const {
  return static_cast<int32_t>(ToInteger64(v_, std::numeric_limits<int32_t>::min(),
                                          std::numeric_limits<int32_t>::max()));
}

// Gives a currency with four decimals; doubles and texts go through a decimal form first, and a
// value DecimalToScaled cannot hold raises Overflow.
Currency Variant::toCurrency() const {
  auto fromDecimal = [](const Decimal& dec) {
    int64_t scaled = 0;
    if (!DecimalToScaled(dec, 4, scaled)) RaiseRuntime(err::Overflow);
    return Currency::fromScaled(scaled);
  };
  auto fromDouble = [&](double d) {
    // NaN and infinities cannot become a currency and raise Overflow.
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
                            // A whole-number text is scaled by 10000 directly; a text that is no
                            // number raises a type mismatch.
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

// A text counts as True or False case-insensitively after trimming, e.g. " true " is true; any
// other text is read as a number, so "0.0" is false.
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

// Empty gives a default Date and True the serial -1.0 without a range check; a text must be an ISO
// date that calendar::ParseIso accepts.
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
                          if (!calendar::ParseIso(s, d)) RaiseRuntime(err::TypeMismatch);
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

// A stored but empty array pointer raises the same type mismatch as a value that holds no array.
std::shared_ptr<SafeArray> Variant::arrayPtr() const {
  if (const auto* a = std::get_if<std::shared_ptr<SafeArray>>(&v_)) {
    if (*a) return *a;
  }
  RaiseRuntime(err::TypeMismatch);
}

// Integer, Long, Double and Currency compare by value across types as doubles, e.g. Integer 2
// equals Double 2.0; two Currency values compare exactly, and every other pair needs the same
// alternative.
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
  // Equal indices make both values arrays, which are compared by lower bound and items, not by
  // pointer.
  if (a.isArray()) {
    const SafeArray& x = a.array();
    const SafeArray& y = b.array();
    return x.lowerBound() == y.lowerBound() && x.items() == y.items();
  }
  return a.storage() == b.storage();
}

// ---- SafeArray ----

const Variant& SafeArray::at(int32_t index) const {
  // Computed in 64 bits so index - lower_ cannot overflow; with lower bound 1 and 3 items, index 3
  // gives offset 2, while 4 and 0 raise error 9.
  const int64_t offset = static_cast<int64_t>(index) - lower_;
  if (offset < 0 || offset >= static_cast<int64_t>(items_.size())) RaiseRuntime(kSubscriptOutOfRange);
  return items_[static_cast<size_t>(offset)];
}

Variant& SafeArray::at(int32_t index) {
  // The non-const overload reuses the const bounds check.
  return const_cast<Variant&>(static_cast<const SafeArray&>(*this).at(index));
}

}  // namespace qv
