#pragma once
// MetaDataFields: the metadata fields (TMetaDataField: a field whose value for an entry is the
// record of its id in the entry's metadata list) and the process-wide table of them (81
// built-in fields, ids 1 to 81, then custom ones). Values are guarded by each entry's metadata
// list; the table's additions by the table's monitor.
//   TMetaDataField* f = table->AddCustom("Case Note", "", ftString);   // id 82
//   f->SetAsString(entry, "seen");                         // entry->MetaData(true) gets id 82
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entries/fields/DataStorageFields.h"
#include "entries/metadata/MetaData.h"

namespace ds {

class TDataEntry;

// Reads on an entry without a metadata list (or a null entry) give the default value without
// creating a list; stores create the list. A store the list refuses (or an entry that cannot
// have a list) raises EFieldCannotSet where the operation marks the field used. Values are
// guarded by each entry's metadata list; the table's additions by the table's monitor.
class TMetaDataField : public TDataStoreField {
 public:
  // Writable, not internal, visible; entry class TMetaData; id 0 until the table gives one.
  TMetaDataField();

  // A value was stored through this field (by a marking store) since the table was made or
  // loaded. Safe from any thread.
  bool IsUsed() const { return FIsUsed.load(std::memory_order_relaxed); }
  void SetIsUsed(bool value) { FIsUsed.store(value, std::memory_order_relaxed); }
  // The id under which entries file the value.
  int32_t ID() const { return FID; }
  // False when hidden, or internal and not yet used.
  bool CanShow() const;

  // Boolean, LongWord, Integer, LargeInt, String, Single, Float, Extended, DateTime, Guid,
  // Object and Uint64.
  bool SupportsFieldType(TDataStorageFieldType field_type) const override;

  uint8_t ValueAsByte(TDataEntry* Entry) override;
  TBytes ValueAsBytes(TDataEntry* Entry) override;
  bool ValueAsBoolean(TDataEntry* Entry) override;
  TGUID ValueAsGuid(TDataEntry* Entry) override;
  std::string ValueAsString(TDataEntry* Entry) override;
  std::string ValueAsUTF8String(TDataEntry* Entry) override;
  int32_t ValueAsInteger(TDataEntry* Entry) override;
  // ftBoolean 0/1, ftBytes (up to 8 bytes, most significant first, zero-filled on the right),
  // ftByte, ftWord, ftLongWord, ftInteger (sign-extended), ftLargeInt, ftUint64.
  int64_t ValueAsInt64(TDataEntry* Entry) override;
  // ftUint64 only, checked even without a list.
  uint64_t ValueAsUInt64(TDataEntry* Entry) override;
  uint32_t ValueAsCardinal(TDataEntry* Entry) override;
  long double ValueAsExtended(TDataEntry* Entry) override;
  double ValueAsDouble(TDataEntry* Entry) override;
  float ValueAsSingle(TDataEntry* Entry) override;
  TDateTime ValueAsDateTime(TDataEntry* Entry) override;
  TPLDateTime ValueAsPLDateTime(TDataEntry* Entry) override;
  TDateTime ValueAsDate(TDataEntry* Entry) override;
  TDateTime ValueAsTime(TDataEntry* Entry) override;
  TObject* ValueAsObject(TDataEntry* Entry, bool Lock) override;
  // Empty without a value; else by type (see the .cpp): ftLongWord a uint32 variant, ftBytes
  // and ftGraphic an empty text ...
  Variant ValueAsVariant(TDataEntry* Entry) override;
  int32_t ValueAsIntegerArray(TDataEntry* Entry, int32_t aIndex) override;
  float ValueAsSingleArray(TDataEntry* Entry, int32_t aIndex) override;
  // Always the empty variant.
  Variant ValueAsVariantArray(TDataEntry* Entry, int32_t aIndex) override;
  int32_t ValueAsError(TDataEntry* Entry) override;

