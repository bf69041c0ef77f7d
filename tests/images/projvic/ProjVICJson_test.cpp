/*
 * Exercises the ProjectVIC JSON reader on its own, apart from any image. ReadVicDocument streams a
 * document and hands each medium to a sink callback. It returns a result holding the version, any
 * error, and the counts of ignored members and skipped records. ReadText collects the delivered
 * media into a vector, and V2 wraps media texts in a version-2.0 document. The helpers
 * VicHexBytes, VicISODateTime, VicVersionOfLine and ReadVicRecord are also tested directly.
 */
#include "images/projvic/ProjVICJson.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "foundation/streams/Streams.h"

namespace ds {
namespace {

const std::string kBase(kVicDataModelBase);
// The line ends in a comma so that a value member can follow it, and it is kept free of line
// breaks so it forms one line.
const std::string kV2Line = "\"@odata.context\": \"" + kBase + "2.0.xml/US/$metadata#Cases\",";

struct Read {
  VicReadResult result;
  std::vector<VicMedium> media;
};

// The sink moves each medium out and returns true, so reading goes on to the end. The third
// argument is null in every call here. limits defaults to a value-initialised VicLimits.
Read ReadText(const std::string& text, const VicLimits& limits = {}) {
  TMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
  Read r;
  r.result = ReadVicDocument(
      stream,
      [&](VicMedium& m) {
        r.media.push_back(std::move(m));
        return true;
      },
      nullptr, limits);
  return r;
}

// A version-2.0 document around the given media texts.
std::string V2(const std::string& media) {
  // The version line is always the second line, right after the opening brace.
  return "{\n" + kV2Line + "\n\"value\": [{\"Media\": [" + media + "]}]\n}\n";
}

TEST(ProjVICJson, HashTextsBecomeBytesUpToTheFirstPairThatIsNotHexadecimal) {
  struct Case {
    std::string text;
    std::vector<uint8_t> bytes;
  };
  // Pairs are read two digits at a time, and an odd last digit is dropped, so abc gives AB. From
  // the first pair that is not hexadecimal on, each pair gives 0, so 12zz34 gives 12 00 00. The
  // length stays at half the digits.
  for (const Case& c : {Case{"00fF7a", {0x00, 0xFF, 0x7A}}, Case{"abc", {0xAB}},
                        Case{"12zz34", {0x12, 0, 0}}, Case{"z1", {0}}, Case{"", {}}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(VicHexBytes(c.text), c.bytes);
  }
}

TEST(ProjVICJson, DatesAreReadAsUTC) {
  const TDateTime noon = *TryEncodeDateTime({.year = 2020, .month = 1, .day = 2, .hour = 12});
  const double hour = 1.0 / 24;
  struct Case {
    std::string text;
    std::optional<TDateTime> expected;
  };
  for (const Case& c : {
           // Offsets are subtracted to reach UTC, so 14:00+02:00 and 09:30-02:30 both give noon.
           // Text without an offset is taken as UTC, and a date alone is midnight. .250 adds
           // 0.25/86400 of a day. The reader gives no value for out-of-range fields, trailing
           // text, or an offset that would push the time before year 1 or past 9999.
           Case{"2020-01-02T12:00:00Z", noon},
           Case{"2020-01-02T12:00:00", noon},
           Case{"2020-01-02T12:00", noon},
           Case{"2020-01-02T14:00:00+02:00", noon},
           Case{"2020-01-02T09:30:00-0230", noon},
           Case{"2020-01-02T12:00:00.250Z", noon + 0.25 / 86400},
           Case{"2020-01-02", noon - 12 * hour},
           Case{"2020-13-02T12:00:00Z", std::nullopt},
           Case{"2020-01-02T24:00:00Z", std::nullopt},
           Case{"2020-01-02T12:00:00Zjunk", std::nullopt},
           Case{"0001-01-01T00:00:00+01:00", std::nullopt},
           Case{"9999-12-31T23:30:00-01:00", std::nullopt},
           // Before 1900 the offset still moves the time along the day.
           Case{"1850-06-01T01:00:00+02:00",
                *TryEncodeDateTime({.year = 1850, .month = 5, .day = 31, .hour = 23})},
           Case{
               "2020-03-01T00:30:00+01:00",
               *TryEncodeDateTime({.year = 2020, .month = 2, .day = 29, .hour = 23, .minute = 30})},
           Case{"yesterday", std::nullopt},
           Case{"", std::nullopt},
       }) {
    SCOPED_TRACE(c.text);
    const auto got = VicISODateTime(c.text);
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_NEAR(*got, *c.expected, 1e-9);
    }
  }
}

TEST(ProjVICJson, VersionsAreToldByTheDataModelAddressInAnyCase) {
  struct Case {
    std::string line, version;
  };
  for (const Case& c : {
           // The upper-case 1.3 line shows that matching ignores letter case. The
           // Default/$metadata#Media line shows that 2.0 needs the US/$metadata#Cases ending. An
           // unmatched line gives the empty version.
           Case{"\"odata.metadata\": \"" + kBase + "0.1.xml#Media\",", "0.1"},
           Case{"\"odata.metadata\":\"HTTP://GITHUB.COM/VICSDATAMODEL/PROJECTVIC/DATAMODELS/"
                "1.3.XML#CASES\"",
                "1.3"},
           Case{kV2Line, "2.0"},
           // Version 2.0 needs the double quote before the address.
           Case{"\"@odata.context\": x" + kBase + "2.0.xml/US/$metadata#Cases", ""},
           Case{"\"@odata.context\": \"" + kBase + "2.0.xml/Default/$metadata#Media\"", ""},
           Case{"", ""},
       }) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(VicVersionOfLine(c.line), c.version);
  }
}

TEST(ProjVICJson, TheVersionLineMustBeTheFirstEmptyOrODataLineWithinAHundredLines) {
  const std::string medium = R"({"MediaFiles": [{"FileName": "a"}]})";
  // A document on one line: its only line is no version line, and the end gives an empty
  // one.
  Read one_line = ReadText("{" + kV2Line + "\"value\": [{\"Media\": [" + medium + "]}]}");
  EXPECT_TRUE(one_line.result.version_line_found);
  EXPECT_EQ(one_line.result.version, "");
  // An empty line before the version line is taken as the version line.
  Read empty_first = ReadText("\n" + V2(medium));
  EXPECT_TRUE(empty_first.result.version_line_found);
  EXPECT_EQ(empty_first.result.version, "");
  EXPECT_TRUE(empty_first.media.empty());

  std::string filler;
  for (int i = 0; i < 98; ++i) filler += "  \"x\": 1,\n";
  Read at_100 = ReadText("{\n" + filler + V2(medium).substr(2));
  EXPECT_EQ(at_100.result.version, "2.0");
  EXPECT_EQ(at_100.media.size(), 1u);
  Read at_101 = ReadText("{\n  \"x\": 1,\n" + filler + V2(medium).substr(2));
  EXPECT_FALSE(at_101.result.version_line_found);
  EXPECT_TRUE(at_101.media.empty());
}

TEST(ProjVICJson, EventsTakeOnlyMediaOfTheValueArrayAndIgnoreTheCaseOfMemberNames) {
  const std::string text = "{\n" + kV2Line +
                           R"(
"Media": [{"MediaFiles": [{"FileName": "outside value"}]}],
"value": [{"CaseID": 1, "Media": [
  {"mediasize": 42, "md5": "0a0b", "SHA1": null, "category": 3, "relativefilepath": "x\\y.jpg",
   "Other": {"MediaFiles": [{"FileName": "nested elsewhere"}]},
   "mediafiles": [{"filename": "a.jpg", "FILEPATH": "\\C:\\d\\", "deleted": true,
                   "Unallocated": true, "created": "2021-05-06T07:08:09Z", "Extra": [1, {}]},
                  {"FileName": "b.jpg"}]},
  {"MediaFiles": []}
]}, {"Media": [{"MediaFiles": [{"FileName": "c.jpg"}]}]}]
}
)";
  // Only Media inside the value array count. The top-level Media and the one nested under Other
  // are skipped. Unknown members such as CaseID, Other and Extra, and the null SHA1, don't count
  // as ignored.
  const Read r = ReadText(text);
  EXPECT_EQ(r.result.version, "2.0");
  EXPECT_EQ(r.result.error, "");
  EXPECT_EQ(r.result.ignored_members, 0);
  ASSERT_EQ(r.media.size(), 3u);
  const VicMedium& m = r.media[0];
  EXPECT_EQ(m.MediaSize, 42);
  EXPECT_EQ(m.MD5, (std::vector<uint8_t>{0x0A, 0x0B}));
  EXPECT_TRUE(m.SHA1.empty());
  EXPECT_EQ(m.Category, 3);
  EXPECT_EQ(m.RelativeFilePath, "x\\y.jpg");
  ASSERT_EQ(m.Files.size(), 2u);
  EXPECT_EQ(m.Files[0].FileName, "a.jpg");
  EXPECT_EQ(m.Files[0].FilePath, "\\C:\\d\\");
  EXPECT_TRUE(m.Files[0].Deleted);
  EXPECT_TRUE(m.Files[0].Unallocated);
  EXPECT_EQ(m.Files[0].Created, *VicISODateTime("2021-05-06T07:08:09Z"));
  EXPECT_EQ(m.Files[1].FileName, "b.jpg");
  EXPECT_FALSE(m.Files[1].Deleted);
  EXPECT_TRUE(r.media[1].Files.empty());
  // A medium without Category keeps -1, and an empty MediaFiles gives no files.
  EXPECT_EQ(r.media[1].Category, -1);
  EXPECT_EQ(r.media[2].Files.at(0).FileName, "c.jpg");
}

