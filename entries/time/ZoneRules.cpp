/*
 * Converts between SYSTEMTIME dates and FILETIME-style counts of 100-ns units since 1601-01-01
 * using its own Gregorian arithmetic, encodes and decodes SYSTEMTIME and TIME_ZONE_INFORMATION as
 * little-endian bytes, and turns a UTC time into a zone's local time. ZoneBiasAt takes the year
 * from the local standard time, places that year's daylight and standard transitions with
 * TransitionInstant, moves both into UTC and picks the bias in force.
 * SystemTimeToTzSpecificLocalTime chains SystemTimeToFileTime, ZoneBiasAt, AddMinutes and
 * FileTimeToSystemTime, and any nullopt along the way ends it.
 */
#include "entries/time/ZoneRules.h"

#include <cstring>
#include <string>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// 100-ns units: 10000 per millisecond, and a day is 86,400,000 ms times 10000.
constexpr int64_t kUnitsPerMs = 10000;
constexpr int64_t kUnitsPerMinute = 600000000;
constexpr int64_t kUnitsPerDay = 864000000000;
// The year range that SystemTimeToFileTime and TransitionInstant accept.
constexpr int32_t kFirstYear = 1601;
constexpr int32_t kLastYear = 30827;
// Day counts of the Gregorian cycles: 400, 100 and 4 years.
constexpr int64_t kDaysPer400Years = 146097;
constexpr int64_t kDaysPer100Years = 36524;
constexpr int64_t kDaysPer4Years = 1461;

// Gregorian rule: 1900 is not a leap year, 2000 is.
bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

int32_t DaysInMonth(int64_t year, int32_t month) {
  static constexpr int32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // month must be 1 to 12; callers check it before calling.
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days from 1601-01-01 to the date; the date must be valid. 1601 begins a 400-year cycle, so
// the leap days before a year are counted from there.
int64_t DayNumber(int64_t year, int32_t month, int32_t day) {
  const int64_t years = year - kFirstYear;
  // For year 2001: years = 400, giving 146000 + 100 - 4 + 1 = 146097 days, one full 400-year
  // cycle.
  int64_t days = years * 365 + years / 4 - years / 100 + years / 400;
  for (int32_t m = 1; m < month; ++m) days += DaysInMonth(year, m);
  return days + day - 1;
}

// 1601-01-01 was a Monday; 0 is Sunday.
int32_t DayOfWeek(int64_t day_number) { return static_cast<int32_t>((day_number + 1) % 7); }

// The inverse of DayNumber, for day_number >= 0.
void DateOfDayNumber(int64_t day_number, int64_t& year, int32_t& month, int32_t& day) {
  const int64_t cycles400 = day_number / kDaysPer400Years;
  int64_t rest = day_number % kDaysPer400Years;
  // The last day of a 400-year cycle belongs to its fourth century (a leap year's last day).
  int64_t cycles100 = rest / kDaysPer100Years;
  if (cycles100 == 4) cycles100 = 3;
  rest -= cycles100 * kDaysPer100Years;
  const int64_t cycles4 = rest / kDaysPer4Years;
  rest -= cycles4 * kDaysPer4Years;
  int64_t years = rest / 365;
  if (years == 4) years = 3;  // the last day of a leap year
  rest -= years * 365;
  // For day_number 146096 (the last day of the first cycle): cycles100 is clamped from 4 to 3,
  // leaving rest 36524; cycles4 = 24 and rest 1460; years is clamped from 4 to 3 and rest becomes
  // 365; year = 1601 + 300 + 96 + 3 = 2000, and the month loop ends on December 31.
  year = kFirstYear + cycles400 * 400 + cycles100 * 100 + cycles4 * 4 + years;
  month = 1;
  while (rest >= DaysInMonth(year, month)) rest -= DaysInMonth(year, month++);
  day = static_cast<int32_t>(rest) + 1;
}

bool ValidTimeOfDay(const SYSTEMTIME& t) {
  // Rejects 24:00 and leap seconds.
  return t.wHour < 24 && t.wMinute < 60 && t.wSecond < 60 && t.wMilliseconds < 1000;
}

int64_t TimeOfDayUnits(const SYSTEMTIME& t) {
  // For 01:00:00.500 this gives 36,000,000,000 + 5,000,000 = 36,005,000,000 units.
  return ((int64_t{t.wHour} * 60 + t.wMinute) * 60 + t.wSecond) * 1000 * kUnitsPerMs +
         int64_t{t.wMilliseconds} * kUnitsPerMs;
}

// The instant of a transition date in year (a FILETIME in the frame the date is given in):
// a yearly rule in that year, an absolute date in its own year. nullopt when malformed.
std::optional<int64_t> TransitionInstant(const SYSTEMTIME& rule, int64_t year) {
  // An absolute date is used as given, whatever year is asked for.
  if (rule.wYear != 0) {
    const auto absolute = SystemTimeToFileTime(rule);
    if (!absolute) return std::nullopt;
    return static_cast<int64_t>(*absolute);
  }
  // A yearly rule names occurrence wDay (1 to 5) of weekday wDayOfWeek in wMonth, at its time of
  // day.
  if (rule.wMonth < 1 || rule.wMonth > 12 || rule.wDay < 1 || rule.wDay > 5 ||
      rule.wDayOfWeek > 6 || !ValidTimeOfDay(rule) || year < kFirstYear || year > kLastYear) {
    return std::nullopt;
  }
  const int64_t first = DayNumber(year, rule.wMonth, 1);
  // If the 1st is a Wednesday (3) and the rule is the second Sunday (0): (0 - 3 + 7) % 7 = 4 gives
  // day 5, and adding 7 gives day 12.
  int32_t day = 1 + (rule.wDayOfWeek - DayOfWeek(first) + 7) % 7 + 7 * (rule.wDay - 1);
  while (day > DaysInMonth(year, rule.wMonth)) day -= 7;  // occurrence 5: the last one
  return (first + day - 1) * kUnitsPerDay + TimeOfDayUnits(rule);
}

// instant + minutes, in 100-ns units; nullopt outside the FILETIME range.
std::optional<int64_t> AddMinutes(int64_t instant, int64_t minutes) {
  // An overflow in either step, or a sum before 1601, gives nullopt, since such a value has no
  // FILETIME.
  const auto units = CheckedMul(minutes, kUnitsPerMinute);
  if (!units) return std::nullopt;
  const auto sum = CheckedAdd(instant, *units);
  if (!sum || *sum < 0) return std::nullopt;
  return sum;
}

}  // namespace

