#pragma once
// DataStorageFields: the typed field schema. A field describes one column of entries (name,
// alias, type, display defaults) and reads, formats and compares its value on an entry;
// TDataStoreFields is a collection of them. A schema is built when its store is made and read
// afterwards: fields are not locked; a collection's enumeration and additions hold its monitor.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "entries/base/BaseEntry.h"
#include "entries/values/BufferReader.h"
#include "foundation/containers/EnumSet.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/containers/RunLists.h"
#include "foundation/core/ClassInfo.h"
#include "foundation/core/Exceptions.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/Sync.h"
#include "foundation/system/Variant.h"
#include "foundation/text/CheckedFormat.h"
#include "foundation/text/FormatSettings.h"

namespace ds {

class TDataEntry;
class TMetaDataField;
class TGlobalMetaDataFields;
class TDataStoreFields;

// ---------------------------------------------------------------------------------------
// Field types

// One byte in saved field tables (from format 35 on; older tables hold a legacy code).
enum TDataStorageFieldType : uint8_t {
  ftUnknown,
  ftBoolean,
  ftBytes,
  ftByte,
  ftVarBytes,
  ftWord,
  ftLongWord,
  ftSmallint,
  ftShortint,
  ftInteger,
  ftLargeInt,
  ftString,
  ftUTF8String,
  ftSingle,
  ftFloat,
  ftExtended,
  ftDateTime,
  ftTime,
  ftDate,
  ftGuid,
  ftGraphic,
  ftObject,
  ftStream,
  ftPLDateTime,
  ftFlagInteger,
  ftUint64,
  ftVariant,
  ftVariantArray,
  ftIntegerArray,
  ftSingleArray,
};
inline constexpr int32_t kFieldTypeCount = 30;

// What setting a field's type applies: the default format text, display width and size.
//   ftBoolean "[NO|YES]" 40 3      ftBytes, ftVarBytes "0x%x" 200 255   ftByte "0x%x" 40 16
//   ftLongWord, ftInteger, ftLargeInt, ftFlagInteger, ftUint64 "%d" 100 16
//   ftString, ftUTF8String, ftObject "%s" 200 255    ftSingle "%2.2n", ftFloat "%2.4n",
//   ftExtended "%2.6n" 100 16      ftGuid "%s" 135 38   ftGraphic, ftStream "" 100 0
//   ftDateTime, ftPLDateTime "c" 135, the length of short date + " " + long time
//   ftTime: the long time format, 100, its length   ftDate: the short date format, 100, its length
//   ftVariant and the array types "" 50 0          every other type "" 200 0
struct TFieldTypeDefaults {
  std::string format;
  int32_t width = 0;
  int32_t size = 0;
};
TFieldTypeDefaults FieldTypeDefaults(TDataStorageFieldType type,
                                     const FormatSettings& settings = DefaultFormatSettings());

// "ftDateTime"; "ftUnknown" for a number beyond the types.
std::string_view FieldTypeName(TDataStorageFieldType type);

// The type a legacy code of an old field table stands for; ftUnknown for codes without one.
//   1 String  2 Smallint  3 Integer  4 Word  5 Boolean  6 Float  9 Date  10 Time  11 DateTime
//   12 Bytes  13 VarBytes  17 Graphic  25 LargeInt  32 Guid  42 LongWord  43 Shortint  44 Byte
//   45 Extended  48 Stream  50 Object  51 Single
TDataStorageFieldType ConvertLegacyFieldType(uint8_t code);

// The order of byte values: the first differing byte of the common length decides (as
// unsigned); an empty value sorts before a non-empty one and two empty values are equal; values
// that agree over the shorter length are equal whatever their lengths. That last rule makes it
// no strict weak order: sort by it only with the framework's own quick sort.
int32_t CompareBytesPrefix(std::span<const uint8_t> L, std::span<const uint8_t> R);

// ---------------------------------------------------------------------------------------
// Errors

// The errors of fields and field collections; the message names the field.
class EDataStoreFieldError : public Exception {
 public:
  using Exception::Exception;
};
// A read or store the field's type does not take, or a text that does not convert.
class EFieldWrongType : public EDataStoreFieldError {
 public:
  using EDataStoreFieldError::EDataStoreFieldError;
};
// A store that the entry's metadata list refused.
class EFieldCannotSet : public EDataStoreFieldError {
 public:
  using EDataStoreFieldError::EDataStoreFieldError;
};
// A metadata field asked for under an existing name with another type.
class EFieldTypeClash : public EDataStoreFieldError {
 public:
  using EDataStoreFieldError::EDataStoreFieldError;
};
// A metadata field asked for under an existing name in other letter case.
class EFieldCaseClash : public EDataStoreFieldError {
 public:
  using EDataStoreFieldError::EDataStoreFieldError;
};
// A metadata field asked for under the name of a field that is no metadata field.
class EFieldNotMetaData : public EDataStoreFieldError {
 public:
  using EDataStoreFieldError::EDataStoreFieldError;
};
// A field made under a name the collection already holds for the same entry class.
class EFieldDuplicateName : public EDataStoreFieldError {
 public:
  using EDataStoreFieldError::EDataStoreFieldError;
};

// The message of the setters a getter-based field does not have.
inline constexpr std::string_view kSetValueNotImplemented = "Set Value Not Implemented";
// The text a masked field shows for a value that is set.
inline constexpr std::string_view kMaskedText = "********";

// ---------------------------------------------------------------------------------------
// Functions a field is given

// Formats a value (given as a variant) with a format text.
using TDataStoreFieldFormatFunc = std::string (*)(const Variant& value, const std::string& format);
// The text of an error code.
using TDataStoreFieldErrorFunc = std::string (*)(int32_t code);
// Replaces Compare: negative when L sorts first.
using TDataStoreFieldSortFunc = int32_t (*)(TDataEntry* L, TDataEntry* R);

// An object a field can save to and load from a stream (the value of an ftGraphic field).
class TStreamableObject {
 public:
  virtual void SaveToStream(TStream& stream) = 0;
  virtual void LoadFromStream(TStream& stream) = 0;

