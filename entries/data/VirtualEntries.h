#pragma once
// VirtualEntries: proxies that show a real entry under a second parent (TVirtualParentEntry,
// TSentFromVirtualParent, and the deprecated TSentFromEntry), the member-entry base TOSDataEntry
// and TDummyIDEntry, a look-up key with a chosen id. The base entry must outlive its proxies.
//   auto proxy = NewVirtualParentEntry<TSentFromVirtualParent>(file, folder, {});
//   proxy->EntryName();   // the file's name; proxy->Parent() is folder
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "entries/data/NamedEntries.h"

namespace ds {

// The first formats whose proxy records carry the suffix and the new name, and the first
// whose deprecated record carries the suffix.
inline constexpr uint32_t kFirstSuffixNameFormat = 73;
inline constexpr uint32_t kFirstNewNameFormat = 74;
inline constexpr uint32_t kFirstSentFromSuffixFormat = 43;

// The common base of proxy entries.
class TVirtualEntry : public TDataEntry {
 public:
  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }
};

// A proxy never owns its base entry, and is not told when it goes: the base entry must
// outlive its proxies. A proxy without a base entry answers "*", zeros and empty stamps.
class TVirtualParentEntry : public TVirtualEntry {
 public:
  // Forgets the base entry, which it never owns.
  ~TVirtualParentEntry() override;

  // The body of the virtual constructor with a base entry: the data entry's Init (a new id),
  // then the base entry, the status as given (no update flag) and the parent; with
  // dstDeterminedType the proxy takes the base entry's driver.
  virtual void InitWithBase(TDataEntry* a_base_entry, TBaseEntry* a_parent, TDataStatuses a_status);

  // The base entry as a data entry; null without one.
  TDataEntry* Base() const { return dynamic_cast<TDataEntry*>(RawData()); }
  TBaseEntry* BaseEntry() override { return dynamic_cast<TBaseEntry*>(RawData()); }
  void SetBaseEntry(TBaseEntry* value) override { SetRawData(value); }

  std::string EntryName() const override;
  std::string EntryNameasUTF8() const override;
  std::string EntryNameExt() const override;
  std::string EntryNameExtUTF8() const override;
  int64_t EntryNameHash() const override;
  void SetEntryNameUTF8(std::string_view value) override {}
  int64_t RecordLocation() const override;
  void SetRecordLocation(int64_t value) override {}
  // The base entry's data info, or the proxy's own without a base entry.
  TDataInfo* DataInfo() const override;
  // Stored as the proxy's own only while it has no base entry.
  void SetDataInfo(TDataInfo* value) override;
  bool UseBaseIcon() const override { return false; }

  PPLDateTime CreatedPL() const override;
  PPLDateTime ModifiedPL() const override;
  PPLDateTime AccessedPL() const override;
  PPLDateTime ModifiedRecordPL() const override;
  TDateTime Accessed() const override;
  TDateTime Created() const override;
  TDateTime DeletedTime() const override;
  TDateTime Modified() const override;
  TDateTime ModifiedRecord() const override;
  void SetAccessed(TDateTime value) override {}
  void SetCreated(TDateTime value) override {}
  void SetDeletedTime(TDateTime value) override {}
  void SetModified(TDateTime value) override {}
  void SetModifiedRecord(TDateTime value) override {}
  int64_t Attributes() const override;
  int64_t LogicalSize() const override;
  int64_t InitializedSize() const override;
  int64_t ParentLocation() const override;
  int64_t PhysicalSize() const override;
  int64_t RecordNumber() const override;
  void SetAttributes(int64_t value) override {}
  void SetLogicalSize(int64_t value) override {}
  void SetInitializedSize(int64_t value) override {}
  void SetPhysicalSize(int64_t value) override {}
  void SetRecordNumber(int64_t value) override {}
  // Forwarded to the base entry; nothing without one.
  void SetParentLocation(int64_t value) override;
  TEntryExtension* ExtensionData() const override;
  TFileDriverClass BestFileDriver() const override;
  void SetUTCStatus(bool i_utc) override;
  // The base entry's metadata list; null without a base entry.
  TMetaDataList* MetaData(bool a_create) override;
  TFileDriverClass GeneratingDriver() const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }
};