// Writes 16 bytes in the field order year, month, weekday, day, hour, minute, second,
// milliseconds; out must hold 16 bytes.
void EncodeSystemTime(const SYSTEMTIME& value, uint8_t* out) {
  const uint16_t fields[8] = {value.wYear, value.wMonth,  value.wDayOfWeek, value.wDay,
                              value.wHour, value.wMinute, value.wSecond,    value.wMilliseconds};
  for (int i = 0; i < 8; ++i) PutLE16(out + 2 * i, fields[i]);
}

std::optional<SYSTEMTIME> DecodeSystemTime(std::span<const uint8_t> bytes) {
  ByteReader r(bytes);
  SYSTEMTIME t{r.LE16(0), r.LE16(2),  r.LE16(4),  r.LE16(6),
               r.LE16(8), r.LE16(10), r.LE16(12), r.LE16(14)};
  // All eight fields are read first, and the reader's state is checked once afterwards.
  if (!r.ok()) return std::nullopt;
  return t;
}

// Layout: Bias at 0, StandardName at 4, StandardDate at 68, StandardBias at 84, DaylightName at
// 88, DaylightDate at 152, DaylightBias at 168; out must hold 172 bytes.
void EncodeTimeZoneInformation(const TIME_ZONE_INFORMATION& value, uint8_t* out) {
  PutLE32(out, static_cast<uint32_t>(value.Bias));
  for (int i = 0; i < kZoneNameUnits; ++i) PutLE16(out + 4 + 2 * i, value.StandardName[i]);
  EncodeSystemTime(value.StandardDate, out + 68);
  PutLE32(out + 84, static_cast<uint32_t>(value.StandardBias));
  for (int i = 0; i < kZoneNameUnits; ++i) PutLE16(out + 88 + 2 * i, value.DaylightName[i]);
  EncodeSystemTime(value.DaylightDate, out + 152);
  PutLE32(out + 168, static_cast<uint32_t>(value.DaylightBias));
}

std::optional<TIME_ZONE_INFORMATION> DecodeTimeZoneInformation(std::span<const uint8_t> bytes) {
  // This one size check is what every later read relies on, including both 16-byte subspans that
  // are dereferenced unchecked.
  if (bytes.size() < sizeof(TIME_ZONE_INFORMATION)) return std::nullopt;
  ByteReader r(bytes);
  TIME_ZONE_INFORMATION z;
  z.Bias = r.LEI32(0);
  for (int i = 0; i < kZoneNameUnits; ++i) z.StandardName[i] = r.LE16(4 + 2 * i);
  z.StandardDate = *DecodeSystemTime(bytes.subspan(68, 16));
  z.StandardBias = r.LEI32(84);
  for (int i = 0; i < kZoneNameUnits; ++i) z.DaylightName[i] = r.LE16(88 + 2 * i);
  z.DaylightDate = *DecodeSystemTime(bytes.subspan(152, 16));
  z.DaylightBias = r.LEI32(168);
  return z;
}

