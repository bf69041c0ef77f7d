#pragma once
// CheckedFormat: printf-style formatting of format texts the program does not own (a field's
// format from a saved field table). Every specifier is checked against its argument and no C
// formatting function is ever called, so a hostile format can only raise EConvertError.
// Pure; safe from any thread.
//   FormatChecked("%.2f MB", {12.5})   // "12.50 MB"
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>

#include "foundation/text/FormatSettings.h"

namespace ds {

// One argument of FormatChecked: an integer (32 or 64 bits, signed or not), a float or a text.
// A text argument refers to the caller's text, which must outlive the call.
class FormatArg {
 public:
  enum Kind : uint8_t { kInt32, kInt64, kUInt64, kFloat, kText };

  FormatArg(int32_t value) : FKind(kInt32), FInt(value) {}
  FormatArg(uint32_t value) : FKind(kInt64), FInt(value) {}
  FormatArg(int64_t value) : FKind(kInt64), FInt(value) {}
  FormatArg(uint64_t value) : FKind(kUInt64), FUInt(value) {}
  FormatArg(double value) : FKind(kFloat), FFloat(value) {}
  FormatArg(long double value) : FKind(kFloat), FFloat(value) {}
  FormatArg(std::string_view text) : FKind(kText), FText(text) {}
  FormatArg(const std::string& text) : FKind(kText), FText(text) {}
  FormatArg(const char* text) : FKind(kText), FText(text) {}

  Kind kind() const { return FKind; }
  bool IsInteger() const { return FKind == kInt32 || FKind == kInt64 || FKind == kUInt64; }
  int64_t AsInt64() const { return FKind == kUInt64 ? static_cast<int64_t>(FUInt) : FInt; }
  uint64_t AsUInt64() const { return FKind == kUInt64 ? FUInt : static_cast<uint64_t>(FInt); }
  long double AsFloat() const { return FFloat; }
  std::string_view AsText() const { return FText; }

 private:
  Kind FKind;
  int64_t FInt = 0;
  uint64_t FUInt = 0;
  long double FFloat = 0;
  std::string_view FText;
};

// The largest width or precision a format may ask for.
inline constexpr int32_t kMaxFormatWidth = 1023;

// A specifier is "%" [index ":"] ["-"] [width] ["." precision] type; index, width and
// precision are decimal or "*" (taken from the next argument, which must be an integer).
// "%%" is a percent sign.
//
//   type  argument  text
//   d     integer   decimal; the precision is the least number of digits (zero-filled)
//   u     integer   decimal of the unsigned value (a 32-bit argument as 32 bits)
//   x     integer   upper-case hexadecimal of the unsigned value (a 32-bit argument as 32
//                   bits, so -1 gives FFFFFFFF); the precision is the least number of digits
//   e     float     scientific, precision significant digits (default 15): "1.50000E+003"
//   f     float     fixed, precision decimals (default 2)
//   g     float     general: precision significant digits (default 15), the shortest form
//   n     float     as f, with thousands separators: "%.0n" gives "1,234,567"
//   s     text      the text; the precision is the most characters (UTF-16 units) kept
//
// The width pads on the left with blanks ("-": on the right). Letters may be upper or lower
// case. Floats are rounded half away from zero on their 18-digit decimal form. Separators come
// from the FormatSettings.
//
// A type letter that is not listed, a specifier that does not end, an argument of another kind
// or an index beyond the arguments raises EConvertError:
//   "Format '%n' invalid or incompatible with argument"   (a kind or syntax mismatch)
//   "No argument for format '%d %d'"                      (too few arguments)
// Arguments left over are ignored. Widths and precisions above 1023 are refused (the same
// error), so a format cannot make a huge text.
//
std::string FormatChecked(std::string_view format, std::span<const FormatArg> args,
                          const FormatSettings& settings = DefaultFormatSettings());
inline std::string FormatChecked(std::string_view format, std::initializer_list<FormatArg> args,
                                 const FormatSettings& settings = DefaultFormatSettings()) {
  return FormatChecked(format, std::span<const FormatArg>(args.begin(), args.size()), settings);
}

}  // namespace ds
