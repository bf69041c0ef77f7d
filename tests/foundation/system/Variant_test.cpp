/*
 * Checks the tagged value type Variant: the type code each constructor or factory gives, that
 * copies and moves own their data, and how each kind converts to text, integers, doubles, booleans
 * and dates. It also covers how AsType converts or throws, how bounded arrays store and refuse
 * elements, and how equality compares. Failures are checked by exception type:
 * EVariantTypeCastError for kinds that cannot convert, EVariantOverflowError for values out of the
 * target range, and EVariantBadIndexError for bad indexes and bad array element types. Tests are
 * table driven, with SCOPED_TRACE naming the failing case.
 */
#include "foundation/system/Variant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>

namespace ds {
namespace {

// Builds a TDateTime from calendar fields with the trailing field zero; value() assumes the fields
// encode, so only valid dates belong here.
TDateTime At(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0) {
  return TryEncodeDateTime({y, mo, d, h, mi, s, 0}).value();
}

TEST(Variant, TypeCodesOfTheValues) {
  struct Case {
    Variant value;
    uint16_t code;
  };
  // A string literal and a std::string both yield kVarUString, while Text takes the string code
  // explicitly. Array codes are the element code OR'd with kVarArray, which is the bit IsArray
  // tests.
  const Case cases[] = {
      {Variant(), kVarEmpty},
      {Variant::Null(), kVarNull},
      {Variant(int16_t{1}), kVarSmallint},
      {Variant(int32_t{1}), kVarInteger},
      {Variant(1.0f), kVarSingle},
      {Variant(1.0), kVarDouble},
      {Variant::Currency(1), kVarCurrency},
      {Variant::Date(1), kVarDate},
      {Variant::Text("a", kVarOleStr), kVarOleStr},
      {Variant::Error(5), kVarError},
      {Variant(true), kVarBoolean},
      {Variant::Decimal({}), kVarDecimal},
      {Variant(int8_t{1}), kVarShortInt},
      {Variant(uint8_t{1}), kVarByte},
      {Variant(uint16_t{1}), kVarWord},
      {Variant(uint32_t{1}), kVarLongWord},
      {Variant(int64_t{1}), kVarInt64},
      {Variant(uint64_t{1}), kVarUInt64},
      {Variant::Text("a", kVarStrArg), kVarStrArg},
      {Variant::Text("a", kVarString), kVarString},
      {Variant("a"), kVarUString},
      {Variant(std::string("a")), kVarUString},
      {Variant::Array(kVarInteger, 0, 1), kVarArray | kVarInteger},
      {Variant::Array(kVarVariant, 0, 1), kVarArray | kVarVariant},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(VariantTypeName(c.code));
    EXPECT_EQ(c.value.VarType(), c.code);
    EXPECT_EQ(c.value.IsArray(), (c.code & kVarArray) != 0);
  }
  // Text accepts only string codes; a numeric code is refused with a cast error.
  EXPECT_THROW(Variant::Text("a", kVarInteger), EVariantTypeCastError);
  EXPECT_EQ(VariantTypeName(kVarArray | kVarByte), "Array Byte");
  EXPECT_EQ(VariantTypeName(kVarUString), "UnicodeString");
}

TEST(Variant, CopiesAreDeep) {
  Variant text("first");
  Variant copy = text;
  text = Variant("second");
  // Reassigning the source must leave the copy unchanged.
  EXPECT_EQ(copy.ToText(), "first");

  Variant inner = Variant::Array(kVarInteger, 0, 1);
  inner.SetElement(0, int32_t{7});
  Variant outer = Variant::Array(kVarVariant, 0, 1);
  // Storing inner takes its value at that moment, so the later store of 8 into inner is not seen
  // through outer.
  outer.SetElement(0, inner);
  outer.SetElement(1, "x");
  Variant outer_copy = outer;
  inner.SetElement(0, int32_t{8});
  // GetElement returns a separate value, so changing it alters nothing until it is stored back
  // into outer_copy, and that store leaves outer still at 7.
  Variant changed = outer_copy.GetElement(0);
  changed.SetElement(0, int32_t{9});
  outer_copy.SetElement(0, changed);
  EXPECT_EQ(outer.GetElement(0).GetElement(0).ToInt32(), 7);
  EXPECT_EQ(outer_copy.GetElement(0).GetElement(0).ToInt32(), 9);
  EXPECT_EQ(outer.GetElement(1).ToText(), "x");

  // Assigning an element of an array to the array itself copies before releasing.
  outer = outer.GetElement(0);
  // outer now holds the nested integer array itself, not a variant array around it.
  EXPECT_EQ(outer.VarType(), kVarArray | kVarInteger);
  EXPECT_EQ(outer.GetElement(0).ToInt32(), 7);

  Variant moved = std::move(outer_copy);
  EXPECT_TRUE(outer_copy.IsEmpty());  // NOLINT: a moved-from value is empty
  // The moved-to value keeps both elements, and a copy of it compares equal.
  EXPECT_EQ(moved.ArrayCount(), 2);
  EXPECT_EQ(moved, Variant(moved));
}

TEST(Variant, TextOfEachKind) {
  struct Case {
    Variant value;
    const char* text;
  };
  // Currency counts ten-thousandths, so 15000 prints as 1.5 and 1 as 0.0001, with trailing zeros
  // dropped. Decimal is given as scale, sign, a high 32-bit part and a low 64-bit part: {2, false,
  // 0, 150} is 150 divided by 10^2, and {0, false, 1, 0} is 2^64. A date with no time part prints
  // without the time. A single prints through its double value, hence the extra digits of 0.1f.
  const Case cases[] = {
      {Variant(), ""},
      {Variant::Null(), ""},
      {Variant(int32_t{-1234}), "-1234"},
      {Variant(uint32_t{4294967295u}), "4294967295"},
      {Variant(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Variant(0.1), "0.1"},
      {Variant(1e20), "1E20"},
      {Variant(0.1f), "0.100000001490116"},
      {Variant::Currency(15000), "1.5"},
      {Variant::Currency(120000), "12"},
      {Variant::Currency(-5000), "-0.5"},
      {Variant::Currency(1), "0.0001"},
      {Variant::Date(At(2024, 1, 31, 8, 5, 9)), "2024-01-31 08:05:09"},
      {Variant::Date(At(2024, 1, 31)), "2024-01-31"},
      {Variant(true), "True"},
      {Variant(false), "False"},
      {Variant::Decimal({2, false, 0, 150}), "1.5"},
      {Variant::Decimal({3, true, 0, 1}), "-0.001"},
      {Variant::Decimal({0, false, 1, 0}), "18446744073709551616"},
      {Variant::Decimal({28, false, 0xFFFFFFFF, ~uint64_t{0}}), "7.9228162514264337593543950335"},
      {Variant::Text("h\xC3\xA9", kVarString), "h\xC3\xA9"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.value.ToText(), c.text);
  }
  // Errors, arrays and a date too large to encode have no text form.
  for (const Variant& v :
       {Variant::Error(5), Variant::Array(kVarByte, 0, 0), Variant::Date(1e10)}) {
    EXPECT_THROW(v.ToText(), EVariantTypeCastError);
  }
  // The separator from FormatSettings is used for both double and currency text.
  FormatSettings comma;
  comma.decimal_separator = ',';
  EXPECT_EQ(Variant(1.5).ToText(comma), "1,5");
  EXPECT_EQ(Variant::Currency(15000).ToText(comma), "1,5");
}

TEST(Variant, IntegerConversions) {
  enum Outcome { kValue, kOverflow, kCast };
  struct Case {
    Variant value;
    Outcome outcome;
    int64_t expected;
  };
  // Fractions round half to even for doubles, currency and decimals: 2.5 gives 2, 3.5 gives 4,
  // Currency(25000) is 2.5 and gives 2, and Decimal {1, true, 0, 125} is -12.5 and gives -12. True
  // converts to -1 and Empty to 0. Text is trimmed and parsed, so " $1F " reads as hex 31 and
  // "12.5" gives 12. The lowest currency, -922337203685477.5808, rounds to -922337203685478. NaN,
  // values at or past 2^63 and the uint64 maximum overflow; empty text, Null, errors and arrays
  // cannot convert.
  const Case cases[] = {
      {Variant(), kValue, 0},
      {Variant(int32_t{-7}), kValue, -7},
      {Variant(true), kValue, -1},
      {Variant(2.5), kValue, 2},  // halves to even
      {Variant(3.5), kValue, 4},
      {Variant(-2.5), kValue, -2},
      {Variant::Currency(25000), kValue, 2},
      {Variant::Currency(123456), kValue, 12},
      {Variant::Decimal({1, true, 0, 125}), kValue, -12},
      {Variant::Decimal({1, false, 0, 135}), kValue, 14},
      {Variant::Decimal({0, false, 1, 0}), kOverflow, 0},
      {Variant::Currency(std::numeric_limits<int64_t>::min()), kValue, -922337203685478},
      {Variant("42"), kValue, 42},
      {Variant(" $1F "), kValue, 31},
      {Variant("12.5"), kValue, 12},
      {Variant("TRUE"), kValue, -1},
      {Variant(std::numeric_limits<uint64_t>::max()), kOverflow, 0},
      {Variant(1e300), kOverflow, 0},
      {Variant(std::nan("")), kOverflow, 0},
      {Variant(9223372036854775808.0), kOverflow, 0},
      {Variant("abc"), kCast, 0},
      {Variant(""), kCast, 0},
      {Variant::Null(), kCast, 0},
      {Variant::Error(1), kCast, 0},
      {Variant::Array(kVarInteger, 0, 0), kCast, 0},
  };
  for (const Case& c : cases) {
    // The trace names each case by its type and expected value.
    SCOPED_TRACE(VariantTypeName(c.value.VarType()) + " " + std::to_string(c.expected));
    switch (c.outcome) {
      case kValue:
        EXPECT_EQ(c.value.ToInt64(), c.expected);
        break;
      case kOverflow:
        EXPECT_THROW(c.value.ToInt64(), EVariantOverflowError);
        break;
      case kCast:
        EXPECT_THROW(c.value.ToInt64(), EVariantTypeCastError);
        break;
    }
  }
  // ToUInt64 holds the full unsigned range but refuses negatives; ToInt32 takes -2^31 yet
  // overflows at 2^31.
  EXPECT_EQ(Variant(std::numeric_limits<uint64_t>::max()).ToUInt64(),
            std::numeric_limits<uint64_t>::max());
  EXPECT_THROW(Variant(int32_t{-1}).ToUInt64(), EVariantOverflowError);
  EXPECT_THROW(Variant(int64_t{1} << 31).ToInt32(), EVariantOverflowError);
  EXPECT_EQ(Variant(int64_t{-(int64_t{1} << 31)}).ToInt32(), INT32_MIN);
}

TEST(Variant, OtherConversions) {
  EXPECT_EQ(Variant("1.5").ToDouble(), 1.5);
  EXPECT_EQ(Variant::Currency(15000).ToDouble(), 1.5);
  EXPECT_EQ(Variant::Decimal({2, false, 0, 150}).ToDouble(), 1.5);
  EXPECT_EQ(Variant(0.1f).ToDouble(), static_cast<double>(0.1f));
  // Boolean words are accepted and numeric text is parsed; any nonzero number is true, a negative
  // zero decimal is false, and other words are refused.
  EXPECT_TRUE(Variant("true").ToBoolean());
  EXPECT_FALSE(Variant("0").ToBoolean());
  EXPECT_TRUE(Variant(0.5).ToBoolean());
  EXPECT_TRUE(Variant::Currency(1).ToBoolean());
  EXPECT_FALSE(Variant::Decimal({5, true, 0, 0}).ToBoolean());
  EXPECT_THROW(Variant("maybe").ToBoolean(), EVariantTypeCastError);
  // Text converts to a date either as a formatted date and time or as a plain number taken as the
  // date value.
  EXPECT_EQ(Variant("2024-01-31 08:05:09").ToDateTime(), At(2024, 1, 31, 8, 5, 9));
  EXPECT_EQ(Variant("1.25").ToDateTime(), 1.25);
  EXPECT_EQ(Variant(int32_t{2}).ToDateTime(), 2.0);
}

TEST(Variant, AsTypeConvertsOrRefuses) {
  // AsType range-checks against the target: 200 fits a byte but 300 does not, -1 fails for a word,
  // 128 for a shortint and 1e39 for a single. Currency rounds to four places, so 1.23456 becomes
  // 12346, and currency to decimal keeps a scale of 4. Empty and Null targets discard the value;
  // error, dispatch and array targets, and array sources, are refused.
  EXPECT_EQ(Variant(int32_t{200}).AsType(kVarByte), Variant(uint8_t{200}));
  EXPECT_THROW(Variant(int32_t{300}).AsType(kVarByte), EVariantOverflowError);
  EXPECT_THROW(Variant(int32_t{-1}).AsType(kVarWord), EVariantOverflowError);
  EXPECT_THROW(Variant(int32_t{128}).AsType(kVarShortInt), EVariantOverflowError);
  EXPECT_THROW(Variant(1e39).AsType(kVarSingle), EVariantOverflowError);
  EXPECT_EQ(Variant(int32_t{12}).AsType(kVarUString), Variant("12"));
  EXPECT_EQ(Variant(int32_t{12}).AsType(kVarOleStr).VarType(), kVarOleStr);
  EXPECT_EQ(Variant("3").AsType(kVarCurrency), Variant::Currency(30000));
  EXPECT_EQ(Variant(1.23456).AsType(kVarCurrency), Variant::Currency(12346));
  EXPECT_EQ(Variant::Decimal({2, false, 0, 125}).AsType(kVarCurrency), Variant::Currency(12500));
  EXPECT_THROW(Variant(1e300).AsType(kVarCurrency), EVariantOverflowError);
  EXPECT_EQ(Variant::Currency(15000).AsType(kVarDecimal), Variant::Decimal({4, false, 0, 15000}));
  EXPECT_EQ(Variant(int64_t{-5}).AsType(kVarDecimal), Variant::Decimal({0, true, 0, 5}));
  EXPECT_EQ(Variant(int32_t{0}).AsType(kVarBoolean), Variant(false));
  EXPECT_EQ(Variant("x").AsType(kVarEmpty), Variant());
  EXPECT_EQ(Variant("x").AsType(kVarNull), Variant::Null());
  EXPECT_THROW(Variant(int32_t{1}).AsType(kVarError), EVariantTypeCastError);
  EXPECT_THROW(Variant(int32_t{1}).AsType(kVarDispatch), EVariantTypeCastError);
  EXPECT_THROW(Variant(int32_t{1}).AsType(kVarArray | kVarInteger), EVariantTypeCastError);
  EXPECT_THROW(Variant::Array(kVarInteger, 0, 0).AsType(kVarInteger), EVariantTypeCastError);
}

TEST(Variant, OneDimensionalArrays) {
  // Bounds are inclusive, so 1 to 3 gives three elements, each starting at zero.
  Variant a = Variant::Array(kVarByte, 1, 3);
  EXPECT_EQ(a.VarType(), kVarArray | kVarByte);
  EXPECT_EQ(a.ArrayLowBound(), 1);
  EXPECT_EQ(a.ArrayHighBound(), 3);
  EXPECT_EQ(a.ArrayCount(), 3);
  EXPECT_EQ(a.GetElement(1), Variant(uint8_t{0}));
  // SetElement converts the value to the element type with the same range check as AsType, and a
  // refused store leaves the element as it was.
  a.SetElement(2, int32_t{200});
  EXPECT_EQ(a.GetElement(2), Variant(uint8_t{200}));
  EXPECT_THROW(a.SetElement(2, int32_t{300}), EVariantOverflowError);
  EXPECT_EQ(a.GetElement(2), Variant(uint8_t{200}));  // unchanged by the refused store
  // Indexes outside the bounds, including the int32 extremes, throw for both reading and writing.
  for (int32_t bad : {0, 4, INT32_MIN, INT32_MAX}) {
    EXPECT_THROW(a.GetElement(bad), EVariantBadIndexError);
    EXPECT_THROW(a.SetElement(bad, int32_t{1}), EVariantBadIndexError);
  }
  // A non-array has no elements to index.
  EXPECT_THROW(Variant(int32_t{1}).GetElement(0), EVariantBadIndexError);

  // New elements start at their type's empty value: empty text, error 0, or Empty for variant
  // elements.
  EXPECT_EQ(Variant::Array(kVarOleStr, 0, 0).GetElement(0), Variant::Text("", kVarOleStr));
  EXPECT_EQ(Variant::Array(kVarError, 0, 0).GetElement(0), Variant::Error(0));
  EXPECT_TRUE(Variant::Array(kVarVariant, 0, 0).GetElement(0).IsEmpty());
  // A high bound below the low bound gives a zero-length array, even for the widest inverted span.
  EXPECT_EQ(Variant::Array(kVarDouble, 5, 4).ArrayCount(), 0);
  EXPECT_EQ(Variant::Array(kVarDouble, INT32_MAX, INT32_MIN).ArrayCount(), 0);
  // These codes cannot be array element types, and each refusal is a bad index error.
  for (uint16_t bad : {kVarEmpty, kVarNull, kVarDispatch, kVarUnknown, kVarString, kVarUString,
                       kVarAny, uint16_t{15}}) {
    EXPECT_THROW(Variant::Array(bad, 0, 1), EVariantBadIndexError) << bad;
  }
  EXPECT_EQ(Variant(int32_t{1}).ArrayCount(), 0);
}

TEST(Variant, EqualityIsByCodeAndValue) {
  // Equality needs the same type code as well as the same value: int32 1 differs from int64 1, and
  // UnicodeString from String. Doubles compare numerically, so zeros of both signs are equal and
  // NaN equals nothing. Arrays compare by bounds and elements, so shifting the bounds breaks
  // equality.
  EXPECT_EQ(Variant(int32_t{1}), Variant(int32_t{1}));
  EXPECT_NE(Variant(int32_t{1}), Variant(int64_t{1}));
  EXPECT_NE(Variant("a"), Variant::Text("a", kVarString));
  EXPECT_NE(Variant("a"), Variant("b"));
  EXPECT_EQ(Variant(0.0), Variant(-0.0));
  EXPECT_NE(Variant(std::nan("")), Variant(std::nan("")));
  Variant a = Variant::Array(kVarInteger, 0, 1);
  Variant b = a;
  EXPECT_EQ(a, b);
  b.SetElement(1, int32_t{1});
  EXPECT_NE(a, b);
  EXPECT_NE(Variant::Array(kVarInteger, 0, 1), Variant::Array(kVarInteger, 1, 2));
}

}  // namespace
}  // namespace ds
