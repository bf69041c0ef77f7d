/*
 * Tests saving and loading TPLTimeZone records. Each record holds four texts, each a 4-byte
 * little-endian count of UTF-8 bytes followed by those bytes. A 220-byte fixed part follows:
 * CurrentOperatingZone, the 44-byte partial zone data and the 172-byte full zone information.
 * Saved and Loaded pass a record through a memory stream. The tests check field offsets, byte
 * counting, recovery from bad counts, short reads, truncated fixed parts and the 32-unit UTF-16
 * names.
 */
#include "entries/time/timezonedefs.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"
#include "tests/support/TrickleStream.h"

namespace ds {
namespace {

std::vector<uint8_t> Saved(const TPLTimeZone& zone) {
  TMemoryStream stream;
  zone.SaveToStream(stream);
  return stream.Bytes();
}

// into is taken by value so that a test can load over a record that is already filled.
TPLTimeZone Loaded(std::vector<uint8_t> bytes, TPLTimeZone into = {}) {
  TMemoryStream stream(std::move(bytes));
  into.LoadFromStream(stream);
  return into;
}

// Every numeric field with a value of its own, so a field at the wrong offset shows.
TPLTimeZone DistinctFields() {
  TPLTimeZone z;
  z.CurrentOperatingZone = 0x11223344;
  z.TimeZoneData.Bias = -60;
  z.TimeZoneData.StdBias = 0x01020304;
  z.TimeZoneData.DltBias = -60;
  z.TimeZoneData.StdDate = {0, 10, 0, 5, 3, 0, 0, 0};
  z.TimeZoneData.DltDate = {0, 3, 0, 5, 2, 0, 0, 0};
  z.FullTimeZone.Bias = -60;
  SetZoneNameText(z.FullTimeZone.StandardName, "W. Europe Standard Time");
  z.FullTimeZone.StandardDate = {0, 10, 0, 5, 3, 0, 0, 0};
  z.FullTimeZone.StandardBias = 0x05060708;
  SetZoneNameText(z.FullTimeZone.DaylightName, "W. Europe Daylight Time");
  z.FullTimeZone.DaylightDate = {0, 3, 0, 5, 2, 0, 0, 0};
  z.FullTimeZone.DaylightBias = -60;
  return z;
}

TEST(TPLTimeZone, EmptyTextsSaveAs236BytesWithEveryFieldInPlace) {
  const TPLTimeZone zone = DistinctFields();
  const std::vector<uint8_t> bytes = Saved(zone);
  ASSERT_EQ(bytes.size(), 236u);
  // With all four texts empty, the first 16 bytes are their zero counts, and the fixed part starts
  // at offset 16.
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 16), std::vector<uint8_t>(16, 0));

  ByteReader r(bytes);
  struct Field {
    size_t offset;
    uint32_t value;
  };
  // The partial biases sit at 20, 24 and 28. The full Bias is at 64. StandardBias is at 148, after
  // a 64-byte name and a 16-byte date. DaylightBias is at 232, the last 4 bytes.
  for (const Field f : {Field{16, 0x11223344}, Field{20, uint32_t(-60)}, Field{24, 0x01020304},
                        Field{28, uint32_t(-60)}, Field{64, uint32_t(-60)}, Field{148, 0x05060708},
                        Field{232, uint32_t(-60)}}) {
    SCOPED_TRACE(f.offset);
    EXPECT_EQ(r.LE32(f.offset), f.value);
  }
  // The transition dates: month at +2, occurrence at +6, hour at +8 of each SYSTEMTIME.
  struct Date {
    size_t offset;
    uint16_t month, hour;
  };
  for (const Date d : {Date{32, 10, 3}, Date{48, 3, 2}, Date{132, 10, 3}, Date{216, 3, 2}}) {
    SCOPED_TRACE(d.offset);
    EXPECT_EQ(r.LE16(d.offset + 2), d.month);
    EXPECT_EQ(r.LE16(d.offset + 6), 5);
    EXPECT_EQ(r.LE16(d.offset + 8), d.hour);
  }
  EXPECT_EQ(r.LE16(68), u'W');    // StandardName
  EXPECT_EQ(r.LE16(152), u'W');   // DaylightName
  // The 23-character name takes 46 bytes of UTF-16, so its terminator is at 68 + 46.
  EXPECT_EQ(r.LE16(68 + 46), 0);  // after its 23 units

  EXPECT_EQ(Loaded(bytes), zone);
}

TEST(TPLTimeZone, AllZeroRecordIsSixteenZerosAndZoneData) {
  const std::vector<uint8_t> bytes = Saved(TPLTimeZone{});
  EXPECT_EQ(bytes, std::vector<uint8_t>(236, 0));
  // Loading zeros over a filled record gives the default record, so loading replaces every field.
  EXPECT_EQ(Loaded(bytes, DistinctFields()), TPLTimeZone{});
}