std::string ZoneNameText(const char16_t (&name)[kZoneNameUnits]) {
  size_t n = 0;
  while (n < kZoneNameUnits && name[n] != 0) ++n;
  return Utf16ToUtf8(std::u16string_view(name, n));
}

void SetZoneNameText(char16_t (&name)[kZoneNameUnits], std::string_view text) {
  // Cut to one unit short of the array so at least one zero remains; the memset clears what is
  // left of a longer earlier name.
  const std::u16string units = Utf8ToUtf16(CutToUtf16Units(text, kZoneNameUnits - 1));
  std::memset(name, 0, sizeof(name));
  std::memcpy(name, units.data(), units.size() * sizeof(char16_t));
}

std::optional<SYSTEMTIME> FileTimeToSystemTime(uint64_t file_time) {
  // Values that do not fit in int64_t are rejected.
  if (file_time >= (uint64_t{1} << 63)) return std::nullopt;
  const auto value = static_cast<int64_t>(file_time);
  const int64_t day_number = value / kUnitsPerDay;
  int64_t units = value % kUnitsPerDay;
  int64_t year;
  int32_t month, day;
  DateOfDayNumber(day_number, year, month, day);
  SYSTEMTIME t;
  t.wYear = static_cast<uint16_t>(year);
  t.wMonth = static_cast<uint16_t>(month);
  t.wDay = static_cast<uint16_t>(day);
  t.wDayOfWeek = static_cast<uint16_t>(DayOfWeek(day_number));
  const int64_t ms = units / kUnitsPerMs;
  t.wMilliseconds = static_cast<uint16_t>(ms % 1000);
  t.wSecond = static_cast<uint16_t>(ms / 1000 % 60);
  t.wMinute = static_cast<uint16_t>(ms / 60000 % 60);
  // units is less than a day, so the hour is 0 to 23.
  t.wHour = static_cast<uint16_t>(ms / 3600000);
  return t;
}

std::optional<uint64_t> SystemTimeToFileTime(const SYSTEMTIME& value) {
  if (value.wYear < kFirstYear || value.wYear > kLastYear || value.wMonth < 1 ||
      value.wMonth > 12 || value.wDay < 1 || value.wDay > DaysInMonth(value.wYear, value.wMonth) ||
      !ValidTimeOfDay(value)) {
    return std::nullopt;
  }
  const int64_t day_number = DayNumber(value.wYear, value.wMonth, value.wDay);
  return static_cast<uint64_t>(day_number * kUnitsPerDay + TimeOfDayUnits(value));
}

std::optional<int64_t> ZoneBiasAt(const TIME_ZONE_INFORMATION& zone, uint64_t utc) {
  // A zero month in either date means no daylight saving: the plain Bias applies and StandardBias
  // is not added.
  if (zone.StandardDate.wMonth == 0 || zone.DaylightDate.wMonth == 0) return int64_t{zone.Bias};
  if (utc >= (uint64_t{1} << 63)) return std::nullopt;
  const auto now = static_cast<int64_t>(utc);
  // Biases are in minutes, with local time = UTC - bias.
  const int64_t standard_bias = int64_t{zone.Bias} + zone.StandardBias;
  const int64_t daylight_bias = int64_t{zone.Bias} + zone.DaylightBias;

  // The year is that of the local standard time.
  const auto local_standard = AddMinutes(now, -standard_bias);
  if (!local_standard) return std::nullopt;
  int64_t year;
  int32_t month, day;
  // The transitions are taken in the year of the local standard time.
  DateOfDayNumber(*local_standard / kUnitsPerDay, year, month, day);

  const auto begin_local = TransitionInstant(zone.DaylightDate, year);
  const auto end_local = TransitionInstant(zone.StandardDate, year);
  if (!begin_local || !end_local) return std::nullopt;
  // The daylight start is stated in local standard time and the end in local daylight time, so
  // each is moved into UTC with its own bias.
  const auto begin = AddMinutes(*begin_local, standard_bias);  // given in standard time
  const auto end = AddMinutes(*end_local, daylight_bias);      // given in daylight time
  if (!begin || !end) return std::nullopt;

  const bool daylight =
      *begin < *end ? (*begin <= now && now < *end) : (now < *end || *begin <= now);
  return daylight ? daylight_bias : standard_bias;
}

std::optional<SYSTEMTIME> SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION& zone,
                                                          const SYSTEMTIME& utc) {
  const auto utc_time = SystemTimeToFileTime(utc);
  if (!utc_time) return std::nullopt;
  const auto bias = ZoneBiasAt(zone, *utc_time);
  if (!bias) return std::nullopt;
  const auto local = AddMinutes(static_cast<int64_t>(*utc_time), -*bias);
  if (!local) return std::nullopt;
  return FileTimeToSystemTime(static_cast<uint64_t>(*local));
}

}  // namespace ds
