/*
 * Implements metadata fields and the table that holds them. A TMetaDataField reads and stores one
 * typed value per entry under its id in the entry's metadata list: it checks its declared type,
 * widens between number widths and parses text, and a successful checked store marks it used so
 * that an internal field becomes showable. TGlobalMetaDataFields owns the fields: Create registers
 * the rows of kBuiltInRows, AddCustom adds fields with rising ids, and SaveToStream and
 * LoadFromStream write and read field tables whose layout follows the stream's format, with a load
 * renumbering the fields to the stream's ids. A table is published through
 * SetGlobalMetaDataFields, which points each process-wide MetaField pointer at its built-in field;
 * clearing or destroying the installed table sets them back to null. VariantToDisplayText turns a
 * Variant into display text.
 */
#include "entries/fields/MetaDataFields.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "entries/data/DataEntry.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/StreamStrings.h"
#include "foundation/system/Utils.h"
#include "foundation/text/FormatSettings.h"
#include "foundation/text/GuidText.h"
#include "foundation/text/Text.h"

namespace ds {

// ---------------------------------------------------------------------------------------
// The process-wide references

TMetaDataField* MetaFieldDeleted = nullptr;
// In this file these pointers are set by SetGlobalMetaDataFields alone. Each stays null until a
// table is installed, and becomes null again when the installed table is uninstalled, cleared or
// destroyed, so code that may run before installation must check for null.
TMetaDataField* MetaFieldFileType = nullptr;
TMetaDataField* MetaFieldStorageBus = nullptr;
TMetaDataField* MetaFieldDeviceSizeBytes = nullptr;
TMetaDataField* MetaFieldDeviceVolumeName = nullptr;
TMetaDataField* MetaFieldDeviceModel = nullptr;
TMetaDataField* MetaFieldDeviceType = nullptr;
TMetaDataField* MetaFieldDeviceName = nullptr;
TMetaDataField* MetaFieldDeviceDescription = nullptr;
TMetaDataField* MetaFieldOSType = nullptr;
TMetaDataField* MetaFieldDeviceGUID = nullptr;
TMetaDataField* MetaFieldHashCRC32 = nullptr;
TMetaDataField* MetaFieldHashMD5 = nullptr;
TMetaDataField* MetaFieldHashSHA1 = nullptr;
TMetaDataField* MetaFieldHashSHA256 = nullptr;
TMetaDataField* MetaFieldHashSHA512 = nullptr;
TMetaDataField* MetaFieldHashxxHASH64 = nullptr;
TMetaDataField* MetaFieldHashFuzzy = nullptr;
TMetaDataField* MetaFieldHashDifferential = nullptr;
TMetaDataField* MetaFieldHashPhotoDNA = nullptr;
TMetaDataField* MetaFieldFileAcquisitionHashMD5 = nullptr;
TMetaDataField* MetaFieldFileAcquisitionHashSHA1 = nullptr;
TMetaDataField* MetaFieldFileAcquisitionHashSHA256 = nullptr;
TMetaDataField* MetaFieldHASHSET = nullptr;
TMetaDataField* MetaFieldHASHSETCAT = nullptr;
TMetaDataField* MetaFieldHASHSETIDENT = nullptr;
TMetaDataField* MetaFieldDuplicatesCount = nullptr;
TMetaDataField* MetaFieldDuplicatesIndex = nullptr;
TMetaDataField* MetaFieldClassification = nullptr;
TMetaDataField* MetaFieldAcquisitionHashMD5 = nullptr;
TMetaDataField* MetaFieldAcquisitionHashSHA1 = nullptr;
TMetaDataField* MetaFieldAcquisitionHashSHA256 = nullptr;
TMetaDataField* MetaFieldAcquisitionHashSHA512 = nullptr;
TMetaDataField* MetaFieldVerificationMD5Date = nullptr;
TMetaDataField* MetaFieldVerificationSHA1Date = nullptr;
TMetaDataField* MetaFieldVerificationSHA256Date = nullptr;
TMetaDataField* MetaFieldHasBeenProcessed = nullptr;
TMetaDataField* MetaFieldBlurValue = nullptr;
TMetaDataField* MetaFieldVirusName = nullptr;
TMetaDataField* MetaFieldYaraName = nullptr;
TMetaDataField* MetaFieldDeviceSerialNumber = nullptr;
TMetaDataField* MetaFieldEncaseExaminer = nullptr;
TMetaDataField* MetaFieldEncaseCaseNumber = nullptr;
TMetaDataField* MetaFieldEncaseEvidenceNumber = nullptr;
TMetaDataField* MetaFieldAcquiringProgram = nullptr;
TMetaDataField* MetaFieldEncaseNotes = nullptr;
TMetaDataField* MetaFieldCompression = nullptr;
TMetaDataField* MetaFieldEncaseDescription = nullptr;
TMetaDataField* MetaFieldOSVersion = nullptr;
TMetaDataField* MetaFieldAcquiredDate = nullptr;
TMetaDataField* MetaFieldSystemDate = nullptr;
TMetaDataField* MetaFieldTotalBlocks = nullptr;
TMetaDataField* MetaFieldSectorsPerBlock = nullptr;
TMetaDataField* MetaFieldGranularity = nullptr;
TMetaDataField* MetaFieldBlockerFlags = nullptr;
TMetaDataField* MetaFieldPassword = nullptr;
TMetaDataField* MetaFieldTotalSectors = nullptr;
TMetaDataField* MetaFieldHPASectors = nullptr;
TMetaDataField* MetaFieldDCOSectors = nullptr;
TMetaDataField* MetaFieldRamSectors = nullptr;
TMetaDataField* MetaFieldLogSector = nullptr;
TMetaDataField* MetaFieldProcessId = nullptr;
TMetaDataField* MetaFieldDriveType = nullptr;
TMetaDataField* MetaFieldLabel = nullptr;
TMetaDataField* MetaFieldIsPhysical = nullptr;
TMetaDataField* MetaFieldBytesPerSector = nullptr;
TMetaDataField* MetaFieldImageType = nullptr;
TMetaDataField* MetaFieldIsLogical = nullptr;
TMetaDataField* MetaFieldOriginalFilename = nullptr;
TMetaDataField* MetaFieldCarvedCreated = nullptr;
TMetaDataField* MetaFieldCarvedModified = nullptr;
TMetaDataField* MetaFieldBOOKMARKED = nullptr;
TMetaDataField* MetaFieldVBRENTRY = nullptr;
TMetaDataField* MetaFieldPERMISSIONENTRY = nullptr;
TMetaDataField* MetaFieldPERMISSIONINDEXENTRY = nullptr;
TMetaDataField* MetaFieldPERMISSIONINDEXLIST = nullptr;
TMetaDataField* MetaFieldDEFAULTVIEWER = nullptr;
TMetaDataField* MetaFieldDEFAULTCOLUMNS = nullptr;
TMetaDataField* MetaFieldPRIMARYCOLUMN = nullptr;
TMetaDataField* MetaFieldIMAGEINDEX = nullptr;
TMetaDataField* MetaFieldBLANK = nullptr;

namespace {

// The installed table, read by GlobalMetaDataFields and by a table's own methods to tell whether
// it is the one published. It does not own the table; the destructor uninstalls a table that is
// still stored here.
std::atomic<TGlobalMetaDataFields*> g_global_table{nullptr};

// Settings of a built-in row beyond those of any new metadata field.
enum RowSetting : uint8_t { kPlain = 0, kHidden = 1, kNotPersistent = 2, kMasked = 4 };

// One built-in field. reference is the address of the process-wide pointer that
// SetGlobalMetaDataFields fills with this row's field. settings is an OR of RowSetting bits:
// kHidden | kNotPersistent gives 3, a hidden field that is not persisted. A null format_funct,
// format_text or error_funct keeps what the new field already has.
struct BuiltInRow {
  const char* name;
  TDataStorageFieldType type;
  TMetaDataField** reference;
  uint8_t settings = kPlain;
  TDataStoreFieldFormatFunc format_funct = nullptr;
  const char* format_text = nullptr;  // replaces the type's format text when given
  TDataStoreFieldErrorFunc error_funct = nullptr;
};

// The built-in fields: row n gets id n. Their aliases are their names.
const BuiltInRow kBuiltInRows[kBuiltInMetaFieldCount] = {
    {"Deleted", ftDateTime, &MetaFieldDeleted},
    {"File Type", ftString, &MetaFieldFileType},
    {"Storage Bus", ftLongWord, &MetaFieldStorageBus},
    {"Device Size (bytes)", ftLargeInt, &MetaFieldDeviceSizeBytes},
    {"Device Volume Name", ftString, &MetaFieldDeviceVolumeName},
    {"Device Model", ftString, &MetaFieldDeviceModel},
    {"Device Type", ftInteger, &MetaFieldDeviceType},
    {"Device Name", ftString, &MetaFieldDeviceName},
    {"Device Description", ftString, &MetaFieldDeviceDescription},
    {"OS Type", ftString, &MetaFieldOSType},
    {"Device GUID", ftString, &MetaFieldDeviceGUID},
    {"Hash (CRC32)", ftBytes, &MetaFieldHashCRC32, kPlain, FormatReversedInt32Bytes},
    {"Hash (MD5)", ftBytes, &MetaFieldHashMD5, kPlain, FormatByteArray},
    {"Hash (SHA1)", ftBytes, &MetaFieldHashSHA1, kPlain, FormatByteArray},
    {"Hash (SHA256)", ftBytes, &MetaFieldHashSHA256, kPlain, FormatByteArray},
    {"Hash (SHA512)", ftBytes, &MetaFieldHashSHA512, kPlain, FormatByteArray},
    {"Hash (xxHASH64)", ftBytes, &MetaFieldHashxxHASH64, kPlain, FormatByteArray},
    {"Hash (Fuzzy)", ftString, &MetaFieldHashFuzzy},
    {"Hash (Differential)", ftLargeInt, &MetaFieldHashDifferential, kPlain, nullptr, nullptr,
     DifferentialErrorText},
    {"Hash (PhotoDNA)", ftBytes, &MetaFieldHashPhotoDNA, kPlain, FormatByteArray, "%x64",
     PhotoDNAErrorText},
    {"File Acquisition Hash (MD5)", ftBytes, &MetaFieldFileAcquisitionHashMD5, kPlain,
     FormatByteArray},
    {"File Acquisition Hash (SHA1)", ftBytes, &MetaFieldFileAcquisitionHashSHA1, kPlain,
     FormatByteArray},
    {"File Acquisition Hash (SHA256)", ftBytes, &MetaFieldFileAcquisitionHashSHA256, kPlain,
     FormatByteArray},
    {"HASHSET", ftObject, &MetaFieldHASHSET, kHidden},
    {"HASHSET_CAT", ftObject, &MetaFieldHASHSETCAT, kHidden},
    {"HASHSET_IDENT", ftObject, &MetaFieldHASHSETIDENT, kHidden},
    {"Duplicates Count", ftInteger, &MetaFieldDuplicatesCount, kPlain, FormatPositiveInt64},
    {"Duplicates Index", ftInteger, &MetaFieldDuplicatesIndex, kPlain, FormatPositiveInt64},
    {"Classification", ftLongWord, &MetaFieldClassification, kHidden, FormatUnsignedCount},
    {"Acquisition Hash (MD5)", ftBytes, &MetaFieldAcquisitionHashMD5, kPlain, FormatByteArray},
    {"Acquisition Hash (SHA1)", ftBytes, &MetaFieldAcquisitionHashSHA1, kPlain, FormatByteArray},
    {"Acquisition Hash (SHA256)", ftBytes, &MetaFieldAcquisitionHashSHA256, kPlain,
     FormatByteArray},
    {"Acquisition Hash (SHA512)", ftBytes, &MetaFieldAcquisitionHashSHA512, kPlain,
     FormatByteArray},
    {"Verification (MD5) Date", ftDateTime, &MetaFieldVerificationMD5Date},
    {"Verification (SHA1) Date", ftDateTime, &MetaFieldVerificationSHA1Date},
    {"Verification (SHA256) Date", ftDateTime, &MetaFieldVerificationSHA256Date},
    {"HasBeenProcessed", ftBoolean, &MetaFieldHasBeenProcessed, kHidden},
    {"BlurValue", ftByte, &MetaFieldBlurValue},
    {"VirusName", ftString, &MetaFieldVirusName},
    {"YaraName", ftString, &MetaFieldYaraName},
    {"Device Serial Number", ftString, &MetaFieldDeviceSerialNumber},
    {"Encase Examiner", ftString, &MetaFieldEncaseExaminer},
    {"Encase Case Number", ftString, &MetaFieldEncaseCaseNumber},
    {"Encase Evidence Number", ftString, &MetaFieldEncaseEvidenceNumber},
    {"Acquiring Program", ftString, &MetaFieldAcquiringProgram},
    {"Encase Notes", ftString, &MetaFieldEncaseNotes},
    {"Compression", ftString, &MetaFieldCompression},
    {"Encase Description", ftString, &MetaFieldEncaseDescription},
    {"OS Version", ftString, &MetaFieldOSVersion},
    {"Acquired Date", ftDateTime, &MetaFieldAcquiredDate},
    {"System Date", ftDateTime, &MetaFieldSystemDate},
    {"Total Blocks", ftLargeInt, &MetaFieldTotalBlocks},
    {"Sectors Per Block", ftInteger, &MetaFieldSectorsPerBlock},
    {"Granularity", ftInteger, &MetaFieldGranularity},
    {"Blocker Flags", ftInteger, &MetaFieldBlockerFlags},
    {"Password", ftString, &MetaFieldPassword, kMasked},
    {"Total Sectors", ftInteger, &MetaFieldTotalSectors},
    {"HPA Sectors", ftInteger, &MetaFieldHPASectors},
    {"DCO Sectors", ftInteger, &MetaFieldDCOSectors},
    {"Ram Sectors", ftInteger, &MetaFieldRamSectors},
    {"Log Sector", ftInteger, &MetaFieldLogSector},
    {"ProcessId", ftInteger, &MetaFieldProcessId},
    {"Drive Type", ftString, &MetaFieldDriveType},
    {"Label", ftString, &MetaFieldLabel},
    {"IsPhysical", ftBoolean, &MetaFieldIsPhysical},
    {"Bytes Per Sector", ftInteger, &MetaFieldBytesPerSector},
    {"Image Type", ftString, &MetaFieldImageType},
    {"IsLogical", ftBoolean, &MetaFieldIsLogical},
    {"Original Filename", ftString, &MetaFieldOriginalFilename},
    {"Carved Created", ftDateTime, &MetaFieldCarvedCreated},
    {"Carved Modified", ftDateTime, &MetaFieldCarvedModified},
    {"@BOOKMARKED", ftObject, &MetaFieldBOOKMARKED, kHidden | kNotPersistent},
    {"@VBRENTRY", ftObject, &MetaFieldVBRENTRY, kHidden},
    {"@PERMISSIONENTRY", ftObject, &MetaFieldPERMISSIONENTRY, kHidden},
    {"@PERMISSIONINDEXENTRY", ftObject, &MetaFieldPERMISSIONINDEXENTRY, kHidden},
    {"@PERMISSIONINDEXLIST", ftObject, &MetaFieldPERMISSIONINDEXLIST, kHidden},
    {"@DEFAULTVIEWER", ftString, &MetaFieldDEFAULTVIEWER, kHidden},
    {"@DEFAULTCOLUMNS", ftString, &MetaFieldDEFAULTCOLUMNS, kHidden},
    {"@PRIMARYCOLUMN", ftString, &MetaFieldPRIMARYCOLUMN, kHidden},
    {"@IMAGEINDEX", ftInteger, &MetaFieldIMAGEINDEX, kHidden},
    {"@BLANK", ftString, &MetaFieldBLANK, kHidden},
};

// Ids loaded from a field table must leave room for the fields renumbered after them.
constexpr int32_t kMaxLoadedFieldId = 0x3FFFFFFF;

// The text without leading and trailing blanks and control characters.
std::string_view TrimControls(std::string_view text) {
  while (!text.empty() && static_cast<uint8_t>(text.front()) <= ' ') text.remove_prefix(1);
  while (!text.empty() && static_cast<uint8_t>(text.back()) <= ' ') text.remove_suffix(1);
  // Every byte up to 0x20 is trimmed, which covers space, tab, CR, LF and NUL; the unsigned cast
  // keeps bytes 0x80 and up, so UTF-8 letters at the ends stay. The result is a view into the
  // argument and must not outlive it; an all-blank text gives an empty view.
  return text;
}

// Only the ASCII letters A to Z are folded, by adding 32 to reach lower case; every other byte,
// UTF-8 included, must match exactly. "TRUE" equals "true", and texts of different lengths return
// false at once.
bool SameAsciiIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) {
      return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The 8 bytes of a 64-bit number, most significant first.
std::array<uint8_t, 8> BigEndianBytes(uint64_t value) {
  // The shifts run from 56 down to 0, so the most significant byte comes first: 0x0102 becomes 00
  // 00 00 00 00 00 01 02. SetAsUInt64 stores 64-bit values in ftBytes fields in this layout.
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(value >> (56 - 8 * i));
  return bytes;
}

// Up to the first 8 bytes, placed at the start of a zeroed 8-byte buffer read most significant
// byte first.
uint64_t BigEndianValue(std::span<const uint8_t> bytes) {
  // Shorter inputs are padded at the end, not the start, so {0x12, 0x34} reads as
  // 0x1234000000000000, and bytes past the eighth are ignored. ValueAsInt64 uses this for ftBytes
  // fields, so eight bytes written by BigEndianBytes read back as the same number.
  uint64_t value = 0;
  for (size_t i = 0; i < 8; ++i) {
    value = (value << 8) | (i < bytes.size() ? bytes[i] : 0);
  }
  return value;
}

// The legacy type code written into field tables older than the type byte; 0 (read back as
// ftUnknown) for the types old tables cannot hold.
uint8_t LegacyFieldTypeCode(TDataStorageFieldType type) {
  // The uint8_t counter runs from 1 to 255 and wraps to 0, which ends the loop. The first code
  // that ConvertLegacyFieldType maps back to the type wins, so the code SaveToStream writes reads
  // back as the same type in LoadFromStream's legacy branch.
  for (uint8_t code = 1; code != 0; ++code) {
    if (ConvertLegacyFieldType(code) == type && type != ftUnknown) return code;
  }
  return 0;
}

// Reads exactly count bytes into out; false at the end of the stream.
bool ReadExact(TStream& stream, void* out, int32_t count) {
  // A short read, including one at the end of the stream, returns false; any bytes already copied
  // into out stay there.
  return stream.Read(out, count) == count;
}

// Assembles T from sizeof(T) bytes, least significant first, through the unsigned type so that the
// shifts are defined. Bytes 01 02 00 00 read into an int32_t give 0x0201, which is 513, and FF FF
// FF FF gives -1. The value is left untouched when the read falls short.
template <typename T>
bool ReadLE(TStream& stream, T& value) {
  uint8_t bytes[sizeof(T)];
  if (!ReadExact(stream, bytes, sizeof(T))) return false;
  std::make_unsigned_t<T> v = 0;
  for (size_t i = sizeof(T); i-- > 0;) v = static_cast<decltype(v)>((v << 8) | bytes[i]);
  value = static_cast<T>(v);
  return true;
}

// A length-prefixed text of a field record. A count that is not positive is an empty text;
// false when the count or the text runs past the end of the stream.
bool ReadRecordText(TStream& stream, bool utf8, std::string& text) {
  // The count is a little-endian int32 of bytes, not characters. It is checked against what is
  // left of the stream before anything is allocated, so a corrupt count fails instead of reserving
  // up to 2 GB. UTF-8 tables keep well-formed bytes as they are; otherwise the bytes are read as
  // UTF-16LE and converted, so every text returned is UTF-8.
  int32_t count = 0;
  if (!ReadLE(stream, count)) return false;
  text.clear();
  if (count <= 0) return true;
  if (count > stream.Size() - stream.Position()) return false;
  std::string bytes(static_cast<size_t>(count), '\0');
  if (!ReadExact(stream, bytes.data(), count)) return false;
  if (utf8) {
    text = IsWellFormedUtf8(bytes) ? std::move(bytes)
                                   : Utf16ToUtf8(Utf8ToUtf16(bytes));  // bad bytes become U+FFFD
  } else {
    text = Utf16LEToUtf8(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  }
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// TMetaDataField

TMetaDataField::TMetaDataField() {
  // Every metadata field starts as a writable, visible, non-internal field whose entry class is
  // TMetaData; the table's registration code then overrides these settings per field.
  FEntryClass = &TMetaData::StaticClass();
  FReadOnly = false;
  FIsInternal = false;
  FVisible = true;
}

// A hidden field is never shown. An internal field, which every built-in field is, is shown only
// once IsUsed is true: a successful store through CheckSetResult sets that flag, and
// LoadFromStream clears it for the fields already in the table.
bool TMetaDataField::CanShow() const { return !(FIsHidden || (FIsInternal && !IsUsed())); }

// Reports as supported only the listed types; every other type gives false.
bool TMetaDataField::SupportsFieldType(TDataStorageFieldType field_type) const {
  switch (field_type) {
    case ftBoolean:
    case ftLongWord:
    case ftInteger:
    case ftLargeInt:
    case ftString:
    case ftSingle:
    case ftFloat:
    case ftExtended:
    case ftDateTime:
    case ftGuid:
    case ftObject:
    case ftUint64:
      return true;
    default:
      return false;
  }
}

// Readers and Clear come through here, and stores come through StoreList; the two differ only in
// the flag passed to MetaData. Both give nullptr for a null entry, which every caller treats as no
// value.
TMetaDataList* TMetaDataField::ReadList(TDataEntry* Entry) const {
  return Entry == nullptr ? nullptr : Entry->MetaData(false);
}

TMetaDataList* TMetaDataField::StoreList(TDataEntry* Entry) const {
  return Entry == nullptr ? nullptr : Entry->MetaData(true);
}

// Throws through RaiseWrongType when the field's declared type is not among types. what is the
// tail of the message, so the error names the operation that was refused.
void TMetaDataField::CheckType(std::initializer_list<TDataStorageFieldType> types,
                               std::string_view what) const {
  if (std::find(types.begin(), types.end(), FFieldType) == types.end()) RaiseWrongType(what);
}

// Turns a failed store into EFieldCannotSet. On success it marks the field used, which is what
// lets an internal field appear through CanShow.
void TMetaDataField::CheckSetResult(bool result) {
  if (!result) throw EFieldCannotSet(FieldDescription() + ": the value cannot be stored");
  SetIsUsed(true);
}

template <typename Store>
void TMetaDataField::MarkingStore(TDataEntry* Entry, Store&& store) {
  // A missing list counts as a failed store and throws, so the store lambda runs only when there
  // is a list, and its result decides between the exception and marking the field used. Stores
  // that call StoreList directly, such as SetAsVariant, neither throw on a failed store nor mark
  // the field used.
  TMetaDataList* list = StoreList(Entry);
  CheckSetResult(list != nullptr && store(*list));
}

// ---- Reads ----

template <typename Value>
Value TMetaDataField::ReadValue(TDataEntry* Entry,
                                std::initializer_list<TDataStorageFieldType> types,
                                std::string_view what) const {
  // Without a list the default returns before the type check, so a wrong-typed read of an entry
  // without metadata gives zero instead of throwing. The value starts value-initialized and the
  // result of Get is not checked.
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return Value{};
  CheckType(types, what);
  Value value{};
  list->Get(FID, value);
  return value;
}

uint8_t TMetaDataField::ValueAsByte(TDataEntry* Entry) {
  // A byte is kept as a one-element byte array, which is how SetAsByte writes it, so the first
  // element is the value; a missing or empty array gives 0.
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return 0;
  CheckType({ftByte}, "cannot be read as a byte");
  TBytes bytes;
  return list->Get(FID, bytes) && !bytes.empty() ? bytes[0] : 0;
}

TBytes TMetaDataField::ValueAsBytes(TDataEntry* Entry) {
  TBytes bytes;
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return bytes;
  CheckType({ftBytes, ftVarBytes}, "cannot be read as bytes");
  list->Get(FID, bytes);
  return bytes;
}

bool TMetaDataField::ValueAsBoolean(TDataEntry* Entry) {
  return ReadValue<bool>(Entry, {ftBoolean}, "cannot be read as a Boolean");
}

// SetAsGuid stores a GUID as text. Here the text is trimmed and parsed back, and text that does
// not parse gives the default TGUID, the same as a missing value.
TGUID TMetaDataField::ValueAsGuid(TDataEntry* Entry) {
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return {};
  CheckType({ftGuid}, "cannot be read as a GUID");
  std::string text;
  if (!list->Get(FID, text)) return {};
  return StringToGUID(TrimControls(text)).value_or(TGUID{});
}

// The typed text read: a masked field's readers (the entry reader's password) get the stored
// text; what is shown goes through ValueAsStr.
std::string TMetaDataField::ValueAsString(TDataEntry* Entry) {
  return FMasked ? PlainStr(Entry, FFormatStr) : ValueAsStr(Entry, FFormatStr);
}

std::string TMetaDataField::ValueAsUTF8String(TDataEntry* Entry) {
  return FMasked ? PlainUTF8Str(Entry, FFormatStr) : ValueAsUTF8Str(Entry, FFormatStr);
}

// Returns the stored text as it is, with no type check, format string or masking, and an empty
// text when there is no list or record. UTF8StringValue does the same through the Utf8Text
// wrapper, which selects the UTF-8 overload of Get.
std::string TMetaDataField::StringValue(TDataEntry* Entry) {
  std::string text;
  if (TMetaDataList* list = ReadList(Entry)) list->Get(FID, text);
  return text;
}

std::string TMetaDataField::UTF8StringValue(TDataEntry* Entry) {
  Utf8Text text;
  if (TMetaDataList* list = ReadList(Entry)) list->Get(FID, text);
  return text.text;
}

int32_t TMetaDataField::ValueAsInteger(TDataEntry* Entry) {
  return ReadValue<int32_t>(Entry, {ftInteger}, "cannot be read as an integer");
}

int64_t TMetaDataField::ValueAsInt64(TDataEntry* Entry) {
  // Each type is read at its stored width and then widened. An ftLongWord value of 0xFFFFFFFF
  // gives 4294967295, not -1, while an ftUint64 value above INT64_MAX comes back negative through
  // the cast. Any other type raises.
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return 0;
  switch (FFieldType) {
    case ftBoolean: {
      bool value = false;
      list->Get(FID, value);
      return value ? 1 : 0;
    }
    // Byte arrays go through BigEndianValue, so short arrays are padded at the end: the four bytes
    // 00 00 00 01 give 0x0000000100000000, which is 4294967296.
    case ftBytes: {
      TBytes bytes;
      list->Get(FID, bytes);
      return static_cast<int64_t>(BigEndianValue(bytes));
    }
    case ftByte: {
      TBytes bytes;
      return list->Get(FID, bytes) && !bytes.empty() ? bytes[0] : 0;
    }
    case ftWord: {
      uint16_t value = 0;
      list->Get(FID, value);
      return value;
    }
    case ftLongWord: {
      uint32_t value = 0;
      list->Get(FID, value);
      return value;
    }
    case ftInteger: {
      int32_t value = 0;
      list->Get(FID, value);
      return value;
    }
    case ftLargeInt: {
      int64_t value = 0;
      list->Get(FID, value);
      return value;
    }
    case ftUint64: {
      uint64_t value = 0;
      list->Get(FID, value);
      return static_cast<int64_t>(value);
    }
    default:
      RaiseWrongType("cannot be read as a 64-bit integer");
  }
}

uint64_t TMetaDataField::ValueAsUInt64(TDataEntry* Entry) {
  // Unlike the other readers, this one checks the type before it looks at the entry, so a field of
  // another type throws even for a null entry.
  CheckType({ftUint64}, "cannot be read as a 64-bit unsigned integer");
  TMetaDataList* list = ReadList(Entry);
  uint64_t value = 0;
  if (list != nullptr) list->Get(FID, value);
  return value;
}

uint32_t TMetaDataField::ValueAsCardinal(TDataEntry* Entry) {
  return ReadValue<uint32_t>(Entry, {ftLongWord}, "cannot be read as a 32-bit unsigned integer");
}

long double TMetaDataField::ValueAsExtended(TDataEntry* Entry) {
  // The value is read at the width it was stored in (float, double or long double) and then
  // widened. SetAsSingle and SetAsDouble store at the field's own width, so the width read here
  // matches what they wrote.
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return 0;
  CheckType({ftSingle, ftFloat, ftExtended}, "cannot be read as a float");
  if (FFieldType == ftSingle) {
    float value = 0;
    list->Get(FID, value);
    return value;
  }
  if (FFieldType == ftFloat) {
    double value = 0;
    list->Get(FID, value);
    return value;
  }
  long double value = 0;
  list->Get(FID, value);
  return value;
}

double TMetaDataField::ValueAsDouble(TDataEntry* Entry) {
  return ReadValue<double>(Entry, {ftSingle, ftFloat}, "cannot be read as a double");
}

float TMetaDataField::ValueAsSingle(TDataEntry* Entry) {
  return ReadValue<float>(Entry, {ftSingle}, "cannot be read as a single");
}

TDateTime TMetaDataField::ValueAsDateTime(TDataEntry* Entry) {
  // DateTimeValue, DateValue and TimeValue wrap a TDateTime only to select the matching overload
  // of Get and SetValue; .value unwraps the result.
  return ReadValue<DateTimeValue>(Entry, {ftDateTime}, "cannot be read as a date-time").value;
}

TPLDateTime TMetaDataField::ValueAsPLDateTime(TDataEntry* Entry) {
  // SetAsPLDateTime stores a time stamp as eight bytes, least significant first. They are put back
  // together from the eighth byte down, so 02 01 00 00 00 00 00 00 gives an FDTData of 0x0102.
  // Fewer than eight bytes, or no record, give the default stamp.
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return {};
  CheckType({ftPLDateTime}, "cannot be read as a time stamp");
  TBytes bytes;
  TPLDateTime stamp;
  if (list->Get(FID, bytes) && bytes.size() >= 8) {
    for (size_t i = 8; i-- > 0;) stamp.FDTData = (stamp.FDTData << 8) | bytes[i];
  }
  return stamp;
}

TDateTime TMetaDataField::ValueAsDate(TDataEntry* Entry) {
  return ReadValue<DateValue>(Entry, {ftDate}, "cannot be read as a date").value;
}

TDateTime TMetaDataField::ValueAsTime(TDataEntry* Entry) {
  return ReadValue<TimeValue>(Entry, {ftTime}, "cannot be read as a time").value;
}

TObject* TMetaDataField::ValueAsObject(TDataEntry* Entry, bool Lock) {
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return nullptr;
  CheckType({ftObject}, "cannot be read as an object");
  TObject* object = nullptr;
  list->Get(FID, object, Lock);
  return object;
}

Variant TMetaDataField::ValueAsVariant(TDataEntry* Entry) {
  TMetaDataList* list = ReadList(Entry);
  // An entry with no metadata, or with no record for this id, gives an empty Variant before any
  // typed reader runs, so the typed readers below are reached only when a value is present.
  if (list == nullptr || IsNull(Entry)) return Variant();
  switch (FFieldType) {
    case ftBoolean:
      return Variant(ValueAsBoolean(Entry));
    case ftBytes:
    case ftGraphic:
      return Variant(std::string_view());
    case ftByte:
      return Variant(ValueAsByte(Entry));
    case ftLongWord:
      return Variant(ValueAsCardinal(Entry));
    case ftInteger:
    // ftFlagInteger is read directly as an int32 because ValueAsInteger accepts only ftInteger and
    // would raise for it.
    case ftFlagInteger: {
      int32_t value = 0;
      list->Get(FID, value);
      return Variant(value);
    }
    case ftLargeInt:
      return Variant(ValueAsInt64(Entry));
    case ftString:
    case ftUTF8String:
    case ftGuid:
      // Variants are shown and exported: a masked field's stays masked.
      return Variant(ValueAsStr(Entry, FFormatStr));
    case ftSingle:
      // Single and extended values are carried as double, so an extended value loses any precision
      // beyond double.
      return Variant(static_cast<double>(ValueAsSingle(Entry)));
    case ftFloat:
      return Variant(ValueAsDouble(Entry));
    case ftExtended:
      return Variant(static_cast<double>(ValueAsExtended(Entry)));
    case ftDateTime:
      return Variant::Date(ValueAsDateTime(Entry));
    case ftVariant: {
      Variant value;
      list->Get(FID, value);
      return value;
    }
    default:
      return Variant();
  }
}

int32_t TMetaDataField::ValueAsIntegerArray(TDataEntry* Entry, int32_t aIndex) {
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return 0;
  CheckType({ftIntegerArray}, "cannot be read as an integer array");
  TIntegerArray values;
  list->Get(FID, values);
  // A negative or too-large index gives 0, the same as a missing array, instead of throwing.
  return aIndex >= 0 && static_cast<size_t>(aIndex) < values.size() ? values[aIndex] : 0;
}

float TMetaDataField::ValueAsSingleArray(TDataEntry* Entry, int32_t aIndex) {
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return 0;
  CheckType({ftSingleArray}, "cannot be read as a float array");
  TSingleArray values;
  list->Get(FID, values);
  return aIndex >= 0 && static_cast<size_t>(aIndex) < values.size() ? values[aIndex] : 0;
}

Variant TMetaDataField::ValueAsVariantArray(TDataEntry*, int32_t) { return Variant(); }

// Only a record flagged as an error gives its stored code; otherwise, and when there is no list,
// the base class's answer is returned.
int32_t TMetaDataField::ValueAsError(TDataEntry* Entry) {
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return TDataStoreField::ValueAsError(Entry);
  const int32_t code = list->GetErrorValue(FID);
  return list->GetIsError(FID) ? code : TDataStoreField::ValueAsError(Entry);
}

// ---- Stores ----

void TMetaDataField::SetAsByte(TDataEntry* Entry, uint8_t Value) {
  // The byte is stored as a one-element array, the layout that ValueAsByte and the ftByte case of
  // ValueAsInt64 read back.
  CheckType({ftByte}, "cannot store a byte");
  MarkingStore(Entry, [&](TMetaDataList& list) {
    return list.SetValue(FID, std::span<const uint8_t>(&Value, 1));
  });
}

void TMetaDataField::SetAsBytes(TDataEntry* Entry, std::span<const uint8_t> Value) {
  CheckType({ftBytes, ftVarBytes}, "cannot store bytes");
  MarkingStore(Entry, [&](TMetaDataList& list) { return list.SetValue(FID, Value); });
}

void TMetaDataField::SetAsBoolean(TDataEntry* Entry, bool Value) {
  CheckType({ftBoolean}, "cannot store a Boolean");
  MarkingStore(Entry, [&](TMetaDataList& list) { return list.SetValue(FID, Value); });
}

void TMetaDataField::SetAsGuid(TDataEntry* Entry, const TGUID& Value) {
  CheckType({ftGuid}, "cannot store a GUID");
  // The GUID is stored in its text form, which ValueAsGuid parses back.
  const std::string text = GUIDToString(Value);
  MarkingStore(Entry, [&](TMetaDataList& list) { return list.SetValue(FID, text); });
}

void TMetaDataField::SetAsString(TDataEntry* Entry, const std::string& Value) {
  // An ftString field stores the text untouched, leading and trailing blanks included. Every other
  // type is parsed from the trimmed text and handed to its typed setter, whose type check and
  // CheckSetResult then apply. For example, " 42\n" stores 42 in an ftInteger field but all four
  // characters in an ftString field.
  if (FFieldType == ftString) {
    MarkingStore(Entry, [&](TMetaDataList& list) { return list.SetValue(FID, Value); });
    return;
  }
  const std::string_view text = TrimControls(Value);
  const auto wrong = [&]() { RaiseWrongType("cannot take the text \"" + Value + "\""); };
  switch (FFieldType) {
    case ftBoolean: {
      // A number is tried before a word: "0" stores false and "2" stores true, while "TRUE" and "
      // false " match in any ASCII case once trimmed.
      if (const std::optional<int64_t> number = TextToInt64(text)) {
        SetAsBoolean(Entry, *number != 0);
      } else if (SameAsciiIgnoreCase(text, "true")) {
        SetAsBoolean(Entry, true);
      } else if (SameAsciiIgnoreCase(text, "false")) {
        SetAsBoolean(Entry, false);
      } else {
        wrong();
      }
      return;
    }
    case ftLongWord: {
      const std::optional<int64_t> number = TextToInt64(text);
      // The accepted range is 0 to 4294967295; "-1" or "4294967296" is refused rather than
      // wrapped.
      if (!number || *number < 0 || *number > std::numeric_limits<uint32_t>::max()) wrong();
      SetAsCardinal(Entry, static_cast<uint32_t>(*number));
      return;
    }
    case ftInteger: {
      const std::optional<int64_t> number = TextToInt64(text);
      if (!number || *number < std::numeric_limits<int32_t>::min() ||
          *number > std::numeric_limits<int32_t>::max()) {
        wrong();
      }
      SetAsInteger(Entry, static_cast<int32_t>(*number));
      return;
    }
    case ftLargeInt: {
      const std::optional<int64_t> number = TextToInt64(text);
      if (!number) wrong();
      SetAsInt64(Entry, *number);
      return;
    }
    case ftSingle:
    case ftFloat:
    case ftExtended: {
      // Every float type parses through double, so an ftExtended field gets no more than double
      // precision from text, and an ftSingle field is rounded to float.
      const std::optional<double> number = TextToFloat(text);
      if (!number) wrong();
      if (FFieldType == ftSingle) {
        SetAsSingle(Entry, static_cast<float>(*number));
      } else if (FFieldType == ftFloat) {
        SetAsDouble(Entry, *number);
      } else {
        SetAsExtended(Entry, *number);
      }
      return;
    }
    case ftDateTime: {
      // An empty or all-blank text clears the date-time instead of failing; any other text that
      // does not parse raises EFieldWrongType, quoting the text as it was given.
      if (text.empty()) {
        Clear(Entry);
        return;
      }
      const std::optional<TDateTime> date_time = TextToDateTime(text);
      if (!date_time) {
        throw EFieldWrongType(FieldDescription() + ": wrong value type - " + Value);
      }
      SetAsDateTime(Entry, *date_time);
      return;
    }
    case ftGuid: {
      const std::optional<TGUID> guid = StringToGUID(text);
      if (!guid) wrong();
      SetAsGuid(Entry, *guid);
      return;
    }
    default:
      wrong();
  }
}

void TMetaDataField::SetAsUTF8String(TDataEntry* Entry, const std::string& Value) {
  // Only an ftUTF8String field stores here; every other type goes through the parsing in
  // SetAsString. This store is unchecked: a failure is not reported and the field is not marked
  // used.
  if (FFieldType != ftUTF8String) {
    SetAsString(Entry, Value);
    return;
  }
  if (TMetaDataList* list = StoreList(Entry)) list->SetValue(FID, Utf8Text{Value});
}

void TMetaDataField::SetAsInteger(TDataEntry* Entry, int32_t Value) {
  // The value is widened to the field's type. ftLargeInt gets the same number, and ftUint64 gets
  // it sign-extended, so -1 is stored as 0xFFFFFFFFFFFFFFFF.
  CheckType({ftInteger, ftLargeInt, ftUint64}, "cannot store an integer");
  MarkingStore(Entry, [&](TMetaDataList& list) {
    if (FFieldType == ftInteger) return list.SetValue(FID, Value);
    if (FFieldType == ftLargeInt) return list.SetValue(FID, int64_t{Value});
    return list.SetValue(FID, static_cast<uint64_t>(int64_t{Value}));
  });
}

void TMetaDataField::SetAsInt64(TDataEntry* Entry, int64_t Value) {
  // The bits pass on unchanged, so -1 reaches SetAsUInt64 as 0xFFFFFFFFFFFFFFFF. Its type check
  // means an ftInteger field cannot take a 64-bit value this way.
  SetAsUInt64(Entry, static_cast<uint64_t>(Value));
}

void TMetaDataField::SetAsUInt64(TDataEntry* Entry, uint64_t Value) {
  // An ftBytes field takes the eight big-endian bytes from BigEndianBytes, the layout ValueAsInt64
  // reads back. An ftLargeInt field keeps the same bits as a signed number.
  CheckType({ftBytes, ftLargeInt, ftUint64}, "cannot store a 64-bit integer");
  MarkingStore(Entry, [&](TMetaDataList& list) {
    if (FFieldType == ftBytes) {
      const std::array<uint8_t, 8> bytes = BigEndianBytes(Value);
      return list.SetValue(FID, std::span<const uint8_t>(bytes));
    }
    if (FFieldType == ftLargeInt) return list.SetValue(FID, static_cast<int64_t>(Value));
    return list.SetValue(FID, Value);
  });
}

void TMetaDataField::SetAsCardinal(TDataEntry* Entry, uint32_t Value) {
  CheckType({ftLongWord}, "cannot store a 32-bit unsigned integer");
  MarkingStore(Entry, [&](TMetaDataList& list) { return list.SetValue(FID, Value); });
}

void TMetaDataField::SetAsExtended(TDataEntry* Entry, long double Value) {
  CheckType({ftExtended}, "cannot store an extended float");
  MarkingStore(Entry, [&](TMetaDataList& list) { return list.SetValue(FID, Value); });
}

void TMetaDataField::SetAsDouble(TDataEntry* Entry, double Value) {
  // A double goes into an ftFloat field at its own width or into an ftExtended field widened;
  // ftSingle fields are not accepted.
  CheckType({ftFloat, ftExtended}, "cannot store a double");
  MarkingStore(Entry, [&](TMetaDataList& list) {
    if (FFieldType == ftFloat) return list.SetValue(FID, Value);
    return list.SetValue(FID, static_cast<long double>(Value));
  });
}

void TMetaDataField::SetAsSingle(TDataEntry* Entry, float Value) {
  CheckType({ftSingle, ftFloat, ftExtended}, "cannot store a single");
  MarkingStore(Entry, [&](TMetaDataList& list) {
    if (FFieldType == ftSingle) return list.SetValue(FID, Value);
    if (FFieldType == ftFloat) return list.SetValue(FID, static_cast<double>(Value));
    return list.SetValue(FID, static_cast<long double>(Value));
  });
}

void TMetaDataField::SetAsDateTime(TDataEntry* Entry, TDateTime Value) {
  CheckType({ftDateTime}, "cannot store a date-time");
  MarkingStore(Entry,
               [&](TMetaDataList& list) { return list.SetValue(FID, DateTimeValue{Value}); });
}

void TMetaDataField::SetAsPLDateTime(TDataEntry* Entry, TPLDateTime Value) {
  CheckType({ftPLDateTime}, "cannot store a time stamp");
  // FDTData is written least significant byte first, the order that ValueAsPLDateTime reads back.
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < 8; ++i) bytes[i] = static_cast<uint8_t>(Value.FDTData >> (8 * i));
  MarkingStore(Entry, [&](TMetaDataList& list) {
    return list.SetValue(FID, std::span<const uint8_t>(bytes));
  });
}

void TMetaDataField::SetAsDate(TDataEntry* Entry, TDateTime Value) {
  // A date can go into an ftDateTime field, where it is stored as a full date-time, or into an
  // ftDate field; ValueAsDate reads only ftDate.
  CheckType({ftDateTime, ftDate}, "cannot store a date");
  MarkingStore(Entry, [&](TMetaDataList& list) {
    if (FFieldType == ftDateTime) return list.SetValue(FID, DateTimeValue{Value});
    return list.SetValue(FID, DateValue{Value});
  });
}

void TMetaDataField::SetAsTime(TDataEntry* Entry, TDateTime Value) {
  CheckType({ftTime}, "cannot store a time");
  MarkingStore(Entry, [&](TMetaDataList& list) { return list.SetValue(FID, TimeValue{Value}); });
}

void TMetaDataField::SetAsError(TDataEntry* Entry, int32_t Value) {
  // Records an error code for this id in place of a value. There is no type check, and the field
  // is not marked used.
  if (TMetaDataList* list = StoreList(Entry)) list->SetErrorValue(FID, Value);
}

void TMetaDataField::SetAsVariant(TDataEntry* Entry, const Variant& Value) {
  CheckType({ftVariant}, "cannot store a variant");
  if (TMetaDataList* list = StoreList(Entry)) list->SetValue(FID, Value);
}

void TMetaDataField::SetAsObject(TDataEntry* Entry, TObject* Value, bool OwnsObject) {
  // An object handed over that cannot be stored is freed here, so that it never leaks.
  std::unique_ptr<TObject> handed(OwnsObject ? Value : nullptr);
  // handed is built before this check, so a wrong type or a missing list also frees an object that
  // was handed over; an object not handed over is never freed here.
  CheckType({ftObject}, "cannot store an object");
  TMetaDataList* list = StoreList(Entry);
  if (list == nullptr) return;
  // Stored: the list owns the object from now on.
  if (list->SetValue(FID, Value, OwnsObject)) static_cast<void>(handed.release());
}

uint32_t TMetaDataField::WriteValueFromStream(TDataEntry* Entry, TStream& Value) {
  // Takes everything from the stream's position to its end, and the position advances by what Read
  // returns. The return is the number of bytes read, or 0 when the value is refused or the store
  // fails.
  CheckType({ftBytes, ftVarBytes}, "cannot be written from a stream");
  TMetaDataList* list = StoreList(Entry);
  if (list == nullptr) return 0;
  // From the position to the end; a value that could not be read in one call is refused.
  const int64_t size = std::max<int64_t>(0, Value.Size() - Value.Position());
  if (size > std::numeric_limits<int32_t>::max()) return 0;
  TBytes bytes(static_cast<size_t>(size));
  const int32_t read = size > 0 ? Value.Read(bytes.data(), static_cast<int32_t>(size)) : 0;
  if (!list->SetValue(FID, std::span<const uint8_t>(bytes))) return 0;
  return static_cast<uint32_t>(std::max(read, 0));
}

uint32_t TMetaDataField::ReadValueToStream(TDataEntry* Entry, TStream& Value) {
  TMetaDataList* list = ReadList(Entry);
  if (list == nullptr) return 0;
  CheckType({ftBytes, ftVarBytes}, "cannot be read into a stream");
  TBytes bytes;
  if (!list->Get(FID, bytes) || bytes.empty()) return 0;
  // A value too long for one int32 Write is refused with 0. Otherwise the return is what Write
  // reports, with negative results clamped to 0.
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int32_t>::max())) return 0;
  const int32_t written = Value.Write(bytes.data(), static_cast<int32_t>(bytes.size()));
  return static_cast<uint32_t>(std::max(written, 0));
}

void TMetaDataField::Clear(TDataEntry* Entry) {
  // Goes through ReadList, like the readers, and removes the record for this id; the used flag is
  // left as it is.
  if (TMetaDataList* list = ReadList(Entry)) list->Delete(FID);
}

bool TMetaDataField::IsNull(TDataEntry* Entry) {
  TMetaDataList* list = ReadList(Entry);
  // A value counts as null when there is no list or no record for the id; a record flagged as an
  // error is not null.
  return list == nullptr || list->GetMetaDataRec(FID) == nullptr;
}

bool TMetaDataField::IsError(TDataEntry* Entry) {
  TMetaDataList* list = ReadList(Entry);
  return list != nullptr && list->GetIsError(FID);
}

void TMetaDataField::SetIntegerArray(TDataEntry* Entry, std::span<const int32_t> Value) {
  CheckType({ftIntegerArray}, "cannot store an integer array");
  if (TMetaDataList* list = StoreList(Entry)) list->SetValue(FID, Value);
}

void TMetaDataField::SetSingleArray(TDataEntry* Entry, std::span<const float> Value) {
  CheckType({ftSingleArray}, "cannot store a float array");
  if (TMetaDataList* list = StoreList(Entry)) list->SetValue(FID, Value);
}

const ClassInfo& TMetaDataField::StaticClass() {
  // Registers the qualified and the short class name, with TDataStoreField as the parent. The
  // function-local static is built once, on the first call.
  static const ClassInfo info{"DataStorageFields.TMetaDataField", "TMetaDataField",
                              &TDataStoreField::StaticClass(), nullptr};
  return info;
}

// ---------------------------------------------------------------------------------------
// TGlobalMetaDataFields

std::unique_ptr<TGlobalMetaDataFields> TGlobalMetaDataFields::Create() {
  // Returns a table whose built-in fields are registered but not installed;
  // SetGlobalMetaDataFields must be called to publish it and fill the MetaField pointers.
  auto table = std::make_unique<TGlobalMetaDataFields>();
  table->Init();
  return table;
}

TGlobalMetaDataFields::TGlobalMetaDataFields() = default;

TGlobalMetaDataFields::~TGlobalMetaDataFields() {
  // An owner that forgot to uninstall the table leaves no references to freed fields.
  if (g_global_table.load() == this) SetGlobalMetaDataFields(nullptr);
  // Clearing here frees the fields only after FBuiltIn and the process-wide pointers have let go
  // of them.
  TGlobalMetaDataFields::ClearFields();
}

void TGlobalMetaDataFields::Init() { RegisterBuiltInFields(); }

void TGlobalMetaDataFields::ClearFields() {
  // FBuiltIn is emptied before the reinstall below, which is what makes BuiltInField return
  // nullptr for every row; the base class frees the fields only after that. With FLastId back at
  // 0, the next field added gets id 1.
  std::scoped_lock lock(FLock);
  FBuiltIn.clear();
  // The references of the installed table would point at freed fields: they become null.
  if (g_global_table.load() == this) SetGlobalMetaDataFields(this);
  TDataStoreFields::ClearFields();
  FLastId = 0;
}

// Reusing an existing field needs the exact type and the exact spelling. Lookup is by FieldKey, so
// a field found by key but spelled differently raises EFieldCaseClash, and one of another type
// raises EFieldTypeClash.
void TGlobalMetaDataFields::CheckExisting(TMetaDataField* field, std::string_view FieldName,
                                          TDataStorageFieldType FieldType) const {
  if (field->FieldType() != FieldType) {
    throw EFieldTypeClash(field->FieldDescription() + " exists with another type than " +
                          std::string(FieldTypeName(FieldType)));
  }
  if (field->FieldName() != FieldName) {
    throw EFieldCaseClash(field->FieldDescription() + " exists in other letter case than \"" +
                          std::string(FieldName) + "\"");
  }
}

TMetaDataField* TGlobalMetaDataFields::AddCustom(std::string_view FieldName, std::string_view Alias,
                                                 TDataStorageFieldType FieldType) {
  // A name already present returns its field after CheckExisting. A new name gets the id after the
  // highest so far: with FLastId at 82 it gets 83. AddFieldWithId takes FLock again on the same
  // thread and repeats the lookup.
  std::scoped_lock lock(FLock);
  if (auto* existing = dynamic_cast<TMetaDataField*>(FindLocal(FieldKey(FieldName)))) {
    CheckExisting(existing, FieldName, FieldType);
    return existing;
  }
  // At INT32_MAX no id is left, because FLastId + 1 would overflow.
  if (FLastId == std::numeric_limits<int32_t>::max()) {
    throw EDataStoreFieldError("Field \"" + std::string(FieldName) + "\": no field id is left");
  }
  return AddFieldWithId(FieldName, Alias, FieldType, FLastId + 1);
}

TMetaDataField* TGlobalMetaDataFields::AddFieldWithId(std::string_view FieldName,
                                                      std::string_view Alias,
                                                      TDataStorageFieldType FieldType, int32_t Id) {
  // Raising FLastId to at least Id keeps later AddCustom ids above every id given here, including
  // ids read from a table. A new field gets its alias hash from the alias and its type through
  // HiddenSetFieldType, ends up visible, writable, neither hidden nor internal, and is then owned
  // by the table through AddField.
  std::scoped_lock lock(FLock);
  if (auto* existing = dynamic_cast<TMetaDataField*>(FindLocal(FieldKey(FieldName)))) {
    CheckExisting(existing, FieldName, FieldType);
    return existing;
  }
  auto field = std::make_unique<TMetaDataField>();
  FLastId = std::max(FLastId, Id);
  field->FID = Id;
  field->FFieldName = FieldName;
  field->FAlias = Alias;
  field->FAliasNameHash = HashFieldName(Alias);
  field->HiddenSetFieldType(FieldType);
  field->FIsInternal = false;
  field->FVisible = true;
  field->FReadOnly = false;
  field->FIsHidden = false;
  TMetaDataField* result = field.get();
  AddField(result, std::move(field));
  return result;
}

void TGlobalMetaDataFields::RegisterBuiltInFields() {
  // Rows are added in table order, so FBuiltIn[i] is the field of row i + 1, and row n gets id n
  // because FLastId starts at 0 on a fresh or cleared table. A row whose name already exists
  // reuses that field, or throws on a type or case clash. The row settings are laid over the
  // defaults from AddFieldWithId.
  std::scoped_lock lock(FLock);
  FBuiltIn.clear();
  for (const BuiltInRow& row : kBuiltInRows) {
    TMetaDataField* field = AddCustom(row.name, row.name, row.type);
    field->FIsInternal = true;
    if ((row.settings & kHidden) != 0) field->FIsHidden = true;
    if ((row.settings & kNotPersistent) != 0) field->FIsPersistant = false;
    if ((row.settings & kMasked) != 0) field->FMasked = true;
    if (row.format_funct != nullptr) field->FFormatFunct = row.format_funct;
    if (row.format_text != nullptr) field->FFormatStr = row.format_text;
    if (row.error_funct != nullptr) field->FErrorFunct = row.error_funct;
    FBuiltIn.push_back(field);
  }
  // An installed table publishes itself again so that the process-wide pointers follow the new
  // fields.
  if (g_global_table.load() == this) SetGlobalMetaDataFields(this);
}

TMetaDataField* TGlobalMetaDataFields::BuiltInField(int32_t row) const {
  std::scoped_lock lock(FLock);
  // Rows count from 1. Row 0, a negative row, a row past the table, or any row after ClearFields
  // gives nullptr.
  if (row < 1 || static_cast<size_t>(row) > FBuiltIn.size()) return nullptr;
  return FBuiltIn[static_cast<size_t>(row) - 1];
}

void TGlobalMetaDataFields::SaveToStream(TStream& stmData) {
  // A stream with no version is written in the newest layout, because format is then UINT32_MAX
  // and passes every format test below; UTF-8 texts also need a TPLSaveStream. Each record holds
  // the id, name, alias, format text, a type byte, the internal flag, size, width, and the
  // visible, read-only and hidden flags, plus a persistence flag in the newest layout.
  // LoadFromStream reads them in the same order.
  std::scoped_lock lock(FLock);
  // The layout of the stream's format, so that a reader of that format reads it back.
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stmData);
  const uint32_t format = version_stream != nullptr ? FormatNumber(version_stream->Version())
                                                    : std::numeric_limits<uint32_t>::max();
  const bool utf8 =
      dynamic_cast<const TPLSaveStream*>(&stmData) != nullptr && format >= kFieldTableUtf8Format;
  const std::vector<TMetaDataField*> fields = GetMetaFieldList();
  stmData.WriteValue<uint32_t>(static_cast<uint32_t>(fields.size()));
  for (TMetaDataField* field : fields) {
    stmData.WriteValue<uint32_t>(static_cast<uint32_t>(field->ID()));
    WriteStringToStream(stmData, field->FieldName(), utf8);
    WriteStringToStream(stmData, field->Alias(), utf8);
    WriteStringToStream(stmData, field->FormatStr(), utf8);
    stmData.WriteValue<uint8_t>(format >= kFieldTableTypeByteFormat
                                    ? static_cast<uint8_t>(field->FieldType())
                                    : LegacyFieldTypeCode(field->FieldType()));
    stmData.WriteValue<uint8_t>(field->IsInternal() ? 1 : 0);
    stmData.WriteValue<uint32_t>(static_cast<uint32_t>(field->Size()));
    stmData.WriteValue<uint32_t>(static_cast<uint32_t>(field->Width()));
    stmData.WriteValue<uint8_t>(field->Visible() ? 1 : 0);
    stmData.WriteValue<uint8_t>(field->IsReadOnly() ? 1 : 0);
    stmData.WriteValue<uint8_t>(field->IsHidden() ? 1 : 0);
    if (format >= kFieldTablePersistantFormat) {
      stmData.WriteValue<uint8_t>(field->IsPersistant() ? 1 : 0);
    }
  }
}

