#pragma once
// NamedEntries: the data entries with storage for their values: TNamedEntry (a name and its
// sort hash), TActualEntry (attributes, times, sizes, record locations: what file-system and
// archive readers make) and TExtendedDataEntry (time zone, bias, code page: device entries).
// Entry fields are not locked: the thread that builds an entry writes them.
//   auto file = NewActualEntry<TActualEntry>(folder, "report.PDF");
//   file->NameNoExt();       // "report"
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "entries/data/DataEntry.h"
#include "entries/time/timezonedefs.h"

namespace ds {

class TEntryExtension;

// The first formats of the layouts above.
inline constexpr uint32_t kFirstUseDLSFormat = 26;
inline constexpr uint32_t kFirstStampFormat = 37;
// The first format whose readers take an entry name as UTF-8; before it, as UTF-16.
inline constexpr uint32_t kFirstUtf8NameFormat = 38;
inline constexpr uint32_t kFirstRawNameFormat = 51;
inline constexpr uint32_t kRawNameFeatureBit = uint32_t{1} << 25;

// Records, appended to the data-entry record (format numbers are the low 24 bits of the
// save stream's version):
//   TNamedEntry         i32 n + n bytes UTF-8 of the whole name; u32 name hash only with
//                       dstNumericHash
//   TActualEntry        i64 Attributes (-1 for $FFFFFFFF); 4 x 8 raw stamps Accessed,
//                       ModifiedRecord, Modified, Created; i64 LogicalSize, PhysicalSize,
//                       RecordLocation, ParentLocation, RecordNumber
//   TExtendedDataEntry  i32 EntryBIAS, i32 CodePage, u8 StopBIAS, u8 UseDLS, the zone record
// An actual entry named "a.txt" is 110 bytes, an extended one with an empty zone 356.
// Reading older formats: the name is raw UTF-8 from format 51 with feature bit 25, else a
// string field (UTF-8 above 37, UTF-16LE below); below 37 the four times are date-time
// numbers; below 26 there is no UseDLS byte (it stays true).
class TNamedEntry : public TDataEntry {
 public:
  // The base name followed by the extension.
  std::string EntryName() const override;
  std::string EntryNameasUTF8() const override { return TNamedEntry::EntryName(); }
  // -1 when the entry has dstNumericHash and the stored hash is $FFFFFFFF; else the stored
  // hash.
  int64_t EntryNameHash() const override;
  // Splits the name: a folder (not an expanded container), "." and ".." stay whole; otherwise
  // the text from the last full stop on is the extension, unless a backslash or colon follows
  // that full stop or nothing does ("file." stays whole). The hash is the sort hash of the
  // whole name unless the entry has dstNumericHash.
  void SetEntryNameUTF8(std::string_view value) override;
  // A new base name; the extension stays, the hash follows unless dstNumericHash.
  void SetNameNoExtUTF8(std::string_view value) override;
  // Stores the low 32 bits.
  void SetEntryNameHash(int64_t value) override { FEntryNameHash = static_cast<uint32_t>(value); }
  std::string NameNoExt() const override { return FEntryname; }
  TEntryExtension* ExtensionData() const override { return FEntrynameExt; }

  // The whole name as UTF-8, or as UTF-16 into a version stream before format 38.
  void SaveToStream(TStream& stm_data) override;
  // A name count that is not positive reads as an empty name; one cut off or running past the
  // end of the stream raises Exception "Stream Data Invalid". Raises EStreamError when the
  // stored hash is cut off.
  void LoadFromStream(TStream& stm_data) override;
  // The data entry's check, and before format 38 a name that is no UTF-8 text.
  void CheckRecordFormat(const TStream& stm_data) const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Stores a name already split by the caller's own rule: base name and extension (null for
  // none); the hash is the sort hash of whole_name unless the entry has dstNumericHash.
  void SetNameParts(std::string_view base_name, TEntryExtension* extension,
                    std::string_view whole_name);

 private:
  std::string FEntryname;                    // the name without its extension
  TEntryExtension* FEntrynameExt = nullptr;  // shared, not owned
  uint32_t FEntryNameHash = 0;
};

class TActualEntry : public TNamedEntry {
 public:
  // The body of the virtual constructor: the data entry's, then no extension and Attributes 0.
  void Init() override;
  // The body of the virtual constructor with a parent and a name: runs Init, sets the parent,
  // the name (split and hashed) and Attributes 0.
  virtual void InitWithName(TDataEntry* a_parent, std::string_view a_entry_name);

  // EntryName as a valid file name ("_" for what a file name may not hold) of at most 500
  // characters, then cut to 254: the extension is cut when that leaves more than 5 characters
  // of the base and loses less than the whole extension, else the base is cut.
  std::string SaveName() const override;
  int64_t RecordLocation() const override { return FRecordLocation; }
  void SetRecordLocation(int64_t value) override { FRecordLocation = value; }