  void SetAsByte(TDataEntry* Entry, uint8_t Value) override;
  // An empty value deletes the record.
  void SetAsBytes(TDataEntry* Entry, std::span<const uint8_t> Value) override;
  void SetAsBoolean(TDataEntry* Entry, bool Value) override;
  // Stored as the braced upper-case text.
  void SetAsGuid(TDataEntry* Entry, const TGUID& Value) override;
  // Parses the text by the field type (trimmed first, except for ftString): Booleans as a
  // number or "true"/"false"; LongWord 0 .. 4294967295, Integer and LargeInt in their ranges,
  // each decimal or hexadecimal after "$" or "0x"; floats under the fixed FormatSettings;
  // ftDateTime "" clears the value, else a date-time; ftGuid the braced form. A text that
  // does not convert raises EFieldWrongType.
  void SetAsString(TDataEntry* Entry, const std::string& Value) override;
  void SetAsUTF8String(TDataEntry* Entry, const std::string& Value) override;
  void SetAsInteger(TDataEntry* Entry, int32_t Value) override;
  // ftBytes: the 8 bytes, most significant first.
  void SetAsInt64(TDataEntry* Entry, int64_t Value) override;
  void SetAsUInt64(TDataEntry* Entry, uint64_t Value) override;
  void SetAsCardinal(TDataEntry* Entry, uint32_t Value) override;
  void SetAsExtended(TDataEntry* Entry, long double Value) override;
  void SetAsDouble(TDataEntry* Entry, double Value) override;
  void SetAsSingle(TDataEntry* Entry, float Value) override;
  void SetAsDateTime(TDataEntry* Entry, TDateTime Value) override;
  void SetAsPLDateTime(TDataEntry* Entry, TPLDateTime Value) override;
  void SetAsDate(TDataEntry* Entry, TDateTime Value) override;
  void SetAsTime(TDataEntry* Entry, TDateTime Value) override;
  void SetAsError(TDataEntry* Entry, int32_t Value) override;
  void SetAsVariant(TDataEntry* Entry, const Variant& Value) override;
  void SetAsObject(TDataEntry* Entry, TObject* Value, bool OwnsObject) override;
  // ftBytes, ftVarBytes: the bytes from the stream's position to its end become the value;
  // the count read, 0 when nothing could be stored.
  uint32_t WriteValueFromStream(TDataEntry* Entry, TStream& Value) override;
  // ftBytes, ftVarBytes: writes the stored bytes; the count written, 0 without a value.
  uint32_t ReadValueToStream(TDataEntry* Entry, TStream& Value) override;
  // Deletes the entry's record of the field.
  void Clear(TDataEntry* Entry) override;
  // True without an entry, a list, or a record of the field.
  bool IsNull(TDataEntry* Entry) override;
  bool IsError(TDataEntry* Entry) override;
  void SetIntegerArray(TDataEntry* Entry, std::span<const int32_t> Value) override;
  void SetSingleArray(TDataEntry* Entry, std::span<const float> Value) override;

  // Raises EFieldCannotSet when result is false; marks the field used when true.
  void CheckSetResult(bool result);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  std::string StringValue(TDataEntry* Entry) override;
  std::string UTF8StringValue(TDataEntry* Entry) override;

 private:
  friend class TGlobalMetaDataFields;

  // The entry's list for a read: null for a null entry or an entry without a list.
  TMetaDataList* ReadList(TDataEntry* Entry) const;
  // The entry's list for a store, made when missing; null when the entry cannot have one.
  TMetaDataList* StoreList(TDataEntry* Entry) const;
  // Raises EFieldWrongType unless the type is one of types.
  void CheckType(std::initializer_list<TDataStorageFieldType> types, std::string_view what) const;
  // A typed read: Value{} for an entry without a list; else raises unless the type is one of
  // types, and gives the list's value (Value{} when it holds none).
  template <typename Value>
  Value ReadValue(TDataEntry* Entry, std::initializer_list<TDataStorageFieldType> types,
                  std::string_view what) const;
  // A marking store: the list's store through store(list), then CheckSetResult.
  template <typename Store>
  void MarkingStore(TDataEntry* Entry, Store&& store);

  std::atomic<bool> FIsUsed{false};
  int32_t FID = 0;
};

// The process-wide table of metadata fields; owns every field in it.
// The process-wide table is the one the data-store registry makes at start-up and hands to
// SetGlobalMetaDataFields; GlobalMetaDataFields answers it, and the 81 references
// (MetaFieldDeleted ...) point to its built-in fields while it is installed.
class TGlobalMetaDataFields : public TDataStoreFields {
 public:
  // The table with its 81 built-in fields: constructs, then runs Init.
  static std::unique_ptr<TGlobalMetaDataFields> Create();

  // An empty table (FLastId 0); Init registers the built-in fields.
  TGlobalMetaDataFields();
  // Frees every field.
  ~TGlobalMetaDataFields() override;
  // Runs RegisterBuiltInFields.
  virtual void Init();

