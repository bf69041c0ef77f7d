/*
 * Implements Variant, a tagged value whose type code FType selects the live member of the FValue
 * union. Integers live in i, UInt64 and a decimal's low bits in u, floats in f or d, and text or
 * array data is owned through unique pointers. Release, CopyFrom and MoveFrom are the only places
 * that create or destroy the owned members, and each picks the member from the type code, so FType
 * must change only together with them. Every numeric conversion starts in ToNumber, which reduces
 * the value to an exact integer or a double; the To... methods and AsType then range-check it and
 * raise cast or overflow errors.
 */
#include "foundation/system/Variant.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "platform/AsciiCase.h"

namespace ds {
namespace {

// Wide enough to hold a decimal's 96-bit magnitude and 10 to the power 28, with room to spare.
__extension__ using UInt128 = unsigned __int128;

// Currency values are stored as whole ten-thousandths: 1.5 is stored as 15000.
constexpr int64_t kCurrencyScale = 10000;

bool IsTextType(uint16_t t) {
  return t == kVarOleStr || t == kVarStrArg || t == kVarString || t == kVarUString;
}

// Allowed element codes are kVarSmallint through kVarOleStr, kVarShortInt through kVarUInt64, and
// four single codes. Array rejects any other code.
bool IsArrayElementType(uint16_t t) {
  return (t >= kVarSmallint && t <= kVarOleStr) || t == kVarError || t == kVarBoolean ||
         t == kVarVariant || t == kVarDecimal || (t >= kVarShortInt && t <= kVarUInt64);
}

std::string BaseTypeName(uint16_t t) {
  switch (t) {
    case kVarEmpty:
      return "Empty";
    case kVarNull:
      return "Null";
    case kVarSmallint:
      return "Smallint";
    case kVarInteger:
      return "Integer";
    case kVarSingle:
      return "Single";
    case kVarDouble:
      return "Double";
    case kVarCurrency:
      return "Currency";
    case kVarDate:
      return "Date";
    case kVarOleStr:
      return "OleStr";
    case kVarDispatch:
      return "Dispatch";
    case kVarError:
      return "Error";
    case kVarBoolean:
      return "Boolean";
    case kVarVariant:
      return "Variant";
    case kVarUnknown:
      return "Unknown";
    case kVarDecimal:
      return "Decimal";
    case kVarShortInt:
      return "ShortInt";
    case kVarByte:
      return "Byte";
    case kVarWord:
      return "Word";
    case kVarLongWord:
      return "LongWord";
    case kVarInt64:
      return "Int64";
    case kVarUInt64:
      return "UInt64";
    case kVarStrArg:
      return "StrArg";
    case kVarString:
      return "String";
    case kVarAny:
      return "Any";
    case kVarUString:
      return "UnicodeString";
    case kVarTypeMask:
      return "TypeMask";
    default:
      // An unnamed code is shown as "$" followed by four upper-case hex digits.
      return fmt::format("${:04X}", t);
  }
}

UInt128 DecimalMagnitude(uint32_t hi32, uint64_t lo64) {
  // The high 32 bits go above the low 64 bits to form the full magnitude.
  return (static_cast<UInt128>(hi32) << 64) | lo64;
}

UInt128 PowerOfTen(int32_t n) {
  UInt128 p = 1;
  // Callers pass 4 for currency or a decimal scale, which Decimal caps at 28, so the product never
  // overflows 128 bits.
  for (int32_t i = 0; i < n; ++i) p *= 10;
  return p;
}

std::string UInt128ToDigits(UInt128 value) {
  std::string digits;
  // A do-while loop is used so that zero still yields the single digit "0".
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  } while (value != 0);
  return digits;
}

// Digits with a decimal point `scale` places from the right, trailing fraction zeros dropped.
std::string ScaledText(bool negative, UInt128 magnitude, int32_t scale, char separator) {
  std::string digits = UInt128ToDigits(magnitude);
  if (static_cast<int32_t>(digits.size()) <= scale) {
    // Zeros are padded on the left so at least one integer digit remains. For example, magnitude 5
    // at scale 4 becomes "00005", which reads as "0.0005".
    digits.insert(0, static_cast<size_t>(scale) - digits.size() + 1, '0');
  }
  std::string integer = digits.substr(0, digits.size() - static_cast<size_t>(scale));
  std::string fraction = digits.substr(digits.size() - static_cast<size_t>(scale));
  while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  // A zero magnitude never gets a minus sign, so a negative zero prints as "0". For example, 12340
  // at scale 4 prints "1.234", and 10000 at scale 4 prints "1".
  std::string out = negative && magnitude != 0 ? "-" : "";
  out += integer;
  if (!fraction.empty()) {
    out.push_back(separator);
    out += fraction;
  }
  return out;
}

// magnitude / 10^scale rounded half to even.
UInt128 RoundScaled(UInt128 magnitude, int32_t scale) {
  if (scale == 0) return magnitude;
  const UInt128 divisor = PowerOfTen(scale);
  UInt128 q = magnitude / divisor;
  const UInt128 r = magnitude % divisor;
  const UInt128 twice = r * 2;
  // For example, at scale 1, 25 gives 2 (a tie, q even) and 35 gives 4 (a tie, q odd). The
  // remainder is below the divisor, so doubling it cannot overflow.
  if (twice > divisor || (twice == divisor && (q & 1) != 0)) ++q;
  return q;
}

// Only spaces are trimmed, not tabs. "true" and "false" match in any ASCII case.
std::optional<bool> BooleanWord(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  if (AsciiEqualNoCase(text, "true")) return true;
  if (AsciiEqualNoCase(text, "false")) return false;
  return std::nullopt;
}

}  // namespace