  PPLDateTime CreatedPL() const override { return &FCreated; }
  PPLDateTime ModifiedPL() const override { return &FModified; }
  PPLDateTime AccessedPL() const override { return &FAccessed; }
  PPLDateTime ModifiedRecordPL() const override { return &FModifiedRecord; }
  // The stamps' date-times, bias included; 0 for a stamp without a time.
  TDateTime Accessed() const override { return FAccessed.AsDateTime(); }
  TDateTime Created() const override { return FCreated.AsDateTime(); }
  TDateTime Modified() const override { return FModified.AsDateTime(); }
  TDateTime ModifiedRecord() const override { return FModifiedRecord.AsDateTime(); }
  void SetAccessed(TDateTime value) override { FAccessed.SetDateTime(value); }
  void SetCreated(TDateTime value) override { FCreated.SetDateTime(value); }
  void SetModified(TDateTime value) override { FModified.SetDateTime(value); }
  void SetModifiedRecord(TDateTime value) override { FModifiedRecord.SetDateTime(value); }
  TDateTime DeletedTime() const override { return 0; }
  void SetDeletedTime(TDateTime value) override {}
  // -1 for $FFFFFFFF; otherwise the 32 stored bits.
  int64_t Attributes() const override;
  // -1 is stored as $FFFFFFFF, anything else as its low 32 bits.
  void SetAttributes(int64_t value) override;
  int64_t LogicalSize() const override { return FLogicalSize; }
  void SetLogicalSize(int64_t value) override { FLogicalSize = value; }
  int64_t PhysicalSize() const override { return FPhysicalSize; }
  void SetPhysicalSize(int64_t value) override { FPhysicalSize = value; }
  int64_t ParentLocation() const override { return FParentLocation; }
  void SetParentLocation(int64_t value) override { FParentLocation = value; }
  int64_t RecordNumber() const override { return FRecordNumber; }
  void SetRecordNumber(int64_t value) override { FRecordNumber = value; }

  // The data-entry copy, then the source's raw stamps, marks and biases included (a source
  // without stamps gives empty ones).
  void CopyOnlyValues(TDataEntry* source_entry) override;
  // Sets or clears the UTC mark of the four stamps.
  void SetUTCStatus(bool i_utc) override;
  // The bias of each stamp (Created, Accessed, Modified, ModifiedRecord) from the zones of the
  // tree: a UTC stamp gets the top-most zone's bias at its time; another stamp the difference
  // between the top-most and the closest zone when they differ; else 0. a_use_dst changes
  // nothing.
  void SetTZBiases(bool a_use_dst) override;
  void SetTZBiasesWithin(PPLTimeZone top_most_tz, PPLTimeZone closest_tz, bool a_use_dst) override;

  // Direct access to the stamps for readers that set them raw.
  TPLDateTime& AccessedStamp() { return FAccessed; }
  TPLDateTime& ModifiedStamp() { return FModified; }
  TPLDateTime& CreatedStamp() { return FCreated; }
  TPLDateTime& ModifiedRecordStamp() { return FModifiedRecord; }

  // The stamps go raw, or as date-time numbers into a version stream before format 37.
  void SaveToStream(TStream& stm_data) override;
  // Raises EStreamError when the stream holds fewer than the 80 bytes of the values.
  void LoadFromStream(TStream& stm_data) override;
  // The named entry's check, and before format 37 a stamp that its date-time number does not
  // give back whole.
  void CheckRecordFormat(const TStream& stm_data) const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Whether a new entry of the class marks its stamps UTC: what a stamp loaded from a
  // date-time number keeps.
  virtual bool NewStampsAreUTC() const { return false; }

 private:
  uint32_t FAttributes = 0;
  TPLDateTime FAccessed;
  TPLDateTime FModified;
  TPLDateTime FCreated;
  TPLDateTime FModifiedRecord;
  int64_t FLogicalSize = 0;
  int64_t FPhysicalSize = 0;
  int64_t FRecordLocation = 0;
  int64_t FParentLocation = 0;
  int64_t FRecordNumber = 0;
};

class TExtendedDataEntry : public TActualEntry {
 public:
  // Both constructors as the actual entry's, then UseDLS true.
  void Init() override;
  void InitWithName(TDataEntry* a_parent, std::string_view a_entry_name) override;

  // The Bias of the zone record's full zone description: minutes, as stored (UTC = local +
  // Bias), not EntryBIAS. Its children inherit it.
  int32_t BIASTime() const override { return FTimeZone.FullTimeZone.Bias; }
  // Stores EntryBIAS.
  void SetBIASTime(int32_t value) override { FBIASTime = value; }
  PPLTimeZone EntryTimeZone() const override { return &FTimeZone; }
  // The actual entry's, with UseDLS in place of the argument.
  void SetTZBiases(bool a_use_dst) override { TActualEntry::SetTZBiases(FUseDLS); }

  int32_t EntryBIAS() const { return FBIASTime; }
  void SetEntryBIAS(int32_t value) { FBIASTime = value; }
  const TPLTimeZone& TimeZoneInfo() const { return FTimeZone; }
  void SetTimeZoneInfo(const TPLTimeZone& value) { FTimeZone = value; }
  int32_t CodePage() const { return FCodePage; }
  void SetCodePage(int32_t value) { FCodePage = value; }
  bool StopBIAS() const { return FStopBIAS; }
  void SetStopBIAS(bool value) { FStopBIAS = value; }
  bool UseDLS() const { return FUseDLS; }
  void SetUseDLS(bool value) { FUseDLS = value; }

  // No UseDLS in a version stream before format 26.
  void SaveToStream(TStream& stm_data) override;
  // Raises EStreamError when the stream holds fewer than the 10 (9 below format 26) bytes
  // before the zone record; the zone record itself loads what is there.
  void LoadFromStream(TStream& stm_data) override;
  // The actual entry's check, and UseDLS off before format 26.
  void CheckRecordFormat(const TStream& stm_data) const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  int32_t FBIASTime = 0;
  TPLTimeZone FTimeZone;
  int32_t FCodePage = 0;
  bool FStopBIAS = false;
  bool FUseDLS = false;
};

// Makes a T with args, then runs its InitWithName(a_parent, a_entry_name): an actual entry
// with its parent and name.
template <typename T, typename... Args>
std::unique_ptr<T> NewActualEntry(TDataEntry* a_parent, std::string_view a_entry_name,
                                  Args&&... args) {
  auto entry = std::make_unique<T>(std::forward<Args>(args)...);
  entry->InitWithName(a_parent, a_entry_name);
  return entry;
}

}  // namespace ds
