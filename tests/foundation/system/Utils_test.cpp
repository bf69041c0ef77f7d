/*
 * Tests the conversion and formatting helpers. TDateTime is a day count with 0.0 at midnight of
 * 1899-12-30 and the time of day as the fraction, kept to the millisecond. The tests cover
 * conversions to and from Unix seconds and nanoseconds, 100-ns FILETIME ticks, ISO text and
 * seconds since a year, with TZ set per case through ScopedTimeZone. Further tests cover the
 * 16-byte TFileVersion: its texts, parsing, ordering and its search in raw bytes and files. The
 * rest covers byte-size text, hex, right-aligned base32, byte swaps, variant type codes and yes/no
 * display text. DT and Decoded turn dates into values and values into readable text.
 */
#include "foundation/system/Utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>

#include "foundation/streams/ByteReader.h"
#include "foundation/system/Version.h"

namespace ds {
namespace {

// Builds a TDateTime from parts. An invalid date fails the current test and returns 0, so the
// caller can still go on.
TDateTime DT(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0,
             int32_t ms = 0) {
  const auto value = TryEncodeDateTime({y, mo, d, h, mi, s, ms});
  EXPECT_TRUE(value.has_value()) << y << "-" << mo << "-" << d;
  return value.value_or(0);
}

// Renders a value as "YYYY-MM-DD hh:mm:ss.mmm", or "invalid" when it cannot be decoded, so
// comparisons show readable dates.
std::string Decoded(TDateTime value) {
  const auto p = DecodeDateTime(value);
  if (!p) return "invalid";
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02d %02d:%02d:%02d.%03d", p->year, p->month, p->day,
                p->hour, p->minute, p->second, p->millisecond);
  return text;
}

// Sets TZ for the life of the object and restores it after.
class ScopedTimeZone {
 public:
  // The old TZ, if any, is saved first. tzset() makes the C library re-read the variable, since
  // local-time calls otherwise keep the zone they loaded.
  explicit ScopedTimeZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) FOld = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ScopedTimeZone() {
    // TZ is restored when it was set before and removed when it was not, so later tests see the
    // original zone.
    if (FOld) {
      setenv("TZ", FOld->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> FOld;
};

// One millisecond as a fraction of a day: 1 / (24 * 60 * 60 * 1000).
constexpr double kMsInDays = 1.0 / 86400000.0;

TEST(Utils, FormatElapsedTimeTexts) {
  struct Case {
    uint64_t seconds;
    const char* expected;
  };
  // Under a day the text is hh:mm:ss. From one day on, "NN days " comes first, with at least two
  // digits: 25 * 3600 + 3 * 60 + 4 = 90184 s gives "01 days 01:03:04".
  for (const Case c : {Case{0, "00:00:00"}, Case{59, "00:00:59"}, Case{3599, "00:59:59"},
                       Case{23 * 3600 + 59 * 60 + 59, "23:59:59"}, Case{86400, "01 days 00:00:00"},
                       Case{25 * 3600 + 3 * 60 + 4, "01 days 01:03:04"},
                       Case{100 * 86400 + 7, "100 days 00:00:07"}}) {
    SCOPED_TRACE(c.expected);
    // Half a second into the second, so that the clock moving on cannot change the text.
    const uint64_t start = GetTickCountMs() - (c.seconds * 1000 + 500);
    EXPECT_EQ(FormatElapsedTime(start), c.expected);
  }
}

TEST(Utils, TickCountIsMonotonicMilliseconds) {
  const uint64_t first = GetTickCountMs();
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const uint64_t second = GetTickCountMs();
  EXPECT_LE(first, second);
  // CLOCK_MONOTONIC read between the two calls and turned into milliseconds; the tick count must
  // bracket it, so it uses the same clock and unit.
  const uint64_t reference = uint64_t(now.tv_sec) * 1000 + uint64_t(now.tv_nsec) / 1000000;
  EXPECT_LE(first, reference);
  EXPECT_LE(reference, second);
}

TEST(Utils, EncodeAndDecodeDateTimes) {
  struct Case {
    DateTimeParts parts;
    double expected;  // the day count, where it is exact
  };
  for (const Case c :
       {Case{{1899, 12, 30}, 0.0}, Case{{1899, 12, 30, 12}, 0.5}, Case{{1899, 12, 29, 6}, -1.25},
        Case{{1899, 12, 28, 18}, -2.75}, Case{{1900, 1, 1}, 2.0}, Case{{1970, 1, 1}, 25569.0},
        Case{{1601, 1, 1}, -109205.0}, Case{{2000, 2, 29, 18}, 36585.75},
        Case{{1, 1, 1}, -693593.0}, Case{{9999, 12, 31}, 2958465.0}}) {
    SCOPED_TRACE(c.expected);
    const auto value = TryEncodeDateTime(c.parts);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(*value, c.expected);
    EXPECT_EQ(DecodeDateTime(*value), c.parts);
  }
  for (const DateTimeParts bad :
       {DateTimeParts{2023, 2, 29}, DateTimeParts{1900, 2, 29}, DateTimeParts{0, 1, 1},
        DateTimeParts{10000, 1, 1}, DateTimeParts{2024, 13, 1}, DateTimeParts{2024, 1, 1, 24},
        DateTimeParts{2024, 1, 1, 0, 60}, DateTimeParts{2024, 1, 1, 0, 0, 0, 1000}}) {
    EXPECT_FALSE(TryEncodeDateTime(bad).has_value()) << bad.year << "-" << bad.month;
  }
  // Every millisecond survives the round trip, before and after 1899-12-30.
  for (const DateTimeParts p :
       {DateTimeParts{1899, 12, 29, 23, 59, 59, 999}, DateTimeParts{1601, 1, 1, 0, 0, 0, 1},
        DateTimeParts{2024, 1, 31, 8, 5, 9, 123}, DateTimeParts{9999, 12, 31, 23, 59, 59, 999},
        DateTimeParts{1, 1, 1, 0, 0, 0, 1}}) {
    EXPECT_EQ(DecodeDateTime(*TryEncodeDateTime(p)), p) << p.year;
  }
  // Decoding rounds to the millisecond; values outside 0001..9999 do not decode.
  EXPECT_EQ(Decoded(1.0 - 0.1 * kMsInDays), "1899-12-31 00:00:00.000");
  // -693594.5 lies before 0001-01-01 (-693593) and 2958466 after 9999-12-31 (2958465); NaN and
  // infinity do not decode either.
  for (const double bad : {-693594.5, 2958466.0, std::nan(""), double(INFINITY)}) {
    EXPECT_FALSE(DecodeDateTime(bad).has_value()) << bad;
  }
}

TEST(Utils, MillisecondConversionsCountFromOneMillisecondPastMidnight) {
  // The Unix and FILETIME-value families start at 00:00:00.001, the FILETIME structure at
  // 00:00:00.000.
  EXPECT_EQ(Decoded(UnixTimeToDateTime(0)), "1970-01-01 00:00:00.001");
  // Unix time 0 is day 25569 plus one millisecond, as the exact expression shows.
  EXPECT_EQ(UnixTimeToDateTime(0), (25569.0 * 86400000 + 1) / 86400000);
  EXPECT_EQ(FileTimeToDateTime(kFileTimeOfUnixEpoch, false), 25569.0);
  EXPECT_EQ(FileTimeValueToDateTime(kFileTimeOfUnixEpoch), UnixTimeToDateTime(0));
  // Below 10000 ticks (one millisecond) the value form yields 0. At 10000 it gives 1 ms past the
  // base plus the family's own 1 ms, hence .002.
  EXPECT_EQ(FileTimeValueToDateTime(9999), 0);
  EXPECT_EQ(FileTimeValueToDateTime(0), 0);
  EXPECT_EQ(Decoded(FileTimeValueToDateTime(10000)), "1601-01-01 00:00:00.002");
  // A zero structure time gives 0 in both UTC and local mode, without applying a zone.
  EXPECT_EQ(FileTimeToDateTime(0, false), 0);
  EXPECT_EQ(FileTimeToDateTime(0, true), 0);
}

TEST(Utils, UnixTimeToDateTime) {
  struct Case {
    int64_t seconds;
    const char* expected;
  };
  for (const Case c :
       {Case{1, "1970-01-01 00:00:01.001"}, Case{-1, "1969-12-31 23:59:59.001"},
        Case{1706688309, "2024-01-31 08:05:09.001"}, Case{-2209161600, "1899-12-30 00:00:00.001"},
        Case{-2209161600 - 64800, "1899-12-29 06:00:00.001"},
        Case{253402300799, "9999-12-31 23:59:59.001"}}) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(Decoded(UnixTimeToDateTime(c.seconds)), c.expected);
  }
  // Beyond 9999, before 0001 or beyond 64 bits: 0.
  for (const int64_t bad :
       {int64_t{253402300800}, int64_t{-62135596801}, std::numeric_limits<int64_t>::max(),
        std::numeric_limits<int64_t>::min()}) {
    EXPECT_EQ(UnixTimeToDateTime(bad), 0) << bad;
  }
}

TEST(Utils, UnixNanoTimeIsCutTowardZero) {
  struct Case {
    int64_t nanoseconds;
    const char* expected;
  };
  for (const Case c :
       {Case{0, "1970-01-01 00:00:00.001"}, Case{999999, "1970-01-01 00:00:00.001"},
        Case{1999999, "1970-01-01 00:00:00.002"}, Case{-1, "1970-01-01 00:00:00.001"},
        Case{-1999999, "1970-01-01 00:00:00.000"}, Case{-2000000, "1969-12-31 23:59:59.999"},
        Case{std::numeric_limits<int64_t>::max(), "2262-04-11 23:47:16.855"}}) {
    SCOPED_TRACE(c.nanoseconds);
    EXPECT_EQ(Decoded(UnixNanoTimeToDateTime(c.nanoseconds)), c.expected);
  }
}

TEST(Utils, FileTimeAndUnixTimeIntegers) {
  struct Case {
    uint64_t file_time;
    int64_t seconds;
  };
  // FILETIME counts 100-ns ticks, 10000000 to the second, and the division cuts toward zero:
  // 15999999 ticks (1.6 s) on either side of the epoch give 1 and -1. Tick 0 lies 11644473600 s
  // before 1970.
  for (const Case c : {Case{kFileTimeOfUnixEpoch, 0}, Case{kFileTimeOfUnixEpoch + 15999999, 1},
                       Case{kFileTimeOfUnixEpoch - 15999999, -1},
                       Case{kFileTimeOfUnixEpoch - 20000000, -2}, Case{0, -11644473600}}) {
    SCOPED_TRACE(c.file_time);
    EXPECT_EQ(FileTimeToUnixTime(c.file_time), c.seconds);
  }
  // A tick count at 2^63 does not fit the signed seconds path and raises EIntOverflow.
  EXPECT_THROW(FileTimeToUnixTime(uint64_t{1} << 63), EIntOverflow);

  EXPECT_EQ(UnixTimeToFileTime(0), kFileTimeOfUnixEpoch);
  EXPECT_EQ(UnixTimeToFileTime(1), kFileTimeOfUnixEpoch + 10000000);
  EXPECT_EQ(UnixTimeToFileTime(-11644473600), 0u);
  for (const int64_t bad : {int64_t{-11644473601}, std::numeric_limits<int64_t>::max(),
                            std::numeric_limits<int64_t>::min(), int64_t{922337203685}}) {
    EXPECT_THROW(UnixTimeToFileTime(bad), EIntOverflow) << bad;
  }
}

TEST(Utils, DateTimeToFileTimeValues) {
  // The value form counts from the 1601 base (00:00:00.001), the structure form from midnight.
  EXPECT_EQ(DateTimeToFileTimeValue(UnixTimeToDateTime(0)), kFileTimeOfUnixEpoch);
  EXPECT_EQ(DateTimeToFileTimeValue(25569.0), kFileTimeOfUnixEpoch - 10000);
  EXPECT_EQ(DateTimeToFileTime(25569.0), kFileTimeOfUnixEpoch);
  EXPECT_EQ(DateTimeToFileTime(DT(1601, 1, 1)), 0u);
  EXPECT_EQ(DateTimeToFileTime(DT(1601, 1, 1, 0, 0, 0, 1)), 10000u);
  // Dates before 1601 and NaN clamp to 0 in the structure form.
  EXPECT_EQ(DateTimeToFileTime(DT(1600, 12, 31)), 0u);
  EXPECT_EQ(DateTimeToFileTime(std::nan("")), 0u);
  // The base instant itself is 0; a date before it counts its distance.
  EXPECT_EQ(DateTimeToFileTimeValue(DT(1601, 1, 1, 0, 0, 0, 1)), 0u);
  // In the value form, midnight 1601-01-01 is 1 ms before its base, and that distance is returned
  // as 10000 ticks.
  EXPECT_EQ(DateTimeToFileTimeValue(DT(1601, 1, 1)), 10000u);
  // Values that cannot map to 64-bit ticks raise EIntOverflow instead of clamping.
  for (const double bad : {std::nan(""), double(INFINITY), 1e300, -1e300}) {
    EXPECT_THROW(DateTimeToFileTimeValue(bad), EIntOverflow) << bad;
  }
  // A value survives the round trip through the date-time to the millisecond.
  for (const uint64_t v : {uint64_t{10000}, kFileTimeOfUnixEpoch, uint64_t{133512345678900000},
                           uint64_t{2650467743990000000}}) {
    // The round trip keeps whole milliseconds only, so sub-millisecond ticks are dropped: v /
    // 10000 * 10000.
    EXPECT_EQ(DateTimeToFileTimeValue(FileTimeValueToDateTime(v)), v / 10000 * 10000) << v;
  }
}

TEST(Utils, UTCToLocalDateTimeAppliesTheZoneOffset) {
  struct Case {
    const char* zone;
    double hours;  // local minus UTC
  };
  const TDateTime utc = DT(2024, 1, 31, 8, 5, 9);
  // Zones without daylight-saving rules get their plain offset.
  for (const Case c :
       {Case{"UTC0", 0}, Case{"JST-9", 9}, Case{"EST5", -5}, Case{"<+0530>-5:30", 5.5}}) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    EXPECT_DOUBLE_EQ(UTCToLocalDateTime(utc), utc + c.hours / 24);
    // FileTimeToDateTime with local set applies the same zone offset to the epoch.
    EXPECT_DOUBLE_EQ(FileTimeToDateTime(kFileTimeOfUnixEpoch, true), 25569.0 + c.hours / 24);
  }
  // Central Europe: the offset in force today, one hour in winter and two in summer.
  ScopedTimeZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const double hours = (UTCToLocalDateTime(utc) - utc) * 24;
  EXPECT_TRUE(std::abs(hours - 1) < 1e-6 || std::abs(hours - 2) < 1e-6) << hours;
}

TEST(Utils, DateTimeToSecondsSince) {
  struct Case {
    int32_t year;
    TDateTime value;
    int64_t expected;
  };
  for (const Case c :
       {Case{1970, DT(1970, 1, 1, 0, 0, 1), 1}, Case{1970, DT(1970, 1, 1), 0},
        Case{1970, DT(1969, 12, 31, 23, 59, 59), -1}, Case{2000, DT(2000, 3, 1), 60 * 86400},
        Case{1970, DT(2106, 2, 7, 6, 28, 16), int64_t{1} << 32}, Case{1970, std::nan(""), 0}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(DateTimeToSecondsSince(c.year, c.value), c.expected);
  }
  // Years outside 1..9999 raise EConvertError.
  EXPECT_THROW(DateTimeToSecondsSince(0, 1.0), EConvertError);
  EXPECT_THROW(DateTimeToSecondsSince(10000, 1.0), EConvertError);
}

TEST(Utils, DateTimeToSecondsSinceYearAddsTheStandardOffset) {
  struct Case {
    const char* zone;
    int32_t year;
    TDateTime value;
    int32_t expected;
  };
  for (const Case c : {
           Case{"UTC0", 1970, DT(1970, 1, 1, 0, 0, 1), 1},
           Case{"EST5", 1970, DT(1970, 1, 1, 0, 0, 1), 18001},
           // Standard time counts, whatever the season today.
           Case{"CET-1CEST,M3.5.0,M10.5.0/3", 1970, DT(1970, 1, 1, 0, 0, 1), -3599},
           // Beyond 32 bits: 0.
           Case{"UTC0", 1970, DT(2100, 1, 1), 0},
           // An invalid date-time counts as 30 December 1899.
           Case{"UTC0", 1899, std::nan(""), 363 * 86400},
           Case{"UTC0", 1899, 1e300, 363 * 86400},
       }) {
    SCOPED_TRACE(c.zone);
    ScopedTimeZone zone(c.zone);
    EXPECT_EQ(DateTimeToSecondsSinceYear(c.year, c.value), c.expected);
  }
}

TEST(Utils, ISOStrToDateTime) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Milliseconds and the trailing Z are dropped, single-digit fields are accepted, seconds are
  // optional, and a fourth time field after the seconds is ignored.
  for (const Case c : {Case{"2024-01-31T08:05:09.123Z", "2024-01-31 08:05:09.000"},
                       Case{"2024-01-31T08:05:09", "2024-01-31 08:05:09.000"},
                       Case{"2024-1-5T8:05:09", "2024-01-05 08:05:09.000"},
                       Case{"2024-01-31T08:05", "2024-01-31 08:05:00.000"},
                       Case{"2024-01-31T8:5", "2024-01-31 08:05:00.000"},
                       Case{"2024-01-31T08:05:09:01", "2024-01-31 08:05:09.000"},
                       Case{"1899-12-29T06:00:00Z", "1899-12-29 06:00:00.000"},
                       Case{"0001-01-01T00:00:00", "0001-01-01 00:00:00.000"}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Decoded(ISOStrToDateTime(c.text)), c.expected);
  }
  for (const char* bad :
       {"", "2024-01-31", "2024-01-31 08:05:09", "2024-02-30T00:00:00", "2024-01-31T25:00:00",
        "2024-01-31T08:60:00", "abcd-01-31T08:05:09", "24-01-31T08:05:09", "2024-01-31-01T08:05:09",
        "2024-01-31T", "2024-01-31T08:05:0x", "-2024-01-31T08:05:09", "2024-00-10T00:00:00"}) {
    SCOPED_TRACE(bad);
    try {
      ISOStrToDateTime(bad);
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      // The message is the fixed prefix followed by the text as given, including the empty string.
      EXPECT_EQ(std::string(e.what()), std::string("Error in converting : ") + bad);
    }
  }
}

TEST(Utils, DateTimeToISOStr) {
  struct Case {
    TDateTime value;
    const char* expected;
  };
  for (const Case c :
       {Case{DT(2024, 1, 31, 8, 5, 9, 123), "2024-01-31T08:05:09.123Z"},
        Case{0.0, "1899-12-30T00:00:00.000Z"}, Case{-1.25, "1899-12-29T06:00:00.000Z"},
        Case{1.0 - 0.4 * kMsInDays, "1899-12-31T00:00:00.000Z"},
        Case{UnixTimeToDateTime(0), "1970-01-01T00:00:00.001Z"}, Case{std::nan(""), ""},
        Case{1e9, ""}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(DateTimeToISOStr(c.value), c.expected);
  }
  // Parsing drops milliseconds, so the round trip is exact only for whole seconds.
  const TDateTime back = ISOStrToDateTime(DateTimeToISOStr(DT(2024, 1, 31, 8, 5, 9)));
  EXPECT_EQ(back, DT(2024, 1, 31, 8, 5, 9));
}

TEST(TFileVersion, SixteenLittleEndianBytes) {
  static_assert(sizeof(TFileVersion) == 16);
  // Four 32-bit fields in little-endian order, so -2 becomes FE FF FF FF and 137 becomes 89 00 00
  // 00.
  const TFileVersion v = TFileVersion::New(4, 0, -2, 137);
  const std::array<uint8_t, 16> expected = {4,    0,    0,    0,    0,   0, 0, 0,
                                            0xFE, 0xFF, 0xFF, 0xFF, 137, 0, 0, 0};
  EXPECT_EQ(v.ToBytes(), expected);
  EXPECT_EQ(TFileVersion::FromBytes(expected), v);
  // FromBytes rejects a span shorter than 16 bytes.
  EXPECT_FALSE(TFileVersion::FromBytes(std::span(expected).first(15)).has_value());
}

TEST(TFileVersion, Texts) {
  struct Case {
    TFileVersion version;
    const char* as_string;
    const char* with_variant;
    const char* standard;
    const char* standard_with_variant;
    const char* major;
  };
  for (const Case& c :
       {Case{{4, 0, 0, 137}, "v4.0.0(137)", "v4.0.0(137b)", "4.0.0.137", "4.0.0.137b", "v4.0"},
        Case{{4, 1, 0, 0}, "v4.1.0", "v4.1.0b", "4.1.0.0", "4.1.0.0b", "v4.1"},
        Case{{10, 20, 30, -1},
             "v10.20.30(-1)",
             "v10.20.30(-1b)",
             "10.20.30.-1",
             "10.20.30.-1b",
             "v10.20"}}) {
    SCOPED_TRACE(c.as_string);
    EXPECT_EQ(c.version.AsString(), c.as_string);
    EXPECT_EQ(c.version.AsStringWithVariantCode(), c.with_variant);
    EXPECT_EQ(c.version.AsStandardString(), c.standard);
    EXPECT_EQ(c.version.AsStandardStringWithVariantCode(), c.standard_with_variant);
    EXPECT_EQ(c.version.AsMajorString(), c.major);
  }
}

TEST(TFileVersion, FromString) {
  struct Case {
    const char* text;
    TFileVersion expected;
  };
  for (const Case& c :
       {Case{"release 10.2.3.4 beta", {10, 2, 3, 4}}, Case{"10.2.3", {}}, Case{"", {}},
        Case{"1.2.3.4.5", {1, 2, 3, 4}}, Case{"1.2.3.x 45.6.7.8", {45, 6, 7, 8}},
        Case{"a1..2.3.4 5.6.7.8", {5, 6, 7, 8}}, Case{"v007.08.9.10", {7, 8, 9, 10}},
        Case{"1.2.3.\n4.5.6.7", {4, 5, 6, 7}}, Case{"2147483647.0.0.1", {2147483647, 0, 0, 1}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TFileVersion::NewFromString(c.text), c.expected);
    EXPECT_EQ(StrToVersion(c.text), c.expected);
  }
  for (const char* bad :
       {"2147483648.0.0.0", "1.2.3.4294967296", "99999999999999999999999.1.1.1"}) {
    EXPECT_THROW(StrToVersion(bad), EConvertError) << bad;
  }
}

TEST(TFileVersion, Compare) {
  struct Case {
    TFileVersion a, b;
    int32_t expected;
  };
  for (const Case& c :
       {Case{{4, 0, 0, 120}, {4, 0, 0, 137}, -1}, Case{{4, 0, 0, 137}, {4, 0, 0, 120}, 1},
        Case{{4, 1, 0, 0}, {4, 1, 0, 0}, 0}, Case{{5, 0, 0, 0}, {4, 9, 9, 9}, 1},
        Case{{4, 0, 1, 0}, {4, 0, 0, 999}, 1}, Case{{-1, 0, 0, 0}, {0, 0, 0, 0}, -1}}) {
    SCOPED_TRACE(c.a.AsStandardString() + " " + c.b.AsStandardString());
    EXPECT_EQ(CompareVersions(c.a, c.b), c.expected);
  }
}

TEST(TFileVersion, ApplicationVersionIsBuiltIn) {
  const TFileVersion app = TFileVersion::NewFromApplication();
  EXPECT_EQ(app, TFileVersion::New(kVersionMajor, kVersionMinor, kVersionRelease, kVersionBuild));
  EXPECT_EQ(app.AsStandardString(), "4.1.0.0");
  // Clients below 4.0.0.120 expect an older compression.
  EXPECT_GE(CompareVersions(app, {4, 0, 0, 120}), 0);
  static const int kInThisProgram = 0;
  // A null module and an address inside this program both give the application's built-in version.
  EXPECT_EQ(TFileVersion::NewFromModule(nullptr), app);
  EXPECT_EQ(TFileVersion::NewFromModule(&kInThisProgram), app);
}

// A fixed-file-info block of the given version.
std::vector<uint8_t> FixedFileInfo(uint16_t a, uint16_t b, uint16_t c, uint16_t d,
                                   uint32_t structure_version = 0x00010000) {
  std::vector<uint8_t> block(52, 0);
  PutLE32(&block[0], 0xFEEF04BD);
  PutLE32(&block[4], structure_version);
  PutLE32(&block[8], uint32_t{a} << 16 | b);
  PutLE32(&block[12], uint32_t{c} << 16 | d);
  PutLE32(&block[16], uint32_t{a} << 16 | b);  // product version
  return block;
}

std::vector<uint8_t> Join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

TEST(TFileVersion, FindFixedFileVersionInBytes) {
  // Every byte could begin a signature, so the scan must test each offset rather than skip ahead
  // after a partial match.
  const std::vector<uint8_t> padding(37, 0xBD);  // the signature's first byte, again and again
  const std::vector<uint8_t> block = FixedFileInfo(1, 2, 3, 4);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    std::optional<TFileVersion> expected;
  };
  const std::vector<Case> cases = {
      {"at the start", FixedFileInfo(4, 0, 0, 137), TFileVersion{4, 0, 0, 137}},
      {"after padding", Join({padding, FixedFileInfo(10, 2, 3, 4)}), TFileVersion{10, 2, 3, 4}},
      {"largest fields", FixedFileInfo(65535, 65535, 65535, 65535),
       TFileVersion{65535, 65535, 65535, 65535}},
      {"empty", {}, std::nullopt},
      {"cut short", std::vector<uint8_t>(block.begin(), block.end() - 1), std::nullopt},
      {"wrong structure version", FixedFileInfo(1, 2, 3, 4, 0x00020000), std::nullopt},
      {"first valid block wins",
       Join({FixedFileInfo(9, 9, 9, 9, 0), FixedFileInfo(1, 2, 3, 4), FixedFileInfo(5, 6, 7, 8)}),
       TFileVersion{1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FindFixedFileVersion(c.bytes), c.expected);
  }
}

class TempDir : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's with a unique name and creates the directory; TearDown removes it
    // with all its files.
    char pattern[] = "/tmp/ds_utils_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    FDir = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(FDir); }
  std::string Write(const std::string& name, const std::vector<uint8_t>& bytes) {
    const std::string path = FDir + "/" + name;
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return path;
  }
  std::string FDir;
};

using FileVersionFiles = TempDir;

TEST_F(FileVersionFiles, ReadsTheVersionBlockOfAFile) {
  // A block that straddles the reader's 1 MiB chunks is found as well.
  const std::vector<uint8_t> before(1000, 0x4D);
  // The block starts 20 bytes before the 1 MiB mark, so 20 of its bytes fall in the first chunk
  // and 32 in the second.
  const std::vector<uint8_t> to_border((1 << 20) - 20, 0);
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    TFileVersion expected;
  };
  const std::vector<Case> cases = {
      {"plain.exe", Join({before, FixedFileInfo(4, 0, 0, 137), before}), {4, 0, 0, 137}},
      {"border.exe", Join({to_border, FixedFileInfo(3, 2, 1, 0), before}), {3, 2, 1, 0}},
      {"none.exe", Join({before, before}), {}},
      {"empty.exe", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = Write(c.name, c.bytes);
    EXPECT_EQ(TFileVersion::NewFromFile(path), c.expected);
    EXPECT_EQ(GetFileVersionRec(path), c.expected);
  }
}

TEST_F(FileVersionFiles, OtherThanRegularFilesGiveZeros) {
  const std::string fifo = FDir + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path :
       {FDir + "/missing.exe", FDir, fifo, std::string("/dev/null"), std::string("")}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(GetFileVersionRec(path), TFileVersion{});  // and returns: no wait on the FIFO
  }
}

TEST(Utils, FormatByteSize) {
  struct Case {
    int64_t size, max_unit;
    const char* expected;
  };
  constexpr int64_t k2to40 = int64_t{1} << 40;
  for (const Case c :
       {Case{0, k2to40, "0 bytes"}, Case{1023, k2to40, "1023 bytes"}, Case{-5, k2to40, "-5 bytes"},
        Case{1024, k2to40, "1.00 KB"}, Case{1536, k2to40, "1.50 KB"},
        Case{3 << 20, k2to40, "3.00 MB"}, Case{int64_t{5} << 30, k2to40, "5.00 GB"},
        Case{k2to40, k2to40, "1.00 TB"}, Case{int64_t{1} << 41, int64_t{1} << 30, "2048.00 GB"},
        Case{5000, 512, "5000 bytes"}, Case{5 << 20, 1024, "5120.00 KB"},
        Case{std::numeric_limits<int64_t>::max(), k2to40, "8388608.00 TB"}}) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(FormatByteSize(c.size, c.max_unit), c.expected);
  }
}

