#pragma once
// DateTime: the framework's date-time value and its calendar arithmetic, pure functions safe
// from any thread. The conversions to and from clocks, files and texts build on these
// (system/Utils.h, text/FormatSettings.h).
//   TryEncodeDateTime({.year = 2024, .month = 1, .day = 31})   45322.0
//   DecodeDateTime(45322.5)                                     2024-01-31 12:00:00.000
#include <cstdint>
#include <optional>

namespace ds {

// A TDateTime counts days since 30 December 1899; the fraction is the time of day. Before
// that day the whole part is negative and the fraction still counts forward from midnight
// (-1.25 is 29 December 1899, 06:00). Valid date-times run from 0001-01-01 to 9999-12-31.
using TDateTime = double;

constexpr int32_t kSecondsPerDay = 86400;
constexpr int32_t kMinutesPerDay = 1440;
constexpr int64_t kMillisecondsPerDay = 86400000;

// The parts of a date-time, to the millisecond.
struct DateTimeParts {
  int32_t year = 0;
  int32_t month = 0;   // 1..12
  int32_t day = 0;     // 1..31
  int32_t hour = 0;    // 0..23
  int32_t minute = 0;  // 0..59
  int32_t second = 0;  // 0..59
  int32_t millisecond = 0;
  bool operator==(const DateTimeParts&) const = default;
};

// The date-time of the parts; nullopt when a part is out of range.
std::optional<TDateTime> TryEncodeDateTime(const DateTimeParts& parts);
// The parts of a date-time, rounded to the millisecond; nullopt outside the valid range.
std::optional<DateTimeParts> DecodeDateTime(TDateTime value);

// The day number (days since 1899-12-30) of a date; nullopt for a date outside 0001-01-01 to
// 9999-12-31.
std::optional<int64_t> DayFromDate(int32_t year, int32_t month, int32_t day);
// A date-time as linear milliseconds since 1899-12-30 00:00, rounded half to even; nullopt
// outside the valid range.
std::optional<int64_t> ToLinearMs(TDateTime value);
// Linear milliseconds back to a date-time; nullopt outside the valid range.
std::optional<TDateTime> FromLinearMs(int64_t linear);

}  // namespace ds
