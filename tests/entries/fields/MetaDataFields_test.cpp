/*
 * Checks with gtest the metadata field table: the 81 built-in fields with their fixed ids, the
 * process-wide field references that follow whichever table is installed, custom field
 * registration, and the parsing and formatting of values stored on an entry. Fixture tests run
 * against a table installed by a scoped helper and use a fresh entry. The free tests build their
 * own tables with Create and never install them. A value goes from a field's setter into the
 * entry's metadata list, keyed by the field's id, and comes back out through its readers, format
 * function and error function. Saving and loading is checked across stream versions, renumbering,
 * broken records, clashes and legacy type codes.
 */
#include "entries/fields/MetaDataFields.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "entries/data/VirtualEntries.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/system/Utils.h"
#include "tests/entries/data/DataEntryTesting.h"
#include "tests/entries/metadata/MetaTableScope.h"

namespace ds {
namespace {

using testing_entries::ScopedMetaTable;
using testing_entries::TValueEntry;

// gtest builds a new fixture for each test, so every test gets its own installed table and its own
// entry. FEntry is declared before FScope, so the entry is built before the scoped table is
// installed and destroyed after it is removed.
class MetaDataFields : public ::testing::Test {
 protected:
  // Returns the table owned by FScope. It stays valid for the whole test.
  TGlobalMetaDataFields& Table() { return FScope.Table(); }
  // Starts with no metadata list; ReadsWithoutAListCreateNoneAndStoresDo relies on that, and the
  // first store creates one.
  std::unique_ptr<TValueEntry> FEntry = NewEntry<TValueEntry>();