std::string VariantTypeName(uint16_t var_type) {
  std::string name = BaseTypeName(var_type & kVarTypeMask);
  // The array flag only adds a prefix: an array of Integer is named "Array Integer".
  if ((var_type & kVarArray) != 0) name = "Array " + name;
  return name;
}

// ---- Construction ------------------------------------------------------------------------

Variant::Variant(bool value) : Variant(TypeCode{kVarBoolean}) { FValue.i = value ? -1 : 0; }
Variant::Variant(int8_t value) : Variant(TypeCode{kVarShortInt}) {
  FValue.i = value;  // sign-extended: a ShortInt is signed
}
Variant::Variant(uint8_t value) : Variant(TypeCode{kVarByte}) { FValue.i = value; }
Variant::Variant(int16_t value) : Variant(TypeCode{kVarSmallint}) { FValue.i = value; }
Variant::Variant(uint16_t value) : Variant(TypeCode{kVarWord}) { FValue.i = value; }
Variant::Variant(int32_t value) : Variant(TypeCode{kVarInteger}) { FValue.i = value; }
Variant::Variant(uint32_t value) : Variant(TypeCode{kVarLongWord}) { FValue.i = value; }
Variant::Variant(int64_t value) : Variant(TypeCode{kVarInt64}) { FValue.i = value; }
// Only UInt64 uses the unsigned member; every other integer type is widened into the signed one.
Variant::Variant(uint64_t value) : Variant(TypeCode{kVarUInt64}) { FValue.u = value; }
Variant::Variant(float value) : Variant(TypeCode{kVarSingle}) { FValue.f = value; }
Variant::Variant(double value) : Variant(TypeCode{kVarDouble}) { FValue.d = value; }
Variant::Variant(std::string_view text) : Variant(TypeCode{kVarUString}) {
  // The text member is started in place because the delegated constructor left the union's integer
  // member active; Release destroys it.
  std::construct_at(&FValue.text, std::make_unique<std::string>(text));
}

Variant Variant::Null() { return Variant(TypeCode{kVarNull}); }

Variant Variant::Date(TDateTime value) {
  Variant v(TypeCode{kVarDate});
  v.FValue.d = value;
  return v;
}

Variant Variant::Currency(int64_t ten_thousandths) {
  Variant v(TypeCode{kVarCurrency});
  v.FValue.i = ten_thousandths;
  return v;
}

