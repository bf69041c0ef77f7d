/*
 * Checks the fixed default FormatSettings and the conversions that use them: floats to general and
 * grouped text, text to int64 and double, and TDateTime to and from text under format patterns.
 * Each test is a table of inputs and exact results, and optional results show that unreadable text
 * gives std::nullopt rather than a partial value. Separate FormatSettings objects with a changed
 * decimal separator or date layout show that the functions read their settings argument instead of
 * the defaults. A round trip ties FormatGeneralFloat to TextToFloat.
 */
#include "foundation/text/FormatSettings.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>

namespace ds {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Day names are indexed from zero with Sunday first, so index 3 is Wednesday.
TEST(FormatSettings, FixedValues) {
  const FormatSettings& fs = DefaultFormatSettings();
  EXPECT_EQ(fs.decimal_separator, '.');
  EXPECT_EQ(fs.thousand_separator, ',');
  EXPECT_EQ(fs.date_separator, '-');
  EXPECT_EQ(fs.time_separator, ':');
  EXPECT_EQ(fs.short_date_format, "yyyy-mm-dd");
  EXPECT_EQ(fs.long_time_format, "hh:nn:ss");
  EXPECT_EQ(fs.short_time_format, "hh:nn");
  EXPECT_EQ(fs.short_month_names[0], "Jan");
  EXPECT_EQ(fs.long_day_names[3], "Wednesday");
}

// The general form keeps 15 significant digits and drops trailing zeros. It switches to exponent
// form once the integer part needs 16 digits or the magnitude falls below 0.00001. For example,
// 1234567890123456.0 has 16 integer digits and becomes 1.23456789012346E15, with its last digit
// rounded; -0.0 prints without a sign.
TEST(FormatSettings, GeneralFloatText) {
  struct Case {
    double value;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {100.0, "100"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.3"},  // 0.30000000000000004 at 15 digits
      {1.0 / 3, "0.333333333333333"},
      {2.0 / 3, "0.666666666666667"},
      {3.14159, "3.14159"},
      {1e14, "100000000000000"},
      {123456789012345.0, "123456789012345"},  // 15 integer digits: still fixed
      {1234567890123456.0, "1.23456789012346E15"},
      {1e15, "1E15"},
      {1e20, "1E20"},
      {-2.5e21, "-2.5E21"},
      {0.00001, "0.00001"},  // the smallest fixed magnitude
      {0.000001, "1E-6"},
      {1.5e-6, "1.5E-6"},
      {1e-300, "1E-300"},
      {DBL_MAX, "1.79769313486232E308"},
      {static_cast<double>(0.1f), "0.100000001490116"},  // a single widened
      {kInf, "INF"},
      {-kInf, "-INF"},
      {std::nan(""), "NAN"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(FormatGeneralFloat(c.value), c.text);
  }
  // The second argument sets the significant digits: at 7 the widened single rounds back to 0.1.
  EXPECT_EQ(FormatGeneralFloat(static_cast<double>(0.1f), 7), "0.1");
  // Only the decimal separator changes; the exponent marker stays E.
  FormatSettings comma;
  comma.decimal_separator = ',';
  EXPECT_EQ(FormatGeneralFloat(1.5, 15, comma), "1,5");
  EXPECT_EQ(FormatGeneralFloat(1.5e-6, 15, comma), "1,5E-6");
}

// The thousand separator goes in every three digits from the right, across the full int64 and
// uint64 ranges. Doubles are rounded to whole numbers first: -2.5 gives -3, and -0.4 gives 0 with
// no minus sign.
TEST(FormatSettings, GroupedNumbers) {
  EXPECT_EQ(FormatGrouped(int64_t{0}), "0");
  EXPECT_EQ(FormatGrouped(int64_t{999}), "999");
  EXPECT_EQ(FormatGrouped(int64_t{1000}), "1,000");
  EXPECT_EQ(FormatGrouped(int64_t{1234567}), "1,234,567");
  EXPECT_EQ(FormatGrouped(int64_t{-1234567}), "-1,234,567");
  EXPECT_EQ(FormatGrouped(std::numeric_limits<int64_t>::min()), "-9,223,372,036,854,775,808");
  EXPECT_EQ(FormatGrouped(std::numeric_limits<uint64_t>::max()), "18,446,744,073,709,551,615");
  EXPECT_EQ(FormatGrouped(1234567.5), "1,234,568");  // halves away from zero
  EXPECT_EQ(FormatGrouped(-2.5), "-3");
  EXPECT_EQ(FormatGrouped(-0.4), "0");
  EXPECT_EQ(FormatGrouped(1e20), "100,000,000,000,000,000,000");
  EXPECT_EQ(FormatGrouped(kInf), "INF");
}

// Blanks around the number are trimmed, and a sign and the $ or 0x hex prefixes are accepted;
// anything left over or out of range gives nullopt. Hex text reads as the 64-bit pattern, so
// sixteen F digits give -1, while a seventeen-digit hex value is rejected.
TEST(FormatSettings, IntegerTexts) {
  struct Case {
    const char* text;
    std::optional<int64_t> value;
  };
  const Case cases[] = {
      {"0", 0},
      {"  42 ", 42},
      {"-42", -42},
      {"+7", 7},
      {"$1F", 31},
      {"0x1f", 31},
      {"0X1F", 31},
      {"-$10", -16},
      {"$FFFFFFFFFFFFFFFF", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"$1FFFFFFFFFFFFFFFF", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"$", std::nullopt},
      {"12a", std::nullopt},
      {"1 2", std::nullopt},
      {"1.0", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextToInt64(c.text), c.value);
  }
}

// The decimal separator comes from the settings, so "1,5" fails under the defaults. A point with
// digits on only one side is accepted, but an empty mantissa or exponent is not. 1e999 gives
// nullopt instead of infinity.
TEST(FormatSettings, FloatTexts) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"1.5", 1.5},
      {" -2.25 ", -2.25},
      {"+3", 3.0},
      {"1e3", 1000.0},
      {"1.5E-2", 0.015},
      {".5", 0.5},
      {"5.", 5.0},
      {"inf", kInf},
      {"-INF", -kInf},
      {"1,5", std::nullopt},
      {"", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"1e999", std::nullopt},
      {"0x10", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TextToFloat(c.text), c.value);
  }
  // NaN never equals itself, so it is checked with isnan; value_or(0) turns a nullopt into a
  // non-NaN that fails.
  EXPECT_TRUE(std::isnan(TextToFloat("NaN").value_or(0)));
  FormatSettings comma;
  comma.decimal_separator = ',';
  EXPECT_EQ(TextToFloat("1,5", comma), 1.5);
  EXPECT_EQ(TextToFloat("1.5", comma), std::nullopt);
  // A general float text reads back as the same value at 15 digits (DBL_MAX rounds up past
  // the largest double, so it does not).
  for (double v : {0.1, 1.0 / 3, 1e20, 1.5e-6, -123456.789, 1e308}) {
    // The texts are compared instead of the doubles because 15 digits need not pin down the exact
    // double; value() throws if the text does not parse.
    const double back = TextToFloat(FormatGeneralFloat(v)).value();
    EXPECT_EQ(FormatGeneralFloat(back), FormatGeneralFloat(v));
  }
}

