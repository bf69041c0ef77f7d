/*
 * Converts date-times between TDateTime, Unix seconds and FILETIME counts, turns byte sizes and
 * binary data into text, parses hexadecimal back and maps variant type codes. The millisecond
 * conversions share FromBasePlusMs, which offsets a base on the linear millisecond scale and turns
 * an overflow or an invalid result into 0. Local-time conversions query the zone's offsets afresh
 * on every call through CurrentZoneBias.
 */
#include "foundation/system/Utils.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <ctime>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Format.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Date-times are converted through the linear millisecond count of core/DateTime.h.

// The bases of the millisecond-based conversions: one millisecond after midnight.
constexpr int64_t kUnixBaseMs = 25569 * kMillisecondsPerDay + 1;
constexpr int64_t kFileTimeBaseMs = -int64_t{kDaysFrom1601To1899} * kMillisecondsPerDay + 1;
// Midnight of 1601-01-01, the origin of FILETIME values.
constexpr int64_t kFileTimeOriginMs = -int64_t{kDaysFrom1601To1899} * kMillisecondsPerDay;
constexpr int64_t kFileTimeUnitsPerMs = 10000;

// An empty ms, a sum overflowing int64 or a result outside the date range all yield 0; an
// overflowing multiply in UnixTimeToDateTime arrives here as the empty case.
TDateTime FromBasePlusMs(int64_t base, std::optional<int64_t> ms) {
  if (!ms) return 0;
  const auto linear = CheckedAdd(base, *ms);
  if (!linear) return 0;
  return FromLinearMs(*linear).value_or(0);
}

// The local zone's offsets now, in minutes to add to local time to get UTC (west positive).
struct ZoneBias {
  int32_t current = 0;   // in force now, daylight saving included
  int32_t standard = 0;  // standard time
};

ZoneBias CurrentZoneBias() {
  tzset();  // pick up a changed TZ, as a fresh query of the zone would
  const time_t now = time(nullptr);
  tm local{};
  if (localtime_r(&now, &local) == nullptr) return {};
  ZoneBias bias;
  // tm_gmtoff counts seconds east of UTC; negated and divided by 60 it gives west-positive
  // minutes: UTC+01:00 is 3600 s, so current is -60.
  bias.current = static_cast<int32_t>(-local.tm_gmtoff / 60);
  bias.standard = bias.current;
  if (local.tm_isdst > 0) {
    // Half a year away the zone keeps standard time.
    constexpr time_t kHalfYear = 182 * 86400;
    // If neither probe lands in standard time, standard stays equal to current.
    for (const time_t probe : {now - kHalfYear, now + kHalfYear}) {
      tm other{};
      if (localtime_r(&probe, &other) != nullptr && other.tm_isdst == 0) {
        bias.standard = static_cast<int32_t>(-other.tm_gmtoff / 60);
        break;
      }
    }
  }
  return bias;
}

TDateTime StartOfYear(int32_t year) {
  const auto day = DayFromDate(year, 1, 1);
  if (!day) throw EConvertError("Invalid argument to date encode");
  return double(*day);
}