Variant Variant::Error(int32_t code) {
  Variant v(TypeCode{kVarError});
  v.FValue.i = code;
  return v;
}

Variant Variant::Decimal(const VariantDecimal& value) {
  Variant v(TypeCode{kVarDecimal});
  // Scales above 28 are stored as 28, so a scale of 30 is kept as 28. Every later use of FScale
  // relies on this cap.
  v.FScale = value.scale > 28 ? 28 : value.scale;
  v.FSign = value.negative ? 0x80 : 0;
  v.FHigh32 = value.hi32;
  v.FValue.u = value.lo64;
  return v;
}

Variant Variant::Text(std::string_view text, uint16_t var_type) {
  // Only the four text codes may carry text; any other code throws a cast error from UnicodeString
  // to that code.
  if (!IsTextType(var_type)) {
    throw EVariantTypeCastError(fmt::format("Could not convert variant of type ({}) into type ({})",
                                            VariantTypeName(kVarUString),
                                            VariantTypeName(var_type)));
  }
  Variant v(text);
  v.FType = var_type;
  return v;
}

Variant Variant::Array(uint16_t element_type, int32_t low_bound, int32_t high_bound) {
  if (!IsArrayElementType(element_type)) throw EVariantBadIndexError("Invalid variant type");
  Variant v(TypeCode{static_cast<uint16_t>(kVarArray | element_type)});
  std::construct_at(&v.FValue.array, std::make_unique<ArrayData>());
  v.FValue.array->low_bound = low_bound;
  // The count is computed in 64 bits so that bounds near the int32 limits cannot overflow. When
  // high is below low, the count is zero or negative and the array is empty.
  const int64_t count = int64_t{high_bound} - low_bound + 1;
  if (count > 0) {
    Variant zero;
    if (IsTextType(element_type)) {
      zero = Text("", element_type);
    } else if (element_type == kVarError) {
      zero = Error(0);
    } else if (element_type != kVarVariant) {
      // Element codes other than Variant get a typed zero through AsType: Boolean gives False and
      // Date gives day 0. Variant elements stay Empty.
      zero = Variant(int32_t{0}).AsType(element_type);
    }
    v.FValue.array->items.assign(static_cast<size_t>(count), zero);
  }
  return v;
}

// ---- Copy, move, release --------------------------------------------------------------------

bool Variant::HoldsText() const { return IsTextType(FType); }

// The owned member is destroyed according to the current type code, so FType must still describe
// that member at this point. Resetting to Empty afterwards leaves no owned member live.
void Variant::Release() noexcept {
  if (IsArray()) {
    std::destroy_at(&FValue.array);
  } else if (HoldsText()) {
    std::destroy_at(&FValue.text);
  }
  FType = kVarEmpty;
  FScale = FSign = 0;
  FHigh32 = 0;
  FValue.u = 0;
}

// The caller must hold no owned member. The type fields are copied only after the allocation, so
// if it throws this value stays as it was.
void Variant::CopyFrom(const Variant& other) {
  if (other.IsArray()) {
    std::construct_at(&FValue.array, std::make_unique<ArrayData>(*other.FValue.array));
  } else if (other.HoldsText()) {
    std::construct_at(&FValue.text, std::make_unique<std::string>(*other.FValue.text));
  } else {
    FValue.u = other.FValue.u;
  }
  FType = other.FType;
  FScale = other.FScale;
  FSign = other.FSign;
  FHigh32 = other.FHigh32;
}

// Like CopyFrom, this assumes no owned member is live here. Releasing the source leaves it Empty,
// and destroying its now-null pointer frees nothing.
void Variant::MoveFrom(Variant& other) noexcept {
  if (other.IsArray()) {
    std::construct_at(&FValue.array, std::move(other.FValue.array));
  } else if (other.HoldsText()) {
    std::construct_at(&FValue.text, std::move(other.FValue.text));
  } else {
    FValue.u = other.FValue.u;
  }
  FType = other.FType;
  FScale = other.FScale;
  FSign = other.FSign;
  FHigh32 = other.FHigh32;
  other.Release();
}