TEST(TPLTimeZone, TextsAreCountedInUtf8Bytes) {
  TPLTimeZone zone = DistinctFields();
  zone.TimeZoneName = "W. Europe Standard Time";
  zone.DisplayName = "Mitteleuropäische Zeit";  // 22 characters, one umlaut
  ASSERT_EQ(Utf16Length(zone.DisplayName), 22u);
  zone.DisplaySTD = "(UTC+01:00) Zürich";
  const std::vector<uint8_t> bytes = Saved(zone);
  ByteReader r(bytes);
  // ä takes two UTF-8 bytes, so the 22-character DisplayName has a count of 23.
  const size_t display_at = 4 + zone.TimeZoneName.size();
  EXPECT_EQ(r.LE32(display_at), 23u);
  EXPECT_EQ(r.Text(display_at + 4, 23), zone.DisplayName);
  EXPECT_EQ(bytes.size(), 16 + zone.TimeZoneName.size() + 23 + zone.DisplaySTD.size() + 220);
  EXPECT_EQ(Loaded(bytes), zone);
}

TEST(TPLTimeZone, BadTextCountsReadEmptyAndReadingGoesOn) {
  const TPLTimeZone zone = DistinctFields();
  const std::vector<uint8_t> tail = [&] {
    std::vector<uint8_t> b = Saved(zone);
    return std::vector<uint8_t>(b.begin() + 16, b.end());  // the 220 fixed bytes
  }();
  struct Case {
    const char* name;
    std::vector<uint8_t> texts;
    const char* display;
  };
  // Each case is four counts: a bad first count, then 2 followed by "ab", then two zero counts.
  // With -1 or 0 first, TimeZoneName reads empty and the later texts are still read from the right
  // place.
  const Case cases[] = {
      {"count -1", {0xFF, 0xFF, 0xFF, 0xFF, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0}, "ab"},
      {"count 0", {0, 0, 0, 0, 2, 0, 0, 0, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 0}, "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> bytes = c.texts;
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    const TPLTimeZone got = Loaded(bytes);
    EXPECT_EQ(got.TimeZoneName, "");
    EXPECT_EQ(got.DisplayName, c.display);
    EXPECT_EQ(got.FullTimeZone, zone.FullTimeZone);
    EXPECT_EQ(got.TimeZoneData, zone.TimeZoneData);
  }

  // A count that runs past the end takes only its 4 bytes.
  TMemoryStream stream(std::vector<uint8_t>{0x10, 0, 0, 0, 'x'});
  TPLTimeZone got = DistinctFields();
  got.LoadFromStream(stream);
  EXPECT_EQ(got.TimeZoneName, "");
  EXPECT_EQ(stream.Position(), 5);
}

TEST(TPLTimeZone, AStreamHandingOutFewBytesAReadLoadsTheWholeRecord) {
  TPLTimeZone zone = DistinctFields();
  zone.TimeZoneName = "W. Europe Standard Time";
  zone.DisplayName = "(UTC+01:00) Amsterdam, Berlin";
  // 4 bytes a read: each count comes in one read, the texts and the fixed part in many.
  testing::TrickleStream stream(Saved(zone), 4);
  TPLTimeZone got;
  // The stream hands out at most 4 bytes per read, so loading must keep reading until each field
  // is complete.
  got.LoadFromStream(stream);
  EXPECT_EQ(got, zone);
  EXPECT_EQ(stream.Position(), stream.Size());
}

TEST(TPLTimeZone, StreamEndingInsideTheFixedPartLoadsZeroedZoneData) {
  std::vector<uint8_t> bytes = Saved(DistinctFields());
  // The cuts fall at the start of the fixed part, after CurrentOperatingZone, at the full zone
  // information, and one byte short of the end. Fields that were read in full still come back
  // zeroed, and the stream stays where the data ended.
  for (const size_t cut : {size_t{16}, size_t{20}, size_t{64}, size_t{235}}) {
    SCOPED_TRACE(cut);
    TMemoryStream stream(std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    TPLTimeZone got = DistinctFields();
    got.LoadFromStream(stream);
    EXPECT_EQ(got.CurrentOperatingZone, 0u);
    EXPECT_EQ(got.TimeZoneData, TPartialTZI{});
    EXPECT_EQ(got.FullTimeZone, TIME_ZONE_INFORMATION{});
    EXPECT_EQ(stream.Position(), static_cast<int64_t>(cut));
  }
}

TEST(TPLTimeZone, NameFieldsWithoutTerminatorStopAt32Units) {
  std::vector<uint8_t> bytes = Saved(TPLTimeZone{});
  // 16 + 52 is 68, the StandardName field. All 32 units are set, so there is no terminator.
  for (int i = 0; i < kZoneNameUnits; ++i) bytes[16 + 52 + 2 * i] = 'A';  // StandardName
  const TPLTimeZone got = Loaded(bytes);
  EXPECT_EQ(ZoneNameText(got.FullTimeZone.StandardName), std::string(32, 'A'));
  EXPECT_EQ(ZoneNameText(got.FullTimeZone.DaylightName), "");

  TIME_ZONE_INFORMATION z;
  // Setting the text keeps at most 31 units, which leaves room for the terminator.
  SetZoneNameText(z.DaylightName, std::string(40, 'B'));
  EXPECT_EQ(ZoneNameText(z.DaylightName), std::string(31, 'B'));
}

TEST(TPLTimeZone, ReservedNames) {
  EXPECT_TRUE(IsReservedZoneName(kZoneNameUnknown));
  EXPECT_TRUE(IsReservedZoneName(kZoneNameNotSet));
  EXPECT_FALSE(IsReservedZoneName(""));
  EXPECT_FALSE(IsReservedZoneName("unknown time zone"));  // case counts
}

}  // namespace
}  // namespace ds
