/*
 * Exercises the field layer. TDataEntryField describes one readable column of a data entry, and
 * TDataStoreFields creates, hashes and looks up such fields, falling back to a global metadata
 * table. Free functions format values and error codes. A field reads and writes through a typed
 * getter or setter installed on it, and ValueAs, Compare and IsNull results depend on that
 * function and the field's type. Most tests build fields with MakeField over TFieldEntry and check
 * the resulting texts, numbers, ordering and errors. Tests that use the global table wrap it in
 * ScopedMetaTable.
 */
#include "entries/fields/DataStorageFields.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "entries/fields/MetaDataFields.h"
#include "foundation/system/Utils.h"
#include "tests/entries/data/DataEntryTesting.h"
#include "tests/entries/metadata/MetaTableScope.h"

namespace ds {
namespace {

using testing_entries::ScopedMetaTable;

// An entry whose values the getters below read.
struct TFieldEntry : testing_entries::TValueEntry {
  // Each member backs the getter that MakeField installs for the matching field types, and the
  // defaults give zero or empty values.
  bool flag = false;
  uint8_t byte = 0;
  int32_t integer = 0;
  uint32_t cardinal = 0;
  int64_t large = 0;
  TBytes bytes;
  TDateTime date_time = 0;
  TPLDateTime stamp;
  std::string text;
  TGUID guid;
  int32_t set_calls = 0;
};

// Getters receive a TDataEntry*, and every entry read through them is made as a TFieldEntry, so
// the static cast holds.
TFieldEntry* As(TDataEntry* entry) { return static_cast<TFieldEntry*>(entry); }

const ClassInfo& DataEntryClass() { return TDataEntry::StaticClass(); }

// Creates the field for TDataEntry's class and installs the getter whose kind matches the type.
// Byte and var-byte fields share one getter, and date, date-time and time fields share another.
// Types without a case get no getter at all.
TDataEntryField* MakeField(TDataStoreFields& fields, std::string_view name,
                           TDataStorageFieldType type) {
  TDataEntryField* field = fields.CreateField(&DataEntryClass(), name, "", type);
  switch (type) {
    case ftBoolean:
      field->SetGetFunct(TfuncEntryValueAsBoolean{[](TDataEntry* e) { return As(e)->flag; }});
      break;
    case ftByte:
      field->SetGetFunct(TfuncEntryValueAsByte{[](TDataEntry* e) { return As(e)->byte; }});
      break;
    case ftInteger:
      field->SetGetFunct(TfuncEntryValueAsInteger{[](TDataEntry* e) { return As(e)->integer; }});
      break;
    case ftLongWord:
      field->SetGetFunct(TfuncEntryValueAsCardinal{[](TDataEntry* e) { return As(e)->cardinal; }});
      break;
    case ftLargeInt:
      field->SetGetFunct(TfuncEntryValueAsInt64{[](TDataEntry* e) { return As(e)->large; }});
      break;
    case ftBytes:
    case ftVarBytes:
      field->SetGetFunct(TfuncEntryValueAsBytes{[](TDataEntry* e) { return As(e)->bytes; }});
      break;
    case ftDateTime:
    case ftDate:
    case ftTime:
      field->SetGetFunct(TfuncEntryValueAsDateTime{[](TDataEntry* e) { return As(e)->date_time; }});
      break;
    case ftPLDateTime:
      field->SetGetFunct(TfuncEntryValueAsPLDateTime{[](TDataEntry* e) { return As(e)->stamp; }});
      break;
    case ftString:
      field->SetGetFunct(TfuncEntryValueAsString{[](TDataEntry* e) { return As(e)->text; }});
      break;
    case ftGuid:
      field->SetGetFunct(TfuncEntryValueAsGuid{[](TDataEntry* e) { return As(e)->guid; }});
      break;
    default:
      break;
  }
  return field;
}

// One field is reused for every type, so each SetFieldType must overwrite all of format, width and
// size left by the previous type.
TEST(DataStorageFields, SettingATypeAppliesItsFormatWidthAndSize) {
  struct Case {
    TDataStorageFieldType type;
    std::string format;
    int32_t width, size;
  };
  // The fixed FormatSettings: short date "yyyy-mm-dd", long time "hh:nn:ss".
  const Case cases[kFieldTypeCount] = {
      {ftUnknown, "", 200, 0},         {ftBoolean, "[NO|YES]", 40, 3}, {ftBytes, "0x%x", 200, 255},
      {ftByte, "0x%x", 40, 16},        {ftVarBytes, "0x%x", 200, 255}, {ftWord, "", 200, 0},
      {ftLongWord, "%d", 100, 16},     {ftSmallint, "", 200, 0},       {ftShortint, "", 200, 0},
      {ftInteger, "%d", 100, 16},      {ftLargeInt, "%d", 100, 16},    {ftString, "%s", 200, 255},
      {ftUTF8String, "%s", 200, 255},  {ftSingle, "%2.2n", 100, 16},   {ftFloat, "%2.4n", 100, 16},
      {ftExtended, "%2.6n", 100, 16},  {ftDateTime, "c", 135, 19},     {ftTime, "hh:nn:ss", 100, 8},
      {ftDate, "yyyy-mm-dd", 100, 10}, {ftGuid, "%s", 135, 38},        {ftGraphic, "", 100, 0},
      {ftObject, "%s", 200, 255},      {ftStream, "", 100, 0},         {ftPLDateTime, "c", 135, 19},
      {ftFlagInteger, "%d", 100, 16},  {ftUint64, "%d", 100, 16},      {ftVariant, "", 50, 0},
      {ftVariantArray, "", 50, 0},     {ftIntegerArray, "", 50, 0},    {ftSingleArray, "", 50, 0},
  };
  TDataEntryField field;
  for (const Case& c : cases) {
    SCOPED_TRACE(FieldTypeName(c.type));
    field.SetFieldType(c.type);
    EXPECT_EQ(field.FieldType(), c.type);
    EXPECT_EQ(field.FormatStr(), c.format);
    EXPECT_EQ(field.Width(), c.width);
    EXPECT_EQ(field.Size(), c.size);
  }
}

TEST(DataStorageFields, LegacyTypeCodesMapToTheirTypes) {
  const std::pair<uint8_t, TDataStorageFieldType> known[] = {
      {1, ftString},    {2, ftSmallint}, {3, ftInteger},   {4, ftWord},      {5, ftBoolean},
      {6, ftFloat},     {9, ftDate},     {10, ftTime},     {11, ftDateTime}, {12, ftBytes},
      {13, ftVarBytes}, {17, ftGraphic}, {25, ftLargeInt}, {32, ftGuid},     {42, ftLongWord},
      {43, ftShortint}, {44, ftByte},    {45, ftExtended}, {48, ftStream},   {50, ftObject},
      {51, ftSingle}};
  int32_t mapped = 0;
  // All 256 codes are tried so that exactly the 21 listed map to a known type; every other code
  // yields ftUnknown.
  for (int code = 0; code < 256; ++code) {
    const TDataStorageFieldType type = ConvertLegacyFieldType(static_cast<uint8_t>(code));
    if (type != ftUnknown) ++mapped;
  }
  EXPECT_EQ(mapped, 21);
  for (const auto& [code, type] : known) EXPECT_EQ(ConvertLegacyFieldType(code), type) << +code;
}

// For each character the hash shifts left by five and xors in the character, after upper-casing
// ASCII letters. For example, "AB" gives (0x41 << 5) ^ 0x42 = 0x820 ^ 0x42 = 0x862.
TEST(DataStorageFields, FieldNameHashIgnoresAsciiCase) {
  EXPECT_EQ(TDataStoreFields::HashFieldName(""), 0u);
  EXPECT_EQ(TDataStoreFields::HashFieldName("A"), 0x41u);
  EXPECT_EQ(TDataStoreFields::HashFieldName("AB"), (0x41u << 5) ^ 0x42u);
  EXPECT_EQ(TDataStoreFields::HashFieldName("abc"), TDataStoreFields::HashFieldName("ABC"));
  // Past 32 bits the hash rotates instead of losing bits.
  EXPECT_EQ(TDataStoreFields::HashFieldName("AAAAAAA"),
            std::rotl(0x41u, 30) ^ std::rotl(0x41u, 25) ^ std::rotl(0x41u, 20) ^
                std::rotl(0x41u, 15) ^ std::rotl(0x41u, 10) ^ (0x41u << 5) ^ 0x41u);
  // Non-ASCII letters keep their case.
  EXPECT_NE(TDataStoreFields::HashFieldName("é"), TDataStoreFields::HashFieldName("É"));
}

TEST(DataStorageFields, ByteTextsFollowTheFormatName) {
  TDataStoreFields fields;
  TDataEntryField* field = MakeField(fields, "Raw", ftBytes);
  auto entry = NewEntry<TFieldEntry>();
  entry->bytes = {0x01, 0x02, 0x0A};
  // With no format or "0x%x", bytes appear as upper-case hex pairs separated by spaces. "%XNS" and
  // "%xns" give lower-case hex with no spaces, and "%X32" and "%x64" give Base32 and Base64,
  // whatever the letter case.
  EXPECT_EQ(field->ValueAsStr(entry.get(), ""), "01 02 0A");
  EXPECT_EQ(field->ValueAsStr(entry.get(), "0x%x"), "01 02 0A");
  EXPECT_EQ(field->ValueAsStr(entry.get(), "%XNS"), "01020a");
  EXPECT_EQ(field->ValueAsStr(entry.get(), "%xns"), "01020a");
  EXPECT_EQ(field->ValueAsStr(entry.get(), "%X32"), BytesToBase32(entry->bytes));
  EXPECT_EQ(field->ValueAsStr(entry.get(), "%x64"), "AQIK");
  // 60 bytes encode to 80 Base64 characters, and a CRLF after the 76th brings the text to 82.
  entry->bytes.assign(60, 0xFF);
  const std::string base64 = field->ValueAsStr(entry.get(), "%X64");
  ASSERT_EQ(base64.size(), 80u + 2);
  EXPECT_EQ(base64.substr(76, 2), "\r\n");

  TDataEntryField* var_bytes = MakeField(fields, "Var", ftVarBytes);
  entry->bytes = {0xAB, 0x01};
  // Var-byte fields ignore those format names and always give lower-case hex with no spaces.
  EXPECT_EQ(var_bytes->ValueAsStr(entry.get(), ""), "ab01");
  EXPECT_EQ(var_bytes->ValueAsStr(entry.get(), "%X32"), "ab01");
}

TEST(DataStorageFields, DateTimeTexts) {
  TDataStoreFields fields;
  TDataEntryField* field = MakeField(fields, "When", ftDateTime);
  auto entry = NewEntry<TFieldEntry>();
  // A zero date gives empty text under every format except "%n" and "%N", which give "0".
  for (std::string_view format : {"", "c", "yyyy", "%n", "%N"}) {
    EXPECT_EQ(field->ValueAsStr(entry.get(), format), format == "%n" || format == "%N" ? "0" : "")
        << format;
  }
  entry->date_time = TryEncodeDateTime({2024, 1, 31, 8, 5, 9, 0}).value();
  EXPECT_EQ(field->ValueAsStr(entry.get(), ""), "2024-01-31 08:05:09");
  EXPECT_EQ(field->ValueAsString(entry.get()), "2024-01-31 08:05:09");
  EXPECT_EQ(field->ValueAsStr(entry.get(), "dd mmm yyyy"), "31 Jan 2024");
  // "%n" and ValueAsInt64 both turn the date into its file-time number.
  EXPECT_EQ(field->ValueAsStr(entry.get(), "%n"),
            std::to_string(DateTimeToFileTimeValue(entry->date_time)));
  EXPECT_EQ(field->ValueAsInt64(entry.get()),
            static_cast<int64_t>(DateTimeToFileTimeValue(entry->date_time)));
  entry->date_time = 1e9;  // beyond the year 9999
  // A date that no calendar text can hold gives "Bad" rather than throwing, and so does NaN under
  // "%n".
  EXPECT_EQ(field->ValueAsStr(entry.get(), "yyyy"), "Bad");
  entry->date_time = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(field->ValueAsStr(entry.get(), "%n"), "Bad");
}

TEST(DataStorageFields, NumberAndBooleanTexts) {
  TDataStoreFields fields;
  auto entry = NewEntry<TFieldEntry>();
  TDataEntryField* flag = MakeField(fields, "Flag", ftBoolean);
  // With no format, a boolean gives "0" or "-1", while the display text for false is "No". A
  // format such as "[false|true]" picks the part for the value and capitalises it.
  EXPECT_EQ(flag->ValueAsStr(entry.get(), ""), "0");
  EXPECT_EQ(flag->ValueAsString(entry.get()), "No");
  entry->flag = true;
  EXPECT_EQ(flag->ValueAsStr(entry.get(), ""), "-1");
  EXPECT_EQ(flag->ValueAsStr(entry.get(), "[false|true]"), "True");

  TDataEntryField* cardinal = MakeField(fields, "Cardinal", ftLongWord);
  // The largest 32-bit unsigned value survives unsigned in both text and Int64, and "%x" gives
  // upper-case hex.
  entry->cardinal = 4294967295u;
  EXPECT_EQ(cardinal->ValueAsString(entry.get()), "4294967295");
  EXPECT_EQ(cardinal->ValueAsInt64(entry.get()), 4294967295);
  EXPECT_EQ(cardinal->ValueAsStr(entry.get(), "%x"), "FFFFFFFF");

  TDataEntryField* byte = MakeField(fields, "Byte", ftByte);
  entry->byte = 200;
  // A byte displays with "0x" and upper-case hex, so 200 becomes 0xC8, yet it has no plain text.
  EXPECT_EQ(byte->ValueAsString(entry.get()), "0xC8");
  EXPECT_EQ(byte->ValueAsStr(entry.get(), ""), "");  // no plain text for bytes

  TDataEntryField* large = MakeField(fields, "Large", ftLargeInt);
  entry->large = int64_t{1} << 40;
  // ValueAsInteger clamps a 64-bit value to the int32 range: 2^40 gives INT32_MAX and -2^40 gives
  // INT32_MIN.
  EXPECT_EQ(large->ValueAsInteger(entry.get()), std::numeric_limits<int32_t>::max());
  EXPECT_EQ(large->ValueAsString(entry.get()), "1099511627776");
  entry->large = -(int64_t{1} << 40);
  EXPECT_EQ(large->ValueAsInteger(entry.get()), std::numeric_limits<int32_t>::min());
}

TEST(DataStorageFields, AFormatThatDoesNotFitTheValueRaisesTheFieldError) {
  TDataStoreFields fields;
  auto entry = NewEntry<TFieldEntry>();
  TDataEntryField* integer = MakeField(fields, "Count", ftInteger);
  TDataEntryField* text = MakeField(fields, "Name", ftString);
  entry->text = "abc";
  // Format texts as they could come from a loaded field table.
  for (std::string_view format : {"%s", "%n", "%d%d", "%s%s%s%s%n", "%"}) {
    SCOPED_TRACE(format);
    try {
      integer->ValueAsStr(entry.get(), format);
      ADD_FAILURE() << "no error";
    } catch (const EDataStoreFieldError& error) {
      EXPECT_NE(std::string(error.what()).find("\"Count\""), std::string::npos) << error.what();
    }
  }
  // A text value under "%d" throws as well, while literal text around "%s" and a width such as
  // "%5d" work.
  EXPECT_THROW(text->ValueAsStr(entry.get(), "%d"), EDataStoreFieldError);
  EXPECT_EQ(text->ValueAsStr(entry.get(), "[%s]"), "[abc]");
  EXPECT_EQ(text->ValueAsStr(entry.get(), "%s"), "abc");
  EXPECT_EQ(integer->ValueAsStr(entry.get(), "%5d"), "    0");
}

TEST(DataStorageFields, ErrorCodesUseTheErrorFunction) {
  // Error codes live in metadata lists; a metadata field shows them.
  ScopedMetaTable scope;
  TMetaDataField* field = scope.Table().AddCustom("Scan", "Scan", ftInteger);
  auto entry = NewEntry<TFieldEntry>();
  // SetAsError stores a negative code. Without an error function the text is "!ERROR! = " plus the
  // code; with one, it is that function's text for the code.
  field->SetAsError(entry.get(), -3);
  EXPECT_EQ(field->ValueAsString(entry.get()), "!ERROR! = -3");
  field->SetErrorFunct(DifferentialErrorText);
  EXPECT_EQ(field->ValueAsString(entry.get()), "Differential: Hashing failed");
}

TEST(DataStorageFields, GetterFieldsReadTheirAcceptedTypesOnly) {
  TDataStoreFields fields;
  auto entry = NewEntry<TFieldEntry>();
  TDataEntryField* flag = MakeField(fields, "Flag", ftBoolean);
  // A boolean field answers byte, cardinal and Int64 reads with 1 for true, but single and GUID
  // reads throw EFieldWrongType.
  entry->flag = true;
  EXPECT_EQ(flag->ValueAsByte(entry.get()), 1);
  EXPECT_EQ(flag->ValueAsCardinal(entry.get()), 1u);
  EXPECT_EQ(flag->ValueAsInt64(entry.get()), 1);
  EXPECT_THROW(flag->ValueAsSingle(entry.get()), EFieldWrongType);
  EXPECT_THROW(flag->ValueAsGuid(entry.get()), EFieldWrongType);

  TDataEntryField* stamp = MakeField(fields, "Stamp", ftPLDateTime);
  entry->stamp.SetDateTime(TryEncodeDateTime({2020, 5, 6, 12, 0, 0, 0}).value());
  // Reading a PL date-time as a date drops the time of day, so 12:00 becomes midnight of the same
  // day.
  EXPECT_DOUBLE_EQ(stamp->ValueAsDate(entry.get()),
                   TryEncodeDateTime({2020, 5, 6, 0, 0, 0, 0}).value());
  EXPECT_EQ(stamp->ValueAsPLDateTime(entry.get()), entry->stamp);

  // A getter of another kind than the type needs is refused, not called.
  TDataEntryField* odd = fields.CreateField(&DataEntryClass(), "Odd", "", ftGuid);
  odd->SetGetFunct(TfuncEntryValueAsBoolean{[](TDataEntry*) { return true; }});
  EXPECT_THROW(odd->ValueAsGuid(entry.get()), EFieldWrongType);
  TDataEntryField* bare = fields.CreateField(&DataEntryClass(), "Bare", "", ftInteger);
  // A field with no getter at all also throws EFieldWrongType on read.
  EXPECT_THROW(bare->ValueAsInteger(entry.get()), EFieldWrongType);

  TDataEntryField* guid = MakeField(fields, "Id", ftGuid);
  entry->guid = TGUID{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  // GUID text is braced upper-case hex in 8-4-4-4-12 groups, with the last eight bytes split into
  // two and six.
  EXPECT_EQ(guid->ValueAsString(entry.get()), "{00000001-0002-0003-0405-060708090A0B}");
  EXPECT_EQ(guid->ValueAsVariant(entry.get()).ToText(), "{00000001-0002-0003-0405-060708090A0B}");
}

TEST(DataStorageFields, OnlyTheThreeSettersWriteAndTheRestAreNotImplemented) {
  TDataStoreFields fields;
  auto entry = NewEntry<TFieldEntry>();
  TDataEntryField* flag = MakeField(fields, "Flag", ftBoolean);
  // Without an installed setter, a write throws EDataStoreFieldError.
  EXPECT_THROW(flag->SetAsBoolean(entry.get(), true), EDataStoreFieldError);  // no setter
  flag->SetSetFunct(TprocEntrySetBoolean{[](TDataEntry* e, bool v) { As(e)->flag = v; }});
  flag->SetAsBoolean(entry.get(), true);
  EXPECT_TRUE(entry->flag);
  // Clear writes the type's empty value through the setter, which is false for a boolean.
  flag->Clear(entry.get());
  EXPECT_FALSE(entry->flag);

  TDataEntryField* text = MakeField(fields, "Text", ftString);
  text->SetSetFunct(
      TprocEntrySetString{[](TDataEntry* e, const std::string& v) { As(e)->text = v; }});
  text->SetAsString(entry.get(), "set");
  EXPECT_EQ(entry->text, "set");
  // Writing with a setter of the wrong kind for the field's type throws too.
  EXPECT_THROW(flag->SetAsString(entry.get(), "x"), EDataStoreFieldError);  // type ftBoolean

  TDataEntryField* cardinal = MakeField(fields, "Cardinal", ftLongWord);
  cardinal->SetSetFunct(
      TprocEntrySetCardinal{[](TDataEntry* e, uint32_t v) { As(e)->cardinal = v; }});
  cardinal->SetAsCardinal(entry.get(), 7);
  EXPECT_EQ(entry->cardinal, 7u);

  // Only boolean, string and cardinal writes exist. Other typed setters throw "Set Value Not
  // Implemented", while SetIntegerArray throws EAbstractError instead.
  try {
    cardinal->SetAsInteger(entry.get(), 1);
    ADD_FAILURE();
  } catch (const EDataStoreFieldError& error) {
    EXPECT_STREQ(error.what(), "Set Value Not Implemented");
  }
  EXPECT_THROW(cardinal->SetAsDateTime(entry.get(), 1), EDataStoreFieldError);
  EXPECT_THROW(cardinal->SetAsObject(entry.get(), std::make_unique<TObject>().release(), true),
               EDataStoreFieldError);
  EXPECT_THROW(cardinal->SetIntegerArray(entry.get(), {}), EAbstractError);
}

TEST(DataStorageFields, NullFollowsTheEntryClass) {
  // This class is unrelated to the entry's class and derives straight from TObject.
  static const ClassInfo kOther{"Tests.TOther", "TOther", &TObject::StaticClass(), nullptr};
  TDataStoreFields fields;
  auto entry = NewEntry<TFieldEntry>();
  TDataEntryField* own = MakeField(fields, "Own", ftInteger);
  // A field is null for a null entry and for an entry outside its class and registered alternates.
  EXPECT_FALSE(own->IsNull(entry.get()));
  EXPECT_TRUE(own->IsNull(nullptr));
  TDataEntryField* other = fields.CreateField(&kOther, "Other", "", ftInteger);
  EXPECT_TRUE(other->IsNull(entry.get()));
  // After TBaseEntry's class is registered as an alternate, this entry is no longer null for the
  // field.
  other->RegisterAlternateClass(&TBaseEntry::StaticClass());
  EXPECT_FALSE(other->IsNull(entry.get()));
  // An OnGetIsNull handler, once set, decides the result regardless of class.
  other->SetOnGetIsNull([](TDataEntry*) { return true; });
  EXPECT_TRUE(other->IsNull(entry.get()));
  TDataEntryField* unknown = fields.CreateField(&DataEntryClass(), "Unknown", "", ftUnknown);
  // An ftUnknown field is null here and gives empty text.
  EXPECT_TRUE(unknown->IsNull(entry.get()));
  EXPECT_EQ(unknown->ValueAsString(entry.get()), "");
}

TEST(DataStorageFields, CompareOrdersNullAndErrorsLastAndNeverOverflows) {
  TDataStoreFields fields;
  auto high = NewEntry<TFieldEntry>();
  auto low = NewEntry<TFieldEntry>();
  TDataEntryField* integer = MakeField(fields, "Count", ftInteger);
  // Max against -1 and min against 1 would overflow a subtracting compare, yet the result must
  // keep the right sign.
  high->integer = std::numeric_limits<int32_t>::max();
  low->integer = -1;
  EXPECT_GT(integer->Compare(high.get(), low.get()), 0);
  EXPECT_LT(integer->Compare(low.get(), high.get()), 0);
  high->integer = std::numeric_limits<int32_t>::min();
  low->integer = 1;
  EXPECT_LT(integer->Compare(high.get(), low.get()), 0);
  EXPECT_EQ(integer->Compare(low.get(), low.get()), 0);

  // Null after non-null; two nulls equal.
  EXPECT_GT(integer->Compare(nullptr, low.get()), 0);
  EXPECT_LT(integer->Compare(low.get(), nullptr), 0);
  EXPECT_EQ(integer->Compare(nullptr, nullptr), 0);

  TDataEntryField* text = MakeField(fields, "Text", ftString);
  high->text = "ABC";
  low->text = "abd";
  // Text compares ignore case: "ABC" sorts before "abd" and equals "abc".
  EXPECT_LT(text->Compare(high.get(), low.get()), 0);
  low->text = "abc";
  EXPECT_EQ(text->Compare(high.get(), low.get()), 0);

  TDataEntryField* when = MakeField(fields, "When", ftDateTime);
  high->date_time = 45000.0;
  low->date_time = 45000.0 + 1e-13;  // within the double resolution
  EXPECT_EQ(when->Compare(high.get(), low.get()), 0);
  low->date_time = 45000.5;
  EXPECT_LT(when->Compare(high.get(), low.get()), 0);

  TDataEntryField* bytes = MakeField(fields, "Bytes", ftBytes);
  high->bytes = {};
  low->bytes = {};
  // For bytes, empty equals empty and sorts before a non-empty value.
  EXPECT_EQ(bytes->Compare(high.get(), low.get()), 0);
  low->bytes = {1};
  EXPECT_LT(bytes->Compare(high.get(), low.get()), 0);
  EXPECT_GT(bytes->Compare(low.get(), high.get()), 0);

  // A custom sort function replaces the whole comparison, nulls included, and its result is
  // returned unchanged.
  integer->SetSortFunct([](TDataEntry*, TDataEntry*) { return int32_t{42}; });
  EXPECT_EQ(integer->Compare(nullptr, nullptr), 42);
}

TEST(DataStorageFields, BytePrefixOrder) {
  struct Case {
    TBytes l, r;
    int32_t expected;
  };
  // CompareBytesPrefix compares only the shared prefix, as unsigned bytes: {1,2} and {1,2,3} are
  // equal, and 0x80 sorts above 0x7F. Only an empty side against a non-empty one is decided by
  // length.
  for (const Case& c :
       {Case{{}, {}, 0}, Case{{}, {0}, -1}, Case{{0}, {}, 1}, Case{{1, 2}, {1, 2, 3}, 0},
        Case{{1, 2, 3}, {1, 2}, 0}, Case{{1, 0x80}, {1, 0x7F}, 1}, Case{{0x7F}, {0x80, 0}, -1}}) {
    EXPECT_EQ(CompareBytesPrefix(c.l, c.r), c.expected);
  }
}

TEST(DataStorageFields, CreateFieldChecksTheNameBeforeMakingAField) {
  static const ClassInfo kA{"Tests.TA", "TA", &TDataEntry::StaticClass(), nullptr};
  static const ClassInfo kA2{"Tests.TA2", "TA2", &kA, nullptr};
  static const ClassInfo kB{"Tests.TB", "TB", &TDataEntry::StaticClass(), nullptr};
  TDataStoreFields fields;
  // A new field's alias defaults to its name, and its alias hash comes from HashFieldName. It
  // starts visible, internal and read-only, with its type's "%d" format.
  TDataEntryField* a = fields.CreateField(&kA, "Size", "", ftLargeInt);
  EXPECT_EQ(a->Alias(), "Size");
  EXPECT_EQ(a->AliasNameHash(), TDataStoreFields::HashFieldName("Size"));
  EXPECT_TRUE(a->Visible());
  EXPECT_TRUE(a->IsInternal());
  EXPECT_TRUE(a->IsReadOnly());
  EXPECT_EQ(a->FormatStr(), "%d");

  // Names clash case-insensitively within a class and with a class derived from it. A failed
  // create adds nothing, so the count stays 1.
  EXPECT_THROW(fields.CreateField(&kA, "SIZE", "", ftLargeInt), EFieldDuplicateName);
  EXPECT_THROW(fields.CreateField(&kA2, "size", "", ftLargeInt), EFieldDuplicateName);
  EXPECT_EQ(fields.Count(), 1);

  // An unrelated class gets a field of its own under the same name.
  TDataEntryField* b = fields.CreateField(&kB, "Size", "Bytes", ftInteger);
  EXPECT_EQ(fields.Count(), 2);
  EXPECT_EQ(fields.GetFieldByName("size"), a);
  EXPECT_EQ(fields.FindFieldForClass("SIZE", &kB), b);
  // FindFieldForClass also finds a field registered for an ancestor, as TA2 finds TA's field. For
  // the base TDataEntry class it returns a here.
  EXPECT_EQ(fields.FindFieldForClass("Size", &kA2), a);
  EXPECT_EQ(fields.FindFieldForClass("Size", &TDataEntry::StaticClass()), a);
  EXPECT_EQ(fields.GetFieldByAlias("bytes"), b);
  EXPECT_EQ(fields.GetFieldByIndex(1), b);
  // Index lookups outside 0..Count-1 return null rather than throwing.
  EXPECT_EQ(fields.GetFieldByIndex(2), nullptr);
  EXPECT_EQ(fields.GetFieldByIndex(-1), nullptr);
}

TEST(DataStorageFields, LookupsFallBackToTheGlobalTable) {
  ScopedMetaTable scope;
  TDataStoreFields fields;
  // Names, IDs and aliases missing locally are looked up case-insensitively in the global table,
  // without adding anything to the collection.
  TDataStoreField* model = fields.GetFieldByName("device model");
  ASSERT_NE(model, nullptr);
  EXPECT_EQ(model, MetaFieldDeviceModel);
  EXPECT_EQ(fields.GetFieldByID(13), MetaFieldHashMD5);
  EXPECT_EQ(fields.GetFieldByAlias("OS TYPE"), MetaFieldOSType);
  EXPECT_EQ(fields.Count(), 0);
  EXPECT_EQ(scope.Table().GetFieldByName("No Such Field"), nullptr);
  EXPECT_EQ(fields.GetFieldByName("No Such Field"), nullptr);

  // AddCustom goes through the global table and keeps a reference here.
  TMetaDataField* custom = fields.AddCustom("Case Note", "Note", ftString);
  EXPECT_EQ(custom->ID(), 82);
  EXPECT_EQ(fields.Count(), 1);
  // AddCustom with a name already taken returns the existing field. The second "Case Note" call
  // adds nothing, while "Device Model" only gains a local reference.
  EXPECT_EQ(fields.AddCustom("Case Note", "Note", ftString), custom);
  EXPECT_EQ(fields.AddCustom("Device Model", "", ftString), MetaFieldDeviceModel);
  EXPECT_EQ(fields.Count(), 2);
  // The existing field must match in exact case and in type, and a local non-metadata field of the
  // same name is refused with its own error.
  EXPECT_THROW(fields.AddCustom("device model", "", ftString), EFieldCaseClash);
  EXPECT_THROW(fields.AddCustom("Device Model", "", ftInteger), EFieldTypeClash);
  fields.CreateField(&DataEntryClass(), "Local", "", ftString);
  EXPECT_THROW(fields.AddCustom("Local", "", ftString), EFieldNotMetaData);

  // The collection frees its own fields, never the table's.
  fields.ClearFields();
  EXPECT_EQ(scope.Table().GetFieldByName("Case Note"), custom);
  EXPECT_EQ(custom->FieldName(), "Case Note");
}

TEST(DataStorageFields, EnumerationHoldsTheCollectionAndDefaultsAreCopied) {
  TDataStoreFields fields;
  MakeField(fields, "One", ftInteger);
  MakeField(fields, "Two", ftString);
  std::vector<std::string> names;
  {
    // The enumerator visits fields in creation order.
    auto e = fields.GetEnumerator();
    while (e->MoveNext()) names.push_back(e->Current()->FieldName());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"One", "Two"}));
  EXPECT_EQ(fields.GetCompleteFieldList().size(), 2u);
  // No metadata fields were added, so that list is empty while the complete list holds both.
  EXPECT_TRUE(fields.GetMetaFieldList().empty());

