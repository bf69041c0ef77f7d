#pragma once
// FormatSettings: the one fixed set of number and date-time texts of the framework ("." and
// ",", "yyyy-mm-dd hh:nn:ss", English names), so texts, field widths and tests are the same on
// every machine. Every function is pure and safe from any thread.
//   FormatGrouped(1234567)         "1,234,567"
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/DateTime.h"

namespace ds {

//   decimal separator "."   thousands separator ","
//   short date "yyyy-mm-dd" long time "hh:nn:ss"   (date-time: "2024-01-31 08:05:09")
//   English month and day names
//
// Texts produced:
//   FormatGeneralFloat(0.1)        "0.1"        15 significant digits, shortest form
//   FormatGeneralFloat(1e20)       "1E20"       scientific beyond 15 integer digits
//   FormatGeneralFloat(1.5e-6)     "1.5E-6"     and below 0.00001
//   FormatGrouped(1234567)         "1,234,567"  thousands grouping, no decimals
//   FormatDateTime("c", t)         short date, then a blank and the long time unless t is
//                                  exactly midnight
//   DateTimeToText(t)              short date, a blank and the long time, always
struct FormatSettings {
  char decimal_separator = '.';
  char thousand_separator = ',';
  char date_separator = '-';  // what "/" in a date format stands for
  char time_separator = ':';  // what ":" in a time format stands for
  std::string_view short_date_format = "yyyy-mm-dd";
  std::string_view short_time_format = "hh:nn";
  std::string_view long_time_format = "hh:nn:ss";
  std::array<std::string_view, 12> short_month_names{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::array<std::string_view, 12> long_month_names{
      "January", "February", "March",     "April",   "May",      "June",
      "July",    "August",   "September", "October", "November", "December"};
  std::array<std::string_view, 7> short_day_names{"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  std::array<std::string_view, 7> long_day_names{"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                 "Thursday", "Friday", "Saturday"};
};

// The framework's settings (the values above).
const FormatSettings& DefaultFormatSettings();

// ---------------------------------------------------------------------------------------
// Numbers

// The general float text: the value rounded to `precision` significant digits (1..18),
// trailing zeros dropped, the separator only when a fraction remains. Fixed notation when
// the value has at most `precision` integer digits and is 0.00001 or more in magnitude,
// otherwise d.dddE[-]x (no "+", no leading exponent zeros). "0" for zero of either sign;
// "NAN", "INF", "-INF" for the values that are not finite.
std::string FormatGeneralFloat(double value, int32_t precision = 15,
                               const FormatSettings& settings = DefaultFormatSettings());

// The integer with thousands grouping and no decimals ("-1,234,567").
std::string FormatGrouped(int64_t value, const FormatSettings& settings = DefaultFormatSettings());
std::string FormatGrouped(uint64_t value, const FormatSettings& settings = DefaultFormatSettings());
// The float rounded to a whole number (halves away from zero), then grouped; the texts of
// FormatGeneralFloat for values that are not finite.
std::string FormatGrouped(double value, const FormatSettings& settings = DefaultFormatSettings());

// A decimal integer, optionally signed and surrounded by blanks, or a hexadecimal one written
// "$1F", "0x1F" or "0X1F" (read as 64 bits, so "$FFFFFFFFFFFFFFFF" is -1); nullopt for
// anything else, or a decimal value beyond 64 bits.
std::optional<int64_t> TextToInt64(std::string_view text);
// A decimal number with the settings' decimal separator and an optional exponent, optionally
// signed and surrounded by blanks; "INF", "-INF" and "NAN" in any letter case. nullopt for
// anything else, or a value beyond the range of a double.
std::optional<double> TextToFloat(std::string_view text,
                                  const FormatSettings& settings = DefaultFormatSettings());

// ---------------------------------------------------------------------------------------
// Date-times

// The date-time in a format made of these parts (letters in either case; any other
// character is copied, as is text in double or single quotes):
//   d dd ddd dddd        day, two-digit day, short and long day name
//   m mm mmm mmmm        month, two-digit month, short and long month name; right after
//                        an hour part, m and mm are minutes
//   yy yyyy              two- and four-digit year
//   h hh n nn s ss       hour, minute, second, each optionally two-digit
//   z zzz                millisecond, optionally three-digit
//   c                    the short date; then a blank and the long time unless midnight
//   t tt                 the short and the long time format
//   /  :                 the date and the time separator
// Empty for a date-time outside 0001-01-01 to 9999-12-31.
std::string FormatDateTime(std::string_view format, TDateTime value,
                           const FormatSettings& settings = DefaultFormatSettings());

// The short date format, the long time format, and both with a blank between.
std::string DateToText(TDateTime value, const FormatSettings& settings = DefaultFormatSettings());
std::string TimeToText(TDateTime value, const FormatSettings& settings = DefaultFormatSettings());
std::string DateTimeToText(TDateTime value,
                           const FormatSettings& settings = DefaultFormatSettings());

// A date in the order of the short date format (year, month and day as numbers split by the
// date separator), a time (hours, minutes, optional seconds and milliseconds split by the
// time separator and "."), or a date, blanks and a time; blanks around are ignored. nullopt
// when the text is none of these or names no valid date-time.
std::optional<TDateTime> TextToDateTime(std::string_view text,
                                        const FormatSettings& settings = DefaultFormatSettings());

}  // namespace ds
