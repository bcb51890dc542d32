// The one calendar of the platform: automation dates (days since 1899-12-30, the
// time of day as the fraction) to and from civil dates and times, on the
// proleptic Gregorian calendar. Date::toIso, Date::fromParts and the data
// access's date texts all go through it.
#pragma once

#include <cstdint>
#include <string_view>

#include "qv/variant.h"

namespace qv::calendar {

constexpr int64_t kMsPerDay = 86400000;

// Days since 1970-01-01 of a civil date, and back.
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);
void CivilFromDays(int64_t days, int& year, int& month, int& day);
// 1899-12-30, day 0 of automation dates, in days since 1970-01-01.
int64_t SerialEpoch();

struct DateParts {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, millisecond = 0;
};

// A date rounded to the millisecond. A time that rounds to 24:00 is 00:00 of the
// next calendar day (23:59:59.9995 on 31 December is 00:00:00.000 on 1 January),
// before the epoch as after it: the day part counts days back from 1899-12-30
// and the fraction is the time of day forward from it.
DateParts Split(Date d);
// The date of a civil day (days since 1970-01-01) and a time of day in ms.
Date FromDayAndMs(int64_t days, int64_t msOfDay);

// Reads "YYYY-MM-DD", "YYYY-MM-DD HH:MM[:SS[.fff]]" (or with "T") and
// "HH:MM[:SS]" (a time of day 1899-12-30), blanks around allowed; false for
// anything else or a day that does not exist.
bool ParseIso(std::string_view text, Date& out);

}  // namespace qv::calendar