  // Removes and frees every field (metadata fields included); LastId becomes 0. While the
  // table is installed, the MetaField... references become null.
  void ClearFields() override;
  // The field of that name, made with the next id when missing. Under the table's monitor.
  // An existing field of another type raises EFieldTypeClash, of a name in other letter case
  // EFieldCaseClash; otherwise it is answered unchanged.
  TMetaDataField* AddCustom(std::string_view FieldName, std::string_view Alias,
                            TDataStorageFieldType FieldType) override;
  // The 81 built-in rows, in order, through AddCustom; each then internal with its settings.
  virtual void RegisterBuiltInFields();
  // Writes the field table (every field, in collection order).
  virtual void SaveToStream(TStream& stmData);
  // Reads a field table written by SaveToStream or by an older version of it. Every field's
  // IsUsed is reset. Records are matched by name: an existing field takes the stored id and
  // settings, a missing one is made. A record that cannot be read whole ends the load; a
  // record with an id of 0 or below, an id an earlier record took, or a type or case clash is
  // skipped. The fields the stream does not name are renumbered after the highest id loaded.
  // At most kMaxFieldTableCount records are read.
  virtual void LoadFromStream(TStream& stmData);

  // As AddCustom, but a new field takes the given id. Under the table's monitor.
  TMetaDataField* AddFieldWithId(std::string_view FieldName, std::string_view Alias,
                                 TDataStorageFieldType FieldType, int32_t Id);
  // Appends to List the field of every record of the entry's metadata list (in id order);
  // ids without a field are skipped, an entry without a list adds nothing.
  void GetFieldList(TDataEntry* Entry, std::vector<TMetaDataField*>& List);

  // The highest id handed out so far (0 when empty).
  int32_t LastId() const { return FLastId; }
  // The built-in field of row 1 .. 81; null for other rows or before registration.
  TMetaDataField* BuiltInField(int32_t row) const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  bool IsGlobalTable() const override { return true; }

 private:
  // Checks an existing field against the type and the exact name; raises the clash errors.
  void CheckExisting(TMetaDataField* field, std::string_view FieldName,
                     TDataStorageFieldType FieldType) const;