 protected:
  ~TStreamableObject() = default;
};

// ---------------------------------------------------------------------------------------
// TDataStoreField

// Not locked: a field's settings are written while the schema is built. Its reads and writes
// of values are as safe as the entry's own operations they reach.
// Format texts are applied with FormatChecked, never with a C formatting function: a format
// text may come from a saved field table. A format that does not fit its value raises
// EDataStoreFieldError naming the field.
class TDataStoreField : public TObject {
 public:
  // Type ftUnknown (with its defaults), not visible, writable, not internal, not hidden,
  // persistent, reportable; no functions, no entry class.
  TDataStoreField();
  ~TDataStoreField() override = default;
  TDataStoreField(const TDataStoreField&) = delete;
  TDataStoreField& operator=(const TDataStoreField&) = delete;

  // ---- Settings ----
  const ClassInfo* EntryClass() const { return FEntryClass; }
  const std::vector<const ClassInfo*>& AlternateClasses() const { return FAlternateClasses; }
  const std::string& FieldName() const { return FFieldName; }
  const std::string& Alias() const { return FAlias; }
  uint32_t AliasNameHash() const { return FAliasNameHash; }
  TDataStorageFieldType FieldType() const { return FFieldType; }
  // Sets the type and its defaults (format text, width, size).
  void SetFieldType(TDataStorageFieldType value) { HiddenSetFieldType(value); }
  int32_t Size() const { return FSize; }
  int32_t Width() const { return FWidth; }
  void SetWidth(int32_t value) { FWidth = value; }
  bool Visible() const { return FVisible; }
  void SetVisible(bool value) { FVisible = value; }
  bool ForceShow() const { return FForceShow; }
  void SetForceShow(bool value) { FForceShow = value; }
  const std::string& FormatStr() const { return FFormatStr; }
  void SetFormatStr(std::string_view value) { FFormatStr = value; }
  bool IsReadOnly() const { return FReadOnly; }
  bool IsInternal() const { return FIsInternal; }
  bool IsHidden() const { return FIsHidden; }
  void SetIsHidden(bool value) { FIsHidden = value; }
  bool IsReportable() const { return FReportable; }
  void SetIsReportable(bool value) { FReportable = value; }
  bool IsPersistant() const { return FIsPersistant; }
  void SetIsPersistant(bool value) { FIsPersistant = value; }
  // A secret (a password): ValueAsStr and ValueAsUTF8Str show kMaskedText for a non-empty
  // value and nothing for an empty one; the typed reads still give the stored value.
  bool IsMasked() const { return FMasked; }
  void SetIsMasked(bool value) { FMasked = value; }
  TDataStoreFieldFormatFunc FormatFunct() const { return FFormatFunct; }
  void SetFormatFunct(TDataStoreFieldFormatFunc value) { FFormatFunct = value; }
  TDataStoreFieldErrorFunc ErrorFunct() const { return FErrorFunct; }
  void SetErrorFunct(TDataStoreFieldErrorFunc value) { FErrorFunct = value; }
  TDataStoreFieldSortFunc SortFunct() const { return FSortFunct; }
  void SetSortFunct(TDataStoreFieldSortFunc value) { FSortFunct = value; }