Variant::Variant(const Variant& other) : Variant() { CopyFrom(other); }

Variant::Variant(Variant&& other) noexcept : Variant() { MoveFrom(other); }

Variant& Variant::operator=(const Variant& other) {
  if (this != &other) {
    Variant copy(other);  // copy first: other may live inside this value's array
    Release();
    MoveFrom(copy);
  }
  return *this;
}

Variant& Variant::operator=(Variant&& other) noexcept {
  if (this != &other) {
    // The source is moved out first because it may be an element of this value's array, which
    // Release would otherwise destroy.
    Variant taken(std::move(other));
    Release();
    MoveFrom(taken);
  }
  return *this;
}

// ---- Arrays ---------------------------------------------------------------------------------

int32_t Variant::ArrayLowBound() const { return IsArray() ? FValue.array->low_bound : 0; }

int32_t Variant::ArrayHighBound() const {
  // An empty array reports low_bound minus 1; a value that is not an array reports -1.
  return IsArray() ? FValue.array->low_bound + ArrayCount() - 1 : -1;
}

int32_t Variant::ArrayCount() const {
  return IsArray() ? static_cast<int32_t>(FValue.array->items.size()) : 0;
}

Variant Variant::GetElement(int32_t index) const {
  // The offset is taken in 64 bits, so an index far below a large low bound cannot wrap. A
  // non-array gives low bound 0 and count 0, so it always fails the check.
  const int64_t at = int64_t{index} - ArrayLowBound();
  if (!IsArray() || at < 0 || at >= ArrayCount()) {
    throw EVariantBadIndexError("Variant or safe array index out of bounds");
  }
  return FValue.array->items[static_cast<size_t>(at)];
}

void Variant::SetElement(int32_t index, const Variant& value) {
  const int64_t at = int64_t{index} - ArrayLowBound();
  if (!IsArray() || at < 0 || at >= ArrayCount()) {
    throw EVariantBadIndexError("Variant or safe array index out of bounds");
  }
  const uint16_t element_type = FType & kVarTypeMask;
  // The value is converted before it is stored. If AsType throws, the element keeps its old value,
  // and the array only ever holds its element type or, for Variant arrays, anything.
  Variant stored = element_type == kVarVariant ? value : value.AsType(element_type);
  FValue.array->items[static_cast<size_t>(at)] = std::move(stored);
}

VariantDecimal Variant::DecimalValue() const {
  // Any other type returns a default-constructed record.
  if (FType != kVarDecimal) return {};
  return VariantDecimal{FScale, FSign != 0, FHigh32, FValue.u};
}

// ---- Conversions ----------------------------------------------------------------------------

void Variant::CastError(uint16_t target) const {
  throw EVariantTypeCastError(fmt::format("Could not convert variant of type ({}) into type ({})",
                                          VariantTypeName(FType), VariantTypeName(target)));
}

void Variant::OverflowError(uint16_t target) const {
  throw EVariantOverflowError(
      fmt::format("Overflow while converting variant of type ({}) into type ({})",
                  VariantTypeName(FType), VariantTypeName(target)));
}