void TGlobalMetaDataFields::LoadFromStream(TStream& stmData) {
  // A load renumbers the table to the stream's ids. Every field already present is first marked
  // unused and FLastId is reset; the records are then applied in order, and fields the stream does
  // not name get new ids after the highest loaded one. For example, with A, B and C at ids 1 to 3
  // and a stream holding B at 7 and a new D at 2, B becomes 7, D is created at 2, and A and C
  // become 8 and 9.
  std::scoped_lock lock(FLock);
  const auto* version_stream = dynamic_cast<const TPLVersionStream*>(&stmData);
  const uint32_t format = version_stream != nullptr ? FormatNumber(version_stream->Version())
                                                    : std::numeric_limits<uint32_t>::max();
  const bool utf8 =
      dynamic_cast<const TPLSaveStream*>(&stmData) != nullptr && format >= kFieldTableUtf8Format;
  const bool has_type_byte = format >= kFieldTableTypeByteFormat;
  const bool has_persistant = format >= kFieldTablePersistantFormat;

  // The snapshot is taken before any record is applied, so fields created during the load are not
  // renumbered at the end.
  const std::vector<TMetaDataField*> collected = GetMetaFieldList();
  for (TMetaDataField* field : collected) field->SetIsUsed(false);
  FLastId = 0;

  std::set<TMetaDataField*> loaded;
  std::set<int32_t> ids;
  uint32_t count = 0;
  // A stream too short to hold the count loads nothing, and the count is capped at
  // kMaxFieldTableCount, so a corrupt count cannot drive the loop through billions of records.
  if (!ReadLE(stmData, count)) count = 0;
  count = std::min(count, kMaxFieldTableCount);
  for (uint32_t n = 0; n < count; ++n) {
    // The record, read whole before anything changes; a short record ends the load.
    uint32_t id = 0;
    std::string name;
    std::string alias;
    std::string format_text;
    uint8_t type_code = 0;
    uint8_t is_internal = 0;
    uint32_t size = 0;
    uint32_t width = 0;
    uint8_t visible = 0;
    uint8_t read_only = 0;
    uint8_t is_hidden = 0;
    uint8_t is_persistant = 1;
    if (!ReadLE(stmData, id) || !ReadRecordText(stmData, utf8, name) ||
        !ReadRecordText(stmData, utf8, alias) || !ReadRecordText(stmData, utf8, format_text) ||
        !ReadLE(stmData, type_code) || !ReadLE(stmData, is_internal) || !ReadLE(stmData, size) ||
        !ReadLE(stmData, width) || !ReadLE(stmData, visible) || !ReadLE(stmData, read_only) ||
        !ReadLE(stmData, is_hidden) || (has_persistant && !ReadLE(stmData, is_persistant))) {
      // The records before a short one stay applied, and the renumbering after the loop still
      // runs.
      break;
    }
    // Ids of 0 or below (or too large to leave room after them), ids already loaded and
    // nameless records are skipped: two fields must never share an id.
    const auto field_id = static_cast<int32_t>(id);
    if (field_id <= 0 || field_id > kMaxLoadedFieldId || ids.contains(field_id) || name.empty()) {
      continue;
    }
    TDataStorageFieldType type = ftUnknown;
    if (has_type_byte) {
      // A type byte beyond the known types gives ftUnknown; old tables map their code through
      // ConvertLegacyFieldType.
      type =
          type_code < kFieldTypeCount ? static_cast<TDataStorageFieldType>(type_code) : ftUnknown;
    } else {
      type = ConvertLegacyFieldType(type_code);
    }
    TMetaDataField* field = nullptr;
    try {
      // A field of the same name that already exists is returned rather than created. A clash in
      // type or letter case skips the record without using up its id.
      field = AddFieldWithId(name, alias, type, field_id);
    } catch (const EFieldTypeClash&) {
      continue;
    } catch (const EFieldCaseClash&) {
      continue;
    }
    if (loaded.contains(field)) continue;  // the same name twice: the first record holds
    ids.insert(field_id);
    FLastId = std::max(FLastId, field_id);
    // An existing field takes the loaded id here, because AddFieldWithId returns it unchanged; a
    // field created above already has this id.
    field->FID = field_id;
    field->FFormatStr = format_text;
    field->FSize = static_cast<int32_t>(size);
    field->FWidth = static_cast<int32_t>(width);
    field->FVisible = visible != 0;
    field->FReadOnly = read_only != 0;
    field->FIsHidden = is_hidden != 0;
    field->FIsInternal = is_internal != 0;
    // Older layouts carry no persistence byte, so the field keeps the flag it already had.
    if (has_persistant) field->FIsPersistant = is_persistant != 0;
    loaded.insert(field);
  }
  for (TMetaDataField* field : collected) {
    // Ids continue from the highest loaded one. kMaxLoadedFieldId keeps that at most 0x3FFFFFFF,
    // which leaves 1073741824 ids of room below INT32_MAX for these increments.
    if (!loaded.contains(field)) field->FID = ++FLastId;
  }
}