  // The type is ftIntegerArray or ftSingleArray.
  bool IsArrayType() const;
  // Adds a further entry class that carries the field.
  void RegisterAlternateClass(const ClassInfo* value) { FAlternateClasses.push_back(value); }
  // Sets the type with its defaults under the fixed FormatSettings.
  void HiddenSetFieldType(TDataStorageFieldType value);

  // ---- Typed access: the entry is the first argument of each ----
  // Whether fields of this class take values of the type; false here. The answer depends on
  // the class only.
  virtual bool SupportsFieldType(TDataStorageFieldType field_type) const { return false; }

  // Reads. Here each raises EAbstractError; a field class gives the ones it has a body.
  virtual uint8_t ValueAsByte(TDataEntry* Entry);
  virtual TBytes ValueAsBytes(TDataEntry* Entry);
  virtual bool ValueAsBoolean(TDataEntry* Entry);
  virtual TGUID ValueAsGuid(TDataEntry* Entry);
  virtual std::string ValueAsString(TDataEntry* Entry);
  virtual std::string ValueAsUTF8String(TDataEntry* Entry);
  virtual int32_t ValueAsInteger(TDataEntry* Entry);
  virtual int64_t ValueAsInt64(TDataEntry* Entry);
  virtual uint64_t ValueAsUInt64(TDataEntry* Entry);
  virtual uint32_t ValueAsCardinal(TDataEntry* Entry);
  virtual long double ValueAsExtended(TDataEntry* Entry);
  virtual double ValueAsDouble(TDataEntry* Entry);
  virtual float ValueAsSingle(TDataEntry* Entry);
  virtual TDateTime ValueAsDateTime(TDataEntry* Entry);
  virtual TPLDateTime ValueAsPLDateTime(TDataEntry* Entry);
  virtual TDateTime ValueAsDate(TDataEntry* Entry);
  virtual TDateTime ValueAsTime(TDataEntry* Entry);
  // With Lock, an object that has a monitor comes back with it entered (see TMetaDataList).
  virtual TObject* ValueAsObject(TDataEntry* Entry, bool Lock);
  virtual Variant ValueAsVariant(TDataEntry* Entry);
  virtual int32_t ValueAsIntegerArray(TDataEntry* Entry, int32_t aIndex);
  virtual float ValueAsSingleArray(TDataEntry* Entry, int32_t aIndex);
  virtual Variant ValueAsVariantArray(TDataEntry* Entry, int32_t aIndex);
  // The entry's error code for this field; 0 (no error) here.
  virtual int32_t ValueAsError(TDataEntry* Entry) { return 0; }

  // Stores. Here each raises EAbstractError, except SetAsError, which does nothing.
  virtual void SetAsByte(TDataEntry* Entry, uint8_t Value);
  virtual void SetAsBytes(TDataEntry* Entry, std::span<const uint8_t> Value);
  virtual void SetAsBoolean(TDataEntry* Entry, bool Value);
  virtual void SetAsGuid(TDataEntry* Entry, const TGUID& Value);
  virtual void SetAsString(TDataEntry* Entry, const std::string& Value);
  virtual void SetAsUTF8String(TDataEntry* Entry, const std::string& Value);
  virtual void SetAsInteger(TDataEntry* Entry, int32_t Value);
  virtual void SetAsInt64(TDataEntry* Entry, int64_t Value);
  virtual void SetAsUInt64(TDataEntry* Entry, uint64_t Value);
  virtual void SetAsCardinal(TDataEntry* Entry, uint32_t Value);
  virtual void SetAsExtended(TDataEntry* Entry, long double Value);
  virtual void SetAsDouble(TDataEntry* Entry, double Value);
  virtual void SetAsSingle(TDataEntry* Entry, float Value);
  virtual void SetAsDateTime(TDataEntry* Entry, TDateTime Value);
  virtual void SetAsPLDateTime(TDataEntry* Entry, TPLDateTime Value);
  virtual void SetAsDate(TDataEntry* Entry, TDateTime Value);
  virtual void SetAsTime(TDataEntry* Entry, TDateTime Value);
  virtual void SetAsError(TDataEntry* Entry, int32_t Value) {}
  virtual void SetAsVariant(TDataEntry* Entry, const Variant& Value);
  // Hands the object over when OwnsObject: it then lives with the stored value, and a store
  // that cannot keep it frees it.
  virtual void SetAsObject(TDataEntry* Entry, TObject* Value, bool OwnsObject);
  // The value from / to a stream; the byte count moved.
  virtual uint32_t WriteValueFromStream(TDataEntry* Entry, TStream& Value);
  virtual uint32_t ReadValueToStream(TDataEntry* Entry, TStream& Value);
  virtual void Clear(TDataEntry* Entry);
  virtual bool IsNull(TDataEntry* Entry);
  virtual bool IsError(TDataEntry* Entry) { return false; }
  virtual void SetIntegerArray(TDataEntry* Entry, std::span<const int32_t> Value);
  virtual void SetSingleArray(TDataEntry* Entry, std::span<const float> Value);

