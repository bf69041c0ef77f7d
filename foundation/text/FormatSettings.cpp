/*
 * Converts numbers and dates to and from text under a FormatSettings, which supplies separators,
 * date and time formats, and day and month names. Number output builds the digits with fmt and
 * inserts separators through GroupDigits. Number input trims blanks, checks every character and
 * only then converts. Date output decodes a TDateTime into parts and lets DateTimeWriter expand a
 * format pattern one letter run at a time. Date input reads the numbers in the order the short
 * date format names them and encodes them through TryEncodeDateTime.
 */
#include "foundation/text/FormatSettings.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "platform/AsciiCase.h"

namespace ds {
namespace {

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Groups the decimal digits by three from the right.
std::string GroupDigits(std::string_view digits, bool negative, char separator) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (negative) out.push_back('-');
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(separator);
    out.push_back(digits[i]);
  }
  return out;
}

std::string NonFiniteText(double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

// Day of the week, 0 = Sunday.
int32_t DayOfWeek(int32_t year, int32_t month, int32_t day) {
  static constexpr int32_t kOffsets[] = {0, 3, 2, 5, 0, 3, 5, 1, 4, 6, 2, 4};
  // January and February count as months of the year before, so the leap day that the year terms
  // add falls after them.
  if (month < 3) year -= 1;
  return (year + year / 4 - year / 100 + year / 400 + kOffsets[month - 1] + day) % 7;
}

void AppendNumber(std::string& out, int32_t value, int32_t width) {
  // Zero-pads to width; a value with more digits is written whole, so width 1 prints the number
  // unpadded.
  out += fmt::format("{:0{}d}", value, width);
}

// Writes one decoded date and time by a format pattern; FMidnight drops the time part that 'c'
// would add.
class DateTimeWriter {
 public:
  DateTimeWriter(const DateTimeParts& parts, bool midnight, const FormatSettings& settings)
      : FParts(parts), FMidnight(midnight), FSettings(settings) {}

  // depth bounds the nesting of "c", "t" and "tt" (the settings' formats could name them).
  void Write(std::string_view format, std::string& out, int32_t depth = 0) {
    // after_hour makes an 'm' or "mm" right after an hour stand for minutes. ':' and '/' do not
    // clear it, so "hh:mm" gives minutes while "d/mm" gives the month.
    bool after_hour = false;
    size_t i = 0;
    const auto run = [&](char letter) {
      size_t n = 0;
      while (i + n < format.size() && AsciiLower(format[i + n]) == letter) ++n;
      return n;
    };
    while (i < format.size()) {
      const char c = format[i];
      const char l = AsciiLower(c);
      // Quoted text is copied without its quotes; an unclosed quote copies the rest of the format.
      if (c == '"' || c == '\'') {
        const size_t end = format.find(c, i + 1);
        const size_t stop = end == std::string_view::npos ? format.size() : end;
        out.append(format.substr(i + 1, stop - i - 1));
        i = stop == format.size() ? stop : stop + 1;
        continue;
      }
      if (c == '/') {
        out.push_back(FSettings.date_separator);
        ++i;
        continue;
      }
      if (c == ':') {
        out.push_back(FSettings.time_separator);
        ++i;
        continue;
      }
      const size_t n = run(l);
      switch (l) {
        // 'c' writes the short date, then a blank and the long time unless the time is exactly
        // midnight. It consumes one letter and writes nothing at depth 2.
        case 'c':
          if (depth < 2) {
            Write(FSettings.short_date_format, out, depth + 1);
            if (!FMidnight) {
              out.push_back(' ');
              Write(FSettings.long_time_format, out, depth + 1);
            }
          }
          i += 1;
          after_hour = false;
          continue;
        case 't':
          // 't' writes the short time and "tt" the long time. Both recurse into the settings'
          // formats, and the depth limit stops formats that name each other from recursing without
          // end.
          if (depth < 2) {
            Write(n >= 2 ? FSettings.long_time_format : FSettings.short_time_format, out,
                  depth + 1);
          }
          i += n >= 2 ? 2 : 1;
          after_hour = false;
          continue;
        case 'd':
          // d and dd write the day number, ddd and dddd the short and long day name. A longer run
          // is consumed four letters at a time.
          if (n == 1) AppendNumber(out, FParts.day, 1);
          if (n == 2) AppendNumber(out, FParts.day, 2);
          if (n == 3) out.append(FSettings.short_day_names[WeekDay()]);
          if (n >= 4) out.append(FSettings.long_day_names[WeekDay()]);
          i += n >= 4 ? 4 : n;
          after_hour = false;
          continue;
        case 'm':
          // After an hour, m and mm are minutes. Otherwise m and mm are the month number, and mmm
          // and mmmm its short and long name, indexed from month 1.
          if (after_hour && n <= 2) {
            AppendNumber(out, FParts.minute, static_cast<int32_t>(n));
          } else if (n <= 2) {
            AppendNumber(out, FParts.month, static_cast<int32_t>(n));
          } else if (n == 3) {
            out.append(FSettings.short_month_names[FParts.month - 1]);
          } else {
            out.append(FSettings.long_month_names[FParts.month - 1]);
          }
          i += n >= 4 ? 4 : n;
          after_hour = false;
          continue;
        case 'y':
          // y and yy write the last two digits of the year; a run of three or more writes the year
          // in at least four digits.
          if (n <= 2) {
            AppendNumber(out, FParts.year % 100, 2);
            i += n;
          } else {
            AppendNumber(out, FParts.year, 4);
            i += n >= 4 ? 4 : n;
          }
          after_hour = false;
          continue;
        case 'h':
          // Each of h, n, s and z writes its field; a doubled letter (three for z) means a
          // zero-padded width.
          AppendNumber(out, FParts.hour, n >= 2 ? 2 : 1);
          i += n >= 2 ? 2 : 1;
          after_hour = true;
          continue;
        case 'n':
          AppendNumber(out, FParts.minute, n >= 2 ? 2 : 1);
          i += n >= 2 ? 2 : 1;
          after_hour = false;
          continue;
        case 's':
          AppendNumber(out, FParts.second, n >= 2 ? 2 : 1);
          i += n >= 2 ? 2 : 1;
          after_hour = false;
          continue;
        case 'z':
          AppendNumber(out, FParts.millisecond, n >= 3 ? 3 : 1);
          i += n >= 3 ? 3 : 1;
          after_hour = false;
          continue;
        default:
          out.push_back(c);
          ++i;
      }
    }
  }

 private:
  int32_t WeekDay() const { return DayOfWeek(FParts.year, FParts.month, FParts.day); }

  const DateTimeParts& FParts;
  const bool FMidnight;
  const FormatSettings& FSettings;
};

// Reads an unsigned decimal number of 1 to max_digits digits at pos.
std::optional<int32_t> ReadNumber(std::string_view text, size_t& pos, size_t max_digits) {
  size_t n = 0;
  int32_t value = 0;
  while (pos < text.size() && n < max_digits && text[pos] >= '0' && text[pos] <= '9') {
    value = value * 10 + (text[pos] - '0');
    ++pos, ++n;
  }
  if (n == 0) return std::nullopt;
  return value;
}

// Accepts h:m, h:m:s and h:m:s.z with the settings' time separator, one or two digits per field
// and one to three for milliseconds. Any character left over fails.
bool ParseTime(std::string_view text, const FormatSettings& settings, DateTimeParts& parts) {
  size_t pos = 0;
  const auto hour = ReadNumber(text, pos, 2);
  if (!hour || pos >= text.size() || text[pos] != settings.time_separator) return false;
  ++pos;
  const auto minute = ReadNumber(text, pos, 2);
  if (!minute) return false;
  parts.hour = *hour;
  parts.minute = *minute;
  if (pos < text.size() && text[pos] == settings.time_separator) {
    ++pos;
    const auto second = ReadNumber(text, pos, 2);
    if (!second) return false;
    parts.second = *second;
    if (pos < text.size() && text[pos] == '.') {
      ++pos;
      const auto ms = ReadNumber(text, pos, 3);
      if (!ms) return false;
      parts.millisecond = *ms;
    }
  }
  return pos == text.size();
}

bool ParseDate(std::string_view text, const FormatSettings& settings, DateTimeParts& parts) {
  // The order of year, month and day as the short date format names them.
  char order[3] = {};
  // For example, a short date format "d/m/yyyy" gives the order d, m, y. A format lacking any of
  // the three letters makes every date text fail.
  size_t found = 0;
  for (char c : settings.short_date_format) {
    const char l = AsciiLower(c);
    if (l != 'y' && l != 'm' && l != 'd') continue;
    bool seen = false;
    for (size_t k = 0; k < found; ++k) seen = seen || order[k] == l;
    if (!seen && found < 3) order[found++] = l;
  }
  if (found != 3) return false;
  size_t pos = 0;
  for (size_t k = 0; k < 3; ++k) {
    if (k > 0) {
      if (pos >= text.size() || text[pos] != settings.date_separator) return false;
      ++pos;
    }
    const auto number = ReadNumber(text, pos, order[k] == 'y' ? 4 : 2);
    if (!number) return false;
    if (order[k] == 'y') parts.year = *number;
    if (order[k] == 'm') parts.month = *number;
    if (order[k] == 'd') parts.day = *number;
  }
  return pos == text.size();
}

}  // namespace