void TGlobalMetaDataFields::GetFieldList(TDataEntry* Entry, std::vector<TMetaDataField*>& List) {
  // Appends to List without clearing it. Each record's Name is looked up as a field id, and
  // records whose id this table does not know are skipped.
  TMetaDataList* list = Entry == nullptr ? nullptr : Entry->MetaData(false);
  if (list == nullptr) return;
  auto records = list->GetEnumerator();
  while (records->MoveNext()) {
    if (TMetaDataField* field = GetFieldByID(records->Current()->Name)) List.push_back(field);
  }
}

const ClassInfo& TGlobalMetaDataFields::StaticClass() {
  static const ClassInfo info{"DataStorageFields.TGlobalMetaDataFields", "TGlobalMetaDataFields",
                              &TDataStoreFields::StaticClass(), nullptr};
  return info;
}

// ---------------------------------------------------------------------------------------
// The process-wide table

TGlobalMetaDataFields* GlobalMetaDataFields() { return g_global_table.load(); }

void SetGlobalMetaDataFields(TGlobalMetaDataFields* table) {
  // The table is stored first, and then each row's pointer is refreshed in row order. Passing
  // nullptr, or a table whose FBuiltIn is empty, sets every pointer to null.
  g_global_table.store(table);
  for (int32_t row = 1; row <= kBuiltInMetaFieldCount; ++row) {
    *kBuiltInRows[row - 1].reference = table != nullptr ? table->BuiltInField(row) : nullptr;
  }
}