  int32_t FLastId = 0;
  std::vector<TMetaDataField*> FBuiltIn;  // rows 1..81 at 0..80; fields of this table
};

// The most field records a loaded table may hold; a count above it is read as this many.
inline constexpr uint32_t kMaxFieldTableCount = 65536;
// The number of built-in metadata fields (ids 1 .. 81).
inline constexpr int32_t kBuiltInMetaFieldCount = 81;

// The process-wide table: the one installed by SetGlobalMetaDataFields; null before start-up
// and after shut-down. Safe from any thread.
TGlobalMetaDataFields* GlobalMetaDataFields();
// Installs table as the process-wide table (null uninstalls) and points the MetaField...
// references at its built-in fields (null when uninstalled). The owner (the data-store
// registry) installs its table after making it and uninstalls it before freeing it. Called at
// start-up and shut-down, while no other thread uses the references.
void SetGlobalMetaDataFields(TGlobalMetaDataFields* table);

// The display text of a variant:
//   an array: its elements' texts split by blanks (doubles general, bytes decimal, 64-bit
//   integers grouped "%.0n"; arrays of other kinds give "");
//   a double: above 9.9e308 "(Infinite}", of magnitude 2.2e-308 or more the general float
//   text, smaller magnitudes "0.0", minus infinity "-INF", NaN "NAN";
//   an integer of up to 64 bits, signed or unsigned: grouped ("%.0n");
//   anything else: "" for null and empty, the variant's own text, "[Unknown]" when that fails.
std::string VariantToDisplayText(const Variant& Value);

// The built-in fields of the process-wide table (ids in brackets). Null while no table is
// installed.
extern TMetaDataField* MetaFieldDeleted;                    // 1
extern TMetaDataField* MetaFieldFileType;                   // 2
extern TMetaDataField* MetaFieldStorageBus;                 // 3
extern TMetaDataField* MetaFieldDeviceSizeBytes;            // 4
extern TMetaDataField* MetaFieldDeviceVolumeName;           // 5
extern TMetaDataField* MetaFieldDeviceModel;                // 6
extern TMetaDataField* MetaFieldDeviceType;                 // 7
extern TMetaDataField* MetaFieldDeviceName;                 // 8
extern TMetaDataField* MetaFieldDeviceDescription;          // 9
extern TMetaDataField* MetaFieldOSType;                     // 10
extern TMetaDataField* MetaFieldDeviceGUID;                 // 11
extern TMetaDataField* MetaFieldHashCRC32;                  // 12
extern TMetaDataField* MetaFieldHashMD5;                    // 13
extern TMetaDataField* MetaFieldHashSHA1;                   // 14
extern TMetaDataField* MetaFieldHashSHA256;                 // 15
extern TMetaDataField* MetaFieldHashSHA512;                 // 16
extern TMetaDataField* MetaFieldHashxxHASH64;               // 17
extern TMetaDataField* MetaFieldHashFuzzy;                  // 18
extern TMetaDataField* MetaFieldHashDifferential;           // 19
extern TMetaDataField* MetaFieldHashPhotoDNA;               // 20
extern TMetaDataField* MetaFieldFileAcquisitionHashMD5;     // 21
extern TMetaDataField* MetaFieldFileAcquisitionHashSHA1;    // 22
extern TMetaDataField* MetaFieldFileAcquisitionHashSHA256;  // 23
extern TMetaDataField* MetaFieldHASHSET;                    // 24
extern TMetaDataField* MetaFieldHASHSETCAT;                 // 25
extern TMetaDataField* MetaFieldHASHSETIDENT;               // 26
extern TMetaDataField* MetaFieldDuplicatesCount;            // 27
extern TMetaDataField* MetaFieldDuplicatesIndex;            // 28
extern TMetaDataField* MetaFieldClassification;             // 29
extern TMetaDataField* MetaFieldAcquisitionHashMD5;         // 30
extern TMetaDataField* MetaFieldAcquisitionHashSHA1;        // 31
extern TMetaDataField* MetaFieldAcquisitionHashSHA256;      // 32
extern TMetaDataField* MetaFieldAcquisitionHashSHA512;      // 33
extern TMetaDataField* MetaFieldVerificationMD5Date;        // 34
extern TMetaDataField* MetaFieldVerificationSHA1Date;       // 35
extern TMetaDataField* MetaFieldVerificationSHA256Date;     // 36
extern TMetaDataField* MetaFieldHasBeenProcessed;           // 37
extern TMetaDataField* MetaFieldBlurValue;                  // 38
extern TMetaDataField* MetaFieldVirusName;                  // 39
extern TMetaDataField* MetaFieldYaraName;                   // 40
extern TMetaDataField* MetaFieldDeviceSerialNumber;         // 41
extern TMetaDataField* MetaFieldEncaseExaminer;             // 42
extern TMetaDataField* MetaFieldEncaseCaseNumber;           // 43
extern TMetaDataField* MetaFieldEncaseEvidenceNumber;       // 44
extern TMetaDataField* MetaFieldAcquiringProgram;           // 45
extern TMetaDataField* MetaFieldEncaseNotes;                // 46
extern TMetaDataField* MetaFieldCompression;                // 47
extern TMetaDataField* MetaFieldEncaseDescription;          // 48
extern TMetaDataField* MetaFieldOSVersion;                  // 49
extern TMetaDataField* MetaFieldAcquiredDate;               // 50
extern TMetaDataField* MetaFieldSystemDate;                 // 51
extern TMetaDataField* MetaFieldTotalBlocks;                // 52
extern TMetaDataField* MetaFieldSectorsPerBlock;            // 53
extern TMetaDataField* MetaFieldGranularity;                // 54
extern TMetaDataField* MetaFieldBlockerFlags;               // 55
extern TMetaDataField* MetaFieldPassword;                   // 56
extern TMetaDataField* MetaFieldTotalSectors;               // 57
extern TMetaDataField* MetaFieldHPASectors;                 // 58
extern TMetaDataField* MetaFieldDCOSectors;                 // 59
extern TMetaDataField* MetaFieldRamSectors;                 // 60
extern TMetaDataField* MetaFieldLogSector;                  // 61
extern TMetaDataField* MetaFieldProcessId;                  // 62
extern TMetaDataField* MetaFieldDriveType;                  // 63
extern TMetaDataField* MetaFieldLabel;                      // 64
extern TMetaDataField* MetaFieldIsPhysical;                 // 65
extern TMetaDataField* MetaFieldBytesPerSector;             // 66
extern TMetaDataField* MetaFieldImageType;                  // 67
extern TMetaDataField* MetaFieldIsLogical;                  // 68
extern TMetaDataField* MetaFieldOriginalFilename;           // 69
extern TMetaDataField* MetaFieldCarvedCreated;              // 70
extern TMetaDataField* MetaFieldCarvedModified;             // 71
extern TMetaDataField* MetaFieldBOOKMARKED;                 // 72
extern TMetaDataField* MetaFieldVBRENTRY;                   // 73
extern TMetaDataField* MetaFieldPERMISSIONENTRY;            // 74
extern TMetaDataField* MetaFieldPERMISSIONINDEXENTRY;       // 75
extern TMetaDataField* MetaFieldPERMISSIONINDEXLIST;        // 76
extern TMetaDataField* MetaFieldDEFAULTVIEWER;              // 77
extern TMetaDataField* MetaFieldDEFAULTCOLUMNS;             // 78
extern TMetaDataField* MetaFieldPRIMARYCOLUMN;              // 79
extern TMetaDataField* MetaFieldIMAGEINDEX;                 // 80
extern TMetaDataField* MetaFieldBLANK;                      // 81

}  // namespace ds