const FormatSettings& DefaultFormatSettings() {
  // Built once, on the first call, and shared by every later call.
  static const FormatSettings settings;
  return settings;
}

std::string FormatGeneralFloat(double value, int32_t precision, const FormatSettings& settings) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  if (value == 0) return "0";
  precision = precision < 1 ? 1 : (precision > 18 ? 18 : precision);
  // d.ddd...e±x with exactly `precision` significant digits, correctly rounded.
  const std::string sci = fmt::format("{:.{}e}", std::fabs(value), precision - 1);
  const size_t e_pos = sci.find('e');
  std::string digits;
  for (size_t i = 0; i < e_pos; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  const int32_t exponent = std::atoi(sci.c_str() + e_pos + 1);
  while (digits.size() > 1 && digits.back() == '0') digits.pop_back();

  std::string out;
  if (value < 0) out.push_back('-');
  // Fixed notation is used when the integer part fits in precision digits and the value is at
  // least 0.00001: 1234.5 gives 1234.5 and 0.00012 gives 0.00012. Otherwise the form is
  // scientific: 12 at precision 1 gives 1E1, and 1.5e-7 gives 1.5E-7, with no '+' and no padding
  // on the exponent.
  if (exponent < precision && std::fabs(value) >= 0.00001) {
    if (exponent >= 0) {
      const auto int_digits = static_cast<size_t>(exponent) + 1;
      // Digits that end before the point are padded with zeros: digits "15" with exponent 3 give
      // 1500.
      if (digits.size() <= int_digits) {
        out += digits;
        out.append(int_digits - digits.size(), '0');
      } else {
        out.append(digits, 0, int_digits);
        out.push_back(settings.decimal_separator);
        out.append(digits, int_digits, std::string::npos);
      }
    } else {
      out.push_back('0');
      out.push_back(settings.decimal_separator);
      out.append(static_cast<size_t>(-exponent - 1), '0');
      out += digits;
    }
    return out;
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back(settings.decimal_separator);
    out.append(digits, 1, std::string::npos);
  }
  out += fmt::format("E{}", exponent);
  return out;
}