 private:
  // While this scope lives, its table is installed and the MetaField... references point into it.
  // ReferencesAreClearedWhenTheTableGoes checks that a nested scope moves them and that they come
  // back afterwards.
  ScopedMetaTable FScope;
};

// The built-in rows as the table must hold them: name, type, hidden, persistent, format
// function, format text, error function.
struct Row {
  // Must match the built-in field name exactly: lookups by name in the test compare against it.
  const char* name;
  TDataStorageFieldType type;
  bool hidden = false;
  // True for every row except @BOOKMARKED, which passes false explicitly.
  bool persistent = true;
  // Null means the field is expected to have no format function at all.
  TDataStoreFieldFormatFunc format_funct = nullptr;
  // Null means the field's format text is expected to be the default for its type from
  // FieldTypeDefaults.
  const char* format_text = nullptr;
  // Set only on the differential and photo hash rows, whose error codes have text of their own.
  TDataStoreFieldErrorFunc error_funct = nullptr;
};

// Built once as a function-local static. The row order is the id order: row i must carry id i + 1,
// so Deleted is 1 and @BLANK is 81. Inserting or moving a row shifts every later id, including the
// fixed ids the other tests check (Device Model 6, Hash MD5 13, Password 56).
const std::vector<Row>& ExpectedRows() {
  // Trailing members left out of an initializer take their defaults: not hidden, persistent, no
  // format function, no format text and no error function.
  static const std::vector<Row> rows = {
      {"Deleted", ftDateTime},
      {"File Type", ftString},
      {"Storage Bus", ftLongWord},
      {"Device Size (bytes)", ftLargeInt},
      {"Device Volume Name", ftString},
      {"Device Model", ftString},
      {"Device Type", ftInteger},
      {"Device Name", ftString},
      {"Device Description", ftString},
      {"OS Type", ftString},
      {"Device GUID", ftString},
      {"Hash (CRC32)", ftBytes, false, true, FormatReversedInt32Bytes},
      {"Hash (MD5)", ftBytes, false, true, FormatByteArray},
      {"Hash (SHA1)", ftBytes, false, true, FormatByteArray},
      {"Hash (SHA256)", ftBytes, false, true, FormatByteArray},
      {"Hash (SHA512)", ftBytes, false, true, FormatByteArray},
      {"Hash (xxHASH64)", ftBytes, false, true, FormatByteArray},
      {"Hash (Fuzzy)", ftString},
      {"Hash (Differential)", ftLargeInt, false, true, nullptr, nullptr, DifferentialErrorText},
      {"Hash (PhotoDNA)", ftBytes, false, true, FormatByteArray, "%x64", PhotoDNAErrorText},
      {"File Acquisition Hash (MD5)", ftBytes, false, true, FormatByteArray},
      {"File Acquisition Hash (SHA1)", ftBytes, false, true, FormatByteArray},
      {"File Acquisition Hash (SHA256)", ftBytes, false, true, FormatByteArray},
      {"HASHSET", ftObject, true},
      {"HASHSET_CAT", ftObject, true},
      {"HASHSET_IDENT", ftObject, true},
      {"Duplicates Count", ftInteger, false, true, FormatPositiveInt64},
      {"Duplicates Index", ftInteger, false, true, FormatPositiveInt64},
      {"Classification", ftLongWord, true, true, FormatUnsignedCount},
      {"Acquisition Hash (MD5)", ftBytes, false, true, FormatByteArray},
      {"Acquisition Hash (SHA1)", ftBytes, false, true, FormatByteArray},
      {"Acquisition Hash (SHA256)", ftBytes, false, true, FormatByteArray},
      {"Acquisition Hash (SHA512)", ftBytes, false, true, FormatByteArray},
      {"Verification (MD5) Date", ftDateTime},
      {"Verification (SHA1) Date", ftDateTime},
      {"Verification (SHA256) Date", ftDateTime},
      {"HasBeenProcessed", ftBoolean, true},
      {"BlurValue", ftByte},
      {"VirusName", ftString},
      {"YaraName", ftString},
      {"Device Serial Number", ftString},
      {"Encase Examiner", ftString},
      {"Encase Case Number", ftString},
      {"Encase Evidence Number", ftString},
      {"Acquiring Program", ftString},
      {"Encase Notes", ftString},
      {"Compression", ftString},
      {"Encase Description", ftString},
      {"OS Version", ftString},
      {"Acquired Date", ftDateTime},
      {"System Date", ftDateTime},
      {"Total Blocks", ftLargeInt},
      {"Sectors Per Block", ftInteger},
      {"Granularity", ftInteger},
      {"Blocker Flags", ftInteger},
      {"Password", ftString},
      {"Total Sectors", ftInteger},
      {"HPA Sectors", ftInteger},
      {"DCO Sectors", ftInteger},
      {"Ram Sectors", ftInteger},
      {"Log Sector", ftInteger},
      {"ProcessId", ftInteger},
      {"Drive Type", ftString},
      {"Label", ftString},
      {"IsPhysical", ftBoolean},
      {"Bytes Per Sector", ftInteger},
      {"Image Type", ftString},
      {"IsLogical", ftBoolean},
      {"Original Filename", ftString},
      {"Carved Created", ftDateTime},
      {"Carved Modified", ftDateTime},
      {"@BOOKMARKED", ftObject, true, false},
      {"@VBRENTRY", ftObject, true},
      {"@PERMISSIONENTRY", ftObject, true},
      {"@PERMISSIONINDEXENTRY", ftObject, true},
      {"@PERMISSIONINDEXLIST", ftObject, true},
      {"@DEFAULTVIEWER", ftString, true},
      {"@DEFAULTCOLUMNS", ftString, true},
      {"@PRIMARYCOLUMN", ftString, true},
      {"@IMAGEINDEX", ftInteger, true},
      {"@BLANK", ftString, true},
  };
  return rows;
}

// Walks every expected row and checks the table's field with that id against it, setting by
// setting.
TEST_F(MetaDataFields, TheBuiltInTableHoldsItsEightyOneRowsWithFixedIds) {
  const std::vector<Row>& rows = ExpectedRows();
  // Checking the list's own length first means a dropped or extra row fails here, not as a run of
  // confusing id mismatches further down.
  ASSERT_EQ(rows.size(), 81u);
  ASSERT_EQ(Table().Count(), 81);
  EXPECT_EQ(Table().LastId(), 81);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // The index is zero-based and the ids start at 1: i = 0 gives id 1 and i = 80 gives id 81.
    const auto id = static_cast<int32_t>(i + 1);
    TMetaDataField* field = Table().BuiltInField(id);
    ASSERT_NE(field, nullptr);
    // Lookup by name, lookup by id and BuiltInField must all yield the same object, not copies.
    EXPECT_EQ(Table().GetFieldByName(row.name), field);
    EXPECT_EQ(Table().GetFieldByID(id), field);
    EXPECT_EQ(field->ID(), id);
    EXPECT_EQ(field->FieldName(), row.name);
    // Built-in fields carry their name as their alias.
    EXPECT_EQ(field->Alias(), row.name);
    EXPECT_EQ(field->FieldType(), row.type);
    EXPECT_EQ(field->IsHidden(), row.hidden);
    EXPECT_EQ(field->IsPersistant(), row.persistent);
    EXPECT_TRUE(field->IsInternal());
    // Every built-in field is visible, writable and internal, including the hidden ones.
    EXPECT_TRUE(field->Visible());
    EXPECT_FALSE(field->IsReadOnly());
    EXPECT_EQ(field->FormatFunct(), row.format_funct);
    EXPECT_EQ(field->ErrorFunct(), row.error_funct);
    // For example, the photo hash row expects "%x64", while a plain ftString row expects the
    // ftString default.
    EXPECT_EQ(field->FormatStr(),
              row.format_text != nullptr ? row.format_text : FieldTypeDefaults(row.type).format);
    // Every built-in field belongs to the TMetaData class.
    EXPECT_EQ(field->EntryClass(), &TMetaData::StaticClass());
  }
  // The process-wide references follow the installed table.
  EXPECT_EQ(MetaFieldDeleted->ID(), 1);
  // The ids checked here follow from the row order: Device Model is row 6, Hash MD5 row 13 and
  // Acquisition Hash SHA1 row 31.
  EXPECT_EQ(MetaFieldDeviceModel->ID(), 6);
  EXPECT_EQ(MetaFieldHashMD5->ID(), 13);
  EXPECT_EQ(MetaFieldAcquisitionHashSHA1->ID(), 31);
  EXPECT_EQ(MetaFieldPassword->FieldName(), "Password");
  EXPECT_EQ(MetaFieldBLANK->ID(), 81);
}

// The global references must follow the installed table and become null whenever no live table
// owns their fields.
TEST_F(MetaDataFields, ReferencesAreClearedWhenTheTableGoes) {
  ASSERT_NE(MetaFieldDeleted, nullptr);
  {
    // A second scope installs its own table, so the references move to its fields while it lives.
    ScopedMetaTable inner;
    EXPECT_EQ(MetaFieldDeleted, inner.Table().BuiltInField(1));
  }
  // When the inner scope ends, the references point back into the fixture's table.
  EXPECT_EQ(MetaFieldDeleted, Table().BuiltInField(1));
  {
    // A table created but not owned by any scope, installed by hand.
    auto loose = TGlobalMetaDataFields::Create();
    TGlobalMetaDataFields* previous = GlobalMetaDataFields();
    SetGlobalMetaDataFields(loose.get());
    loose.reset();  // freed while installed: nothing is left pointing at it
    // Freeing the installed table uninstalls it and nulls the references. No pointer into freed
    // memory remains.
    EXPECT_EQ(GlobalMetaDataFields(), nullptr);
    EXPECT_EQ(MetaFieldDeleted, nullptr);
    // Reinstalls the fixture's table so the rest of the test runs against it again.
    SetGlobalMetaDataFields(previous);
  }
  // ClearFields removes every field and resets LastId to 0, which also nulls the references.
  // RegisterBuiltInFields then hands out ids 1 to 81 again and repoints them.
  Table().ClearFields();
  EXPECT_EQ(MetaFieldDeleted, nullptr);
  EXPECT_EQ(Table().LastId(), 0);
  Table().RegisterBuiltInFields();
  EXPECT_EQ(MetaFieldBLANK, Table().BuiltInField(81));
  EXPECT_EQ(MetaFieldBLANK->ID(), 81);
}

// Custom ids continue after the highest id in use. Re-adding an existing name returns the field
// already there, but a clash in case or type throws.
TEST_F(MetaDataFields, AddCustomHandsOutTheNextIdsAndRefusesClashes) {
  TMetaDataField* first = Table().AddCustom("Case Note", "Note", ftString);
  // An empty alias is accepted.
  TMetaDataField* second = Table().AddCustom("Reviewer", "", ftString);
  EXPECT_EQ(first->ID(), 82);
  EXPECT_EQ(second->ID(), 83);
  EXPECT_EQ(Table().LastId(), 83);
  EXPECT_FALSE(first->IsInternal());
  // A custom field can show without any stored value, unlike internal fields (see
  // CanShowNeedsAMarkingStoreForInternalFields).
  EXPECT_TRUE(first->CanShow());
  // The same name with another alias returns the existing field, which keeps its own alias.
  EXPECT_EQ(Table().AddCustom("Case Note", "Other alias", ftString), first);
  // A built-in name with the same type returns the built-in field.
  EXPECT_EQ(Table().AddCustom("Device Model", "", ftString), MetaFieldDeviceModel);
  EXPECT_THROW(Table().AddCustom("device model", "", ftString), EFieldCaseClash);
  EXPECT_THROW(Table().AddCustom("Device Model", "", ftInteger), EFieldTypeClash);
  // Count stays at 83: none of the re-adds or refused calls added a field.
  EXPECT_EQ(Table().Count(), 83);
}

// Four threads each call AddCustom 200 times with one name. The table must create the field
// exactly once and hand the same pointer to every caller.
TEST_F(MetaDataFields, ConcurrentAdditionsOfOneNameMakeOneField) {
  std::vector<TMetaDataField*> got(4, nullptr);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < got.size(); ++t) {
    // Each thread writes only its own slot got[t], so no two threads write the same element.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) got[t] = Table().AddCustom("Shared", "", ftInteger);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (TMetaDataField* field : got) EXPECT_EQ(field, got[0]);
  // 81 built-ins plus exactly one custom field.
  EXPECT_EQ(Table().Count(), 82);
}

// Each field type parses text its own way, and any text it refuses throws EFieldWrongType.
TEST_F(MetaDataFields, SetAsStringParsesByFieldType) {
  TMetaDataField* integer = MetaFieldDeviceType;  // ftInteger
  // Integer text is trimmed and read as decimal or hex: " 42 " gives 42, "$1F" gives 31, and
  // "0x10" between a tab and CR LF gives 16.
  integer->SetAsString(FEntry.get(), " 42 ");
  EXPECT_EQ(integer->ValueAsInteger(FEntry.get()), 42);
  integer->SetAsString(FEntry.get(), "$1F");
  EXPECT_EQ(integer->ValueAsInteger(FEntry.get()), 31);
  integer->SetAsString(FEntry.get(), "\t0x10\r\n");
  EXPECT_EQ(integer->ValueAsInteger(FEntry.get()), 16);
  // Refused: trailing junk, empty text, 2147483648 (one past the int32 maximum) and a fraction.
  for (const char* bad : {"4x", "", "2147483648", "1.5"}) {
    EXPECT_THROW(integer->SetAsString(FEntry.get(), bad), EFieldWrongType) << bad;
  }
  // A refused parse leaves the stored value alone: it is still 16 from the last good store.
  EXPECT_EQ(integer->ValueAsInteger(FEntry.get()), 16);

  // An ftLongWord field accepts 0 up to 4294967295 (2^32 - 1). A minus sign and 4294967296 are
  // refused.
  TMetaDataField* bus = MetaFieldStorageBus;  // ftLongWord: the whole unsigned range
  bus->SetAsString(FEntry.get(), "4294967295");
  EXPECT_EQ(bus->ValueAsCardinal(FEntry.get()), 4294967295u);
  bus->SetAsString(FEntry.get(), "$FFFFFFFE");
  EXPECT_EQ(bus->ValueAsCardinal(FEntry.get()), 4294967294u);
  EXPECT_THROW(bus->SetAsString(FEntry.get(), "-1"), EFieldWrongType);
  EXPECT_THROW(bus->SetAsString(FEntry.get(), "4294967296"), EFieldWrongType);

  TMetaDataField* flag = MetaFieldIsPhysical;  // ftBoolean
  // Booleans read TRUE and false in any case, any nonzero integer as true, and " 0 " as false
  // after trimming.
  for (const auto& [text, value] : std::vector<std::pair<const char*, bool>>{
           {"TRUE", true}, {"false", false}, {"7", true}, {" 0 ", false}, {"True", true}}) {
    flag->SetAsString(FEntry.get(), text);
    EXPECT_EQ(flag->ValueAsBoolean(FEntry.get()), value) << text;
  }
  EXPECT_THROW(flag->SetAsString(FEntry.get(), "yes"), EFieldWrongType);

  // Unlike numbers, ftString text is stored as given, with its padding kept.
  MetaFieldDeviceModel->SetAsString(FEntry.get(), "  padded  ");
  EXPECT_EQ(MetaFieldDeviceModel->ValueAsString(FEntry.get()), "  padded  ");

  TMetaDataField* size = MetaFieldDeviceSizeBytes;  // ftLargeInt
  // The full int64 range parses, down to the minimum.
  size->SetAsString(FEntry.get(), "-9223372036854775808");
  EXPECT_EQ(size->ValueAsInt64(FEntry.get()), std::numeric_limits<int64_t>::min());

  TMetaDataField* when = MetaFieldAcquiredDate;  // ftDateTime
  // A date-time written as year-month-day hour:minute:second text reads back in the same layout.
  when->SetAsString(FEntry.get(), "2024-01-31 08:05:09");
  EXPECT_EQ(when->ValueAsString(FEntry.get()), "2024-01-31 08:05:09");
  // The error message ends with "- " followed by the rejected input. ADD_FAILURE is reached only
  // if no exception is thrown.
  try {
    when->SetAsString(FEntry.get(), "bogus");
    ADD_FAILURE();
  } catch (const EFieldWrongType& error) {
    EXPECT_TRUE(std::string(error.what()).ends_with("- bogus")) << error.what();
  }
  // Empty text on a date-time field clears the value, where an ftInteger field refuses "".
  when->SetAsString(FEntry.get(), "");
  EXPECT_TRUE(when->IsNull(FEntry.get()));

  // A custom ftGuid field stores braced text, with lowercase hex raised to uppercase. D1 holds the
  // first group, and a bare group without braces is refused.
  TMetaDataField* guid = Table().AddCustom("Volume Id", "", ftGuid);
  guid->SetAsString(FEntry.get(), "{6b29fc40-ca47-1067-b31d-00dd010662da}");
  std::string stored;
  // Get reads the raw record under the field's id, without any formatting.
  FEntry->MetaData(false)->Get(guid->ID(), stored);
  EXPECT_EQ(stored, "{6B29FC40-CA47-1067-B31D-00DD010662DA}");
  EXPECT_EQ(guid->ValueAsGuid(FEntry.get()).D1, 0x6B29FC40u);
  EXPECT_THROW(guid->SetAsString(FEntry.get(), "6b29fc40"), EFieldWrongType);

  // An ftByte field refuses string input, even "1".
  EXPECT_THROW(MetaFieldBlurValue->SetAsString(FEntry.get(), "1"), EFieldWrongType);  // ftByte
}

// Bytes fields take 64-bit numbers as eight bytes, most significant first, and read numbers back
// from the leading bytes.
TEST_F(MetaDataFields, ByteValuesAndSixtyFourBitNumbersRoundTripMostSignificantFirst) {
  TMetaDataField* bytes = MetaFieldHashMD5;
  bytes->SetAsInt64(FEntry.get(), 0x0102030405060708);
  EXPECT_EQ(bytes->ValueAsBytes(FEntry.get()), (TBytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(bytes->ValueAsInt64(FEntry.get()), 0x0102030405060708);
  // 0xFFFFFFFFFFFFFFFE stored unsigned reads back signed as -2: the same eight bytes.
  bytes->SetAsUInt64(FEntry.get(), 0xFFFFFFFFFFFFFFFE);
  EXPECT_EQ(bytes->ValueAsInt64(FEntry.get()), -2);
  const uint8_t two[] = {0x0A, 0x0B};
  bytes->SetAsBytes(FEntry.get(), two);
  // Two bytes fill the high end and the rest counts as zero: {0x0A, 0x0B} reads as
  // 0x0A0B000000000000.
  EXPECT_EQ(bytes->ValueAsInt64(FEntry.get()), 0x0A0B000000000000);
  bytes->SetAsBytes(FEntry.get(), {});  // an empty value deletes the record
  EXPECT_TRUE(bytes->IsNull(FEntry.get()));
  EXPECT_EQ(bytes->ValueAsInt64(FEntry.get()), 0);
}

// Reads on an entry with no list return empty or zero and never create the list. The first store
// creates it.
TEST_F(MetaDataFields, ReadsWithoutAListCreateNoneAndStoresDo) {
  TMetaDataField* size = MetaFieldDeviceSizeBytes;
  EXPECT_EQ(size->ValueAsString(FEntry.get()), "");
  EXPECT_EQ(size->ValueAsInt64(FEntry.get()), 0);
  // With no list, ValueAsByte skips the type check and returns 0.
  EXPECT_EQ(size->ValueAsByte(FEntry.get()), 0);  // no type check without a list
  EXPECT_EQ(FEntry->MetaData(false), nullptr);
  // ValueAsUInt64 checks the field type even without a list, so it throws on this ftLargeInt
  // field.
  EXPECT_THROW(size->ValueAsUInt64(FEntry.get()), EFieldWrongType);  // checked all the same
  size->SetAsInt64(FEntry.get(), 1234567);
  ASSERT_NE(FEntry->MetaData(false), nullptr);
  EXPECT_EQ(size->ValueAsString(FEntry.get()), "1234567");
  // Once a value exists, reading or storing through a mismatched type throws.
  EXPECT_THROW(size->ValueAsByte(FEntry.get()), EFieldWrongType);
  EXPECT_THROW(size->SetAsBoolean(FEntry.get(), true), EFieldWrongType);
  // The variant type follows the field type: ftLargeInt gives kVarInt64.
  EXPECT_EQ(size->ValueAsVariant(FEntry.get()).VarType(), kVarInt64);
  // Clear removes the record, so the field reads as null and its variant as empty.
  size->Clear(FEntry.get());
  EXPECT_TRUE(size->IsNull(FEntry.get()));
  EXPECT_TRUE(size->ValueAsVariant(FEntry.get()).IsEmpty());
  // A null entry is accepted: it reads as null and as 0.
  EXPECT_TRUE(size->IsNull(nullptr));
  EXPECT_EQ(size->ValueAsInt64(nullptr), 0);
}

// Stores on an entry that cannot hold a list throw EFieldCannotSet, and reads act as if no value
// was stored.
TEST_F(MetaDataFields, AnEntryThatCannotHaveAListRefusesStoresWithoutCrashing) {
  // NewEntry builds the proxy without a base entry, so it has no metadata list to store into.
  auto proxy = NewEntry<TVirtualParentEntry>();  // no base entry: no metadata list
  EXPECT_THROW(MetaFieldDeviceModel->SetAsString(proxy.get(), "x"), EFieldCannotSet);
  EXPECT_THROW(MetaFieldDeviceSizeBytes->SetAsInt64(proxy.get(), 1), EFieldCannotSet);
  // A refused store does not mark the field as used.
  EXPECT_FALSE(MetaFieldDeviceModel->IsUsed());
  EXPECT_EQ(MetaFieldDeviceModel->ValueAsString(proxy.get()), "");
  EXPECT_TRUE(MetaFieldDeviceModel->IsNull(proxy.get()));
  TMemoryStream stream(std::vector<uint8_t>{1, 2, 3});
  // The stream write stores nothing and reports 0 bytes.
  EXPECT_EQ(MetaFieldHashMD5->WriteValueFromStream(proxy.get(), stream), 0u);
  // An error store never marks a field, so on the proxy it simply does nothing and raises no
  // exception.
  MetaFieldDeviceModel->SetAsError(proxy.get(), 5);  // not marking: nothing happens
  // release hands the object to the call, which must then free or keep it. On the proxy this
  // raises no exception.
  MetaFieldHASHSET->SetAsObject(proxy.get(), std::make_unique<TObject>().release(), true);
  // An object handed to a field of another type is refused and freed, never leaked.
  EXPECT_THROW(
      MetaFieldDeviceModel->SetAsObject(FEntry.get(), std::make_unique<TObject>().release(), true),
      EFieldWrongType);
}

// A stream write takes the bytes from the stream's current position to its end: from position 2 of
// {9, 9, 1, 2, 3} it stores {1, 2, 3} and returns 3.
TEST_F(MetaDataFields, StreamsMoveTheBytesFromThePosition) {
  TMemoryStream source(std::vector<uint8_t>{9, 9, 1, 2, 3});
  source.SetPosition(2);
  EXPECT_EQ(MetaFieldHashSHA1->WriteValueFromStream(FEntry.get(), source), 3u);
  EXPECT_EQ(MetaFieldHashSHA1->ValueAsBytes(FEntry.get()), (TBytes{1, 2, 3}));
  TMemoryStream target;
  // Reading copies the stored bytes out and returns their count.
  EXPECT_EQ(MetaFieldHashSHA1->ReadValueToStream(FEntry.get(), target), 3u);
  EXPECT_EQ(target.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
  // A field with no value on the entry reads 0 bytes.
  EXPECT_EQ(MetaFieldHashSHA256->ReadValueToStream(FEntry.get(), target), 0u);
  // An ftString field refuses stream writes.
  EXPECT_THROW(MetaFieldDeviceModel->WriteValueFromStream(FEntry.get(), source), EFieldWrongType);
}

// A hidden field never shows. An internal field shows only after a store that marks it as used.
TEST_F(MetaDataFields, CanShowNeedsAMarkingStoreForInternalFields) {
  EXPECT_FALSE(MetaFieldHASHSET->CanShow());  // hidden
  EXPECT_FALSE(MetaFieldOSType->CanShow());   // internal, not used
  MetaFieldOSType->SetAsError(FEntry.get(), 3);
  // SetAsError stores a value but does not mark the field as used.
  EXPECT_FALSE(MetaFieldOSType->CanShow());  // error stores do not mark
  MetaFieldOSType->SetAsString(FEntry.get(), "Linux");
  EXPECT_TRUE(MetaFieldOSType->IsUsed());
  EXPECT_TRUE(MetaFieldOSType->CanShow());
  // Even after an object store, HASHSET stays hidden and so cannot show.
  MetaFieldHASHSET->SetAsObject(FEntry.get(), nullptr, false);
  EXPECT_FALSE(MetaFieldHASHSET->CanShow());
}

// Each built-in field with a format or error function produces its text through that function.
TEST_F(MetaDataFields, BuiltInTextsUseTheirFormatAndErrorFunctions) {
  std::vector<uint8_t> hash(16);
  // The 16 bytes are 0xA0 to 0xAF, which format as 32 lowercase hex digits.
  for (size_t i = 0; i < hash.size(); ++i) hash[i] = static_cast<uint8_t>(0xA0 + i);
  MetaFieldHashMD5->SetAsBytes(FEntry.get(), hash);
  EXPECT_EQ(MetaFieldHashMD5->ValueAsString(FEntry.get()), "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf");

  // The CRC32 bytes are read in reverse: {0x78, 0x56, 0x34, 0x12} shows as "12345678".
  const uint8_t crc[] = {0x78, 0x56, 0x34, 0x12};
  MetaFieldHashCRC32->SetAsBytes(FEntry.get(), crc);
  EXPECT_EQ(MetaFieldHashCRC32->ValueAsString(FEntry.get()), "12345678");

  std::vector<uint8_t> photo(144, 0x5A);  // a long value: one line of Base64 all the same
  MetaFieldHashPhotoDNA->SetAsBytes(FEntry.get(), photo);
  const std::string text = MetaFieldHashPhotoDNA->ValueAsString(FEntry.get());
  // 144 bytes in Base64 take 144 / 3 * 4 = 192 characters, all on one line with no line break.
  EXPECT_EQ(text.size(), 192u);
  EXPECT_EQ(text.find('\r'), std::string::npos);
  // An error code replaces the value, and the field's error function gives its text.
  MetaFieldHashPhotoDNA->SetAsError(FEntry.get(), 532);
  EXPECT_EQ(MetaFieldHashPhotoDNA->ValueAsString(FEntry.get()), "PhotoDNA: Image flat");
  EXPECT_TRUE(MetaFieldHashPhotoDNA->IsError(FEntry.get()));

  MetaFieldHashDifferential->SetAsError(FEntry.get(), -4);
  EXPECT_EQ(MetaFieldHashDifferential->ValueAsString(FEntry.get()), "Differential: Image empty");
  // A negative number stored as a value shows as the number. Only SetAsError makes it show as
  // error text.
  MetaFieldHashDifferential->SetAsInt64(FEntry.get(), -5);
  EXPECT_EQ(MetaFieldHashDifferential->ValueAsString(FEntry.get()), "-5");

  // FormatPositiveInt64 shows 0 as empty text and 5 as "5".
  MetaFieldDuplicatesCount->SetAsInteger(FEntry.get(), 0);
  EXPECT_EQ(MetaFieldDuplicatesCount->ValueAsString(FEntry.get()), "");
  MetaFieldDuplicatesCount->SetAsInteger(FEntry.get(), 5);
  EXPECT_EQ(MetaFieldDuplicatesCount->ValueAsString(FEntry.get()), "5");
  // FormatUnsignedCount groups thousands with commas.
  MetaFieldClassification->SetAsCardinal(FEntry.get(), 1234567);
  EXPECT_EQ(MetaFieldClassification->ValueAsString(FEntry.get()), "1,234,567");

  MetaFieldBlurValue->SetAsByte(FEntry.get(), 200);
  // An ftByte value shows as "0x" plus uppercase hex: 200 is 0xC8.
  EXPECT_EQ(MetaFieldBlurValue->ValueAsString(FEntry.get()), "0xC8");
  MetaFieldIsLogical->SetAsBoolean(FEntry.get(), true);
  EXPECT_EQ(MetaFieldIsLogical->ValueAsString(FEntry.get()), "Yes");
  MetaFieldDeleted->SetAsDateTime(FEntry.get(),
                                  TryEncodeDateTime({2001, 2, 3, 4, 5, 6, 0}).value());
  EXPECT_EQ(MetaFieldDeleted->ValueAsString(FEntry.get()), "2001-02-03 04:05:06");
  // "%n" turns the date-time into its file-time number.
  EXPECT_EQ(
      MetaFieldDeleted->ValueAsStr(FEntry.get(), "%n"),
      std::to_string(DateTimeToFileTimeValue(MetaFieldDeleted->ValueAsDateTime(FEntry.get()))));

  // A format text taken from outside cannot reach a formatting function unchecked.
  MetaFieldDeviceType->SetAsInteger(FEntry.get(), 7);
  // A format text with more or other specifiers than the value matches is refused with
  // EDataStoreFieldError instead of being formatted.
  MetaFieldDeviceType->SetFormatStr("%s%s%n%n");
  EXPECT_THROW(MetaFieldDeviceType->ValueAsString(FEntry.get()), EDataStoreFieldError);
  MetaFieldDeviceType->SetFormatStr("%d");
  EXPECT_EQ(MetaFieldDeviceType->ValueAsString(FEntry.get()), "7");
}

// Display reads of the password give the mask, while ValueAsString and ValueAsUTF8String give the
// stored text.
TEST_F(MetaDataFields, ThePasswordIsShownMaskedAndReadInTheClear) {
  // Saved like any other field: visible and persistent, so field tables keep their bytes.
  EXPECT_FALSE(MetaFieldPassword->IsHidden());
  EXPECT_TRUE(MetaFieldPassword->IsPersistant());
  EXPECT_TRUE(MetaFieldPassword->IsMasked());
  EXPECT_FALSE(MetaFieldDeviceName->IsMasked());

  // With no value, or an empty one, the display read is empty: the mask appears only when there is
  // text to hide.
  EXPECT_EQ(MetaFieldPassword->ValueAsStr(FEntry.get(), ""), "");
  MetaFieldPassword->SetAsString(FEntry.get(), "");
  EXPECT_EQ(MetaFieldPassword->ValueAsStr(FEntry.get(), ""), "");
  MetaFieldPassword->SetAsString(FEntry.get(), "s3cret pass");
  // The mask is returned whatever the format text, including "[%s]".
  for (const char* format : {"", "%s", "[%s]"}) {
    SCOPED_TRACE(format);
    EXPECT_EQ(MetaFieldPassword->ValueAsStr(FEntry.get(), format), kMaskedText);
    EXPECT_EQ(MetaFieldPassword->ValueAsUTF8Str(FEntry.get(), format), kMaskedText);
  }
  // The variant's text is masked as well.
  EXPECT_EQ(MetaFieldPassword->ValueAsVariant(FEntry.get()).ToText(), kMaskedText);
  // The entry reader's read of the password gets the stored text.
  EXPECT_EQ(MetaFieldPassword->ValueAsString(FEntry.get()), "s3cret pass");
  EXPECT_EQ(MetaFieldPassword->ValueAsUTF8String(FEntry.get()), "s3cret pass");

  // A field table saved and loaded again keeps the field and its mask.
  TPLSaveStream stream(kCurrentFrameworkVersion);
  // Saving and loading into the same table keeps Password at id 56. The entry's record is keyed by
  // that id, so the stored text can still be read after the load.
  Table().SaveToStream(stream);
  stream.SetPosition(0);
  Table().LoadFromStream(stream);
  EXPECT_EQ(MetaFieldPassword->ID(), 56);
  EXPECT_TRUE(MetaFieldPassword->IsPersistant());
  EXPECT_EQ(MetaFieldPassword->ValueAsStr(FEntry.get(), ""), kMaskedText);
  EXPECT_EQ(MetaFieldPassword->ValueAsString(FEntry.get()), "s3cret pass");
}

// Each field type gives its own variant type, checked type by type.
TEST_F(MetaDataFields, VariantsOfEachType) {
  MetaFieldStorageBus->SetAsCardinal(FEntry.get(), 7);
  EXPECT_EQ(MetaFieldStorageBus->ValueAsVariant(FEntry.get()).VarType(), kVarLongWord);
  MetaFieldHashMD5->SetAsBytes(FEntry.get(), std::vector<uint8_t>{1});
  const Variant bytes = MetaFieldHashMD5->ValueAsVariant(FEntry.get());
  // A bytes value gives a kVarUString variant whose text is empty here.
  EXPECT_EQ(bytes.VarType(), kVarUString);
  EXPECT_EQ(bytes.ToText(), "");
  MetaFieldBlurValue->SetAsByte(FEntry.get(), 9);
  EXPECT_EQ(MetaFieldBlurValue->ValueAsVariant(FEntry.get()).VarType(), kVarByte);
  MetaFieldDeviceType->SetAsInteger(FEntry.get(), -3);
  EXPECT_EQ(MetaFieldDeviceType->ValueAsVariant(FEntry.get()).VarType(), kVarInteger);
  MetaFieldDeleted->SetAsDateTime(FEntry.get(), 2.5);
  EXPECT_EQ(MetaFieldDeleted->ValueAsVariant(FEntry.get()).VarType(), kVarDate);
  MetaFieldHASHSET->SetAsObject(FEntry.get(), nullptr, false);
  EXPECT_TRUE(MetaFieldHASHSET->ValueAsVariant(FEntry.get()).IsEmpty());
  // An ftVariant field keeps whatever variant type it was given, and its text groups thousands.
  TMetaDataField* any = Table().AddCustom("Anything", "", ftVariant);
  any->SetAsVariant(FEntry.get(), Variant(uint64_t{1234567}));
  EXPECT_EQ(any->ValueAsVariant(FEntry.get()).VarType(), kVarUInt64);
  EXPECT_EQ(any->ValueAsString(FEntry.get()), "1,234,567");
}

// Each kind of variant turns into display text differently, checked case by case.
TEST(VariantToDisplayText, TextsOfEachKind) {
  // The bounds are inclusive: 0 to 2 is three elements, which the loop fills with 1, 2 and 3.
  Variant bytes = Variant::Array(kVarByte, 0, 2);
  for (int32_t i = 0; i < 3; ++i) bytes.SetElement(i, Variant(static_cast<uint8_t>(i + 1)));
  Variant large = Variant::Array(kVarInt64, 0, 1);
  large.SetElement(0, Variant(int64_t{1000}));
  large.SetElement(1, Variant(int64_t{-2000000}));
  // Array elements are joined by single spaces. Doubles keep their own notation (-1E20) and
  // integers group thousands.
  Variant doubles = Variant::Array(kVarDouble, 0, 1);
  doubles.SetElement(0, Variant(0.5));
  doubles.SetElement(1, Variant(-1e20));
  // A one-element text array whose element is never set shows as empty text.
  Variant texts = Variant::Array(kVarOleStr, 0, 0);
  struct Case {
    Variant value;
    std::string text;
  };
  // Infinity, NaN, a value too small to show (1e-310) and zero each have text of their own.
  const double inf = std::numeric_limits<double>::infinity();
  for (const Case& c : {
           Case{Variant(uint64_t{1234567}), "1,234,567"},
           Case{Variant(int32_t{-1234}), "-1,234"},
           Case{bytes, "1 2 3"},
           Case{large, "1,000 -2,000,000"},
           Case{doubles, "0.5 -1E20"},
           Case{texts, ""},
           Case{Variant(inf), "(Infinite}"},
           Case{Variant(-inf), "-INF"},
           Case{Variant(std::numeric_limits<double>::quiet_NaN()), "NAN"},
           Case{Variant(-2.5), "-2.5"},
           Case{Variant(1e-310), "0.0"},
           Case{Variant(0.0), "0.0"},
           Case{Variant(3.25f), "3.25"},
           Case{Variant::Null(), ""},
           Case{Variant(), ""},
           Case{Variant("text"), "text"},
           Case{Variant(true), "True"},
           Case{Variant::Error(5), "[Unknown]"},
       }) {
    EXPECT_EQ(VariantToDisplayText(c.value), c.text) << c.text;
  }
}

// GetFieldList lists the fields that have a record on the entry, ordered by id rather than by
// store order: Device Model (6) comes before Hash MD5 (13).
TEST_F(MetaDataFields, FieldListFollowsTheEntrysRecords) {
  std::vector<TMetaDataField*> list;
  // An entry without a list gives an empty list.
  Table().GetFieldList(FEntry.get(), list);
  EXPECT_TRUE(list.empty());
  MetaFieldHashMD5->SetAsBytes(FEntry.get(), std::vector<uint8_t>{1});
  MetaFieldDeviceModel->SetAsString(FEntry.get(), "m");
  // A raw record under an id no field owns is left out of the list.
  FEntry->MetaData(false)->SetValue(9999, int32_t{1});  // an id without a field
  Table().GetFieldList(FEntry.get(), list);
  EXPECT_EQ(list, (std::vector<TMetaDataField*>{MetaFieldDeviceModel, MetaFieldHashMD5}));
}

// ---- The saved field table ----

// Every saved setting of every field, by name.
struct Saved {
  // The defaulted == compares every member, so a difference in any saved setting fails the
  // comparison.
  int32_t id;
  std::string alias, format;
  TDataStorageFieldType type;
  bool internal;
  int32_t size, width;
  bool visible, read_only, hidden, persistent;
  bool operator==(const Saved&) const = default;
};

// Keyed by field name, so two tables compare regardless of field order, while the id is still
// compared as a member.
std::map<std::string, Saved> Snapshot(TGlobalMetaDataFields& table) {
  std::map<std::string, Saved> out;
  for (TMetaDataField* f : table.GetMetaFieldList()) {
    out[f->FieldName()] = {f->ID(),         f->Alias(),    f->FormatStr(),   f->FieldType(),
                           f->IsInternal(), f->Size(),     f->Width(),       f->Visible(),
                           f->IsReadOnly(), f->IsHidden(), f->IsPersistant()};
  }
  return out;
}

// A table that differs from a fresh one: a custom field, and changed settings.
std::unique_ptr<TGlobalMetaDataFields> ChangedTable() {
  // Adds two custom fields, ids 82 and 83, whose settings differ from a fresh field's.
  auto table = TGlobalMetaDataFields::Create();
  // The name and alias hold non-ASCII characters, so both the UTF-16 and the UTF-8 text layouts
  // must carry them.
  TMetaDataField* note = table->AddCustom("Case Note — Ünïcode", "Notiz", ftString);
  note->SetFormatStr("[%s]");
  note->SetWidth(77);
  note->SetIsHidden(true);
  // Not persistent: at formats below 17 this setting is lost on load, as
  // RoundTripsAtEveryVersionThreshold expects.
  note->SetIsPersistant(false);
  // Hidden from view by turning Visible off, a setting that every checked version must keep.
  table->AddCustom("Seen", "", ftDateTime)->SetVisible(false);
  return table;
}

// The cases sit on each side of the format thresholds, with both a save stream and a version
// stream.
TEST(MetaDataFieldTable, RoundTripsAtEveryVersionThreshold) {
  struct Case {
    uint32_t version;
    bool save_stream;
  };
  for (const Case& c : {Case{16, true}, Case{17, true}, Case{34, true}, Case{35, true},
                        Case{37, true}, Case{38, true}, Case{kCurrentFrameworkVersion, true},
                        Case{38, false}, Case{kCurrentFrameworkVersion, false}}) {
    SCOPED_TRACE(testing::Message() << c.version << (c.save_stream ? " save" : " version"));
    auto source = ChangedTable();
    TPLSaveStream save(c.version);
    TPLVersionStream version(c.version);
    // Both stream kinds go through the same TStream interface, so save and load cannot tell them
    // apart.
    TStream& stream = c.save_stream ? static_cast<TStream&>(save) : version;
    source->SaveToStream(stream);
    stream.SetPosition(0);
    auto target = TGlobalMetaDataFields::Create();
    target->LoadFromStream(stream);
    // The load must consume exactly what the save wrote.
    EXPECT_EQ(stream.Position(), stream.Size());
    std::map<std::string, Saved> expected = Snapshot(*source);
    std::map<std::string, Saved> got = Snapshot(*target);
    // Below format 17 the persistent flag is not on the stream. Each loaded field keeps the
    // target's own setting, which is true for every field except @BOOKMARKED, so the note's false
    // is lost.
    if (FormatNumber(c.version) < 17) {
      // Without the flag on the stream, each field keeps its own (or a new field's) setting.
      for (auto& [name, saved] : expected) {
        saved.persistent = name == "@BOOKMARKED" ? false : true;
      }
    }
    EXPECT_EQ(got, expected);
    // 81 built-ins plus the two custom fields give 83.
    EXPECT_EQ(target->LastId(), 83);
  }
}

// Checks the plain layout byte by byte and compares the versioned layouts against it.
TEST(MetaDataFieldTable, PlainStreamsCarryTheCurrentLayoutInUtf16) {
  auto table = TGlobalMetaDataFields::Create();
  // With the table cleared, LastId is back at 0, so "Ab" gets id 1.
  table->ClearFields();
  TMetaDataField* field = table->AddCustom("Ab", "C", ftGuid);
  field->SetIsHidden(true);
  TMemoryStream plain;
  table->SaveToStream(plain);
  // Each text is written as a byte count and then UTF-16LE: "Ab" is 4 bytes and "C" is 2. In all,
  // 4 + 4 + 8 + 6 + 8 + 1 + 1 + 8 + 4 = 44 bytes.
  const std::vector<uint8_t> expected = {1,  0, 0, 0,                  // count
                                         1,  0, 0, 0,                  // id
                                         4,  0, 0, 0, 'A', 0, 'b', 0,  // name, UTF-16LE
                                         2,  0, 0, 0, 'C', 0,          // alias
                                         4,  0, 0, 0, '%', 0, 's', 0,  // format
                                         19,                           // ftGuid
                                         0,                            // internal
                                         38, 0, 0, 0, 135, 0, 0,   0,  // size, width
                                         1,  0, 1, 1};  // visible, read-only, hidden, persistent
  EXPECT_EQ(plain.Bytes(), expected);

  // At format 34 the type byte follows count, id, name, alias and format: 4 + 4 + 8 + 6 + 8 =
  // offset 30.
  TPLSaveStream old(34);  // legacy type codes, UTF-16
  table->SaveToStream(old);
  EXPECT_EQ(old.Bytes()[30], 32);  // the legacy code of ftGuid
  // At the current format, texts are UTF-8 with a byte count, so byte 8 is the name's count, 2.
  TPLSaveStream utf8(kCurrentFrameworkVersion);
  table->SaveToStream(utf8);
  EXPECT_EQ(utf8.Bytes()[8], 2);  // "Ab" in 2 UTF-8 bytes
  // UTF-8 saves 2 bytes on the name, 1 on the alias and 2 on the format: 44 - 5 = 39 bytes.
  EXPECT_EQ(utf8.Size(), static_cast<int64_t>(expected.size()) - 5);
}

// Writes one record of the current layout into a plain stream.
void WriteRecord(TStream& s, uint32_t id, std::string_view name, uint8_t type,
                 std::string_view format = "") {
  // The name is written twice, as name and as alias. The settings that follow are size 10, width
  // 20 and all four flags set.
  s.WriteValue<uint32_t>(id);
  WriteStringToStream(s, name, false);
  WriteStringToStream(s, name, false);
  WriteStringToStream(s, format, false);
  s.WriteValue<uint8_t>(type);
  s.WriteValue<uint8_t>(0);
  s.WriteValue<uint32_t>(10);
  s.WriteValue<uint32_t>(20);
  for (int i = 0; i < 4; ++i) s.WriteValue<uint8_t>(1);
}

// Loaded ids win. Built-in fields the stream does not mention get new ids after the highest loaded
// one, in table order.
TEST(MetaDataFieldTable, LoadingRenumbersUnmentionedFieldsAfterTheHighestId) {
  auto table = TGlobalMetaDataFields::Create();
  TMetaDataField* model = table->GetFieldByID(6);
  // Marking field 3 as used lets the test show that a load resets the used mark.
  table->BuiltInField(3)->SetIsUsed(true);
  TMemoryStream stream;
  stream.WriteValue<uint32_t>(2);
  WriteRecord(stream, 100, "Device Model", ftString);
  WriteRecord(stream, 5, "Extra", ftInteger, "%5d");
  stream.SetPosition(0);
  table->LoadFromStream(stream);
  // The loaded record moves Device Model to id 100.
  EXPECT_EQ(model->ID(), 100);
  EXPECT_EQ(table->GetFieldByName("Extra")->FormatStr(), "%5d");
  // A new field keeps its loaded id, 5, even though built-in 5 had it: that field is renumbered.
  EXPECT_EQ(static_cast<TMetaDataField*>(table->GetFieldByName("Extra"))->ID(), 5);
  EXPECT_FALSE(table->BuiltInField(3)->IsUsed());
  // The 80 other built-in fields follow 100 in table order, each with an id of its own.
  std::set<int32_t> ids;
  for (TMetaDataField* f : table->GetMetaFieldList()) EXPECT_TRUE(ids.insert(f->ID()).second);
  // The 80 unmentioned built-ins take 101 to 180, skipping Device Model. So field 1 becomes 101
  // and field 7 becomes 106.
  EXPECT_EQ(table->BuiltInField(1)->ID(), 101);
  EXPECT_EQ(table->BuiltInField(7)->ID(), 106);
  EXPECT_EQ(table->LastId(), 180);
  // After a load, custom ids continue after LastId.
  EXPECT_EQ(table->AddCustom("Next", "", ftString)->ID(), 181);
}

// Each broken stream must load every whole, valid record before the break, keep all 81 built-ins,
// and leave every id positive and unique.
TEST(MetaDataFieldTable, HostileTablesLoadWhatIsWholeAndStop) {
  struct Case {
    const char* what;
    std::function<void(TStream&)> write;
    std::vector<std::pair<std::string, int32_t>> expected;  // name -> id after the load
  };
  const std::vector<Case> cases = {
      {"a count far beyond the records",
       [](TStream& s) {
         // The count far exceeds the records, so the load stops at the end of the stream after one
         // record.
         s.WriteValue<uint32_t>(0xFFFFFFFF);
         WriteRecord(s, 90, "One", ftString);
       },
       {{"One", 90}}},
      {"a record cut short",
       [](TStream& s) {
         s.WriteValue<uint32_t>(2);
         WriteRecord(s, 90, "One", ftString);
         // The second record ends after its id and name, so only the first record loads.
         s.WriteValue<uint32_t>(91);
         WriteStringToStream(s, "Two", false);
       },
       {{"One", 90}}},
      {"a text count past the end",
       [](TStream& s) {
         s.WriteValue<uint32_t>(1);
         s.WriteValue<uint32_t>(90);
         // A text byte count near the int32 maximum with no data after it: nothing loads.
         s.WriteValue<int32_t>(0x7FFFFFF0);
         s.WriteValue<uint32_t>(0);
       },
       {}},
      {"ids of 0, below 0 and repeated",
       [](TStream& s) {
         s.WriteValue<uint32_t>(4);
         WriteRecord(s, 0, "Zero", ftString);
         // Read as int32, 0xFFFFFFFF is -1. Ids of 0 or below are skipped, and so is a repeat of
         // 90, so only "One" survives.
         WriteRecord(s, 0xFFFFFFFF, "Negative", ftString);
         WriteRecord(s, 90, "One", ftString);
         WriteRecord(s, 90, "Again", ftString);
       },
       {{"One", 90}}},
      {"clashes are skipped and the load goes on",
       [](TStream& s) {
         s.WriteValue<uint32_t>(3);
         // A name clashing in case, and a built-in name (an ftInteger field) arriving as ftString,
         // are skipped. The load goes on to "One".
         WriteRecord(s, 90, "device model", ftString);
         WriteRecord(s, 91, "Device Type", ftString);
         WriteRecord(s, 92, "One", ftString);
       },
       {{"One", 92}}},
      {"a type beyond the types",
       [](TStream& s) {
         s.WriteValue<uint32_t>(1);
         // An unknown type code loads as ftUnknown, which the loop below checks.
         WriteRecord(s, 90, "Odd", 200);
       },
       {{"Odd", 90}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto table = TGlobalMetaDataFields::Create();
    TMemoryStream stream;
    c.write(stream);
    stream.SetPosition(0);
    table->LoadFromStream(stream);
    for (const auto& [name, id] : c.expected) {
      auto* field = dynamic_cast<TMetaDataField*>(table->GetFieldByName(name));
      ASSERT_NE(field, nullptr) << name;
      EXPECT_EQ(field->ID(), id) << name;
    }
    // Built-in fields are never lost, whatever the stream holds.
    EXPECT_EQ(table->Count(), 81 + static_cast<int32_t>(c.expected.size()));
    // In no case may "Zero" or "Again" enter the table.
    EXPECT_EQ(table->GetFieldByName("Zero"), nullptr);
    EXPECT_EQ(table->GetFieldByName("Again"), nullptr);
    std::set<int32_t> ids;
    for (TMetaDataField* f : table->GetMetaFieldList()) {
      EXPECT_GT(f->ID(), 0);
      EXPECT_TRUE(ids.insert(f->ID()).second) << f->FieldName();
    }
    if (auto* odd = table->GetFieldByName("Odd")) {
      EXPECT_EQ(odd->FieldType(), ftUnknown);
    }
  }
}

// Below format 35 the type byte holds legacy codes, and the load maps them to current types.
TEST(MetaDataFieldTable, LegacyTypeCodesBelowFormat35) {
  auto table = TGlobalMetaDataFields::Create();
  TPLVersionStream stream(34);
  stream.WriteValue<uint32_t>(1);
  // In a format 34 stream, legacy code 32 must load as ftGuid.
  WriteRecord(stream, 90, "Volume", 32);  // legacy code of ftGuid
  stream.SetPosition(0);
  table->LoadFromStream(stream);
  ASSERT_NE(table->GetFieldByName("Volume"), nullptr);
  EXPECT_EQ(table->GetFieldByName("Volume")->FieldType(), ftGuid);
}

}  // namespace
}  // namespace ds
