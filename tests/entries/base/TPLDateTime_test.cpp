/*
 * Tests TPLDateTime, a 64-bit stamp. Its low byte holds a UTC mark (bit 7) and a quarter-hour bias
 * code (bits 0-6), and its upper 56 bits hold a FILETIME with the low byte dropped. Helpers turn
 * calendar times into FILETIME counts of 100 ns since 1601 and build stamps. Other helpers build
 * zone records in the Windows convention, where the bias is the minutes added to local time to
 * reach UTC. CalculateTZBIAS answers seconds ahead of UTC. It is checked against fixed cases, then
 * per zone against the C library's zone database every three hours and on both sides of each
 * transition.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include "entries/base/BaseEntry.h"

namespace ds {
namespace {

namespace chr = std::chrono;

// Seconds from 1601-01-01 to 1970-01-01. A FILETIME counts 100-ns units, 10^7 per second.
constexpr int64_t kUnixToFileTimeSeconds = 11644473600;
constexpr uint64_t kUnitsPerSecond = 10000000;
// 29 x 256 units: below a millisecond, and kept whole when the stamp cuts its low byte.
constexpr uint64_t kSubMillisecond = 7424;

// Unix seconds of a UTC calendar time, computed through std::chrono's civil-date arithmetic.
int64_t UnixSeconds(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0) {
  return chr::sys_seconds{chr::sys_days{chr::year{y} / m / d}}.time_since_epoch().count() +
         (hh * 60 + mm) * 60 + ss;
}
uint64_t FileTimeOfUnix(int64_t unix_seconds, uint64_t extra_units = 0) {
  return uint64_t(unix_seconds + kUnixToFileTimeSeconds) * kUnitsPerSecond + extra_units;
}
TPLDateTime Stamp(uint64_t file_time) {
  TPLDateTime t;
  t.SetFileTime(file_time);
  return t;
}

TEST(TPLDateTime, BiasCodes) {
  struct Case {
    int32_t bias;
    uint64_t code;
    int32_t read_back;
  };
  // The code is 64 plus the bias in quarter hours, rounded down and clamped to 1..127. So 3600
  // gives 64+4 = 68, -1 gives 63 and reads back -900, 1 gives 64 and reads back 0. 58500 is 65
  // quarters and clamps to 127, which reads back 56700. A bias of 0 stores code 0, and code 64
  // also reads as 0.
  const Case cases[] = {
      {3600, 68, 3600},
      {-3600, 60, -3600},
      {0, 0, 0},
      {1, 64, 0},
      {-1, 63, -900},
      {56700, 127, 56700},
      {-56700, 1, -56700},
      {58500, 127, 56700},
      {-58500, 1, -56700},
      {INT32_MAX, 127, 56700},
      {INT32_MIN, 1, -56700},
      {19800, 86, 19800},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bias);
    TPLDateTime t;
    t.FDTData = 0xABCD00 | 0x80;  // a FILETIME and the UTC mark, which stay
    t.SetBiasSeconds(c.bias);
    EXPECT_EQ(t.FDTData & 0x7F, c.code);
    EXPECT_EQ(t.BiasSeconds(), c.read_back);
    EXPECT_EQ(t.FDTData & ~uint64_t{0x7F}, uint64_t{0xABCD80});
  }
  TPLDateTime explicit_zero;
  explicit_zero.FDTData = 64;
  EXPECT_EQ(explicit_zero.BiasSeconds(), 0);
}

TEST(TPLDateTime, BitsOfTheStamp) {
  TPLDateTime t;
  t.SetUTC(true);
  t.SetBiasSeconds(3600);
  // The UTC mark 0x80 plus code 68 (0x44) give 0xC4. SetFileTime keeps this byte and replaces only
  // the upper 56 bits, so the FILETIME's own low byte 0xFF is lost.
  ASSERT_EQ(t.FDTData, uint64_t{0xC4});
  t.SetFileTime(0x0123456789ABCDFF);
  EXPECT_EQ(t.FDTData, uint64_t{0x0123456789ABCDC4});
  EXPECT_EQ(t.AsFileTime(), uint64_t{0x0123456789ABCD00});
  EXPECT_TRUE(t.IsUTC());
  t.SetUTC(false);
  EXPECT_EQ(t.FDTData, uint64_t{0x0123456789ABCD44});
  t.SetBiasSeconds(0);
  // With the mark already cleared, bias 0 stores code 0 and the whole low byte becomes 0.
  EXPECT_EQ(t.FDTData, uint64_t{0x0123456789ABCD00});
  t.SetUTC(true);
  t.SetBiasSeconds(0);
  EXPECT_TRUE(t.IsUTC());
  t.Clear();
  EXPECT_EQ(t.FDTData, 0u);
}

TEST(TPLDateTime, DateTimesCountFromTheMillisecondBase) {
  // The conversion counts from 1601-01-01 00:00:00.001, so a whole second reads .001 later.
  TPLDateTime t = Stamp(FileTimeOfUnix(UnixSeconds(2021, 3, 28, 1)));
  const auto plain = DecodeDateTime(t.AsDateTime());
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(*plain, (DateTimeParts{2021, 3, 28, 1, 0, 0, 1}));
  t.SetBiasSeconds(-12600);  // -3:30 is shown
  // The shown time moves 3:30 earlier, which crosses midnight into the 27th.
  EXPECT_EQ(*DecodeDateTime(t.AsDateTime()), (DateTimeParts{2021, 3, 27, 21, 30, 0, 1}));

  // No FILETIME: no time, whatever the bias.
  TPLDateTime none;
  none.SetBiasSeconds(3600);
  none.SetUTC(true);
  EXPECT_EQ(none.AsDateTime(), 0);

  // SetDateTime stores the FILETIME and keeps the mark and bias; 0 clears the FILETIME.
  TPLDateTime s;
  s.SetUTC(true);
  s.SetBiasSeconds(3600);
  s.SetDateTime(*TryEncodeDateTime({2000, 2, 29, 12, 0, 0, 0}));
  // The FILETIME is stored with its low byte cleared, while the mark and bias byte 0xC4 stay.
  EXPECT_EQ(s.AsFileTime(), FileTimeOfUnix(UnixSeconds(2000, 2, 29, 12)) & ~uint64_t{0xFF});
  EXPECT_EQ(s.FDTData & 0xFF, 0xC4u);
  s.SetDateTime(0);
  EXPECT_EQ(s.FDTData, 0xC4u);
}

TEST(TPLDateTime, SystemTimeOfTheStamp) {
  const TPLDateTime t =
      Stamp(FileTimeOfUnix(UnixSeconds(2024, 2, 29, 23, 59, 58), 1234 * 10000 + kSubMillisecond));
  // 23:59:58 plus 1234 ms gives 23:59:59.234, and the sub-millisecond part is dropped. Weekday 4
  // is Thursday, counting Sunday as 0.
  EXPECT_EQ(t.ToSystemTime(), (SYSTEMTIME{2024, 2, 4, 29, 23, 59, 59, 234}));
  TPLDateTime beyond;
  beyond.FDTData = uint64_t{1} << 63;
  // A FILETIME with the top bit set yields an all-zero SYSTEMTIME.
  EXPECT_EQ(beyond.ToSystemTime(), SYSTEMTIME{});
}

// ---- Zone biases ------------------------------------------------------------------------

SYSTEMTIME Rule(uint16_t month, uint16_t weekday, uint16_t occurrence, uint16_t hour,
                uint16_t minute = 0) {
  // Fields are in SYSTEMTIME order. Year 0 makes a yearly rule, wDayOfWeek is the weekday (0 for
  // Sunday), and wDay is its occurrence in the month, where 5 means the last.
  return SYSTEMTIME{0, month, weekday, occurrence, hour, minute, 0, 0};
}

TPLTimeZone Zone(std::string name, int32_t bias, SYSTEMTIME standard = {}, SYSTEMTIME daylight = {},
                 int32_t daylight_bias = -60) {
  TPLTimeZone z;
  z.TimeZoneName = std::move(name);
  z.FullTimeZone.Bias = bias;
  z.FullTimeZone.StandardDate = standard;
  z.FullTimeZone.DaylightDate = daylight;
  // A zone without a daylight rule gets DaylightBias 0.
  z.FullTimeZone.DaylightBias = daylight.wMonth != 0 ? daylight_bias : 0;
  return z;
}

TEST(TPLDateTime, ZoneBiasOfHandMadeZones) {
  const uint64_t summer = FileTimeOfUnix(UnixSeconds(2021, 7, 1, 12), kSubMillisecond);
  const uint64_t winter = FileTimeOfUnix(UnixSeconds(2021, 1, 15, 12), kSubMillisecond);
  const TPLTimeZone europe =
      Zone("W. Europe Standard Time", -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2));
  struct Case {
    const char* name;
    TPLTimeZone zone;
    uint64_t file_time;
    int32_t bias;
  };
  // wDay 9 lies outside occurrences 1..5. With it the zone's bias reads 0, as it does for an empty
  // or reserved name.
  TPLTimeZone malformed = europe;
  malformed.FullTimeZone.DaylightDate.wDay = 9;
  TPLTimeZone reserved = Zone(std::string(kZoneNameNotSet), -60);
  // At FILETIME 0 only the zone ahead of UTC reports its bias; the zone behind it reads 0.
  const Case cases[] = {
      {"one hour ahead", Zone("UTC+1", -60), winter, 3600},
      {"one hour ahead, no sub-ms", Zone("UTC+1", -60), FileTimeOfUnix(UnixSeconds(2021, 1, 1)),
       3600},
      {"five hours behind", Zone("UTC-5", 300), winter, -18000},
      {"UTC itself", Zone("UTC", 0), winter, 0},
      {"Europe in summer", europe, summer, 7200},
      {"Europe in winter", europe, winter, 3600},
      {"no name", Zone("", -60), winter, 0},
      {"reserved name", reserved, winter, 0},
      {"malformed rule", malformed, summer, 0},
      {"behind UTC at the first FILETIME", Zone("UTC-5", 300), 0, 0},
      {"ahead of UTC at the first FILETIME", Zone("UTC+1", -60), 0, 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Stamp(c.file_time).CalculateTZBIAS(c.zone), c.bias);
  }
  // The difference is the first zone's bias minus the second's: 7200 - (-18000).
  EXPECT_EQ(Stamp(summer).CalculateTZDifference(europe, Zone("UTC-5", 300)), 7200 + 18000);
}

// The offset a zone of the system's zone database has at an instant, read through the C
// library with TZ set for the life of the object.
class ZoneDatabase {
 public:
  explicit ZoneDatabase(const char* zone) {
    // The previous TZ is kept so the destructor can restore it, or remove TZ if none was set.
    // tzset makes localtime_r see each change.
    if (const char* old = std::getenv("TZ")) FOldTZ = old;
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneDatabase() {
    if (FOldTZ) {
      setenv("TZ", FOldTZ->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  int64_t OffsetAt(int64_t unix_seconds) const {
    const time_t t = static_cast<time_t>(unix_seconds);
    tm local{};
    localtime_r(&t, &local);
    // tm_gmtoff is seconds east of UTC, the same sign that CalculateTZBIAS uses.
    return local.tm_gmtoff;
  }

 private:
  std::optional<std::string> FOldTZ;
};

struct DatabaseZone {
  const char* name;  // in the zone database
  TPLTimeZone zone;  // the same zone as a zone record describes it
  // Both years are inclusive.
  int first_year, last_year;
};

// Northern and southern zones, ahead of and behind UTC, whole, half and quarter hours,
// daylight time of one hour and of half an hour, transitions at midnight, zones without
// daylight time; each over years in which its rules did not change.
std::vector<DatabaseZone> DatabaseZones() {
  return {
      {"Europe/Berlin", Zone("Berlin", -60, Rule(10, 0, 5, 3), Rule(3, 0, 5, 2)), 2013, 2037},
      {"Europe/London", Zone("London", 0, Rule(10, 0, 5, 2), Rule(3, 0, 5, 1)), 2013, 2037},
      {"America/New_York", Zone("New York", 300, Rule(11, 0, 1, 2), Rule(3, 0, 2, 2)), 2013, 2037},
      {"America/St_Johns", Zone("St Johns", 210, Rule(11, 0, 1, 2), Rule(3, 0, 2, 2)), 2013, 2030},
      {"America/Asuncion", Zone("Asuncion", 240, Rule(3, 0, 4, 0), Rule(10, 0, 1, 0)), 2013, 2023},
      {"Australia/Sydney", Zone("Sydney", -600, Rule(4, 0, 1, 3), Rule(10, 0, 1, 2)), 2013, 2037},
      {"Australia/Lord_Howe", Zone("Lord Howe", -630, Rule(4, 0, 1, 2), Rule(10, 0, 1, 2), -30),
       2013, 2030},
      {"Pacific/Auckland", Zone("Auckland", -720, Rule(4, 0, 1, 3), Rule(9, 0, 5, 2)), 2013, 2037},
      {"Pacific/Chatham", Zone("Chatham", -765, Rule(4, 0, 1, 3, 45), Rule(9, 0, 5, 2, 45)), 2013,
       2030},
      {"Asia/Tokyo", Zone("Tokyo", -540), 2013, 2037},
      {"Asia/Kolkata", Zone("Kolkata", -330), 2013, 2037},
      {"Asia/Kathmandu", Zone("Kathmandu", -345), 2013, 2037},
      {"America/Phoenix", Zone("Phoenix", 420), 2013, 2037},
  };
}

// gtest prints a parameter through PrintTo, so failures name the zone.
void PrintTo(const DatabaseZone& zone, std::ostream* out) { *out << zone.name; }

// A test per zone, so that the zones are checked side by side: every three hours of its years,
// and both sides of each transition.
class ZoneBiasAgreesWithTheZoneDatabase : public ::testing::TestWithParam<DatabaseZone> {};

TEST_P(ZoneBiasAgreesWithTheZoneDatabase, EveryThreeHoursAndAtEachTransition) {
  constexpr int64_t kStep = 3 * 3600;
  const DatabaseZone& z = GetParam();
  ASSERT_TRUE(std::filesystem::exists(std::string("/usr/share/zoneinfo/") + z.name))
      << "the zone database (tzdata) is missing";
  const ZoneDatabase database(z.name);
  auto check = [&](int64_t unix_seconds) {
    const int64_t expected = database.OffsetAt(unix_seconds);
    const TPLDateTime stamp = Stamp(FileTimeOfUnix(unix_seconds, kSubMillisecond));
    ASSERT_EQ(stamp.CalculateTZBIAS(z.zone), expected) << "at unix time " << unix_seconds;
  };
  int transitions = 0;
  const int64_t end = UnixSeconds(z.last_year + 1, 1, 1);
  for (int64_t t = UnixSeconds(z.first_year, 1, 1); t < end; t += kStep) {
    check(t);
    // Equal offsets at both ends of a step count as no transition inside it.
    if (database.OffsetAt(t) == database.OffsetAt(t + kStep)) continue;
    // A transition inside the step: find its second and check both sides of it.
    int64_t lo = t, hi = t + kStep;
    // Bisection keeps lo on the old offset and hi on the new one. When hi - lo reaches 1, lo is
    // the last second of the old offset and hi the first second of the new.
    while (hi - lo > 1) {
      const int64_t mid = lo + (hi - lo) / 2;
      (database.OffsetAt(mid) == database.OffsetAt(t) ? lo : hi) = mid;
    }
    check(lo);
    check(hi);
    ++transitions;
  }
  const bool has_daylight_time = z.zone.FullTimeZone.DaylightDate.wMonth != 0;
  // A daylight zone changes twice a year, counting both years inclusive: Berlin over 2013..2037
  // gives 50. Zones without daylight time give 0.
  EXPECT_EQ(transitions, has_daylight_time ? 2 * (z.last_year - z.first_year + 1) : 0);
}

INSTANTIATE_TEST_SUITE_P(TPLDateTime, ZoneBiasAgreesWithTheZoneDatabase,
                         ::testing::ValuesIn(DatabaseZones()),
                         [](const ::testing::TestParamInfo<DatabaseZone>& info) {
                           // gtest test names allow only letters, digits and underscores, so
                           // "Europe/Berlin" becomes "Europe_Berlin".
                           std::string name = info.param.name;
                           std::replace(name.begin(), name.end(), '/', '_');
                           return name;
                         });

}  // namespace
}  // namespace ds