std::string FormatGrouped(int64_t value, const FormatSettings& settings) {
  // Negates in unsigned arithmetic, so the smallest int64_t keeps its full magnitude.
  const uint64_t magnitude =
      value < 0 ? ~static_cast<uint64_t>(value) + 1 : static_cast<uint64_t>(value);
  return GroupDigits(fmt::format("{}", magnitude), value < 0, settings.thousand_separator);
}

std::string FormatGrouped(uint64_t value, const FormatSettings& settings) {
  return GroupDigits(fmt::format("{}", value), false, settings.thousand_separator);
}

std::string FormatGrouped(double value, const FormatSettings& settings) {
  if (!std::isfinite(value)) return NonFiniteText(value);
  // -0.4 rounds to -0.0, which is not below 0, so no '-' is written.
  const double rounded = std::round(value);  // halves away from zero
  const std::string digits = fmt::format("{:.0f}", std::fabs(rounded));
  return GroupDigits(digits, rounded < 0, settings.thousand_separator);
}

std::optional<int64_t> TextToInt64(std::string_view text) {
  text = TrimBlanks(text);
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (!text.empty() && text[0] == '$') {
    base = 16;
    text.remove_prefix(1);
  } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && AsciiLower(c) >= 'a' && AsciiLower(c) <= 'f') {
      digit = AsciiLower(c) - 'a' + 10;
    } else {
      return std::nullopt;
    }
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(digit)) /
                    static_cast<uint64_t>(base)) {
      return std::nullopt;
    }
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
  }
  // Decimal text must fit int64_t, with one more on the negative side for -9223372036854775808.
  // Hex text may use all 64 bits and is taken as their two's-complement value, so
  // "$FFFFFFFFFFFFFFFF" gives -1.
  if (base == 10) {
    const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
    if (value > limit) return std::nullopt;
  }
  return static_cast<int64_t>(negative ? ~value + 1 : value);
}