  // ---- Text and order ----
  // The value as text with a format text:
  //  1. empty when IsNull;
  //  2. an error code (ValueAsError not 0): the error function's text, else "!ERROR! = " and
  //     the code in decimal;
  //  3. by type, with the format function when there is one, else with FormatStr applied by
  //     FormatChecked (ftBytes: "%X32" Base32, "%X64" Base64 with a CR LF after every 76
  //     characters, "%XNS" lower-case hex, any other upper-case hex pairs split by blanks;
  //     ftDateTime: "%n" the 100-ns count since 1601, any other a date-time format, "Bad" when
  //     that formatting fails); with no format the type's plain text ("-1"/"0" for Booleans,
  //     decimal integers, general floats, "c" date-times; 0 date-times give empty text).
  // A format that does not fit the value, and a type that has no text, raise
  // EDataStoreFieldError naming the field.
  // A masked field gives kMaskedText instead of any non-empty text.
  std::string ValueAsStr(TDataEntry* Entry, std::string_view FormatStr);
  // The same for UTF-8 text fields; every text here is UTF-8 already.
  std::string ValueAsUTF8Str(TDataEntry* Entry, std::string_view FormatStr);
  // Three-way: the sort function's answer when there is one; else null after non-null, error
  // after non-error, then by type (see the .cpp); types without an order compare equal.
  int32_t Compare(TDataEntry* L, TDataEntry* R);
  // Compare of the entries both stand for (their BaseEntry).
  int32_t CompareBase(TBaseEntry* LO, TBaseEntry* RO);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // ValueAsStr and ValueAsUTF8Str without the mask.
  std::string PlainStr(TDataEntry* Entry, std::string_view FormatStr);
  std::string PlainUTF8Str(TDataEntry* Entry, std::string_view FormatStr);

  // The raw text of an ftString / ftUTF8String value for ValueAsStr; wrong type here.
  virtual std::string StringValue(TDataEntry* Entry);
  virtual std::string UTF8StringValue(TDataEntry* Entry);

  // How a field type becomes text (one row per type, in the .cpp) and the call of the
  // field's format function, whose format mismatch names this field.
  struct TextForms;
  static const TextForms& TextFormsOf(TDataStorageFieldType type);
  std::string CallFormatFunction(const Variant& value, const std::string& format);

  // The error naming this field: "Field \"name\" (type): what".
  [[noreturn]] void RaiseWrongType(std::string_view what) const;
  std::string FieldDescription() const;

  const ClassInfo* FEntryClass = nullptr;
  std::vector<const ClassInfo*> FAlternateClasses;
  std::string FFieldName;
  std::string FAlias;
  uint32_t FAliasNameHash = 0;
  TDataStorageFieldType FFieldType = ftUnknown;
  int32_t FSize = 0;
  int32_t FWidth = 0;
  bool FVisible = false;
  bool FForceShow = false;
  std::string FFormatStr;
  bool FReadOnly = false;
  bool FIsInternal = false;
  bool FIsHidden = false;
  TDataStoreFieldFormatFunc FFormatFunct = nullptr;
  TDataStoreFieldErrorFunc FErrorFunct = nullptr;
  TDataStoreFieldSortFunc FSortFunct = nullptr;
  bool FIsPersistant = true;
  bool FReportable = true;
  bool FMasked = false;

  friend class TDataStoreFields;
  friend class TGlobalMetaDataFields;