  TDefaultDataStoreField name_column;
  name_column.Init("Name", TDefaultFieldOptions{dfPrimary}, nullptr);
  TDefaultDataStoreField size_column;
  size_column.Init("Size", TDefaultFieldOptions{dfHidden}, nullptr);
  // AddDefault stores copies, added here out of order. PrimaryDefaultField still finds the
  // dfPrimary one regardless of position.
  fields.AddDefault(size_column);
  fields.AddDefault(name_column);
  EXPECT_EQ(fields.DefaultFieldCount(), 2);
  EXPECT_EQ(fields.PrimaryDefaultField().FieldName, "Name");
  EXPECT_TRUE(fields.DefaultFieldByName("Size").Options.Contains(dfHidden));
  // Lookup of a default by name is case-sensitive, and a miss returns an entry with an empty name.
  EXPECT_EQ(fields.DefaultFieldByName("size").FieldName, "");  // exact names only
}

TEST(DataStorageFields, FormatAndErrorFunctionsOfTheBuiltInFields) {
  const auto bytes = [](std::initializer_list<uint8_t> values) {
    // Builds a byte variant array indexed 0..n-1 from the listed values.
    Variant array = Variant::Array(kVarByte, 0, static_cast<int32_t>(values.size()) - 1);
    int32_t i = 0;
    for (uint8_t v : values) array.SetElement(i++, Variant(v));
    return array;
  };
  // Here "0x%x" gives lower-case hex without spaces. A variant that is not an array gives empty
  // text.
  EXPECT_EQ(FormatByteArray(bytes({0xDE, 0xAD}), "0x%x"), "dead");
  EXPECT_EQ(FormatByteArray(bytes({0xDE, 0xAD}), "%x32"), BytesToBase32(TBytes{0xDE, 0xAD}));
  EXPECT_EQ(FormatByteArray(bytes({1, 2, 10}), "%X64"), "AQIK");
  EXPECT_EQ(FormatByteArray(Variant(int32_t{5}), "%X64"), "");
  // Four bytes are read little-endian and shown as hex, so 78 56 34 12 becomes "12345678". Three
  // bytes give empty text.
  EXPECT_EQ(FormatReversedInt32Bytes(bytes({0x78, 0x56, 0x34, 0x12}), ""), "12345678");
  EXPECT_EQ(FormatReversedInt32Bytes(bytes({0x78, 0x56, 0x34}), ""), "");

  // Zero and negative values give empty text; only positive ones give their digits.
  EXPECT_EQ(FormatPositiveInt64(Variant(int64_t{0}), "%d"), "");
  EXPECT_EQ(FormatPositiveInt64(Variant(int64_t{-4}), "%d"), "");
  EXPECT_EQ(FormatPositiveInt64(Variant(int64_t{12}), "%d"), "12");
  EXPECT_EQ(FormatUnsignedCount(Variant(int64_t{0}), "%d"), "");
  // Counts get thousands separators with "%d" or no format, but plain upper-case hex with "%x":
  // 1234567 is 0x12D687.
  EXPECT_EQ(FormatUnsignedCount(Variant(int64_t{1234567}), "%d"), "1,234,567");
  EXPECT_EQ(FormatUnsignedCount(Variant(int64_t{1234567}), ""), "1,234,567");
  EXPECT_EQ(FormatUnsignedCount(Variant(int64_t{1234567}), "%x"), "12D687");

  // Known codes map to fixed texts, and any other code falls back to the prefix plus "Error" and
  // the number.
  const std::pair<int32_t, std::string> photo[] = {{14, "PhotoDNA: Out of memory"},
                                                   {512, "PhotoDNA: Hashing failed"},
                                                   {514, "PhotoDNA: No hash calculated"},
                                                   {531, "PhotoDNA: Image too small"},
                                                   {532, "PhotoDNA: Image flat"},
                                                   {-4, "PhotoDNA: Image empty"},
                                                   {-3, "PhotoDNA: Hashing failed"},
                                                   {-2, "PhotoDNA: Image data corrupt"},
                                                   {-1, "PhotoDNA: Not processed"},
                                                   {7, "PhotoDNA: Error 7"},
                                                   {-5, "PhotoDNA: Error -5"}};
  for (const auto& [code, text] : photo) EXPECT_EQ(PhotoDNAErrorText(code), text);
  // The second function knows only -4 to -2, so -1 and 0 already fall back to "Error".
  const std::pair<int32_t, std::string> differential[] = {{-4, "Differential: Image empty"},
                                                          {-3, "Differential: Hashing failed"},
                                                          {-2, "Differential: Image data corrupt"},
                                                          {-1, "Differential: Error -1"},
                                                          {0, "Differential: Error 0"}};
  for (const auto& [code, text] : differential) EXPECT_EQ(DifferentialErrorText(code), text);
}

}  // namespace
}  // namespace ds
