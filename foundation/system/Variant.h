#pragma once
// Variant: the tagged value of metadata, fields, property trees and driver results, with the
// type codes of OLE Automation variants. Copies are deep (texts and arrays are never shared).
// One object is used by one thread at a time.
//   Variant v = int32_t{1234};
//   v.AsType(kVarDouble).ToText()     "1234"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/Exceptions.h"
#include "foundation/system/Utils.h"
#include "foundation/text/FormatSettings.h"

namespace ds {

// Type codes, those of OLE Automation variants plus the string codes 72, 256 and 258:
//   0 empty       1 null        2 int16       3 int32       4 single      5 double
//   6 currency    7 date        8 OLE string  9 dispatch   10 error      11 Boolean
//  12 variant    13 unknown    14 decimal    16 int8       17 uint8      18 uint16
//  19 uint32     20 int64      21 uint64     72 string argument         256 ANSI string
// 257 any      258 UTF-16 string            4095 type mask
// The flag 2000h marks a one-dimensional array whose elements have the type in the low 12
// bits (12 for an array of variants). Text is held as UTF-8 whatever the string code says;
// the code only records the kind. Dispatch and unknown values (9, 13) carry no interface
// here, only their code. A date is a TDateTime (days since 1899-12-30); a currency counts
// units of 1/10000.
constexpr uint16_t kVarEmpty = 0;
constexpr uint16_t kVarNull = 1;
constexpr uint16_t kVarSmallint = 2;
constexpr uint16_t kVarInteger = 3;
constexpr uint16_t kVarSingle = 4;
constexpr uint16_t kVarDouble = 5;
constexpr uint16_t kVarCurrency = 6;
constexpr uint16_t kVarDate = 7;
constexpr uint16_t kVarOleStr = 8;
constexpr uint16_t kVarDispatch = 9;
constexpr uint16_t kVarError = 10;
constexpr uint16_t kVarBoolean = 11;
constexpr uint16_t kVarVariant = 12;
constexpr uint16_t kVarUnknown = 13;
constexpr uint16_t kVarDecimal = 14;
constexpr uint16_t kVarShortInt = 16;
constexpr uint16_t kVarByte = 17;
constexpr uint16_t kVarWord = 18;
constexpr uint16_t kVarLongWord = 19;
constexpr uint16_t kVarInt64 = 20;
constexpr uint16_t kVarUInt64 = 21;
constexpr uint16_t kVarStrArg = 72;
constexpr uint16_t kVarString = 256;
constexpr uint16_t kVarAny = 257;
constexpr uint16_t kVarUString = 258;
constexpr uint16_t kVarTypeMask = 0x0FFF;
constexpr uint16_t kVarArray = 0x2000;

// The base of the variant exceptions.
class EVariantError : public Exception {
 public:
  using Exception::Exception;
};
// "Could not convert variant of type (Null) into type (Int64)"
class EVariantTypeCastError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};
// "Overflow while converting variant of type (Int64) into type (Byte)"
class EVariantOverflowError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};
// "Variant or safe array index out of bounds"; also raised for an array of an element type
// that arrays cannot hold, with "Invalid variant type".
class EVariantBadIndexError : public EVariantError {
 public:
  using EVariantError::EVariantError;
};

// A 96-bit decimal: (hi32 x 2^64 + lo64) / 10^scale, negative when negative is set.
struct VariantDecimal {
  uint8_t scale = 0;  // 0..28
  bool negative = false;
  uint32_t hi32 = 0;
  uint64_t lo64 = 0;
  bool operator==(const VariantDecimal&) const = default;
};

// The name of a type code: "Empty", "Integer", "UnicodeString", "Array Byte" ...
std::string VariantTypeName(uint16_t var_type);

// 16 bytes (code, decimal scale and sign, 32 high decimal bits, 8 bytes of value or of an
// owned text or array), so value cells can hold it in their 16-byte storage. Copies are deep.
// Conversions follow the platform's variant rules: integers from floats round half to even,
// a value that does not fit raises EVariantOverflowError, a kind that cannot convert (null
// to a number, an error code, an array to a scalar) raises EVariantTypeCastError. Texts use
// the fixed FormatSettings.
class Variant {
 public:
  Variant() noexcept : FType(kVarEmpty) { FValue.u = 0; }
  Variant(bool value);
  Variant(int8_t value);
  Variant(uint8_t value);
  Variant(int16_t value);
  Variant(uint16_t value);
  Variant(int32_t value);
  Variant(uint32_t value);
  Variant(int64_t value);
  Variant(uint64_t value);
  Variant(float value);
  Variant(double value);
  Variant(std::string_view text);  // code 258
  Variant(const std::string& text) : Variant(std::string_view(text)) {}
  Variant(const char* text) : Variant(std::string_view(text)) {}

