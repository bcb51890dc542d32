// The values that cross the kit's public interfaces, in the manner of automation
// variants: empty, null, 16- and 32-bit integers, double, currency, text, date,
// boolean, object references and one-dimensional arrays that keep their bounds.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "qv/object.h"

namespace qv {

// 64-bit fixed point with four decimals (the automation CURRENCY type).
struct Currency {
  int64_t scaled = 0;  // value * 10000
  static Currency fromScaled(int64_t s) { return Currency{s}; }
  double toDouble() const { return static_cast<double>(scaled) / 10000.0; }
  friend bool operator==(Currency a, Currency b) { return a.scaled == b.scaled; }
};

// Automation date: days since 1899-12-30, time of day as the fraction.
struct Date {
  double serial = 0.0;
  friend bool operator==(Date a, Date b) { return a.serial == b.serial; }
  static Date fromParts(int year, int month, int day, int hour = 0, int minute = 0,
                        double second = 0.0);
  // "YYYY-MM-DD HH:MM:SS" (with ".mmm" when the time has milliseconds).
  std::string toIso() const;
};

struct Null {
  friend bool operator==(Null, Null) { return true; }
};
struct Empty {
  friend bool operator==(Empty, Empty) { return true; }
};

// Automation variant type numbers (VT_*), for VarType and typed fields.
enum class VarType : uint16_t {
  Empty = 0, Null = 1, Integer = 2, Long = 3, Double = 5, Currency = 6, Date = 7,
  String = 8, Object = 9, Boolean = 11, Variant = 12, Array = 0x2000,
};

class SafeArray;
class Variant;

class Variant {
 public:
  using Storage = std::variant<Empty, Null, int16_t, int32_t, double, Currency, std::string,
                               Date, bool, ObjectPtr, std::shared_ptr<SafeArray>>;

  Variant() = default;
  Variant(Null n) : v_(n) {}
  Variant(int16_t i) : v_(i) {}
  Variant(int32_t i) : v_(i) {}
  Variant(double d) : v_(d) {}
  Variant(Currency c) : v_(c) {}
  Variant(std::string s) : v_(std::move(s)) {}
  Variant(const char* s) : v_(std::string(s)) {}
  Variant(Date d) : v_(d) {}
  Variant(bool b) : v_(b) {}
  Variant(ObjectPtr o) : v_(std::move(o)) {}
  Variant(SafeArray a);
  Variant(std::shared_ptr<SafeArray> a) : v_(std::move(a)) {}

  static Variant null() { return Variant(Null{}); }

  VarType type() const;  // Array for arrays (element type is always Variant)
  bool isEmpty() const { return std::holds_alternative<Empty>(v_); }
  bool isNull() const { return std::holds_alternative<Null>(v_); }
  bool isArray() const { return std::holds_alternative<std::shared_ptr<SafeArray>>(v_); }
  bool isObject() const { return std::holds_alternative<ObjectPtr>(v_); }
  bool isString() const { return std::holds_alternative<std::string>(v_); }
  bool isNumeric() const;  // integer, double, currency, boolean (IsNumeric on non-text)

  const Storage& storage() const { return v_; }

  // Conversions as the run time does them; each fails with a ComError carrying
  // the run-time number (13 type mismatch, 6 overflow, 94 invalid use of Null).
  std::string toString() const;  // CStr: Null fails (94), Empty gives ""
  int16_t toInteger() const;     // CInt: banker's rounding
  int32_t toLong() const;        // CLng: banker's rounding
  double toDouble() const;       // CDbl
  Currency toCurrency() const;   // CCur: banker's rounding to four decimals
  bool toBool() const;           // CBool: numbers != 0; "True"/"False" text
  Date toDate() const;           // CDate: dates, numbers, ISO text
  ObjectPtr toObject() const;    // an object reference; 424 when not an object
  const SafeArray& array() const;  // 13 when not an array
  std::shared_ptr<SafeArray> arrayPtr() const;

  template <class T>
  std::shared_ptr<T> as() const {  // object reference cast to an interface
    return std::dynamic_pointer_cast<T>(toObject());
  }

  friend bool operator==(const Variant& a, const Variant& b);

 private:
  Storage v_;
};

// A one-dimensional array with its lower bound (LBound) kept.
class SafeArray {
 public:
  SafeArray() = default;
  explicit SafeArray(std::vector<Variant> items, int32_t lowerBound = 0)
      : items_(std::move(items)), lower_(lowerBound) {}

  int32_t lowerBound() const { return lower_; }
  int32_t upperBound() const { return lower_ + static_cast<int32_t>(items_.size()) - 1; }
  size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  // Index in the array's own bounds; 9 ("Subscript out of range") outside them.
  const Variant& at(int32_t index) const;
  Variant& at(int32_t index);
  const std::vector<Variant>& items() const { return items_; }
  void push_back(Variant v) { items_.push_back(std::move(v)); }

 private:
  std::vector<Variant> items_;
  int32_t lower_ = 0;
};

// Val(): the numeric value of the text's leading number. Leading blanks are
// skipped, reading stops at the first character that cannot continue a number,
// and no number gives 0 ("  1.0abc" -> 1.0, "x" -> 0, "1e2" -> 100).
double LeadingNumber(const std::string& text);

// The text form of a double as CStr writes it: up to 15 significant digits,
// period as decimal separator, no trailing zeros.
std::string DoubleText(double d);

}  // namespace qv
