/*
 * Converts automation date serials to civil dates and back with integer day numbers counted from
 * 1970-01-01. SerialEpoch shifts those numbers to day 0 of the serial. Split and FromDayAndMs both
 * treat the fraction before the epoch as the time forward from the day. ParseIso checks text and
 * passes its parts to Date::fromParts, which toIso reverses through Split.
 */
#include "calendar.h"

#include <cmath>
#include <cstdio>
#include <string_view>

#include "qv/text.h"

namespace qv::calendar {

// Counts in 400-year eras that begin on 1 March, so January and February belong to the previous
// year and the leap day ends the year. For 1970-01-01: y 1969, era 4, yoe 369, doy 306, doe
// 135080, and 4*146097+135080-719468 gives 0.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil on the same March-based eras; the month and year are moved back to a
// January start at the end.
void CivilFromDays(int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(y + (month <= 2));
}

int64_t SerialEpoch() {
  static const int64_t epoch = DaysFromCivil(1899, 12, 30);
  return epoch;
}

DateParts Split(Date d) {
  const double whole = std::trunc(d.serial);
  int64_t days = static_cast<int64_t>(whole);
  // The fraction is taken absolute because before the epoch it is stored negative. For -1.25 this
  // gives whole -1 and ms 21600000, which is 06:00 on 1899-12-29.
  int64_t ms = std::llround(std::fabs(d.serial - whole) * static_cast<double>(kMsPerDay));
  if (ms >= kMsPerDay) {
    // The time of day runs forward from the day part on both sides of the epoch,
    // so 24:00 is always the next calendar day.
    ms -= kMsPerDay;
    days += 1;
  }
  DateParts p;
  CivilFromDays(days + SerialEpoch(), p.year, p.month, p.day);
  p.hour = static_cast<int>(ms / 3600000);
  p.minute = static_cast<int>(ms / 60000 % 60);
  p.second = static_cast<int>(ms / 1000 % 60);
  p.millisecond = static_cast<int>(ms % 1000);
  return p;
}

Date FromDayAndMs(int64_t days, int64_t msOfDay) {
  const int64_t serialDays = days - SerialEpoch();
  const double frac = static_cast<double>(msOfDay) / static_cast<double>(kMsPerDay);
  // Mirrors Split: before the epoch the fraction is subtracted, so day -1 at 06:00 becomes -1.25.
  return Date{serialDays >= 0 ? static_cast<double>(serialDays) + frac : static_cast<double>(serialDays) - frac};
}

namespace {
// Reads exactly `count` ASCII digits. `pos` moves only on success; after a failure `out` may hold
// part of a number.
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

}  // namespace

bool ParseIso(std::string_view text, Date& out) {
  std::string_view s = text::Trim(text);
  size_t pos = 0;
  // Defaults are day 0 of the serial, so a time given alone falls on 1899-12-30.
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0;
  double second = 0.0;
  bool haveDate = false;
  // A dash at index 4 with at least 10 characters selects the date form, so the year and first
  // dash are within bounds.
  if (s.size() >= 10 && s[4] == '-') {
    if (!ParseFixedDigits(s, pos, 4, year) || s[pos++] != '-' || !ParseFixedDigits(s, pos, 2, month) ||
        pos >= s.size() || s[pos++] != '-' || !ParseFixedDigits(s, pos, 2, day))
      return false;
    if (month < 1 || month > 12 || day < 1) return false;
    // February allows 29 here; the leap test then refuses it in other years. 1900-02-29 fails
    // because 1900 divides by 100 but not by 400.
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
        // Each digit weighs a tenth of the one before: ".25" adds 0.2 and then 0.05.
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
  // Years below 100 are refused, even when written with four digits, such as 0099.
  if (year < 100) return false;
  out = Date::fromParts(year, month, day, hour, minute, second);
  return true;
}

}  // namespace qv::calendar

namespace qv {

Date Date::fromParts(int year, int month, int day, int hour, int minute, double second) {
  // Months outside 1..12 carry into the year, as DateSerial does.
  int64_t y = year;
  // Month 13 gives m 12, so the year gains one and m becomes 0 (January). Month 0 gives the
  // previous year's December.
  int64_t m = month - 1;
  y += m >= 0 ? m / 12 : (m - 11) / 12;
  m = ((m % 12) + 12) % 12;
  // The day is added to the first of the month, so day 32 or day 0 rolls into the neighbouring
  // month.
  const int64_t days =
      calendar::DaysFromCivil(y, static_cast<unsigned>(m + 1), 1) + (day - 1) - calendar::SerialEpoch();
  const double time = (hour * 3600.0 + minute * 60.0 + second) / 86400.0;
  // Before the epoch the integer part counts days back and the time of day is
  // its absolute fraction (-1.25 is 1899-12-29 06:00).
  if (days < 0 && time > 0) return Date{static_cast<double>(days) - time};
  return Date{static_cast<double>(days) + time};
}

std::string Date::toIso() const {
  const calendar::DateParts p = calendar::Split(*this);
  char buf[48];
  // Milliseconds come from Split's rounding, so ".mmm" appears only when they round to non-zero.
  if (p.millisecond != 0)
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d.%03d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second, p.millisecond);
  else
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", p.year, p.month, p.day, p.hour, p.minute,
                  p.second);
  return buf;
}

}  // namespace qv