TEST(Utils, HexTexts) {
  const std::vector<uint8_t> bytes = {0x0A, 0xFF, 0x10};
  struct Case {
    int64_t count;
    const char* spaced;
    const char* plain;
  };
  for (const Case c :
       {Case{-1, "0A FF 10", "0aff10"}, Case{3, "0A FF 10", "0aff10"}, Case{2, "0A FF", "0aff"},
        Case{0, "", ""}, Case{100, "0A FF 10", "0aff10"}, Case{-7, "0A FF 10", "0aff10"}}) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(BytesToSpacedHex(bytes, c.count), c.spaced);
    EXPECT_EQ(BytesToHex(bytes, c.count), c.plain);
  }
  EXPECT_EQ(BytesToSpacedHex({}), "");
}

TEST(Utils, HexToBytes) {
  struct Case {
    const char* hex;
    std::vector<uint8_t> expected;
  };
  for (const Case& c :
       {Case{"0a1G", {0x0A, 0x00}}, Case{"", {}}, Case{"A", {}}, Case{"ABC", {0xAB}},
        Case{"ff00Fe", {0xFF, 0x00, 0xFE}}, Case{"g0 1", {0x00, 0x00}}}) {
    SCOPED_TRACE(c.hex);
    EXPECT_EQ(HexToBytes(c.hex), c.expected);
  }
}

