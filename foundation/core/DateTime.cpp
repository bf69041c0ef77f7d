#include "foundation/core/DateTime.h"

#include <cmath>
#include <cstdlib>

namespace ds {
namespace {

// ---- Date arithmetic --------------------------------------------------------------------
//
// Date-times are converted through a linear count of milliseconds since 1899-12-30 00:00,
// as the platform's time stamps do: a date-time is rounded (half to even) to whole
// milliseconds, the milliseconds are moved, and the result is divided back into days in one
// floating-point division, so every whole millisecond maps to one day count.

// Day numbers count days since 1899-12-30; the valid range is 0001-01-01 to 9999-12-31.
constexpr int64_t kDayOfYearOne = -693593;
constexpr int64_t kLastValidDay = 2958465;
constexpr int64_t kMinLinearMs = kDayOfYearOne * kMillisecondsPerDay;
constexpr int64_t kMaxLinearMs = (kLastValidDay + 1) * kMillisecondsPerDay - 1;
// Days from 0001-01-01 to 1899-12-30.
constexpr int64_t kOrdinalOfDayZero = 693593;

constexpr bool IsLeapYear(int64_t year) {
  return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
}

// Days from 0001-01-01 to 1 January of year (year >= 1).
constexpr int64_t DaysBeforeYear(int64_t year) {
  const int64_t y = year - 1;
  return 365 * y + y / 4 - y / 100 + y / 400;
}

constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

int32_t DaysInMonth(int32_t year, int32_t month) {
  const auto& table = kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0];
  return table[month] - table[month - 1];
}

void DateFromDay(int64_t day_number, int32_t& year, int32_t& month, int32_t& day) {
  const int64_t ordinal = day_number + kOrdinalOfDayZero;  // days since 0001-01-01
  int64_t y = ordinal * 400 / 146097 + 1;
  while (y > 1 && DaysBeforeYear(y) > ordinal) --y;
  while (DaysBeforeYear(y + 1) <= ordinal) ++y;
  const int32_t day_of_year = static_cast<int32_t>(ordinal - DaysBeforeYear(y));
  const auto& table = kDaysBeforeMonth[IsLeapYear(y) ? 1 : 0];
  int32_t m = 1;
  while (m < 12 && table[m] <= day_of_year) ++m;
  year = static_cast<int32_t>(y);
  month = m;
  day = day_of_year - table[m - 1] + 1;
}

}  // namespace

std::optional<int64_t> DayFromDate(int32_t year, int32_t month, int32_t day) {
  if (year < 1 || year > 9999 || month < 1 || month > 12 || day < 1 ||
      day > DaysInMonth(year, month)) {
    return std::nullopt;
  }
  return DaysBeforeYear(year) + kDaysBeforeMonth[IsLeapYear(year) ? 1 : 0][month - 1] + day - 1 -
         kOrdinalOfDayZero;
}

// A date-time as linear milliseconds since 1899-12-30 00:00; nullopt outside the valid range.
std::optional<int64_t> ToLinearMs(TDateTime value) {
  // Beyond these bounds no rounding can bring the value back into the valid range.
  if (!std::isfinite(value) || value <= double(kDayOfYearOne - 1) ||
      value >= double(kLastValidDay + 1)) {
    return std::nullopt;
  }
  const auto t = static_cast<int64_t>(std::nearbyint(value * double(kMillisecondsPerDay)));
  const int64_t days = t / kMillisecondsPerDay;  // toward zero: the whole part of the day count
  const int64_t time = std::llabs(t % kMillisecondsPerDay);
  const int64_t linear = days * kMillisecondsPerDay + time;
  if (linear < kMinLinearMs || linear > kMaxLinearMs) return std::nullopt;
  return linear;
}

std::optional<TDateTime> FromLinearMs(int64_t linear) {
  if (linear < kMinLinearMs || linear > kMaxLinearMs) return std::nullopt;
  int64_t days = linear / kMillisecondsPerDay;
  if (linear % kMillisecondsPerDay < 0) --days;  // floor: the fraction counts forward
  const int64_t time = linear - days * kMillisecondsPerDay;
  int64_t scaled = days * kMillisecondsPerDay;
  scaled = scaled >= 0 ? scaled + time : scaled - time;
  return double(scaled) / double(kMillisecondsPerDay);
}

std::optional<TDateTime> TryEncodeDateTime(const DateTimeParts& p) {
  const auto day = DayFromDate(p.year, p.month, p.day);
  if (!day || p.hour < 0 || p.hour > 23 || p.minute < 0 || p.minute > 59 || p.second < 0 ||
      p.second > 59 || p.millisecond < 0 || p.millisecond > 999) {
    return std::nullopt;
  }
  const int64_t ms_of_day =
      ((int64_t{p.hour} * 60 + p.minute) * 60 + p.second) * 1000 + p.millisecond;
  return FromLinearMs(*day * kMillisecondsPerDay + ms_of_day);
}

std::optional<DateTimeParts> DecodeDateTime(TDateTime value) {
  const auto linear = ToLinearMs(value);
  if (!linear) return std::nullopt;
  int64_t day = *linear / kMillisecondsPerDay;
  if (*linear % kMillisecondsPerDay < 0) --day;
  int64_t ms = *linear - day * kMillisecondsPerDay;
  DateTimeParts parts;
  DateFromDay(day, parts.year, parts.month, parts.day);
  parts.millisecond = static_cast<int32_t>(ms % 1000);
  ms /= 1000;
  parts.second = static_cast<int32_t>(ms % 60);
  parts.minute = static_cast<int32_t>(ms / 60 % 60);
  parts.hour = static_cast<int32_t>(ms / 3600);
  return parts;
}

}  // namespace ds
