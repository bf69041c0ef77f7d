/*
 * Formats a printf-style text whose format is not a compile-time constant, checking each specifier
 * against the kind of its argument. FormatChecked builds a Parser. Run copies the literal text and
 * hands each specifier to Specifier. Specifier reads the index, alignment, width and precision,
 * takes the argument at the shared cursor FArgIndex, formats it through the integer helpers,
 * FixedText, ScientificText or FormatGeneralFloat, and then pads the result to the width. Floats
 * are rounded on their 18-digit decimal string from ToDecimal by RoundDigits, not on the binary
 * value.
 */
#include "foundation/text/CheckedFormat.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>

#include "foundation/core/Exceptions.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

[[noreturn]] void InvalidFormat(std::string_view format) {
  throw EConvertError("Format '" + std::string(format) + "' invalid or incompatible with argument");
}

[[noreturn]] void MissingArgument(std::string_view format) {
  throw EConvertError("No argument for format '" + std::string(format) + "'");
}

std::string UnsignedDecimal(uint64_t value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value);
  return std::string(buffer, result.ptr);
}

std::string UpperHex(uint64_t value) {
  char buffer[20];
  const auto result = std::to_chars(buffer, buffer + sizeof(buffer), value, 16);
  std::string text(buffer, result.ptr);
  for (char& c : text) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Pads on the left to at least precision digits: "7" with 3 gives "007". A negative precision
// (none given) or a longer text leaves the text as it is.
void ZeroFill(std::string& digits, int32_t precision) {
  if (precision > 0 && digits.size() < static_cast<size_t>(precision)) {
    digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
  }
}

// A finite float as decimal digits: value = 0.digits x 10^(exponent + 1), 18 significant
// digits (the first not 0 unless the value is 0).
struct DecimalDigits {
  bool negative = false;
  std::string digits;  // 18 digits
  int32_t exponent = 0;
};

// Scientific form with 17 decimals yields 1 + 17 = 18 significant digits; the point is dropped and
// the exponent read back. For example, 1234.5 gives digits "123450000000000000" with exponent 3.
// signbit also counts -0.0 as negative.
DecimalDigits ToDecimal(long double value) {
  DecimalDigits d;
  d.negative = std::signbit(value);
  if (d.negative) value = -value;
  char buffer[64];
  const auto result =
      std::to_chars(buffer, buffer + sizeof(buffer), value, std::chars_format::scientific, 17);
  const std::string_view text(buffer, static_cast<size_t>(result.ptr - buffer));
  const size_t e = text.find('e');
  for (size_t i = 0; i < e; ++i) {
    if (text[i] != '.') d.digits.push_back(text[i]);
  }
  int32_t exponent = 0;
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+' ? 1 : 0), text.data() + text.size(),
                  exponent);
  d.exponent = exponent;
  return d;
}

// Rounds the digits half away from zero so that `keep` digits remain (keep may be 0 or
// negative: the value then rounds to 0 or to one unit of the first kept place). Returns the
// kept digits and adjusts the exponent on a carry.
std::string RoundDigits(const DecimalDigits& d, int32_t keep, int32_t& exponent) {
  exponent = d.exponent;
  if (keep >= static_cast<int32_t>(d.digits.size())) {
    std::string kept = d.digits;
    kept.append(static_cast<size_t>(keep) - d.digits.size(), '0');
    return kept;
  }
  // A negative keep means even the first digit lies below the last kept place, so the value rounds
  // to 0 and the empty string tells the caller so.
  if (keep < 0) return std::string();
  std::string kept = d.digits.substr(0, static_cast<size_t>(keep));
  // Only the first dropped digit decides, which rounds half away from zero on the decimal string.
  // For example, digits "1995..." with keep 3 see the '5' and turn "199" into "200".
  if (d.digits[static_cast<size_t>(keep)] >= '5') {
    int32_t i = keep - 1;
    while (i >= 0 && kept[static_cast<size_t>(i)] == '9') {
      kept[static_cast<size_t>(i)] = '0';
      --i;
    }
    if (i >= 0) {
      ++kept[static_cast<size_t>(i)];
    } else {
      // Every kept digit was 9 and is now 0. A leading 1 is inserted and the last digit dropped to
      // keep the length, and the value gains a place: "999" becomes "100" with exponent + 1. With
      // keep 0 the result is the single digit 1.
      kept.insert(kept.begin(), '1');
      kept.pop_back();
      ++exponent;
      if (keep == 0) kept = "1";
    }
  }
  return kept;
}