TEST(ProjVICJson, ValuesOfTheWrongTypeAreIgnoredAndTheMediumKept) {
  const Read r = ReadText(V2(
      R"({"MediaSize": "12", "Category": 1.5, "MD5": 7, "RelativeFilePath": ["a"],
          "MediaFiles": [{"FileName": "a", "Deleted": "yes", "Created": "not a date",
                          "Written": 20200101, "FilePath": {"x": 1}}]},
         {"MediaSize": 18446744073709551615, "Category": 4294967296,
          "SHA1": ")" +
      std::string(kVicMaxHashDigits + 2, 'a') +
      R"(", "MediaFiles": {"FileName": "b"}},
         {"MediaSize": 9, "MediaFiles": [{"FileName": "c"}]})"));
  EXPECT_EQ(r.result.error, "");
  // The first medium has 8 wrongly typed values: size, category, MD5, path, Deleted, Created,
  // Written and FilePath. The second has 4: a size and a category too large for their fields, an
  // over-long SHA1, and an object in place of the MediaFiles array. Together they make 12.
  EXPECT_EQ(r.result.ignored_members, 12);
  ASSERT_EQ(r.media.size(), 3u);
  EXPECT_EQ(r.media[0].MediaSize, 0);
  EXPECT_EQ(r.media[0].Category, -1);
  ASSERT_EQ(r.media[0].Files.size(), 1u);
  EXPECT_EQ(r.media[0].Files[0].FileName, "a");
  EXPECT_EQ(r.media[0].Files[0].Created, 0);
  EXPECT_TRUE(r.media[1].SHA1.empty());
  EXPECT_TRUE(r.media[1].Files.empty());
  EXPECT_EQ(r.media[2].MediaSize, 9);
}

