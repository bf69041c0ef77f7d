/*
 * Tests TAnyBuffer, a cell that stores one value together with a type code, a storage size in
 * bytes and an ownership flag, and reads it back through the As* readers. The tests first fix the
 * code, size and little-endian bytes of each kind of value. They then check the text each kind
 * gives, what the raw readers return when the storage is narrower than what they read, and the
 * ownership rules for objects, pointers, moves, Assign and SetBufferSize. TCounted lets a test
 * see, through an int the test owns, whether a cell destroyed an object it held.
 */
#include "entries/values/BufferReader.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>

namespace ds {
namespace {

// Builds a date-time from calendar fields; the result is unwrapped with value() without a check,
// so callers pass only fields that form a valid date.
TDateTime At(int32_t y, int32_t mo, int32_t d, int32_t h = 0, int32_t mi = 0, int32_t s = 0) {
  return TryEncodeDateTime({y, mo, d, h, mi, s, 0}).value();
}

// An object that counts its destructions.
class TCounted : public TObject {
 public:
  // The counter must outlive the object, because the destructor writes through this pointer.
  explicit TCounted(int* destroyed) : FDestroyed(destroyed) {}
  ~TCounted() override { ++*FDestroyed; }
  // Built once, on the first call; its class name "TCounted" is the text a cell holding this
  // object gives.
  static const ClassInfo& StaticClass() {
    static const ClassInfo info{"Test.TCounted", "TCounted", &TObject::StaticClass(), nullptr};
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int* FDestroyed;
};

// A cell made with no value is an empty byte cell that owns nothing, and every reader gives zero,
// an empty text or an empty variant.
TEST(TAnyBuffer, EmptyCell) {
  const TAnyBuffer cell = TAnyBuffer::New();
  EXPECT_EQ(cell.BufferType, abtBytes);
  EXPECT_EQ(uint32_t{cell.FSize}, 0u);
  EXPECT_EQ(static_cast<void*>(cell.PMem), nullptr);
  EXPECT_FALSE(cell.OwnsBuffer);
  EXPECT_EQ(cell.AsString(), "");
  EXPECT_EQ(cell.AsHex(), "");
  EXPECT_TRUE(cell.AsBytes().empty());
  EXPECT_EQ(cell.DataLength(), 0u);
  EXPECT_EQ(cell.AsInt64(), 0);
  EXPECT_EQ(cell.AsChar(), 0);
  EXPECT_EQ(cell.AsAnsiChar(), 0);
  EXPECT_TRUE(cell.AsVariant().IsEmpty());
}

// Each case fixes the type code, the storage size and the stored bytes in little-endian order. For
// example, "abc" is kept as three UTF-16 units plus a zero unit, (3 + 1) × 2 = 8 bytes, and the
// 80-bit extended 1.0 is the significand 0x8000000000000000 followed by the exponent 0x3FFF.
TEST(TAnyBuffer, CodesSizesAndStorageBytes) {
  TPLDateTime stamp;
  stamp.FDTData = 0x0123456789ABCDEF;
  struct Case {
    const char* name;
    std::function<TAnyBuffer()> make;
    uint8_t code;
    uint32_t size;
    const char* hex;  // null: not checked
  };
  // The variant's bytes are left unchecked. The pointer and class cases keep no storage, which is
  // why they show size 0.
  const Case cases[] = {
      {"int32", [] { return TAnyBuffer::New(int32_t{-2}); }, abtInteger, 4, "FEFFFFFF"},
      {"bool", [] { return TAnyBuffer::New(true); }, abtBoolean, 1, "01"},
      {"extended", [] { return TAnyBuffer::New(1.0L); }, abtExtended, 10, "0000000000000080FF3F"},
      {"text", [] { return TAnyBuffer::New("abc"); }, abtString, 8, "6100620063000000"},
      {"ansi", [] { return TAnyBuffer::New(AnsiText{"ustar"}); }, abtAnsiString, 6, "757374617200"},
      {"variant", [] { return TAnyBuffer::New(Variant(int32_t{1})); }, abtVariant, 16, nullptr},
      {"int64", [] { return TAnyBuffer::New(int64_t{1}); }, abtInt64, 8, "0100000000000000"},
      {"utf8", [] { return TAnyBuffer::New(Utf8Text{"abc"}); }, abtUTF8String, 4, "61626300"},
      {"datetime", [] { return TAnyBuffer::New(DateTimeValue{1.5}); }, abtDateTime, 8,
       "000000000000F83F"},
      {"bytes",
       [] {
         return TAnyBuffer::New(TBytes{1, 2, 0xAB});
       },
       abtBytes, 3, "0102AB"},
      {"no bytes", [] { return TAnyBuffer::New(TBytes{}); }, abtBytes, 0, ""},
      {"uint32", [] { return TAnyBuffer::New(uint32_t{1}); }, abtCardinal, 4, "01000000"},
      {"uint16", [] { return TAnyBuffer::New(uint16_t{0x1234}); }, abtWord, 2, "3412"},
      {"uint8", [] { return TAnyBuffer::New(uint8_t{200}); }, abtByte, 1, "C8"},
      {"single", [] { return TAnyBuffer::New(1.0f); }, abtSingle, 4, "0000803F"},
      {"double", [] { return TAnyBuffer::New(1.0); }, abtDouble, 8, "000000000000F03F"},
      {"date", [] { return TAnyBuffer::New(DateValue{1.0}); }, abtDate, 8, "000000000000F03F"},
      {"time", [] { return TAnyBuffer::New(TimeValue{0.5}); }, abtTime, 8, "000000000000E03F"},
      {"stamp", [&] { return TAnyBuffer::New(stamp); }, abtPLDateTime, 8, "EFCDAB8967452301"},
      {"uint64", [] { return TAnyBuffer::New(~uint64_t{0}); }, abtUInt64, 8, "FFFFFFFFFFFFFFFF"},
      {"int array",
       [] {
         return TAnyBuffer::New(TIntegerArray{1, -1, 2});
       },
       abtIntegerArray, 12, "01000000FFFFFFFF02000000"},
      {"float array",
       [] {
         return TAnyBuffer::New(TSingleArray{1.0f, 2.0f});
       },
       abtSingleArray, 8, "0000803F00000040"},
      {"pointer", [] { return TAnyBuffer::New(static_cast<void*>(nullptr), false); }, abtPointer, 0,
       ""},
      {"class", [] { return TAnyBuffer::New(&TObject::StaticClass()); }, abtClass, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TAnyBuffer cell = c.make();
    EXPECT_EQ(cell.BufferType, c.code);
    EXPECT_EQ(uint32_t{cell.FSize}, c.size);
    // A cell owns its storage exactly when it has some, so the zero-size pointer, class and
    // empty-bytes cases own nothing.
    EXPECT_EQ(cell.OwnsBuffer, c.size > 0);
    if (c.hex != nullptr) {
      EXPECT_EQ(cell.AsHex(), c.hex);
    }
  }
  // An error cell is not built through New; it is set on a default cell and then keeps 4 bytes of
  // storage.
  TAnyBuffer error;
  error.SetErrorValue(5);
  EXPECT_EQ(error.BufferType, abtError);
  EXPECT_EQ(uint32_t{error.FSize}, 4u);
}

TEST(TAnyBuffer, DataLengthLeavesOutTheTerminator) {
  // The UTF-16 text "abc" keeps 8 bytes but reports 7: only one byte of the two-byte terminator is
  // left out. The same rule turns the 2-byte storage of "" into a length of 1.
  EXPECT_EQ(TAnyBuffer::New("abc").DataLength(), 7u);  // one byte less, not one unit
  EXPECT_EQ(TAnyBuffer::New(AnsiText{"ustar"}).DataLength(), 5u);
  EXPECT_EQ(TAnyBuffer::New(Utf8Text{"abc"}).DataLength(), 3u);
  EXPECT_EQ(TAnyBuffer::New(TBytes{1, 2, 3}).DataLength(), 3u);
  EXPECT_EQ(TAnyBuffer::New(int64_t{1}).DataLength(), 8u);
  EXPECT_EQ(TAnyBuffer::New("").DataLength(), 1u);
}

TEST(TAnyBuffer, TextOfEachKind) {
  // Makes the class's function-local info exist before any cell reads the object's class.
  TCounted::StaticClass();
  int destroyed = 0;
  TCounted object(&destroyed);
  TPLDateTime stamp;
  stamp.SetDateTime(At(2024, 1, 31, 8, 5, 9));
  struct Case {
    const char* name;
    std::function<TAnyBuffer()> make;
    std::string text;
  };
  const Case cases[] = {
      {"true", [] { return TAnyBuffer::New(true); }, "-1"},
      {"false", [] { return TAnyBuffer::New(false); }, "0"},
      {"int32", [] { return TAnyBuffer::New(int32_t{-5}); }, "-5"},
      {"uint32", [] { return TAnyBuffer::New(uint32_t{4294967295u}); }, "4294967295"},
      {"uint16", [] { return TAnyBuffer::New(uint16_t{65535}); }, "65535"},
      {"uint8", [] { return TAnyBuffer::New(uint8_t{200}); }, "200"},
      {"int64", [] { return TAnyBuffer::New(int64_t{-1} << 40); }, "-1099511627776"},
      {"uint64", [] { return TAnyBuffer::New(~uint64_t{0}); }, "18446744073709551615"},
      {"double", [] { return TAnyBuffer::New(0.1); }, "0.1"},
      {"single", [] { return TAnyBuffer::New(0.1f); }, "0.100000001490116"},
      {"extended", [] { return TAnyBuffer::New(1.5L); }, "1.5"},
      {"text", [] { return TAnyBuffer::New("h\xE2\x82\xAC"); }, "h\xE2\x82\xAC"},
      {"ansi", [] { return TAnyBuffer::New(AnsiText{"\xE9t\xE9"}); }, "\xC3\xA9t\xC3\xA9"},
      {"utf8", [] { return TAnyBuffer::New(Utf8Text{"\xC3\xA9"}); }, "\xC3\xA9"},
      {"utf8 ill-formed", [] { return TAnyBuffer::New(Utf8Text{"a\xFF"}); }, "a\xEF\xBF\xBD"},
      {"datetime", [] { return TAnyBuffer::New(DateTimeValue{At(2024, 1, 31, 8, 5, 9)}); },
       "2024-01-31 08:05:09"},
      {"midnight", [] { return TAnyBuffer::New(DateTimeValue{At(2024, 1, 31)}); },
       "2024-01-31 00:00:00"},
      {"date", [] { return TAnyBuffer::New(DateValue{At(2024, 1, 31, 8, 5, 9)}); }, "2024-01-31"},
      {"time", [] { return TAnyBuffer::New(TimeValue{At(2024, 1, 31, 8, 5, 9)}); }, "08:05:09"},
      {"bad date", [] { return TAnyBuffer::New(DateTimeValue{1e10}); }, ""},
      {"bytes",
       [] {
         return TAnyBuffer::New(TBytes{0xAB, 0x01});
       },
       "AB01"},
      {"pointer", [] { return TAnyBuffer::New(reinterpret_cast<void*>(11259375), false); },
       "ABCDEF"},
      {"null pointer", [] { return TAnyBuffer::New(static_cast<void*>(nullptr), false); }, ""},
      {"object", [&] { return TAnyBuffer::New(static_cast<TObject*>(&object), false); },
       "TCounted"},
      {"class", [] { return TAnyBuffer::New(&TObject::StaticClass()); }, "TObject"},
      {"variant", [] { return TAnyBuffer::New(Variant(int32_t{1234})); }, "1234"},
      {"variant error", [] { return TAnyBuffer::New(Variant::Error(1)); }, ""},
      {"stamp", [&] { return TAnyBuffer::New(stamp); }, "2024-01-31 08:05:09"},
      {"no stamp", [] { return TAnyBuffer::New(TPLDateTime{}); }, ""},
      {"int array",
       [] {
         return TAnyBuffer::New(TIntegerArray{1, -2, 3});
       },
       "1 -2 3"},
      {"float array",
       [] {
         return TAnyBuffer::New(TSingleArray{0.5f, 2.0f});
       },
       "0.5 2"},
      {"error",
       [] {
         TAnyBuffer b;
         b.SetErrorValue(5);
         return b;
       },
       "5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.make().AsString(), c.text);
  }
  // The object cell was made without ownership, so none of the temporary cells built in the loop
  // destroyed the stack object.
  EXPECT_EQ(destroyed, 0);  // a reference that is not owned is never destroyed
}

TEST(TAnyBuffer, AnsiAndUtf8Texts) {
  // ANSI and UTF-8 cells give their bytes up to the first zero, unconverted.
  EXPECT_EQ(TAnyBuffer::New(AnsiText{"\xE9t\xE9"}).AsAnsiString(), "\xE9t\xE9");
  // The cut at the first zero byte is taken from the stored bytes, not from the string's length: 4
  // bytes go in, but only "ab" comes back.
  EXPECT_EQ(TAnyBuffer::New(AnsiText{std::string("ab\0c", 4)}).AsAnsiString(), "ab");
  EXPECT_EQ(TAnyBuffer::New(Utf8Text{"\xC3\xA9"}).AsAnsiString(), "\xC3\xA9");
  // Other codes: the text in the code page.
  EXPECT_EQ(TAnyBuffer::New("\xC3\xA9t\xC3\xA9").AsAnsiString(), "\xE9t\xE9");
  // A character the code page cannot hold becomes "?".
  EXPECT_EQ(TAnyBuffer::New("\xE4\xB8\xAD").AsAnsiString(), "?");
  EXPECT_EQ(TAnyBuffer::New(int32_t{42}).AsAnsiString(), "42");
  EXPECT_EQ(TAnyBuffer::New(static_cast<void*>(nullptr), false).AsAnsiString(), "");

  const TAnyBuffer utf8 = TAnyBuffer::New(Utf8Text{"abc"});
  EXPECT_EQ(utf8.AsUTF8String(), "abc");
  EXPECT_EQ(utf8.AsUTF8String().size(), 3u);
  // AsUTF8String hands back the stored bytes as they are, whereas AsString replaces the ill-formed
  // byte.
  EXPECT_EQ(TAnyBuffer::New(Utf8Text{"a\xFF"}).AsUTF8String(), "a\xFF");  // raw bytes
  // ANSI bytes are widened through the code page the tests assume, which maps 0x80 to U+20AC,
  // whose UTF-8 form is E2 82 AC.
  EXPECT_EQ(TAnyBuffer::New(AnsiText{"\x80"}).AsUTF8String(), "\xE2\x82\xAC");
  EXPECT_EQ(TAnyBuffer::New("x").AsUTF8String(), "x");
  // AsChar gives the first UTF-16 unit, and AsAnsiChar the first stored byte.
  EXPECT_EQ(TAnyBuffer::New("abc").AsChar(), u'a');
  EXPECT_EQ(TAnyBuffer::New(AnsiText{"ustar"}).AsAnsiChar(), 'u');
}

TEST(TAnyBuffer, RawReadersStayInsideTheStorage) {
  // Reading a wider kind than the cell holds reads the stored bytes and zeros beyond them.
  EXPECT_EQ(TAnyBuffer::New(uint8_t{200}).AsInt64(), 200);
  EXPECT_EQ(TAnyBuffer::New(uint8_t{200}).AsUInt64(), 200u);
  EXPECT_EQ(TAnyBuffer::New(uint16_t{0x1234}).AsCardinal(), 0x1234u);
  // The single byte 01 followed by seven zero bytes is the bit pattern 0x0000000000000001, the
  // smallest positive double.
  EXPECT_EQ(TAnyBuffer::New(true).AsDouble(), 4.9406564584124654e-324);  // byte 01, zeros
  // The 4 bytes fill the low significand; the exponent bytes read as zero: a denormal.
  EXPECT_EQ(TAnyBuffer::New(1.0f).AsReal(),
            std::ldexp(static_cast<long double>(0x3F800000), -16445));
  // Only whole 4-byte elements are read: 7 bytes give one element, and a single byte gives none.
  EXPECT_EQ(TAnyBuffer::New(TBytes{1, 0, 0, 0, 2, 0, 0}).AsIntegerArray(), TIntegerArray{1});
  EXPECT_EQ(TAnyBuffer::New(TBytes{9}).AsIntegerArray(), TIntegerArray{});
  // The one stored byte fills the low byte of the UTF-16 unit; the high byte reads as zero.
  EXPECT_EQ(TAnyBuffer::New(TBytes{0x41}).AsChar(), u'A');
  EXPECT_EQ(TAnyBuffer::New(TBytes{0x41}).AsString(), "41");
  // A cell without storage reads as zero.
  EXPECT_EQ(TAnyBuffer::New(static_cast<void*>(reinterpret_cast<void*>(0x1234)), false).AsInt64(),
            0);
  // Documented: a 4-byte storage reads signed, whatever its code.
  EXPECT_EQ(TAnyBuffer::New(uint32_t{4294967295u}).AsInt64(), -1);
  EXPECT_EQ(TAnyBuffer::New(int64_t{-7}).AsInt64(), -7);
}

TEST(TAnyBuffer, ValuesReadBack) {
  EXPECT_EQ(TAnyBuffer::New(TIntegerArray{1, -1, 2}).AsIntegerArray(), (TIntegerArray{1, -1, 2}));
  EXPECT_EQ(TAnyBuffer::New(TSingleArray{0.5f, 2.5f}).AsSingleArray(), (TSingleArray{0.5f, 2.5f}));
  EXPECT_EQ(TAnyBuffer::New(1.0L / 3).AsReal(), 1.0L / 3);
  EXPECT_EQ(TAnyBuffer::New(0.1f).AsSingle(), 0.1f);
  EXPECT_EQ(TAnyBuffer::New(DateTimeValue{1.25}).AsDateTime(), 1.25);
  TPLDateTime stamp;
  stamp.FDTData = 0x0123456789ABCDEF;
  EXPECT_EQ(TAnyBuffer::New(stamp).AsUTCFileTime(), stamp);
  EXPECT_EQ(TAnyBuffer::New(TBytes{1, 2}).AsBytes(), (TBytes{1, 2}));
  Variant array = Variant::Array(kVarVariant, 0, 1);
  array.SetElement(0, "text");
  // The comparison with the original array shows the cell kept the whole array, including its text
  // element.
  EXPECT_EQ(TAnyBuffer::New(array).AsVariant(), array);
  EXPECT_EQ(TAnyBuffer::New(&TObject::StaticClass()).AsClass(), &TObject::StaticClass());
}

// An error is a type code, not a separate flag, so any later store clears it and GetErrorValue
// reads 0 again.
TEST(TAnyBuffer, ErrorValueLastsUntilTheNextStore) {
  TAnyBuffer cell;
  EXPECT_FALSE(cell.IsError());
  EXPECT_EQ(cell.GetErrorValue(), 0);
  cell.SetErrorValue(5);
  EXPECT_TRUE(cell.IsError());
  EXPECT_EQ(cell.GetErrorValue(), 5);
  cell.SetValue(int32_t{7});
  EXPECT_FALSE(cell.IsError());
  EXPECT_EQ(cell.GetErrorValue(), 0);
}

TEST(TAnyBuffer, OwnedObjectsDieWithTheirValuePointersNever) {
  int destroyed = 0;
  {
    TAnyBuffer cell;
    // From here on, the cell destroys this object when it stores something else or is destroyed
    // itself.
    cell.SetValue(new TCounted(&destroyed), true);  // NOLINT: the cell takes ownership
    TObject* held = cell.AsObject();
    // Storing the object the cell already owns must not destroy it first; otherwise the cell would
    // go on holding a dangling pointer.
    cell.SetValue(held, true);  // the same object again: kept, not destroyed
    EXPECT_EQ(destroyed, 0);
    cell.SetValue(int32_t{1});
    EXPECT_EQ(destroyed, 1);

    TCounted unowned(&destroyed);
    cell.SetValue(static_cast<TObject*>(&unowned), false);
    cell.SetValue(int32_t{2});
    // Replacing an object stored without ownership leaves it alive.
    EXPECT_EQ(destroyed, 1);

    cell.SetValue(new TCounted(&destroyed), true);  // NOLINT: freed with the cell
    // Moving hands the object to the new cell, so the moved-from cell must not destroy it as well.
    TAnyBuffer moved = std::move(cell);
    EXPECT_EQ(static_cast<void*>(cell.PMem), nullptr);  // NOLINT: a moved-from cell is empty
    EXPECT_EQ(cell.BufferType, abtBytes);
    EXPECT_EQ(destroyed, 1);
  }
  // Counted at scope end: one for the object the moved-to cell owned, and one for the unowned
  // stack object.
  EXPECT_EQ(destroyed, 3);  // the moved object once, with its new holder; the stack one too

  // A pointer's block is never freed by the cell, even when it says it owns it.
  void* block = std::malloc(16);
  {
    TAnyBuffer cell;
    // OwnsBuffer reports true here, yet neither the next store nor the cell's destruction frees
    // the block.
    cell.SetValue(block, true);
    EXPECT_TRUE(cell.OwnsBuffer);
    cell.SetValue(int32_t{3});
    cell.SetValue(block, true);
  }
  std::memset(block, 0, 16);  // still ours: ASan reports a use after free otherwise
  std::free(block);
}

// Assign copies values, not references. An object copies as an unowned abtObject cell with no
// pointer, the old text in the target is released, and texts, variants and empty byte cells get
// storage of their own.
TEST(TAnyBuffer, AssignCopiesValuesNotReferences) {
  int destroyed = 0;
  TAnyBuffer source;
  source.SetValue(new TCounted(&destroyed), true);  // NOLINT: owned by source
  TAnyBuffer copy;
  copy.SetValue("old");
  copy.Assign(source);
  EXPECT_EQ(copy.BufferType, abtObject);
  EXPECT_EQ(static_cast<void*>(copy.PMem), nullptr);
  EXPECT_FALSE(copy.OwnsBuffer);
  EXPECT_NE(source.AsObject(), nullptr);  // the source keeps its object
  EXPECT_EQ(destroyed, 0);

  // The destruction counted on the next line happens here: the source owned the object and now
  // stores a text.
  source.SetValue("abc");
  copy.Assign(source);
  EXPECT_EQ(destroyed, 1);
  source.SetValue("different");
  EXPECT_EQ(copy.AsString(), "abc");
  EXPECT_EQ(uint32_t{copy.FSize}, 8u);

  Variant text("deep");
  source.SetValue(text);
  copy.Assign(source);
  source.SetValue(int32_t{0});  // the source's variant is gone; the copy has its own
  EXPECT_EQ(copy.AsVariant(), text);
  // Assigning a cell to itself must not release the variant before reading it.
  copy.Assign(copy);  // assigning a cell to itself changes nothing
  EXPECT_EQ(copy.AsVariant(), text);

  source.SetValue(TBytes{});
  copy.Assign(source);
  EXPECT_EQ(copy.BufferType, abtBytes);
  EXPECT_EQ(uint32_t{copy.FSize}, 0u);
  EXPECT_EQ(static_cast<void*>(copy.PMem), nullptr);
}

// SetBufferSize keeps the leading bytes and zero-fills any growth. A size of 0 returns false and
// turns the cell back into an empty, unowned byte cell.
TEST(TAnyBuffer, StorageResizesInPlaceKeepingItsFirstBytes) {
  TAnyBuffer cell = TAnyBuffer::New(TBytes{1, 2, 3, 4});
  EXPECT_TRUE(cell.SetBufferSize(2));
  EXPECT_EQ(cell.AsHex(), "0102");
  EXPECT_TRUE(cell.SetBufferSize(4));
  EXPECT_EQ(cell.AsHex(), "01020000");  // new bytes are zero
  EXPECT_FALSE(cell.SetBufferSize(0));
  EXPECT_EQ(static_cast<void*>(cell.PMem), nullptr);
  EXPECT_FALSE(cell.OwnsBuffer);
  EXPECT_EQ(cell.BufferType, abtBytes);

  // A variant cell releases its value before its storage changes (no leak of the text).
  TAnyBuffer variant = TAnyBuffer::New(Variant("a text long enough to live on the heap"));
  EXPECT_TRUE(variant.SetBufferSize(16));
  EXPECT_EQ(variant.BufferType, abtBytes);
  // 16 zero bytes give 32 hex digits, and the type code has become abtBytes.
  EXPECT_EQ(variant.AsHex(), std::string(32, '0'));
  EXPECT_TRUE(variant.AsVariant().IsEmpty());
}

}  // namespace
}  // namespace ds