std::string NonFinite(long double value) {
  if (std::isnan(value)) return "NAN";
  return value < 0 ? "-INF" : "INF";
}

bool AllZero(std::string_view digits) {
  return digits.find_first_not_of('0') == std::string_view::npos;
}

// Fixed notation with `decimals` decimals; grouped integer part for %n.
std::string FixedText(long double value, int32_t decimals, bool grouped,
                      const FormatSettings& settings) {
  if (!std::isfinite(value)) return NonFinite(value);
  const DecimalDigits d = ToDecimal(value);
  std::string int_part;
  std::string frac_part;
  if (value == 0) {
    int_part = "0";
    frac_part.assign(static_cast<size_t>(decimals), '0');
  } else {
    int32_t exponent = 0;
    // Digits before the point: exponent + 1; keep those plus the decimals.
    const int32_t keep = d.exponent + 1 + decimals;
    // Empty when the value rounds to 0 at this precision.
    const std::string kept = RoundDigits(d, keep, exponent);
    // Taken after rounding, because a carry adds a place: 9.996 with 2 decimals gives 10.00.
    const int32_t int_digits = exponent + 1;
    // Place the kept digits: the value is 0.kept x 10^(exponent + 1).
    std::string all = kept;
    // A value below 1 gets zeros after the point first. For 0.005 with 2 decimals, keep is 0, the
    // '5' rounds up to "1" with exponent -2, one zero is inserted and the text is 0.01. For 0.004,
    // rounding gives an empty string, and the result is 0.00.
    if (int_digits <= 0) {
      all.insert(0, static_cast<size_t>(-int_digits), '0');
      int_part = "0";
      frac_part = all;
    } else {
      // A carry with no decimals leaves the kept digits one short. For example, 9.6 with 0
      // decimals keeps "1" for two integer places, and the appended zero gives 10.
      if (all.size() < static_cast<size_t>(int_digits)) {
        all.append(static_cast<size_t>(int_digits) - all.size(), '0');
      }
      int_part = all.substr(0, static_cast<size_t>(int_digits));
      frac_part = all.substr(static_cast<size_t>(int_digits));
    }
    frac_part.resize(static_cast<size_t>(decimals), '0');
    if (int_part.empty()) int_part = "0";
  }
  std::string out;
  // A negative value that rounds to all zeros prints without '-': -0.001 with 2 decimals gives
  // 0.00.
  if (d.negative && !(AllZero(int_part) && AllZero(frac_part))) out.push_back('-');
  if (grouped) {
    for (size_t i = 0; i < int_part.size(); ++i) {
      if (i > 0 && (int_part.size() - i) % 3 == 0) out.push_back(settings.thousand_separator);
      out.push_back(int_part[i]);
    }
  } else {
    out += int_part;
  }
  if (decimals > 0) {
    out.push_back(settings.decimal_separator);
    out += frac_part;
  }
  return out;
}