Variant::Number Variant::ToNumber(uint16_t target, const FormatSettings& settings) const {
  // The default is integer 0; only Empty returns this unchanged.
  Number n{true, false, 0, 0, 0};
  switch (FType) {
    case kVarEmpty:
      return n;
    case kVarSmallint:
    case kVarInteger:
    case kVarShortInt:
    case kVarByte:
    case kVarWord:
    case kVarLongWord:
    case kVarInt64:
    case kVarBoolean:
      n.i = FValue.i;
      n.d = static_cast<double>(n.i);
      return n;
    case kVarUInt64:
      n.is_unsigned = true;
      n.u = FValue.u;
      n.d = static_cast<double>(n.u);
      return n;
    case kVarSingle:
      n.is_integer = false;
      n.d = FValue.f;
      return n;
    case kVarDouble:
    case kVarDate:
      n.is_integer = false;
      n.d = FValue.d;
      return n;
    case kVarCurrency:
    case kVarDecimal: {
      // Exact: the double for floating use, the whole number rounded half to even for
      // integer use.
      bool negative = false;
      UInt128 magnitude = 0;
      int32_t scale = 4;
      if (FType == kVarCurrency) {
        negative = FValue.i < 0;
        magnitude =
            negative ? ~static_cast<uint64_t>(FValue.i) + 1 : static_cast<uint64_t>(FValue.i);
      } else {
        negative = FSign != 0;
        magnitude = DecimalMagnitude(FHigh32, FValue.u);
        scale = FScale;
      }
      const double value = static_cast<double>(static_cast<long double>(magnitude) /
                                               static_cast<long double>(PowerOfTen(scale)));
      n.d = negative ? -value : value;
      const UInt128 whole = RoundScaled(magnitude, scale);
      // For example, currency 25000 (2.5) gives d 2.5 and whole 2, and integer callers get 2.
      // Magnitudes that fit neither form clear is_integer, so callers fall back to the double.
      if (!negative && whole <= std::numeric_limits<uint64_t>::max()) {
        n.is_unsigned = true;
        n.u = static_cast<uint64_t>(whole);
      } else if (negative && whole <= (UInt128{1} << 63)) {
        // A whole number of exactly 2 to the power 63 becomes INT64_MIN.
        n.i = static_cast<int64_t>(~static_cast<uint64_t>(whole) + 1);
      } else {
        n.is_integer = false;
      }
      return n;
    }
    default:
      break;
  }
  if (HoldsText()) {
    const std::string& text = *FValue.text;
    // Text is tried as an integer, then as a float in the given settings, then as a boolean word.
    // Text matching none of these, and Null, reach the cast error.
    if (const auto i = TextToInt64(text)) {
      n.i = *i;
      n.d = static_cast<double>(*i);
      return n;
    }
    if (const auto d = TextToFloat(text, settings)) {
      n.is_integer = false;
      n.d = *d;
      return n;
    }
    if (const auto b = BooleanWord(text)) {
      n.i = *b ? -1 : 0;
      n.d = static_cast<double>(n.i);
      return n;
    }
  }
  CastError(target);
}

int64_t Variant::ToRangeInt(int64_t low, int64_t high, uint16_t target,
                            const FormatSettings& settings) const {
  const Number n = ToNumber(target, settings);
  if (n.is_integer) {
    if (n.is_unsigned) {
      // Unsigned values only need the upper limit; every target's low bound is zero or negative.
      if (n.u > static_cast<uint64_t>(high)) OverflowError(target);
      return static_cast<int64_t>(n.u);
    }
    if (n.i < low || n.i > high) OverflowError(target);
    return n.i;
  }
  // Half to even; the double must lie inside the 64-bit range before it is cast.
  const double r = std::nearbyint(n.d);
  // The upper limit is exclusive because 2 to the power 63 does not fit in int64. NaN fails both
  // comparisons and also counts as overflow.
  if (!(r >= -9223372036854775808.0 && r < 9223372036854775808.0)) OverflowError(target);
  const auto i = static_cast<int64_t>(r);
  if (i < low || i > high) OverflowError(target);
  return i;
}

int32_t Variant::ToInt32(const FormatSettings& settings) const {
  return static_cast<int32_t>(ToRangeInt(INT32_MIN, INT32_MAX, kVarInteger, settings));
}

int64_t Variant::ToInt64(const FormatSettings& settings) const {
  return ToRangeInt(INT64_MIN, INT64_MAX, kVarInt64, settings);
}

uint64_t Variant::ToUInt64(const FormatSettings& settings) const {
  const Number n = ToNumber(kVarUInt64, settings);
  if (n.is_integer) {
    if (n.is_unsigned) return n.u;
    if (n.i < 0) OverflowError(kVarUInt64);
    return static_cast<uint64_t>(n.i);
  }
  const double r = std::nearbyint(n.d);
  // The limit is 2 to the power 64, exclusive. Negative values and NaN raise overflow.
  if (!(r >= 0 && r < 18446744073709551616.0)) OverflowError(kVarUInt64);
  return static_cast<uint64_t>(r);
}