  static Variant Null();
  static Variant Date(TDateTime value);
  static Variant Currency(int64_t ten_thousandths);
  static Variant Error(int32_t code);
  static Variant Decimal(const VariantDecimal& value);
  // A text of code 8, 72, 256 or 258; raises EVariantTypeCastError for another code.
  static Variant Text(std::string_view text, uint16_t var_type = kVarUString);
  // An array of high_bound - low_bound + 1 elements (none when high_bound is below low_bound),
  // each the zero, empty text, false or empty variant of its type. The element type is one of
  // 2 to 8, 10, 11, 12, 14 and 16 to 21; another raises EVariantBadIndexError.
  static Variant Array(uint16_t element_type, int32_t low_bound, int32_t high_bound);

  Variant(const Variant& other);
  Variant(Variant&& other) noexcept;
  Variant& operator=(const Variant& other);
  Variant& operator=(Variant&& other) noexcept;
  ~Variant() { Release(); }

  uint16_t VarType() const { return FType; }
  bool IsEmpty() const { return FType == kVarEmpty; }
  bool IsNull() const { return FType == kVarNull; }
  bool IsArray() const { return (FType & kVarArray) != 0; }

  // Arrays: bounds, count (0 for a value that is no array) and elements. GetElement and
  // SetElement raise EVariantBadIndexError outside the bounds or on a value that is no
  // array; SetElement converts the value to the element type (an array of variants keeps it).
  int32_t ArrayLowBound() const;
  int32_t ArrayHighBound() const;
  int32_t ArrayCount() const;
  Variant GetElement(int32_t index) const;
  void SetElement(int32_t index, const Variant& value);

  // The stored decimal (code 14); zero for any other code.
  VariantDecimal DecimalValue() const;

  // Conversions. ToText: empty and null give "", integers decimal, floats the general float
  // text, currency and decimal their exact decimal text, a date the "c" format, Boolean
  // "True" or "False"; error, dispatch, unknown and arrays raise EVariantTypeCastError.
  std::string ToText(const FormatSettings& settings = DefaultFormatSettings()) const;
  int32_t ToInt32(const FormatSettings& settings = DefaultFormatSettings()) const;
  int64_t ToInt64(const FormatSettings& settings = DefaultFormatSettings()) const;
  uint64_t ToUInt64(const FormatSettings& settings = DefaultFormatSettings()) const;
  double ToDouble(const FormatSettings& settings = DefaultFormatSettings()) const;
  bool ToBoolean(const FormatSettings& settings = DefaultFormatSettings()) const;
  TDateTime ToDateTime(const FormatSettings& settings = DefaultFormatSettings()) const;
  // The value converted to another type code (an array only to its own type).
  Variant AsType(uint16_t var_type, const FormatSettings& settings = DefaultFormatSettings()) const;

  // Same code and same value; texts and arrays compared deeply, floats by value.
  bool operator==(const Variant& other) const;

 private:
  struct ArrayData {
    int32_t low_bound = 0;
    std::vector<Variant> items;  // each of the element type (any type for variant arrays)
  };
  union Payload {
    int64_t i;
    uint64_t u;
    double d;
    float f;
    std::unique_ptr<std::string> text;
    std::unique_ptr<ArrayData> array;
    Payload() : u(0) {}
    // Written out: members with destructors make a defaulted one deleted. The owning Variant
    // destroys the member in use.
    ~Payload() {}  // NOLINT(modernize-use-equals-default)
  };

  struct TypeCode {
    uint16_t var_type;
  };
  explicit Variant(TypeCode code) noexcept : FType(code.var_type) { FValue.u = 0; }
  bool HoldsText() const;
  void Release() noexcept;
  void CopyFrom(const Variant& other);
  void MoveFrom(Variant& other) noexcept;
  [[noreturn]] void CastError(uint16_t target) const;
  [[noreturn]] void OverflowError(uint16_t target) const;
  // The value as a number when it is one: integers exactly, the rest as a double.
  struct Number {
    bool is_integer;
    bool is_unsigned;
    int64_t i;
    uint64_t u;
    double d;
  };
  Number ToNumber(uint16_t target, const FormatSettings& settings) const;
  int64_t ToRangeInt(int64_t low, int64_t high, uint16_t target,
                     const FormatSettings& settings) const;

  uint16_t FType;
  uint8_t FScale = 0;    // decimal
  uint8_t FSign = 0;     // decimal: 80h when negative
  uint32_t FHigh32 = 0;  // decimal
  Payload FValue;
};

static_assert(sizeof(Variant) == 16);

}  // namespace ds