TEST(Utils, BytesToBase32IsRightAligned) {
  const auto bytes = [](std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); };
  struct Case {
    std::vector<uint8_t> data;
    int64_t count;
    const char* expected;
  };
  for (const Case& c :
       {Case{{0, 0, 0, 0, 1}, -1, "AAAAAAAB"}, Case{{0xFF}, -1, "AAAAAAH7"}, Case{{}, -1, ""},
        Case{bytes("fooba"), -1, "MZXW6YTB"}, Case{bytes("foobar"), -1, "MZXW6YTBAAAAAADS"},
        Case{bytes("foobar"), 5, "MZXW6YTB"}, Case{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, -1, "77777777"},
        Case{{0xFF, 0xFF}, -1, "AAAAB777"}}) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(BytesToBase32(c.data, c.count), c.expected);
  }
}

TEST(Utils, ByteSwapsAndBits) {
  static_assert(SwapEndian16(0x1234) == 0x3412);
  static_assert(SwapEndian32(0x12345678) == 0x78563412);
  static_assert(SwapEndianInt32(-2) == static_cast<int32_t>(0xFEFFFFFF));
  static_assert(SwapEndian64(0x0102030405060708) == 0x0807060504030201);
  static_assert(SwapEndianInt64(1) == 0x0100000000000000);
  static_assert(SwapEndianInt64(-2) == static_cast<int64_t>(0xFEFFFFFFFFFFFFFF));
  // The mask is applied and the result shifted right: 0xABCD & 0x0FF0 = 0x0BC0, and shifted by 4
  // gives 0xBC.
  static_assert(ExtractBits(0xABCD, 4, 0x0FF0) == 0xBC);
  static_assert(ExtractBits(0xABCD, 0, 0xFFFF) == 0xABCD);
  // The checks above run at compile time, so this only records a passing run.
  SUCCEED();
}