TEST(ProjVICJson, HostileDocumentsEndCleanlyKeepingTheMediaReadBefore) {
  // Small bounds, so that breaking them costs little.
  const VicLimits limits{.max_token_bytes = 1000, .max_depth = 40};
  const std::string good = R"({"MediaSize": 1, "MediaFiles": [{"FileName": "kept"}]})";
  struct Case {
    std::string name, bad, error;
  };
  for (const Case& c : {
           Case{"deep", R"({"Deep": )" + std::string(100000, '['), "nesting deeper than 40"},
           Case{"long string", R"({"MediaFiles": [{"FileName": ")" + std::string(2000, 'x'),
                "a string longer than 1000 bytes"},
           Case{"long escapes", R"({"MediaFiles": [{"FileName": ")" + std::string(2000, '\\'),
                "a string longer than 1000 bytes"},
           Case{"long number", R"({"MediaSize": 1)" + std::string(2000, '0'),
                "a number longer than 1000 bytes"},
           Case{"cut off", R"({"MediaFiles": [{"FileName": "lost")", "unexpected end"},
           Case{"not JSON", R"({"MediaFiles": [{"FileName": 'x'}]})", "syntax error"},
       }) {
    SCOPED_TRACE(c.name);
    // The document ends after the bad medium without closing. The error names the broken limit or
    // fault, and the good medium has already reached the sink.
    const std::string text = "{\n" + kV2Line + "\n\"value\": [{\"Media\": [" + good + ", " + c.bad;
    const Read r = ReadText(text, limits);
    EXPECT_NE(r.result.error.find(c.error), std::string::npos) << r.result.error;
    ASSERT_EQ(r.media.size(), 1u);
    EXPECT_EQ(r.media[0].Files.at(0).FileName, "kept");
  }
}