double Variant::ToDouble(const FormatSettings& settings) const {
  return ToNumber(kVarDouble, settings).d;
}

bool Variant::ToBoolean(const FormatSettings& settings) const {
  // Currency and Decimal are tested on their raw bits before ToNumber, which would round them. For
  // example, currency 1 (0.0001) rounds to whole 0 and would otherwise read as false.
  if (FType == kVarCurrency) return FValue.i != 0;
  if (FType == kVarDecimal) return FHigh32 != 0 || FValue.u != 0;
  if (HoldsText()) {
    // Text that is a boolean word answers at once; other text goes through ToNumber, where "0"
    // gives false and "2.5" gives true.
    if (const auto b = BooleanWord(*FValue.text)) return *b;
  }
  const Number n = ToNumber(kVarBoolean, settings);
  if (n.is_integer) return n.is_unsigned ? n.u != 0 : n.i != 0;
  return n.d != 0;
}

TDateTime Variant::ToDateTime(const FormatSettings& settings) const {
  if (HoldsText()) {
    // Text is first parsed as a date; if that fails, it is read as a number of days.
    if (const auto t = TextToDateTime(*FValue.text, settings)) return *t;
  }
  return ToNumber(kVarDate, settings).d;
}

std::string Variant::ToText(const FormatSettings& settings) const {
  switch (FType) {
    case kVarEmpty:
    case kVarNull:
      return {};
    case kVarSmallint:
    case kVarInteger:
    case kVarShortInt:
    case kVarByte:
    case kVarWord:
    case kVarLongWord:
    case kVarInt64:
      return fmt::format("{}", FValue.i);
    case kVarUInt64:
      return fmt::format("{}", FValue.u);
    case kVarSingle:
      return FormatGeneralFloat(FValue.f, 15, settings);
    case kVarDouble:
      return FormatGeneralFloat(FValue.d, 15, settings);
    case kVarCurrency: {
      const bool negative = FValue.i < 0;
      const uint64_t magnitude =
          negative ? ~static_cast<uint64_t>(FValue.i) + 1 : static_cast<uint64_t>(FValue.i);
      return ScaledText(negative, magnitude, 4, settings.decimal_separator);
    }
    case kVarDate: {
      std::string text = FormatDateTime("c", FValue.d, settings);
      // An empty formatted date is treated as a failed conversion rather than returned as empty
      // text.
      if (text.empty()) CastError(kVarUString);
      return text;
    }
    case kVarBoolean:
      return FValue.i != 0 ? "True" : "False";
    case kVarDecimal:
      return ScaledText(FSign != 0, DecimalMagnitude(FHigh32, FValue.u), FScale,
                        settings.decimal_separator);
    default:
      break;
  }
  if (HoldsText()) return *FValue.text;
  CastError(kVarUString);
}