// ---------------------------------------------------------------------------------------
// VariantToDisplayText

std::string VariantToDisplayText(const Variant& Value) {
  // Any Exception raised while converting gives "[Unknown]" instead of propagating.
  try {
    if (Value.IsArray()) {
      // An array is shown as its elements separated by single spaces, with the trailing space
      // trimmed, so a byte array {1, 2, 3} shows as "1 2 3". A single element of a type other than
      // double, byte, short int or the 64-bit integers makes the whole array show as empty text.
      const uint16_t element = VariantBaseType(Value.VarType() & kVarTypeMask);
      std::string text;
      for (int32_t i = Value.ArrayLowBound(); i <= Value.ArrayHighBound(); ++i) {
        const Variant item = Value.GetElement(i);
        switch (element) {
          case kVarDouble:
            text += FormatGeneralFloat(item.ToDouble());
            break;
          case kVarByte:
          case kVarShortInt:
            text += std::to_string(item.ToInt64());
            break;
          case kVarInt64:
            text += FormatGrouped(item.ToInt64());
            break;
          case kVarUInt64:
            text += FormatGrouped(item.ToUInt64());
            break;
          default:
            return {};
        }
        text.push_back(' ');
      }
      return std::string(TrimControls(text));
    }
    switch (VariantBaseType(Value.VarType())) {
      case kVarDouble: {
        const double number = Value.ToDouble();
        // NaN and negative infinity use the general format and positive infinity gets a fixed
        // text. A magnitude below 2.2e-308, close to the smallest normal double, shows as "0.0",
        // so 0 and 1e-310 print the same.
        if (std::isnan(number)) return FormatGeneralFloat(number);
        if (std::isinf(number)) return number > 0 ? "(Infinite}" : FormatGeneralFloat(number);
        if (std::fabs(number) >= 2.2e-308) return FormatGeneralFloat(number);
        return "0.0";
      }
      case kVarInt64:
        return FormatGrouped(Value.ToInt64());
      case kVarUInt64:
        return FormatGrouped(Value.ToUInt64());
      default:
        break;
    }
    // Other types go through ToText, except that null and empty variants give empty text.
    if (Value.IsNull() || Value.IsEmpty()) return {};
    return Value.ToText();
  } catch (const Exception&) {
    return "[Unknown]";
  }
}

}  // namespace ds