 private:
  // FormatChecked with a mismatch turned into the error naming this field.
  std::string FormatValue(std::string_view FormatStr, std::initializer_list<FormatArg> args) const;
};

// ---------------------------------------------------------------------------------------
// TDataEntryField

// Getter functions, one per kind of value; plain functions of the entry.
using TfuncEntryValueIsNull = bool (*)(TDataEntry* Entry);
using TfuncEntryValueAsBoolean = bool (*)(TDataEntry* Entry);
using TfuncEntryValueAsByte = uint8_t (*)(TDataEntry* Entry);
using TfuncEntryValueAsWord = uint16_t (*)(TDataEntry* Entry);
using TfuncEntryValueAsSmallint = int16_t (*)(TDataEntry* Entry);
using TfuncEntryValueAsShortint = int8_t (*)(TDataEntry* Entry);
using TfuncEntryValueAsInteger = int32_t (*)(TDataEntry* Entry);  // also ftFlagInteger
using TfuncEntryValueAsCardinal = uint32_t (*)(TDataEntry* Entry);
using TfuncEntryValueAsInt64 = int64_t (*)(TDataEntry* Entry);
using TfuncEntryValueAsUInt64 = uint64_t (*)(TDataEntry* Entry);
using TfuncEntryValueAsString = std::string (*)(TDataEntry* Entry);
using TfuncEntryValueAsUTF8String = Utf8Text (*)(TDataEntry* Entry);
using TfuncEntryValueAsSingle = float (*)(TDataEntry* Entry);
// Also the getter of ftDateTime, ftDate and ftTime (days since 1899-12-30).
using TfuncEntryValueAsDouble = double (*)(TDataEntry* Entry);
using TfuncEntryValueAsDateTime = TfuncEntryValueAsDouble;
using TfuncEntryValueAsExtended = long double (*)(TDataEntry* Entry);
using TfuncEntryValueAsPLDateTime = TPLDateTime (*)(TDataEntry* Entry);
using TfuncEntryValueAsGuid = TGUID (*)(TDataEntry* Entry);
using TfuncEntryValueAsBytes = TBytes (*)(TDataEntry* Entry);
using TfuncEntryValueAsVariant = Variant (*)(TDataEntry* Entry);
using TfuncEntryValueAsObject = TObject* (*)(TDataEntry* Entry, bool Lock);
// Writes the value into the stream; the byte count written.
using TfuncEntryReadValueToStream = uint32_t (*)(TDataEntry* Entry, TStream& Value);
using TfuncEntryValueAsIntegerArray = int32_t (*)(TDataEntry* Entry, int32_t aIndex);
using TfuncEntryValueAsSingleArray = float (*)(TDataEntry* Entry, int32_t aIndex);
using TfuncEntryValueAsVariantArray = Variant (*)(TDataEntry* Entry, int32_t aIndex);

// The getter of a field: none, or one of the kinds above.
using TEntryFieldGetter =
    std::variant<std::monostate, TfuncEntryValueAsBoolean, TfuncEntryValueAsByte,
                 TfuncEntryValueAsWord, TfuncEntryValueAsSmallint, TfuncEntryValueAsShortint,
                 TfuncEntryValueAsInteger, TfuncEntryValueAsCardinal, TfuncEntryValueAsInt64,
                 TfuncEntryValueAsUInt64, TfuncEntryValueAsString, TfuncEntryValueAsUTF8String,
                 TfuncEntryValueAsSingle, TfuncEntryValueAsDouble, TfuncEntryValueAsExtended,
                 TfuncEntryValueAsPLDateTime, TfuncEntryValueAsGuid, TfuncEntryValueAsBytes,
                 TfuncEntryValueAsVariant, TfuncEntryValueAsObject, TfuncEntryReadValueToStream,
                 TfuncEntryValueAsIntegerArray, TfuncEntryValueAsSingleArray,
                 TfuncEntryValueAsVariantArray>;

// Setter functions: (entry, value).
using TprocEntrySetBoolean = void (*)(TDataEntry* Entry, bool Value);
using TprocEntrySetInteger = void (*)(TDataEntry* Entry, int32_t Value);
using TprocEntrySetCardinal = void (*)(TDataEntry* Entry, uint32_t Value);
using TprocEntrySetInt64 = void (*)(TDataEntry* Entry, int64_t Value);
using TprocEntrySetUInt64 = void (*)(TDataEntry* Entry, uint64_t Value);
using TprocEntrySetString = void (*)(TDataEntry* Entry, const std::string& Value);
using TprocEntrySetUTF8String = void (*)(TDataEntry* Entry, const Utf8Text& Value);
using TprocEntrySetSingle = void (*)(TDataEntry* Entry, float Value);
// Also the setter of date-times.
using TprocEntrySetDouble = void (*)(TDataEntry* Entry, double Value);
using TprocEntrySetExtended = void (*)(TDataEntry* Entry, long double Value);
using TprocEntrySetGuid = void (*)(TDataEntry* Entry, const TGUID& Value);
using TprocEntrySetPLDateTime = void (*)(TDataEntry* Entry, TPLDateTime Value);

using TEntryFieldSetter =
    std::variant<std::monostate, TprocEntrySetBoolean, TprocEntrySetInteger, TprocEntrySetCardinal,
                 TprocEntrySetInt64, TprocEntrySetUInt64, TprocEntrySetString,
                 TprocEntrySetUTF8String, TprocEntrySetSingle, TprocEntrySetDouble,
                 TprocEntrySetExtended, TprocEntrySetGuid, TprocEntrySetPLDateTime>;

// A field whose values come from its getter. Reads accept the types of the table in the .cpp
// and raise EFieldWrongType for others, and also when the getter is missing or of another
// kind than the read needs. Only SetAsBoolean, SetAsString and SetAsCardinal write (through
// the setter, for ftBoolean, ftString and ftLongWord); every other store raises
// EDataStoreFieldError "Set Value Not Implemented".
class TDataEntryField : public TDataStoreField {
 public:
  // Read-only, internal, not visible.
  TDataEntryField();