std::optional<double> TextToFloat(std::string_view text, const FormatSettings& settings) {
  text = TrimBlanks(text);
  std::string_view body = text;
  bool negative = false;
  if (!body.empty() && (body[0] == '-' || body[0] == '+')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  // INF and NAN are accepted in any case and with a sign; the sign of NAN is dropped.
  if (AsciiEqualNoCase(body, "INF")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (AsciiEqualNoCase(body, "NAN")) return std::numeric_limits<double>::quiet_NaN();
  // digits [sep digits] [e [sign] digits], at least one mantissa digit.
  std::string c_text = negative ? "-" : "";
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < body.size() && body[i] >= '0' && body[i] <= '9') c_text.push_back(body[i++]);
  mantissa_digits = i;
  if (i < body.size() && body[i] == settings.decimal_separator) {
    c_text.push_back('.');
    ++i;
    const size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') c_text.push_back(body[i++]);
    mantissa_digits += i - start;
  }
  // At least one digit must come before or after the separator: "5." and ".5" pass, "." does not.
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    c_text.push_back('e');
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) c_text.push_back(body[i++]);
    const size_t start = i;
    while (i < body.size() && body[i] >= '0' && body[i] <= '9') c_text.push_back(body[i++]);
    if (i == start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // from_chars reads the C form whatever locale the process has set.
  double value = 0;
  const auto [end, error] = std::from_chars(c_text.data(), c_text.data() + c_text.size(), value);
  // A value beyond double's range makes from_chars report an error, so "1e999" gives nullopt.
  if (error != std::errc() || end != c_text.data() + c_text.size()) return std::nullopt;
  return value;
}

std::string FormatDateTime(std::string_view format, TDateTime value,
                           const FormatSettings& settings) {
  const auto parts = DecodeDateTime(value);
  if (!parts) return {};
  const bool midnight =
      parts->hour == 0 && parts->minute == 0 && parts->second == 0 && parts->millisecond == 0;
  std::string out;
  DateTimeWriter(*parts, midnight, settings).Write(format, out);
  return out;
}

std::string DateToText(TDateTime value, const FormatSettings& settings) {
  return FormatDateTime(settings.short_date_format, value, settings);
}

std::string TimeToText(TDateTime value, const FormatSettings& settings) {
  return FormatDateTime(settings.long_time_format, value, settings);
}

std::string DateTimeToText(TDateTime value, const FormatSettings& settings) {
  const std::string date = DateToText(value, settings);
  if (date.empty()) return {};
  return date + ' ' + TimeToText(value, settings);
}

std::optional<TDateTime> TextToDateTime(std::string_view text, const FormatSettings& settings) {
  text = TrimBlanks(text);
  DateTimeParts parts{.year = 1899, .month = 12, .day = 30};
  // Text with a blank is read as a date, then a time after the first blank. Text without one is
  // read as a date, or failing that as a time.
  const size_t blank = text.find(' ');
  if (blank != std::string_view::npos) {
    if (!ParseDate(text.substr(0, blank), settings, parts) ||
        !ParseTime(TrimBlanks(text.substr(blank)), settings, parts)) {
      return std::nullopt;
    }
  } else if (!ParseDate(text, settings, parts)) {
    // ParseDate may have stored some fields before it failed, so the parts are reset before the
    // time is read onto the base date.
    parts = DateTimeParts{.year = 1899, .month = 12, .day = 30};
    if (!ParseTime(text, settings, parts)) return std::nullopt;
  }
  return TryEncodeDateTime(parts);
}

}  // namespace ds