// Rounds half to even into 64 bits; nullopt when the value does not fit.
std::optional<int64_t> RoundToInt64(double value) {
  const double r = std::nearbyint(value);
  // 9.2e18 lies just under 2^63, so the cast is always defined; NaN and infinities fail isfinite.
  // Under the default rounding mode 2.5 gives 2 and 3.5 gives 4.
  if (!std::isfinite(r) || r < -9.2e18 || r > 9.2e18) return std::nullopt;
  return static_cast<int64_t>(r);
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A run of 1 to max_digits decimal digits; nullopt otherwise.
std::optional<int32_t> SmallNumber(std::string_view text, size_t min_digits, size_t max_digits) {
  // Every call here allows at most 4 digits, so value cannot overflow; the minimum rejects empty
  // fields, as in "12::30".
  if (text.size() < min_digits || text.size() > max_digits) return std::nullopt;
  int32_t value = 0;
  for (const char c : text) {
    if (!IsDigit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Splits "a<sep>b<sep>c" into at most max_fields fields; nullopt for more.
std::optional<std::vector<std::string_view>> SplitFields(std::string_view text, char separator,
                                                         size_t max_fields) {
  std::vector<std::string_view> fields;
  for (;;) {
    const size_t at = text.find(separator);
    fields.push_back(text.substr(0, at));
    // Checked after the push, so a field beyond max_fields fails at once: "1-2-3-4" with 3 gives
    // nullopt. An empty text gives one empty field.
    if (fields.size() > max_fields) return std::nullopt;
    if (at == std::string_view::npos) return fields;
    text.remove_prefix(at + 1);
  }
}

constexpr std::string_view kBase32Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

std::span<const uint8_t> FirstBytes(std::span<const uint8_t> data, int64_t count) {
  if (count < 0 || static_cast<uint64_t>(count) >= data.size()) return data;
  return data.first(static_cast<size_t>(count));
}

// Two digits per byte, in the given digit set, single-spaced on request.
std::string HexText(std::span<const uint8_t> bytes, const char* digits, bool spaced) {
  std::string text;
  text.reserve(bytes.size() * 3);
  for (const uint8_t b : bytes) {
    if (spaced && !text.empty()) text += ' ';
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- Date-times -------------------------------------------------------------------------

TDateTime UnixTimeToDateTime(int64_t seconds) {
  return FromBasePlusMs(kUnixBaseMs, CheckedMul<int64_t>(seconds, 1000));
}

TDateTime UnixNanoTimeToDateTime(int64_t nanoseconds) {
  return FromBasePlusMs(kUnixBaseMs, nanoseconds / 1000000);  // toward zero
}

int64_t FileTimeToUnixTime(uint64_t file_time) {
  // Values above INT64_MAX are refused so the signed subtraction cannot overflow; division
  // truncates toward zero, so 15,000,000 units after the Unix epoch give 1 and as many before give
  // -1.
  if (file_time > static_cast<uint64_t>(INT64_MAX)) throw EIntOverflow();
  return (static_cast<int64_t>(file_time) - static_cast<int64_t>(kFileTimeOfUnixEpoch)) /
         kFileTimeUnitsPerSecond;
}

uint64_t UnixTimeToFileTime(int64_t seconds) {
  // Either scaling to 100-ns units or adding the 1970 offset can overflow; an empty step carries
  // through to the throw.
  const auto units = CheckedMul(seconds, kFileTimeUnitsPerSecond);
  const auto value =
      units ? CheckedAdd(*units, static_cast<int64_t>(kFileTimeOfUnixEpoch)) : std::nullopt;
  // A FILETIME cannot count back beyond 1601.
  if (!value || *value < 0) throw EIntOverflow();
  return static_cast<uint64_t>(*value);
}

TDateTime FileTimeToDateTime(uint64_t file_time, bool to_local) {
  if (file_time == 0) return 0;
  // Dividing gives days since 1601; subtracting kDaysFrom1601To1899 moves them onto the TDateTime
  // day scale. Nothing is rounded to whole milliseconds here.
  const TDateTime utc = double(file_time) / double(kFileTimeUnitsPerDay) - kDaysFrom1601To1899;
  return to_local ? UTCToLocalDateTime(utc) : utc;
}

TDateTime FileTimeValueToDateTime(uint64_t file_time) {
  const uint64_t ms = file_time / kFileTimeUnitsPerMs;  // below 2^63: fits
  // Under 10,000 units, less than one millisecond, counts as no time.
  if (ms == 0) return 0;
  return FromBasePlusMs(kFileTimeBaseMs, static_cast<int64_t>(ms));
}

uint64_t DateTimeToFileTimeValue(TDateTime value) {
  const auto linear = ToLinearMs(value);
  if (!linear) throw EIntOverflow();
  const int64_t ms = std::llabs(*linear - kFileTimeBaseMs);
  const auto units = CheckedMul(ms, kFileTimeUnitsPerMs);
  if (!units) throw EIntOverflow();
  return static_cast<uint64_t>(*units);
}

uint64_t DateTimeToFileTime(TDateTime value) {
  const auto linear = ToLinearMs(value);
  // Whole milliseconds from the origin times 10,000: midnight 1601-01-02 is 86,400,000 ms after
  // it, giving 864,000,000,000.
  if (!linear || *linear < kFileTimeOriginMs) return 0;
  return static_cast<uint64_t>(*linear - kFileTimeOriginMs) * kFileTimeUnitsPerMs;
}

// The bias is west-positive minutes, so subtracting it as a fraction of a day moves east: at
// UTC+02:00 it is -120 and 12:00 becomes 14:00.
TDateTime UTCToLocalDateTime(TDateTime value) {
  // The offset in force now applies, daylight saving included; a zone without
  // daylight-saving rules simply has its plain offset.
  return value - double(CurrentZoneBias().current) / kMinutesPerDay;
}

int64_t DateTimeToSecondsSince(int32_t year, TDateTime value) {
  const TDateTime start = StartOfYear(year);
  return RoundToInt64((value - start) * kSecondsPerDay).value_or(0);
}

int32_t DateTimeToSecondsSinceYear(int32_t year, TDateTime value) {
  // A value ToLinearMs cannot convert becomes day 0 before any arithmetic.
  if (!ToLinearMs(value)) value = 0;
  const TDateTime start = StartOfYear(year);
  // The standard offset applies even during daylight saving, so the result does not move with the
  // season: at UTC+01:00 the bias is -60, and local 01:00 on 1 January gives 0.
  const double bias_days = double(CurrentZoneBias().standard) / kMinutesPerDay;
  const auto seconds = RoundToInt64(((value - start) + bias_days) * kSecondsPerDay);
  if (!seconds || *seconds < INT32_MIN || *seconds > INT32_MAX) return 0;
  return static_cast<int32_t>(*seconds);
}

TDateTime ISOStrToDateTime(std::string_view text) {
  // The lambda always throws; giving it a TDateTime return type lets each check read as return
  // fail().
  const auto fail = [text]() -> TDateTime {
    throw Exception("Error in converting : " + std::string(text));
  };
  // Only eight characters after the first 'T' are read, so a fraction or zone suffix never reaches
  // the time fields.
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return fail();
  const auto date = SplitFields(text.substr(0, t), '-', 3);
  const auto time = SplitFields(text.substr(t + 1, 8), ':', 3);
  if (!date || date->size() != 3 || !time || time->size() < 2) return fail();
  const auto year = SmallNumber((*date)[0], 4, 4);
  const auto month = SmallNumber((*date)[1], 1, 2);
  const auto day = SmallNumber((*date)[2], 1, 2);
  const auto hour = SmallNumber((*time)[0], 1, 2);
  const auto minute = SmallNumber((*time)[1], 1, 2);
  // Seconds are optional: "2024-01-31T08:05" has two time fields, and second becomes 0.
  const auto second = time->size() == 3 ? SmallNumber((*time)[2], 1, 2) : std::optional(0);
  if (!year || !month || !day || !hour || !minute || !second) return fail();
  // TryEncodeDateTime rejects what the digit checks let through, such as month 13 or 30 February.
  const auto result = TryEncodeDateTime({.year = *year,
                                         .month = *month,
                                         .day = *day,
                                         .hour = *hour,
                                         .minute = *minute,
                                         .second = *second});
  if (!result) return fail();
  return *result;
}

std::string DateTimeToISOStr(TDateTime value) {
  const auto p = DecodeDateTime(value);
  if (!p) return {};
  return Sprintf("%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", p->year, p->month, p->day, p->hour,
                 p->minute, p->second, p->millisecond);
}

// ---- Formatting and conversion ----------------------------------------------------------

std::string FormatByteSize(int64_t size, int64_t max_unit) {
  constexpr int64_t kKB = int64_t{1} << 10;
  constexpr int64_t kMB = int64_t{1} << 20;
  constexpr int64_t kGB = int64_t{1} << 30;
  constexpr int64_t kTB = int64_t{1} << 40;
  // Each test also checks max_unit, which caps the unit: 5 GB with max_unit 1 MB fails the GB test
  // and prints "5120.00 MB". A negative size takes this first branch.
  if (size < kKB || max_unit < kKB) return Sprintf("%d bytes", size);
  if (size < kMB || max_unit < kMB) return Sprintf("%0.2f KB", double(size) / kKB);
  if (size < kGB || max_unit < kGB) return Sprintf("%0.2f MB", double(size) / kMB);
  if (size < kTB || max_unit < kTB) return Sprintf("%0.2f GB", double(size) / kGB);
  return Sprintf("%0.2f TB", double(size) / kTB);
}

std::string BytesToSpacedHex(std::span<const uint8_t> data, int64_t count) {
  return HexText(FirstBytes(data, count), "0123456789ABCDEF", true);
}

std::string BytesToHex(std::span<const uint8_t> data, int64_t count) {
  return HexText(FirstBytes(data, count), "0123456789abcdef", false);
}

std::string BytesToBase32(std::span<const uint8_t> data, int64_t count) {
  const auto bytes = FirstBytes(data, count);
  std::string text;
  text.reserve((bytes.size() + 4) / 5 * 8);
  for (size_t at = 0; at < bytes.size(); at += 5) {
    uint64_t v = 0;
    // Five bytes are 40 bits and fit in v; a short group gets no padding bits, so its characters
    // fill from the right: 01 00 is 256, giving "AAAAAAIA".
    for (size_t i = at; i < std::min(at + 5, bytes.size()); ++i) v = v * 256 + bytes[i];
    char group[8];
    for (int i = 7; i >= 0; --i) {
      group[i] = kBase32Alphabet[v % 32];
      v /= 32;
    }
    text.append(group, sizeof(group));
  }
  return text;
}

std::vector<uint8_t> HexToBytes(std::string_view hex) {
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int high = HexDigitValue(hex[2 * i]);
    const int low = HexDigitValue(hex[2 * i + 1]);
    // A pair with any non-hex character becomes 0, so "zz" decodes like "00".
    bytes[i] = high < 0 || low < 0 ? 0 : static_cast<uint8_t>(high << 4 | low);
  }
  return bytes;
}

uint16_t VariantBaseType(uint16_t var_type) {
  // Masking drops the flag bits: 0x2003 becomes 3, which maps to 20.
  const uint16_t code = var_type & 0x0FFF;
  switch (code) {
    case 0:
    case 1:
    case 6:
    case 8:
    case 9:
    case 10:
    case 12:
    case 13:
    case 257:
    case 4095:
      return 13;
    case 2:
    case 3:
    case 18:
    case 19:
    case 20:
      return 20;
    case 4:
    case 5:
      return 5;
    case 72:
    case 256:
    case 258:
      return 258;
    default:  // 7 date, 11 Boolean, 17 byte and the rest stay as they are
      return code;
  }
}

std::string BoolToDisplayStr(std::string_view format, bool value) {
  constexpr std::string_view kTrueFalse = "[false|true]";
  // Only the whole format, ASCII case ignored, selects True/False; any other format, empty
  // included, gives Yes/No.
  if (AsciiEqualNoCase(format, kTrueFalse)) return value ? "True" : "False";
  return value ? "Yes" : "No";
}

}  // namespace ds
