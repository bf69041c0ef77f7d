/*
 * Checks FILETIME and SYSTEMTIME conversions and time-zone rule evaluation against fixed cases and
 * against std::chrono's civil calendar, which ChronoFileTime uses so that expected values never
 * come from the code under test. The calendar tests cover the range ends, leap-year rules and
 * malformed fields. The zone tests use a UTC+1 zone with last-Sunday transitions to check local
 * times on each side of a switch, one-off absolute transitions, and malformed rules or overflowing
 * biases. Every conversion returns an optional that is empty on failure.
 */
#include "entries/time/ZoneRules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

namespace ds {
namespace {

namespace chr = std::chrono;

// FILETIME counts 100 ns units, so a day is 86,400 s × 10,000,000 units and a millisecond is
// 10,000 units.
constexpr uint64_t kUnitsPerDay = 864000000000;
constexpr uint64_t kUnitsPerMs = 10000;

// The FILETIME of a calendar time by the standard library's civil calendar.
uint64_t ChronoFileTime(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0,
                        int ms = 0) {
  // Days since 1 January 1601, the FILETIME epoch, plus the time of day in whole milliseconds; for
  // example, 01:02:03.004 is 3,723,004 ms.
  const auto days = chr::sys_days{chr::year{y} / m / d} - chr::sys_days{chr::year{1601} / 1 / 1};
  return uint64_t(days.count()) * kUnitsPerDay +
         uint64_t(((hh * 60 + mm) * 60 + ss) * 1000 + ms) * kUnitsPerMs;
}

TEST(ZoneRules, CalendarTimesOfFileTimes) {
  struct Case {
    uint64_t file_time;
    SYSTEMTIME expected;
  };
  // Expected fields are year, month, day of week (0 is Sunday), day, hour, minute, second and ms.
  // 1900 is not a leap year and 2000 is. The +9999 case adds just under a millisecond, which the
  // conversion drops. 2^63 − 1 is the largest value accepted.
  const Case cases[] = {
      {0, {1601, 1, 1, 1, 0, 0, 0, 0}},  // a Monday
      {ChronoFileTime(1900, 2, 28, 23, 59, 59, 999), {1900, 2, 3, 28, 23, 59, 59, 999}},
      {ChronoFileTime(1900, 3, 1), {1900, 3, 4, 1, 0, 0, 0, 0}},
      {ChronoFileTime(2000, 2, 29, 12), {2000, 2, 2, 29, 12, 0, 0, 0}},
      {ChronoFileTime(2000, 12, 31, 6), {2000, 12, 0, 31, 6, 0, 0, 0}},
      {ChronoFileTime(2024, 3, 31, 1, 2, 3, 4) + 9999, {2024, 3, 0, 31, 1, 2, 3, 4}},
      {ChronoFileTime(30827, 12, 31, 23, 59, 59, 999), {30827, 12, 5, 31, 23, 59, 59, 999}},
      {(uint64_t{1} << 63) - 1, {30828, 9, 4, 14, 2, 48, 5, 477}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file_time);
    const auto got = FileTimeToSystemTime(c.file_time);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
  EXPECT_FALSE(FileTimeToSystemTime(uint64_t{1} << 63).has_value());
  EXPECT_FALSE(FileTimeToSystemTime(~uint64_t{0}).has_value());
}

TEST(ZoneRules, CalendarAgreesWithTheStandardLibraryEverywhere) {
  std::mt19937_64 random(20240331);
  const uint64_t last = ChronoFileTime(30827, 12, 31, 23, 59, 59, 999);
  for (int i = 0; i < 20000; ++i) {
    // Random times up to the last millisecond of year 30827, rounded down to whole milliseconds so
    // that converting back gives the same value exactly.
    const uint64_t ft = random() % last / kUnitsPerMs * kUnitsPerMs;
    const auto st = FileTimeToSystemTime(ft);
    ASSERT_TRUE(st.has_value());
    const chr::year_month_day ymd{chr::sys_days{chr::year{1601} / 1 / 1} +
                                  chr::days{ft / kUnitsPerDay}};
    ASSERT_EQ(st->wYear, int(ymd.year())) << ft;
    ASSERT_EQ(st->wMonth, unsigned(ymd.month())) << ft;
    ASSERT_EQ(st->wDay, unsigned(ymd.day())) << ft;
    ASSERT_EQ(st->wDayOfWeek, chr::weekday{chr::sys_days{ymd}}.c_encoding()) << ft;
    ASSERT_EQ(SystemTimeToFileTime(*st), ft);
  }
}

TEST(ZoneRules, MalformedCalendarTimesAreRefused) {
  const SYSTEMTIME good{2024, 2, 0, 29, 23, 59, 59, 999};
  ASSERT_TRUE(SystemTimeToFileTime(good).has_value());
  struct Case {
    const char* name;
    SYSTEMTIME t;
  };
  const Case cases[] = {
      {"year 1600", {1600, 12, 0, 31, 0, 0, 0, 0}}, {"year 30828", {30828, 1, 0, 1, 0, 0, 0, 0}},
      {"month 0", {2024, 0, 0, 1, 0, 0, 0, 0}},     {"month 13", {2024, 13, 0, 1, 0, 0, 0, 0}},
      {"day 0", {2024, 1, 0, 0, 0, 0, 0, 0}},       {"29 Feb 1900", {1900, 2, 0, 29, 0, 0, 0, 0}},
      {"31 April", {2024, 4, 0, 31, 0, 0, 0, 0}},   {"hour 24", {2024, 1, 0, 1, 24, 0, 0, 0}},
      {"minute 60", {2024, 1, 0, 1, 0, 60, 0, 0}},  {"second 60", {2024, 1, 0, 1, 0, 0, 60, 0}},
      {"ms 1000", {2024, 1, 0, 1, 0, 0, 0, 1000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(SystemTimeToFileTime(c.t).has_value());
  }
}

// UTC+1 with daylight time from the last Sunday of March, 02:00 standard time, to the last
// Sunday of October, 03:00 daylight time.
TIME_ZONE_INFORMATION CentralEurope() {
  // Local time is UTC minus the bias, so -60 gives UTC+1, and daylight time subtracts another 60.
  // A year of 0 makes a transition recur each year: month, weekday 0 (Sunday), occurrence 5 for
  // the last such day, then the hour.
  TIME_ZONE_INFORMATION z;
  z.Bias = -60;
  z.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
  z.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
  z.DaylightBias = -60;
  return z;
}

TEST(ZoneRules, LocalTimesAroundTheTransitions) {
  const TIME_ZONE_INFORMATION z = CentralEurope();
  struct Case {
    SYSTEMTIME utc;
    SYSTEMTIME local;
  };
  // 2021: daylight time from 28 March 01:00 UTC to 31 October 01:00 UTC.
  const Case cases[] = {
      {{2021, 3, 0, 28, 0, 59, 59, 999}, {2021, 3, 0, 28, 1, 59, 59, 999}},
      {{2021, 3, 0, 28, 1, 0, 0, 0}, {2021, 3, 0, 28, 3, 0, 0, 0}},
      {{2021, 10, 0, 31, 0, 59, 59, 999}, {2021, 10, 0, 31, 2, 59, 59, 999}},
      {{2021, 10, 0, 31, 1, 0, 0, 0}, {2021, 10, 0, 31, 2, 0, 0, 0}},
      {{2021, 12, 5, 31, 23, 30, 0, 0}, {2022, 1, 6, 1, 0, 30, 0, 0}},
  };
  // At 01:00 UTC in March, local time jumps from 01:59:59.999 to 03:00. In October it falls back
  // from 02:59:59.999 to 02:00, so that local hour occurs twice. The last case shows the offset
  // carrying the date and weekday into the next year.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.utc.wMonth << "-" << c.utc.wDay << " " << c.utc.wHour);
    const auto got = SystemTimeToTzSpecificLocalTime(z, c.utc);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.local);
  }
}

TEST(ZoneRules, AbsoluteTransitionDatesHappenOnce) {
  // Daylight time only in 2021, from 1 May 12:00 to 1 September 12:00 (local times).
  TIME_ZONE_INFORMATION z = CentralEurope();
  // A nonzero year makes a transition absolute, for that year only. Times are local: 12:00
  // standard time is 11:00 UTC, and 12:00 daylight time is 10:00 UTC. ZoneBiasAt returns -120 only
  // between them.
  z.DaylightDate = {2021, 5, 0, 1, 12, 0, 0, 0};
  z.StandardDate = {2021, 9, 0, 1, 12, 0, 0, 0};
  struct Case {
    uint64_t utc;
    int64_t bias;
  };
  for (const Case c :
       {Case{ChronoFileTime(2021, 5, 1, 10, 59, 59), -60},
        Case{ChronoFileTime(2021, 5, 1, 11), -120}, Case{ChronoFileTime(2021, 8, 31, 23), -120},
        Case{ChronoFileTime(2021, 9, 1, 10), -60}, Case{ChronoFileTime(2022, 7, 1), -60},
        Case{ChronoFileTime(2020, 7, 1), -60}}) {
    SCOPED_TRACE(c.utc);
    EXPECT_EQ(ZoneBiasAt(z, c.utc), c.bias);
  }
}

TEST(ZoneRules, MalformedZoneRulesFail) {
  const SYSTEMTIME noon{2021, 7, 0, 1, 12, 0, 0, 0};
  struct Case {
    const char* name;
    SYSTEMTIME daylight_date;
  };
  const Case cases[] = {
      {"occurrence 0", {0, 3, 0, 0, 2, 0, 0, 0}}, {"occurrence 6", {0, 3, 0, 6, 2, 0, 0, 0}},
      {"weekday 7", {0, 3, 7, 5, 2, 0, 0, 0}},    {"month 13", {0, 13, 0, 5, 2, 0, 0, 0}},
      {"hour 24", {0, 3, 0, 5, 24, 0, 0, 0}},     {"absolute 31 Feb", {2021, 2, 0, 31, 2, 0, 0, 0}},
  };
  // Each case breaks one field: an occurrence outside 1–5, a weekday above 6, a month above 12, an
  // hour of 24, or an absolute date that does not exist.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TIME_ZONE_INFORMATION z = CentralEurope();
    z.DaylightDate = c.daylight_date;
    EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(z, noon).has_value());
  }
  // Biases that carry a time out of the calendar.
  TIME_ZONE_INFORMATION far = CentralEurope();
  // A bias this large in minutes moves noon outside the calendar, so the conversion fails both
  // with daylight time and when month 0 turns it off.
  far.Bias = INT32_MAX;
  far.StandardBias = INT32_MAX;
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(far, noon).has_value());
  far.StandardDate.wMonth = 0;  // no daylight time
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(far, noon).has_value());
  EXPECT_FALSE(SystemTimeToTzSpecificLocalTime(CentralEurope(), SYSTEMTIME{}).has_value());
}

}  // namespace
}  // namespace ds