Variant Variant::AsType(uint16_t var_type, const FormatSettings& settings) const {
  // An identical type code returns a copy without checks, even for arrays.
  if (var_type == FType) return *this;
  if (IsArray() || (var_type & kVarArray) != 0) CastError(var_type);
  switch (var_type) {
    case kVarEmpty:
      return Variant();
    case kVarNull:
      return Null();
    case kVarSmallint:
      // The value is range-checked before the narrowing cast, so the cast never wraps: 40000
      // raises overflow for Smallint.
      return Variant(static_cast<int16_t>(ToRangeInt(INT16_MIN, INT16_MAX, var_type, settings)));
    case kVarInteger:
      return Variant(static_cast<int32_t>(ToRangeInt(INT32_MIN, INT32_MAX, var_type, settings)));
    case kVarShortInt:
      return Variant(static_cast<int8_t>(ToRangeInt(INT8_MIN, INT8_MAX, var_type, settings)));
    case kVarByte:
      return Variant(static_cast<uint8_t>(ToRangeInt(0, UINT8_MAX, var_type, settings)));
    case kVarWord:
      return Variant(static_cast<uint16_t>(ToRangeInt(0, UINT16_MAX, var_type, settings)));
    case kVarLongWord:
      return Variant(static_cast<uint32_t>(ToRangeInt(0, UINT32_MAX, var_type, settings)));
    case kVarInt64:
      return Variant(ToInt64(settings));
    case kVarUInt64:
      return Variant(ToUInt64(settings));
    case kVarSingle: {
      const double d = ToDouble(settings);
      // Only finite values beyond the float range raise overflow; infinities and NaN pass through
      // unchanged.
      if (std::isfinite(d) && std::fabs(d) > std::numeric_limits<float>::max()) {
        OverflowError(var_type);
      }
      return Variant(static_cast<float>(d));
    }
    case kVarDouble:
      return Variant(ToDouble(settings));
    case kVarDate:
      return Date(ToDateTime(settings));
    case kVarCurrency: {
      const Number n = ToNumber(var_type, settings);
      constexpr int64_t kLimit = INT64_MAX / kCurrencyScale;
      // Signed whole numbers from any source but Decimal scale exactly. A decimal's whole number
      // is rounded, so decimals, fractions and unsigned values take the double path instead: 2.5
      // becomes 25000.
      const bool whole = FType != kVarDecimal && n.is_integer && !n.is_unsigned;
      if (whole) {
        if (n.i > kLimit || n.i < -kLimit) OverflowError(var_type);
        return Currency(n.i * kCurrencyScale);
      }
      const double r = std::nearbyint(n.d * kCurrencyScale);
      // The lower limit is exclusive here, so a result of exactly -2 to the power 63 also raises
      // overflow.
      if (!(r > -9223372036854775808.0 && r < 9223372036854775808.0)) OverflowError(var_type);
      return Currency(static_cast<int64_t>(r));
    }
    case kVarBoolean:
      return Variant(ToBoolean(settings));
    case kVarDecimal: {
      const Number n = ToNumber(var_type, settings);
      if (FType == kVarCurrency) {
        const bool negative = FValue.i < 0;
        const uint64_t magnitude =
            negative ? ~static_cast<uint64_t>(FValue.i) + 1 : static_cast<uint64_t>(FValue.i);
        // Currency converts exactly at scale 4: -1.5 becomes magnitude 15000 with the negative
        // flag.
        return Decimal({4, negative, 0, magnitude});
      }
      // Other sources convert only when ToNumber yields an exact integer, at scale 0. Floating
      // values raise a cast error rather than being rounded.
      if (!n.is_integer) CastError(var_type);
      if (n.is_unsigned) return Decimal({0, false, 0, n.u});
      const bool negative = n.i < 0;
      return Decimal({0, negative, 0,
                      negative ? ~static_cast<uint64_t>(n.i) + 1 : static_cast<uint64_t>(n.i)});
    }
    case kVarOleStr:
    case kVarStrArg:
    case kVarString:
    case kVarUString:
      // Text targets format the value with ToText and then take the requested text code.
      return Text(ToText(settings), var_type);
    default:
      CastError(var_type);
  }
}

bool Variant::operator==(const Variant& other) const {
  // Equal values of different types compare unequal: Integer 1 is not equal to Int64 1.
  if (FType != other.FType) return false;
  if (IsArray()) {
    // Arrays compare their low bound and then each element with this same operator.
    return FValue.array->low_bound == other.FValue.array->low_bound &&
           FValue.array->items == other.FValue.array->items;
  }
  if (HoldsText()) return *FValue.text == *other.FValue.text;
  switch (FType) {
    case kVarSingle:
      return FValue.f == other.FValue.f;
    case kVarDouble:
    case kVarDate:
      return FValue.d == other.FValue.d;
    case kVarDecimal:
      return DecimalValue() == other.DecimalValue();
    default:
      // All other types compare the whole 64-bit member. Integer constructors write the full
      // member, so equal values match.
      return FValue.u == other.FValue.u;
  }
}

}  // namespace ds