// "d.dddE+ddd" with `precision` significant digits.
std::string ScientificText(long double value, int32_t precision, const FormatSettings& settings) {
  if (!std::isfinite(value)) return NonFinite(value);
  if (precision < 1) precision = 1;
  if (precision > 18) precision = 18;
  const DecimalDigits d = ToDecimal(value);
  int32_t exponent = 0;
  std::string kept = value == 0 ? std::string(static_cast<size_t>(precision), '0')
                                : RoundDigits(d, precision, exponent);
  std::string out;
  if (d.negative && !AllZero(kept)) out.push_back('-');
  out.push_back(kept[0]);
  if (kept.size() > 1) {
    out.push_back(settings.decimal_separator);
    out.append(kept, 1);
  }
  out.push_back('E');
  // The exponent always has a sign and at least three digits: 1500 with precision 6 gives
  // 1.50000E+003.
  out.push_back(exponent < 0 ? '-' : '+');
  std::string exp_digits =
      UnsignedDecimal(static_cast<uint64_t>(exponent < 0 ? -exponent : exponent));
  ZeroFill(exp_digits, 3);
  out += exp_digits;
  return out;
}

class Parser {
 public:
  Parser(std::string_view format, std::span<const FormatArg> args, const FormatSettings& settings)
      : FFormat(format), FArgs(args), FSettings(settings) {}