TEST(Utils, VariantBaseType) {
  struct Case {
    uint16_t code, expected;
  };
  for (const Case c :
       {Case{0, 13},   Case{1, 13},          Case{6, 13},          Case{8, 13},   Case{9, 13},
        Case{10, 13},  Case{12, 13},         Case{13, 13},         Case{257, 13}, Case{4095, 13},
        Case{2, 20},   Case{3, 20},          Case{18, 20},         Case{19, 20},  Case{20, 20},
        Case{4, 5},    Case{5, 5},           Case{7, 7},           Case{11, 11},  Case{17, 17},
        Case{72, 258}, Case{256, 258},       Case{258, 258},       Case{14, 14},  Case{16, 16},
        Case{21, 21},  Case{0x2000 | 3, 20}, Case{0x2000 | 14, 14}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(VariantBaseType(c.code), c.expected);
  }
}

TEST(Utils, BoolToDisplayStr) {
  struct Case {
    const char* format;
    bool value;
    const char* expected;
  };
  // The format "[a|b]" supplies the false and true words, with the first letter raised to
  // uppercase. An empty format, or one with anything after the closing bracket, falls back to No
  // and Yes.
  for (const Case c : {Case{"[false|true]", true, "True"}, Case{"[FALSE|True]", false, "False"},
                       Case{"[no|yes]", true, "Yes"}, Case{"[no|yes]", false, "No"},
                       Case{"", true, "Yes"}, Case{"[false|true] ", false, "No"}}) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(BoolToDisplayStr(c.format, c.value), c.expected);
  }
}

}  // namespace
}  // namespace ds