  TfuncEntryValueIsNull OnGetIsNull() const { return FGetIsNullFunct; }
  void SetOnGetIsNull(TfuncEntryValueIsNull value) { FGetIsNullFunct = value; }
  const TEntryFieldGetter& GetFunct() const { return FGetFunct; }
  void SetGetFunct(TEntryFieldGetter value) { FGetFunct = value; }
  const TEntryFieldSetter& SetFunct() const { return FSetFunct; }
  void SetSetFunct(TEntryFieldSetter value) { FSetFunct = value; }

  // ftBoolean, ftLongWord, ftInteger to ftDateTime, ftGuid, ftGraphic, ftFlagInteger.
  bool SupportsFieldType(TDataStorageFieldType field_type) const override;

  uint8_t ValueAsByte(TDataEntry* Entry) override;
  TBytes ValueAsBytes(TDataEntry* Entry) override;
  bool ValueAsBoolean(TDataEntry* Entry) override;
  TGUID ValueAsGuid(TDataEntry* Entry) override;
  std::string ValueAsString(TDataEntry* Entry) override;
  std::string ValueAsUTF8String(TDataEntry* Entry) override;
  int32_t ValueAsInteger(TDataEntry* Entry) override;
  int64_t ValueAsInt64(TDataEntry* Entry) override;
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
  Variant ValueAsVariant(TDataEntry* Entry) override;
  int32_t ValueAsIntegerArray(TDataEntry* Entry, int32_t aIndex) override;
  float ValueAsSingleArray(TDataEntry* Entry, int32_t aIndex) override;
  Variant ValueAsVariantArray(TDataEntry* Entry, int32_t aIndex) override;

  void SetAsByte(TDataEntry* Entry, uint8_t Value) override;
  void SetAsBytes(TDataEntry* Entry, std::span<const uint8_t> Value) override;
  void SetAsBoolean(TDataEntry* Entry, bool Value) override;
  void SetAsGuid(TDataEntry* Entry, const TGUID& Value) override;
  void SetAsString(TDataEntry* Entry, const std::string& Value) override;
  void SetAsUTF8String(TDataEntry* Entry, const std::string& Value) override;
  void SetAsInteger(TDataEntry* Entry, int32_t Value) override;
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
  void SetAsVariant(TDataEntry* Entry, const Variant& Value) override;
  void SetAsObject(TDataEntry* Entry, TObject* Value, bool OwnsObject) override;
  // ftGraphic: the getter's object (a TStreamableObject) loads itself from the stream, the
  // answer is the stream's size; ftStream: the getter is called with the stream; other types
  // raise EFieldWrongType.
  uint32_t WriteValueFromStream(TDataEntry* Entry, TStream& Value) override;
  // ftGraphic: the getter's object saves itself, the answer is the stream's size afterwards;
  // ftStream: the getter writes the value and its count is the answer.
  uint32_t ReadValueToStream(TDataEntry* Entry, TStream& Value) override;
  // Writes the type's zero value through the setter (Boolean, LongWord, Integer,
  // FlagInteger, LargeInt, String, UTF8String, Single, Float, Extended, DateTime, Guid,
  // PLDateTime and Uint64); nothing for other types or without a matching setter.
  void Clear(TDataEntry* Entry) override;
  // True for ftUnknown; the OnGetIsNull answer when set; otherwise false exactly when the
  // entry is an instance of the entry class or of an alternate class.
  bool IsNull(TDataEntry* Entry) override;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  std::string StringValue(TDataEntry* Entry) override;
  std::string UTF8StringValue(TDataEntry* Entry) override;