// value() throws on an invalid calendar date, so a bad fixture stops the test instead of giving a
// wrong expectation.
TDateTime At(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0,
             int32_t ms = 0) {
  return TryEncodeDateTime({y, mo, d, h, mi, s, ms}).value();
}

// Pattern letters ignore case and quoted text is copied literally. "c" prints the short date plus
// the long time and drops the time at midnight, while DateTimeToText prints the time even at
// midnight.
TEST(FormatSettings, DateTimeTexts) {
  const TDateTime t = At(2024, 1, 31, 8, 5, 9, 123);
  struct Case {
    const char* format;
    const char* text;
  };
  const Case cases[] = {
      {"c", "2024-01-31 08:05:09"},
      {"yyyy-mm-dd", "2024-01-31"},
      {"dd mmm yyyy hh:nn:ss.zzz", "31 Jan 2024 08:05:09.123"},
      {"d/m/yy", "31-1-24"},  // "/" is the date separator
      {"hh:mm", "08:05"},     // m right after an hour is the minute
      {"h:n:s.z", "8:5:9.123"},
      {"dddd, mmmm d", "Wednesday, January 31"},
      {"ddd mmm", "Wed Jan"},
      {"t", "08:05"},
      {"tt", "08:05:09"},
      {"\"day\" d 'at' h", "day 31 at 8"},
      {"YYYY-MM-DD", "2024-01-31"},
      {"[x]", "[x]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(FormatDateTime(c.format, t), c.text);
  }
  EXPECT_EQ(FormatDateTime("c", At(2024, 1, 31)), "2024-01-31");  // midnight: date only
  EXPECT_EQ(DateTimeToText(At(2024, 1, 31)), "2024-01-31 00:00:00");
  EXPECT_EQ(DateTimeToText(t), "2024-01-31 08:05:09");
  EXPECT_EQ(DateToText(t), "2024-01-31");
  EXPECT_EQ(TimeToText(t), "08:05:09");
  // Day 0 is 1899-12-30. A negative value counts the date backwards but the fraction forwards, so
  // -1.25 is the day before at 06:00, not 18:00.
  EXPECT_EQ(DateTimeToText(0), "1899-12-30 00:00:00");
  EXPECT_EQ(DateTimeToText(-1.25), "1899-12-29 06:00:00");
  EXPECT_EQ(DateToText(At(1601, 1, 1)), "1601-01-01");
  // A value outside the encodable range, or NaN, gives an empty text rather than an error.
  EXPECT_EQ(DateTimeToText(1e10), "");
  EXPECT_EQ(DateTimeToText(std::nan("")), "");
  // The fixed formats set field widths: short date, a blank and the long time.
  EXPECT_EQ(DateTimeToText(t).size(), 19u);
}

// Fields are read in the order of short_date_format, and month and day may have one or two digits.
// The time and milliseconds are optional, and a time alone gives just the fraction of a day, so
// 06:00 is 0.25. Text the layout does not account for, such as a trailing letter or "pm", gives
// nullopt.
TEST(FormatSettings, DateTimeFromText) {
  EXPECT_EQ(TextToDateTime("2024-01-31 08:05:09"), At(2024, 1, 31, 8, 5, 9));
  EXPECT_EQ(TextToDateTime(" 2024-1-5 "), At(2024, 1, 5));
  EXPECT_EQ(TextToDateTime("2024-01-31  08:05"), At(2024, 1, 31, 8, 5));
  EXPECT_EQ(TextToDateTime("2024-01-31 08:05:09.123"), At(2024, 1, 31, 8, 5, 9, 123));
  EXPECT_EQ(TextToDateTime("06:00"), 0.25);
  for (const char* bad : {"", "2024-02-30", "31/01/2024", "2024-01-31 25:00", "2024-01",
                          "2024-01-31x", "08", "8:5:", "2024-01-31 08:05 pm"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(TextToDateTime(bad), std::nullopt);
  }
  // The pattern and the separator must both change for parsing and printing to follow
  // day/month/year.
  FormatSettings dmy;
  dmy.short_date_format = "dd/mm/yyyy";
  dmy.date_separator = '/';
  EXPECT_EQ(TextToDateTime("31/01/2024", dmy), At(2024, 1, 31));
  EXPECT_EQ(DateToText(At(2024, 1, 31), dmy), "31/01/2024");
}

}  // namespace
}  // namespace ds