TEST(ProjVICJson, TheSinkStopsTheReading) {
  const std::string medium = R"({"MediaFiles": [{"FileName": "a"}]})";
  const std::string text = V2(medium + "," + medium + "," + medium);
  TMemoryStream stream(std::vector<uint8_t>(text.begin(), text.end()));
  int calls = 0;
  const VicReadResult r = ReadVicDocument(
      stream, [&](VicMedium&) { return ++calls < 2; }, nullptr);
  EXPECT_TRUE(r.stopped);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(r.error, "");
}

// A version-1.3 document laid out one member per line, as exporters write it.
const std::string kV13 = "{\n  \"odata.metadata\": \"" + kBase + R"(1.3.xml#Cases",
  "value": [
    {
      "Media": [
        {
          "odata.id": "m1",
          "MediaSize": 11,
          "MD5": "00ff",
          "Category": 2,
          "MediaFiles": [
            {
              "FileName": "one.jpg",
              "FilePath": "\\a\\b\\",
              "Deleted": true,
              "Created": "2019-02-03T04:05:06Z"
            }
          ]
        },
        {
          "odata.id": "broken",
          "MediaSize": ,
        },
        {
          "odata.id": "m3",
          "MediaSize": "wrong",
          "MediaFiles": [
            {
              "FileName": "two.jpg"
            },
            {
              "FileName": "three.jpg",
              "Unallocated": true
            }
          ]
        }
      ]
    }
  ]
}
)";

TEST(ProjVICJson, Version13IsReadRecordByRecord) {
  const Read r = ReadText(kV13);
  EXPECT_EQ(r.result.version, "1.3");
  // The record with an empty MediaSize value is skipped as a whole and counted in skipped_records.
  // m3's string MediaSize is the single ignored member. Reading goes on past both.
  EXPECT_EQ(r.result.skipped_records, 1);
  EXPECT_EQ(r.result.ignored_members, 1);
  ASSERT_EQ(r.media.size(), 2u);
  EXPECT_EQ(r.media[0].MediaSize, 11);
  EXPECT_EQ(r.media[0].MD5, (std::vector<uint8_t>{0x00, 0xFF}));
  EXPECT_EQ(r.media[0].Category, 2);
  ASSERT_EQ(r.media[0].Files.size(), 1u);
  EXPECT_EQ(r.media[0].Files[0].FilePath, "\\a\\b\\");
  EXPECT_TRUE(r.media[0].Files[0].Deleted);
  EXPECT_EQ(r.media[0].Files[0].Created, *VicISODateTime("2019-02-03T04:05:06Z"));
  // The last medium is followed only by the closing brackets: the two cuts leave its own
  // closing brace last.
  EXPECT_EQ(r.media[1].MediaSize, 0);
  ASSERT_EQ(r.media[1].Files.size(), 2u);
  EXPECT_TRUE(r.media[1].Files[1].Unallocated);
}

TEST(ProjVICJson, Version13RecordsAreRefusedWhenNoObjectOrTooDeep) {
  int64_t ignored = 0;
  // A record must be an object. An array, a cut-off object and 1000 nested brackets are refused,
  // while 100 levels pass. None of these counts an ignored member.
  EXPECT_FALSE(ReadVicRecord("[1, 2]", ignored));
  EXPECT_FALSE(ReadVicRecord("{\"a\": ", ignored));
  EXPECT_FALSE(
      ReadVicRecord("{\"a\": " + std::string(1000, '[') + std::string(1000, ']') + "}", ignored));
  EXPECT_TRUE(
      ReadVicRecord("{\"a\": " + std::string(100, '[') + std::string(100, ']') + "}", ignored));
  EXPECT_EQ(ignored, 0);
}

}  // namespace
}  // namespace ds
