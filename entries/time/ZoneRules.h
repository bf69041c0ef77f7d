#pragma once
// ZoneRules: calendar times, zone descriptions and the conversion of a UTC time into the local
// time of a zone that arrives as data (a zone record saved with the evidence, not a zone of
// this machine). All functions are pure and safe from any thread.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ds {

// SYSTEMTIME and TIME_ZONE_INFORMATION have the byte layout that zone records carry (16 and
// 172 bytes, UTF-16 names of 32 units). Their natural layout has no padding, so it is the
// packed layout; the static_asserts below pin every offset. They are plain values: read them
// from outside bytes with DecodeSystemTime / DecodeTimeZoneInformation, never by casting.
struct SYSTEMTIME {
  uint16_t wYear = 0;
  uint16_t wMonth = 0;      // 1..12
  uint16_t wDayOfWeek = 0;  // 0: Sunday .. 6: Saturday
  uint16_t wDay = 0;        // 1..31; in a yearly zone rule the occurrence 1..5 (5: last)
  uint16_t wHour = 0;
  uint16_t wMinute = 0;
  uint16_t wSecond = 0;
  uint16_t wMilliseconds = 0;
  bool operator==(const SYSTEMTIME&) const = default;
};

inline constexpr int32_t kZoneNameUnits = 32;  // UTF-16 units of a zone's name fields

struct TIME_ZONE_INFORMATION {
  int32_t Bias = 0;  // minutes, UTC = local + Bias
  char16_t StandardName[kZoneNameUnits] = {};
  SYSTEMTIME StandardDate;  // when standard time begins (month 0: no daylight time)
  int32_t StandardBias = 0;
  char16_t DaylightName[kZoneNameUnits] = {};
  SYSTEMTIME DaylightDate;  // when daylight time begins
  int32_t DaylightBias = 0;
  bool operator==(const TIME_ZONE_INFORMATION&) const = default;
};

static_assert(sizeof(SYSTEMTIME) == 16);
static_assert(offsetof(SYSTEMTIME, wMilliseconds) == 14);
static_assert(sizeof(TIME_ZONE_INFORMATION) == 172);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardName) == 4);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardDate) == 68);
static_assert(offsetof(TIME_ZONE_INFORMATION, StandardBias) == 84);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightName) == 88);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightDate) == 152);
static_assert(offsetof(TIME_ZONE_INFORMATION, DaylightBias) == 168);

// Little-endian forms, field by field in declaration order. Encoders write exactly 16 (172)
// bytes at out; decoders read them from the first 16 (172) bytes and give nullopt when fewer
// are there.
void EncodeSystemTime(const SYSTEMTIME& value, uint8_t* out);
std::optional<SYSTEMTIME> DecodeSystemTime(std::span<const uint8_t> bytes);
void EncodeTimeZoneInformation(const TIME_ZONE_INFORMATION& value, uint8_t* out);
std::optional<TIME_ZONE_INFORMATION> DecodeTimeZoneInformation(std::span<const uint8_t> bytes);

// A zone name field as text: the units up to the first zero unit, never more than 32 (a field
// read from outside need not hold a zero).
std::string ZoneNameText(const char16_t (&name)[kZoneNameUnits]);
// Stores text into a zone name field, cut to 31 units, the rest zero.
void SetZoneNameText(char16_t (&name)[kZoneNameUnits], std::string_view text);

// The FILETIME at or beyond 2^63 has no calendar time: nullopt. The day of the week is filled.
std::optional<SYSTEMTIME> FileTimeToSystemTime(uint64_t file_time);
// nullopt for a calendar time outside 1601..30827 or with a field out of range (wDayOfWeek is
// not looked at).
std::optional<uint64_t> SystemTimeToFileTime(const SYSTEMTIME& value);

// The bias in minutes (UTC = local + bias) that zone applies at the UTC instant utc (a
// FILETIME); nullopt when a transition date of the zone is malformed or the arithmetic leaves
// the FILETIME range.
std::optional<int64_t> ZoneBiasAt(const TIME_ZONE_INFORMATION& zone, uint64_t utc);
// Calendar arithmetic is proleptic Gregorian from 1601-01-01 (a FILETIME counts 100-ns units
// from there). The zone rules:
//   - a zone whose StandardDate or DaylightDate has month 0 has no daylight time:
//     local = UTC - Bias;
//   - otherwise DaylightDate tells when daylight time begins, in local standard time, and
//     StandardDate when it ends, in local daylight time. A date with year 0 is a yearly rule:
//     the wDay-th (5: the last) wDayOfWeek (0: Sunday) of wMonth at wHour:wMinute:wSecond.
//     A date with a year is absolute: it happens once, on that day;
//   - inside daylight time local = UTC - (Bias + DaylightBias), else UTC - (Bias +
//     StandardBias). When daylight time begins later in the year than it ends (the southern
//     hemisphere), the inside is the time before the end and from the beginning on.
// Biases are minutes, UTC = local + bias.
//
// The local time of zone at the UTC time utc; nullopt when utc is no valid calendar time, the
// zone's rules are malformed or the result leaves the calendar.
std::optional<SYSTEMTIME> SystemTimeToTzSpecificLocalTime(const TIME_ZONE_INFORMATION& zone,
                                                          const SYSTEMTIME& utc);

}  // namespace ds