  std::string Run() {
    std::string out;
    size_t i = 0;
    while (i < FFormat.size()) {
      const size_t next = FFormat.find('%', i);
      if (next == std::string_view::npos) {
        out.append(FFormat.substr(i));
        break;
      }
      out.append(FFormat.substr(i, next - i));
      i = next + 1;
      if (i < FFormat.size() && FFormat[i] == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      out += Specifier(i);
    }
    return out;
  }

 private:
  char At(size_t i) const { return i < FFormat.size() ? FFormat[i] : '\0'; }

  const FormatArg& NextArg() {
    if (FArgIndex >= FArgs.size()) MissingArgument(FFormat);
    return FArgs[FArgIndex++];
  }

  // Digits or "*"; nullopt when neither is at i.
  std::optional<int64_t> Number(size_t& i) {
    if (At(i) == '*') {
      ++i;
      const FormatArg& arg = NextArg();
      if (!arg.IsInteger()) InvalidFormat(FFormat);
      return arg.AsInt64();
    }
    if (At(i) < '0' || At(i) > '9') return std::nullopt;
    int64_t value = 0;
    while (At(i) >= '0' && At(i) <= '9') {
      value = value * 10 + (At(i) - '0');
      // Checked on every digit, so a long digit run is refused at 1024 before it can overflow
      // int64_t.
      if (value > kMaxFormatWidth) InvalidFormat(FFormat);
      ++i;
    }
    return value;
  }

  std::string Specifier(size_t& i) {
    std::optional<int64_t> first = Number(i);
    // A number followed by ':' is an argument index counted from 0, not a width. "%1:d" formats
    // argument 1, and the specifiers after it continue from argument 2.
    if (At(i) == ':') {
      ++i;
      if (!first || *first < 0) InvalidFormat(FFormat);
      FArgIndex = static_cast<size_t>(*first);
      first.reset();
    }
    bool left = false;
    // '-' is looked for only when no number came first, so it sits between an index and the width,
    // as in "%0:-5d".
    if (!first && At(i) == '-') {
      left = true;
      ++i;
    }
    std::optional<int64_t> width = first ? first : Number(i);
    int64_t precision = -1;  // negative: none given
    if (At(i) == '.') {
      ++i;
      // A '.' with no number after it means precision 0. A negative "*" precision becomes -1
      // below, the same as none given.
      precision = Number(i).value_or(0);
    }
    // A negative width can come only through "*" and means left alignment by its magnitude: "%*d"
    // with -4 pads on the right to 4.
    if (width && *width < 0) {
      left = true;
      width = -*width;
    }
    if ((width && *width > kMaxFormatWidth) || precision > kMaxFormatWidth) {
      InvalidFormat(FFormat);
    }
    const char type = At(i);
    // A format that ends right after '%', or inside a specifier, has no type letter.
    if (type == '\0') InvalidFormat(FFormat);
    ++i;
    const FormatArg& arg = NextArg();
    const int32_t prec = precision < 0 ? -1 : static_cast<int32_t>(precision);
    std::string text;
    switch (type) {
      case 'd':
      case 'D': {
        if (!arg.IsInteger()) InvalidFormat(FFormat);
        // A kUInt64 argument is never negative. For a signed one the magnitude is taken in
        // unsigned arithmetic, so the smallest int64_t still yields 9223372036854775808.
        const bool negative = arg.kind() != FormatArg::kUInt64 && arg.AsInt64() < 0;
        const uint64_t magnitude = arg.kind() == FormatArg::kUInt64 ? arg.AsUInt64()
                                   : negative ? 0 - static_cast<uint64_t>(arg.AsInt64())
                                              : static_cast<uint64_t>(arg.AsInt64());
        std::string digits = UnsignedDecimal(magnitude);
        ZeroFill(digits, prec);
        text = negative ? "-" + digits : digits;
        break;
      }
      case 'u':
      case 'U': {
        if (!arg.IsInteger()) InvalidFormat(FFormat);
        // A 32-bit signed argument is read as its 32 bits, so -1 gives 4294967295; a 64-bit one
        // keeps all 64 bits.
        const uint64_t value =
            arg.kind() == FormatArg::kInt32 ? static_cast<uint32_t>(arg.AsInt64()) : arg.AsUInt64();
        text = UnsignedDecimal(value);
        ZeroFill(text, prec);
        break;
      }
      case 'x':
      case 'X': {
        if (!arg.IsInteger()) InvalidFormat(FFormat);
        const uint64_t value =
            arg.kind() == FormatArg::kInt32 ? static_cast<uint32_t>(arg.AsInt64()) : arg.AsUInt64();
        text = UpperHex(value);
        ZeroFill(text, prec);
        break;
      }
      case 'e':
      case 'E':
        if (arg.kind() != FormatArg::kFloat) InvalidFormat(FFormat);
        text = ScientificText(arg.AsFloat(), prec < 0 ? 15 : prec, FSettings);
        break;
      case 'f':
      case 'F':
      case 'n':
      case 'N':
        if (arg.kind() != FormatArg::kFloat) InvalidFormat(FFormat);
        // Defaults to 2 decimals, at most 18; 'n' and 'N' also group the integer part.
        text = FixedText(arg.AsFloat(), prec < 0 ? 2 : std::min(prec, 18),
                         type == 'n' || type == 'N', FSettings);
        break;
      case 'g':
      case 'G':
        if (arg.kind() != FormatArg::kFloat) InvalidFormat(FFormat);
        text = FormatGeneralFloat(static_cast<double>(arg.AsFloat()),
                                  prec < 1 ? 15 : std::min(prec, 18), FSettings);
        break;
      case 's':
      case 'S':
        if (arg.kind() != FormatArg::kText) InvalidFormat(FFormat);
        text = prec >= 0 ? CutToUtf16Units(arg.AsText(), static_cast<size_t>(prec))
                         : std::string(arg.AsText());
        break;
      default:
        InvalidFormat(FFormat);
    }
    if (width) {
      // The width is compared with Utf16Length of the text, the same measure the 's' precision
      // cuts by. A text at or over the width is left unchanged.
      const size_t length = Utf16Length(text);
      if (length < static_cast<size_t>(*width)) {
        const size_t pad = static_cast<size_t>(*width) - length;
        if (left) {
          text.append(pad, ' ');
        } else {
          text.insert(0, pad, ' ');
        }
      }
    }
    return text;
  }

  std::string_view FFormat;
  std::span<const FormatArg> FArgs;
  const FormatSettings& FSettings;
  size_t FArgIndex = 0;
};

}  // namespace

std::string FormatChecked(std::string_view format, std::span<const FormatArg> args,
                          const FormatSettings& settings) {
  return Parser(format, args, settings).Run();
}

}  // namespace ds