class TSentFromVirtualParent : public TVirtualParentEntry {
 public:
  // The base entry; null without one.
  TDataEntry* OriginatorEntry() const { return Base(); }

  // The base entry's full path, " > " and the proxy's own name.
  std::string Directory() const override;
  // The new name when set, else the proxy rule.
  std::string EntryName() const override;
  std::string EntryNameasUTF8() const override { return TSentFromVirtualParent::EntryName(); }
  // Stores the new name.
  void SetEntryNameUTF8(std::string_view value) override { FNewName = std::string(value); }
  std::string SuffixName() const override { return FSuffixName; }
  void SetSuffixName(std::string_view value) override { FSuffixName = std::string(value); }

  // The data-entry record, then SuffixName and NewName as string fields (29 bytes with both
  // empty). Readers take SuffixName from format 73, NewName from 74, and a save writes them
  // from those formats only; a name cut off by the end of the stream raises Exception
  // "Stream Data Invalid".
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  // The data entry's check, and a suffix name before format 73 or a new name before 74.
  void CheckRecordFormat(const TStream& stm_data) const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  std::string FSuffixName;
  std::string FNewName;
};

class TSentFromEntry : public TExtendedDataEntry {
 public:
  // Class functions: deprecated, replaced by TSentFromVirtualParent.
  static bool IsDeprecated() { return true; }
  static const ClassInfo* DeprecatedNewClass() { return &TSentFromVirtualParent::StaticClass(); }
  // Turns this entry into replacement, a TSentFromVirtualParent: the data info moves to it,
  // then its base entry is the originator (without one: this entry's parent, and ufCorrupt is
  // added), its parent and status are this entry's; a determined driver of the originator
  // goes with it.
  void DeprecatedConversion(TObject* sender, TObject* replacement) override;

  TDataEntry* OriginatorEntry() const { return FOriginatorEntry; }
  void SetOriginatorEntry(TDataEntry* value) { FOriginatorEntry = value; }
  // The originator's directory, or the base rule without one.
  std::string Directory() const override;
  std::string SuffixName() const override { return FSuffixName; }
  void SetSuffixName(std::string_view value) override { FSuffixName = std::string(value); }
  bool IsSentFrom() const override { return true; }

  // The extended-entry record, then SuffixName (written and read from format 43; cut off by the
  // end of the stream: Exception "Stream Data Invalid") and the originator as a child object.
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  // The extended entry's check, and a suffix name before format 43.
  void CheckRecordFormat(const TStream& stm_data) const override;

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 private:
  TDataEntry* FOriginatorEntry = nullptr;  // not owned
  std::string FSuffixName;
};

class TOSDataEntry : public TActualEntry {
 public:
  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }
};

class TDummyIDEntry : public TActualEntry {
 public:
  TDummyIDEntry() = default;
  // The entry's id is id; nothing is drawn from the counter.
  explicit TDummyIDEntry(int32_t id) { SetBatesID(id); }
  // The id already in the entry.
  int32_t NewID() override { return ID(); }
  int32_t Id() const { return ID(); }
  void SetId(int32_t value) { SetBatesID(value); }

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }
};

// Makes a T and runs its InitWithBase: a proxy of a_base_entry under a_parent.
template <typename T>
std::unique_ptr<T> NewVirtualParentEntry(TDataEntry* a_base_entry, TBaseEntry* a_parent,
                                         TDataStatuses a_status) {
  auto entry = std::make_unique<T>();
  entry->InitWithBase(a_base_entry, a_parent, a_status);
  return entry;
}

}  // namespace ds