 private:
  // The value of an integer getter of any width, widened (unsigned kinds zero-extended).
  int64_t IntegerGetterValue(TDataEntry* Entry);
  template <typename F>
  F Getter() const;
  [[noreturn]] void RaiseNotImplemented() const;

  TfuncEntryValueIsNull FGetIsNullFunct = nullptr;
  TEntryFieldGetter FGetFunct;
  TEntryFieldSetter FSetFunct;
};

// ---------------------------------------------------------------------------------------
// TDataStoreFields

enum TDefaultFieldOption : uint8_t { dfHidden, dfNonSearchable, dfPrimary };
using TDefaultFieldOptions = EnumSet<TDefaultFieldOption, uint8_t>;

// A column a view shows by default.
struct TDefaultDataStoreField {
  std::string FieldName;
  TDefaultFieldOptions Options;
  const ClassInfo* ColumnClass = nullptr;

  void Init(std::string_view field_name, TDefaultFieldOptions options,
            const ClassInfo* column_class);
};

// Told when a field leaves a collection.
using TOnDeleteField = std::function<void(TDataStoreFields* Sender, TDataStoreField* Field)>;

// A collection of fields keyed by the upper-cased (ASCII letters) name. It owns the fields it
// created; metadata fields belong to the global table and are only referred to here.
//
// Several fields may share a name when they belong to unrelated entry classes (no class
// descends from the other): each entry class then finds its own with FindFieldForClass, and
// GetFieldByName answers the one added first.
//
// The collection's monitor guards additions and is held by an enumeration for its whole life;
// lookups are not locked (a schema is complete before it is read).
class TDataStoreFields : public TObject {
 public:
  TDataStoreFields();
  // Runs this class's ClearFields.
  ~TDataStoreFields() override;
  TDataStoreFields(const TDataStoreFields&) = delete;
  TDataStoreFields& operator=(const TDataStoreFields&) = delete;

  // Frees the fields this collection created (never metadata fields) and empties it.
  virtual void ClearFields();
  // A new getter-based field of entry class aClass: alias anAlias (aName when empty), the
  // type with its defaults, then visible, internal and read-only. Raises EFieldDuplicateName,
  // creating nothing, when the collection holds a field of that name whose entry class is
  // aClass or an ancestor or descendant of it.
  virtual TDataEntryField* CreateField(const ClassInfo* aClass, std::string_view aName,
                                       std::string_view anAlias, TDataStorageFieldType aFieldType);
  // The metadata field of that name, made in the global table when missing, then added to
  // this collection. Under the global table's monitor. A field found under the name must be a
  // metadata field (else EFieldNotMetaData) of FieldType (else EFieldTypeClash) whose name
  // equals FieldName exactly (else EFieldCaseClash). Raises Exception when there is no global
  // table.
  virtual TMetaDataField* AddCustom(std::string_view FieldName, std::string_view Alias,
                                    TDataStorageFieldType FieldType);

  // 0 for ""; otherwise over the ASCII-upper-cased UTF-16 code units, from 0:
  // h = rotl32(h, 5) xor unit.
  static uint32_t HashFieldName(std::string_view aName);

  // Adds Field under its upper-cased name unless the name is held.
  void AddMetaData(TMetaDataField* Field);

  // Lookups; none when nothing matches. Except on a global table, a name, alias or id this
  // collection lacks is looked up in the global table (GlobalMetaDataFields).
  TDataStoreField* GetFieldByName(std::string_view FieldName) const;
  // The first field of the alias (hash and ASCII case-insensitive text) in collection order.
  TDataStoreField* GetFieldByAlias(std::string_view Alias) const;
  // The first metadata field of the id.
  TMetaDataField* GetFieldByID(int32_t ID) const;
  // In collection order (the order of addition); none outside 0 .. Count - 1.
  TDataStoreField* GetFieldByIndex(int32_t Index) const;
  // The field of the name held for aClass or a class related to it (an ancestor or a
  // descendant); none when the collection holds none (no fallback to the global table).
  TDataStoreField* FindFieldForClass(std::string_view FieldName, const ClassInfo* aClass) const;
  TDataStoreField* FieldByName(std::string_view FieldName) const {
    return GetFieldByName(FieldName);
  }
  TDataStoreField* FieldByAlias(std::string_view Alias) const { return GetFieldByAlias(Alias); }
  TMetaDataField* FieldById(int32_t ID) const { return GetFieldByID(ID); }
  TDataStoreField* Fields(int32_t Index) const { return GetFieldByIndex(Index); }

  int32_t Count() const;
  // The fields in collection order, holding the monitor while the enumerator lives.
  std::unique_ptr<TEnumerator<TDataStoreField*>> GetEnumerator();
  // New lists (the caller owns the lists, not the fields): every field, or the metadata ones.
  std::vector<TDataStoreField*> GetCompleteFieldList() const;
  std::vector<TMetaDataField*> GetMetaFieldList() const;

  // Default columns.
  void AddDefault(const TDefaultDataStoreField& Value);
  std::vector<TDefaultDataStoreField> DefaultFields() const;
  int32_t DefaultFieldCount() const;
  // A copy of the first record of that exact name; an empty record when none.
  TDefaultDataStoreField DefaultFieldByName(std::string_view FieldName) const;
  // A copy of the first record with dfPrimary; an empty record when none.
  TDefaultDataStoreField PrimaryDefaultField() const;

  const TOnDeleteField& OnDeleteField() const { return FOnDeleteField; }
  void SetOnDeleteField(TOnDeleteField value) { FOnDeleteField = std::move(value); }

  Monitor& ObjectMonitor() const { return FLock; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The key of a name: its ASCII letters upper-cased.
  static std::string FieldKey(std::string_view name);
  // The first field held under the key; none.
  TDataStoreField* FindLocal(std::string_view key) const;
  // Appends field under its key; owned when owned is given.
  void AddField(TDataStoreField* field, std::unique_ptr<TDataStoreField> owned);
  // True for the global metadata table, which has no table to fall back to.
  virtual bool IsGlobalTable() const { return false; }

  mutable Monitor FLock;  // the collection's monitor
  // Each field with its key, in order of addition.
  struct Slot {
    std::string key;
    TDataStoreField* field;
  };
  std::vector<Slot> FList;
  std::multimap<std::string, size_t, std::less<>> FIndex;  // key -> position in FList
  std::vector<std::unique_ptr<TDataStoreField>> FOwned;    // the fields this collection made
  std::vector<TDefaultDataStoreField> FDefaultList;
  TOnDeleteField FOnDeleteField;
};

// ---------------------------------------------------------------------------------------
// Format and error functions of the built-in metadata fields

// A byte array: "%X32" Base32, "%X64" one line of Base64, any other format lower-case hex
// without separators (format names compared ignoring ASCII case). Anything else: empty text.
std::string FormatByteArray(const Variant& value, const std::string& format);
// As FormatByteArray for an array of exactly 4 bytes, reversed first; other lengths: empty.
std::string FormatReversedInt32Bytes(const Variant& value, const std::string& format);
// The value as a 64-bit integer formatted with format when above 0, else empty text.
std::string FormatPositiveInt64(const Variant& value, const std::string& format);
// The value as a 32-bit unsigned number: empty for 0; "%d" or "" group the thousands ("%.0n");
// another format is applied to the number.
std::string FormatUnsignedCount(const Variant& value, const std::string& format);
// "PhotoDNA: Out of memory" (14) ... "PhotoDNA: Error " + code for codes without a text.
std::string PhotoDNAErrorText(int32_t code);
// "Differential: Image empty" (-4) ... "Differential: Error " + code.
std::string DifferentialErrorText(int32_t code);

// ---------------------------------------------------------------------------------------
// The saved field table
//
// Little-endian: u32 count; per field: u32 ID, FieldName, Alias, FormatStr (each an i32 byte
// count and the text: UTF-8 in a save stream of format 38 on, else UTF-16LE), u8 type (a
// legacy code before format 35), u8 IsInternal, u32 Size, u32 Width, u8 Visible, u8 ReadOnly,
// u8 IsHidden, u8 IsPersistant (from format 17). A stream that is no version stream carries
// the current layout. TGlobalMetaDataFields writes and reads it.

inline constexpr uint32_t kFieldTableTypeByteFormat = 35;    // first format with the type byte
inline constexpr uint32_t kFieldTablePersistantFormat = 17;  // first format with IsPersistant
inline constexpr uint32_t kFieldTableUtf8Format = 38;        // first format with UTF-8 texts

}  // namespace ds
