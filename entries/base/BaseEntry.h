#pragma once
// BaseEntry: the root of the entry model (TBaseEntry: id, parent, status bits, raw data) and
// the small types every entry, drive entry and reader shares: TDeviceType, TDataStatuses, the
// entry-id counter, TPLDateTime. Entries are built by one thread; the id counter is safe from
// any thread.
//   auto entry = NewEntry<TBaseEntry>();   // entry->ID() is the next positive id
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "entries/time/timezonedefs.h"
#include "foundation/containers/EnumSet.h"
#include "foundation/persistence/ClassFactory.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"

namespace ds {

class TDataInfo;

// The kinds of drive; written as one byte in the drive-details answer.
enum TDeviceType : uint8_t {
  devUnknown,
  devFloppy,
  devLogical,
  devPhysical,
  devRAM,
  devRemovable,
  devTAPE,
  devCD,
  devDiskImage,
  devLogicalImage,
  devFiles,
  devFolder,
  devRAID,
  devUnknownPartition,
  devTCPIP,
  devUDPNetwork,
  devShadow,
  devStream,
  devEmpty,
  devMemory,
};

// The status bits of an entry; bit n of a TDataStatuses is the value of ordinal n.
enum TDataStatus : uint8_t {
  dstFSAllocated,
  dstDeleted,    // IsDeleted; the save name is decorated
  dstFolder,     // IsDirectory; takes part in directory paths and hashes
  dstLostFile,   // IsCarved
  dstContainer,  // IsContainer
  dstFSFile,
  dstPLAssigned,  // the file-type driver is fixed
  dstMoved,
  dstCorrupt,  // IsCorrupt
  dstForensic,
  dstSymbolicLink,
  dstChecked,            // IsChecked; never saved
  dstCheckedMixed,       // never saved
  dstFile_FolderSearch,  // IsFileFolder
  dstFragmented,
  dstSystemFile,            // IsSystem
  dstTempStatusFlag,        // never listed in the status text
  dstDevice,                // IsDevice; ends the directory below a device
  dstDeterminedType,        // the file-type driver was determined
  dstPartition,             // ends the directory below a device; no directory hash
  dstFreeSpace,             // IsFreeSpace
  dstExcludefromFreeSpace,  // never listed in the status text
  dstNumericHash,           // the name hash is a stored number, not derived from the name
  dstUserCreated,
  dstUsesOtherData,  // RawData and data info are not the entry's own; never listed
  dstExpanded,       // IsExpanded: a container shown as a folder
  dstDuplicate,
  dstShadow,
  dstExcluded,   // IsExcluded
  dstEncrypted,  // IsEncrypted
  dstIndexed,
  dstOverwritten,
};
using TDataStatuses = EnumSet<TDataStatus, uint32_t>;

// The entry-id counter: positive ids count up from 1, the others down from -10. Every entry
// draws one id when it is made; ids are never handed out twice while the process runs.
// NewPosID and NewNegID are safe from any thread.
//
// The resets break that promise: an entry made after a reset can get the id of one that
// exists, and lookups by id then find the wrong entry. They are for tests and for a process
// that has no entries yet, never for a running evidence tree.
class TIDHolder : public TObject {
 public:
  constexpr TIDHolder() = default;

  // The next positive id: 1 first.
  int32_t NewPosID() { return FDataEntryNumber.fetch_add(1) + 1; }
  // The next negative id: -10 first.
  int32_t NewNegID() { return FNonUserDataEntryNumber.fetch_sub(1) - 1; }
  // The last id handed out (0 and -9 before any).
  int32_t GetPosID() const { return FDataEntryNumber.load(std::memory_order_relaxed); }
  int32_t GetNegID() const { return FNonUserDataEntryNumber.load(std::memory_order_relaxed); }

  // For tests and fresh processes only (see above).
  void ResetPosID(int32_t new_id) { FDataEntryNumber.store(new_id); }
  void ResetNegID(int32_t new_id) { FNonUserDataEntryNumber.store(new_id); }
  // Both counters to 0: the next ids are 1 and -1 (not -10).
  void ResetAll() {
    FDataEntryNumber.store(0);
    FNonUserDataEntryNumber.store(0);
  }

 private:
  std::atomic<int32_t> FDataEntryNumber{0};
  std::atomic<int32_t> FNonUserDataEntryNumber{-9};
};

// The process-wide counter every entry draws from; exists for the whole process.
TIDHolder& GlobalIDHolder();

// The entry time stamp, 8 bytes, little-endian in every stream:
//   bits 63..8  a FILETIME with its low 8 bits cut off (resolution 25.6 microseconds)
//   bit 7       UTC mark: the FILETIME is UTC
//   bits 6..0   bias code v: 0 no bias, else v * 900 - 57600 seconds (64: an explicit 0)
// 0 means no time. The bias turns the stored time into the shown time: shown = stored + bias.
struct TPLDateTime {
  uint64_t FDTData = 0;

  static constexpr int32_t kMaxBiasSeconds = 56700;  // the codes reach -56700 .. +56700

  void Clear() { FDTData = 0; }
  // The FILETIME: the value with bits 7..0 cleared.
  uint64_t AsFileTime() const { return FDTData & ~uint64_t{0xFF}; }
  // Bits 63..8 from file_time; the mark and bias stay.
  void SetFileTime(uint64_t file_time) {
    FDTData = (file_time & ~uint64_t{0xFF}) | (FDTData & 0xFF);
  }
  bool IsUTC() const { return (FDTData & 0x80) != 0; }
  void SetUTC(bool flag) { FDTData = flag ? FDTData | 0x80 : FDTData & ~uint64_t{0x80}; }
  // Seconds; 0 without a bias.
  int32_t BiasSeconds() const;
  // Stores the bias code of bias seconds, cut to whole 15-minute steps (toward -57600); 0
  // clears the code. A bias beyond +-56700 s has no code: it is held at the nearest end
  // instead of wrapping to the other sign. The mark and the FILETIME stay.
  void SetBiasSeconds(int32_t bias);
  // The FILETIME as a date-time (the millisecond conversion from the 1601 base) plus the bias;
  // 0 when the FILETIME is 0.
  TDateTime AsDateTime() const;
  // Stores the date-time as the FILETIME (no zone change; the bias is not taken off); a
  // date-time of exactly 0 clears the FILETIME. The mark and bias stay.
  void SetDateTime(TDateTime value);
  // The calendar time of the FILETIME; all fields 0 when it has none.
  SYSTEMTIME ToSystemTime() const;
  // The seconds between the stored time taken as UTC and the local time of a_time_zone at
  // that moment, rounded up to a whole minute. 0 for a zone without a name or with a reserved
  // name, and when a conversion fails.
  int32_t CalculateTZBIAS(const TPLTimeZone& a_time_zone) const;
  // CalculateTZBIAS(top_time_zone) - CalculateTZBIAS(closest_time_zone).
  int32_t CalculateTZDifference(const TPLTimeZone& top_time_zone,
                                const TPLTimeZone& closest_time_zone) const;

  bool operator==(const TPLDateTime&) const = default;
};
static_assert(sizeof(TPLDateTime) == 8);
// Readers of a stamp get one of these; null only where a reader says so.
using PPLDateTime = const TPLDateTime*;

// The descriptor of an entry class: the class functions of TPLFactoryObject plus those of
// entries. Build it with MakeEntryClassInfo; its create makes a whole entry (Init has run).
struct EntryClassInfo : FactoryClassInfo {
  bool (*use_base_id)() = nullptr;
  bool (*data_to_be_used)() = nullptr;
  bool (*is_child_entry_type)() = nullptr;

  // Class-level answers for views; nothing in the entry model reads them.
  bool UseBaseID() const { return use_base_id == nullptr || use_base_id(); }
  bool DataToBeUsed() const { return data_to_be_used == nullptr || data_to_be_used(); }
  bool IsChildEntryType() const { return is_child_entry_type != nullptr && is_child_entry_type(); }
};

// Makes a T with args and runs its Init: the one way entries are made.
// Entries are made in two steps, so that the most-derived class takes part in construction
// (which id is drawn, which writers run): NewEntry<T>(args) constructs, then runs the virtual
// Init. A class descriptor's create does the same.
template <typename T, typename... Args>
std::unique_ptr<T> NewEntry(Args&&... args) {
  auto entry = std::make_unique<T>(std::forward<Args>(args)...);
  entry->Init();
  return entry;
}

template <typename T>
EntryClassInfo MakeEntryClassInfo(std::string_view qualified_name, std::string_view name,
                                  const ClassInfo* parent) {
  EntryClassInfo info{MakeFactoryClassInfo<T>(qualified_name, name, parent), &T::UseBaseID,
                      &T::DataToBeUsed, &T::IsChildEntryType};
  if constexpr (std::is_default_constructible_v<T> && !std::is_abstract_v<T>) {
    info.create = []() -> std::unique_ptr<TObject> { return NewEntry<T>(); };
  }
  return info;
}

// Path texts use a backslash between components: for root > folder A > file B > entry,
// Directory() is "A\" (the root never counts, a non-folder is skipped).
class TBaseEntry : public TPLFactoryObject {
 public:
  // Construction does not draw the id: Init does (see NewEntry).
  TBaseEntry() = default;
  ~TBaseEntry() override = default;
  TBaseEntry(const TBaseEntry&) = delete;
  TBaseEntry& operator=(const TBaseEntry&) = delete;

  // Class functions.
  static const ClassInfo* FactoryBaseClass() { return &StaticClass(); }
  static bool UseBaseID() { return true; }
  static bool DataToBeUsed() { return true; }
  static bool IsChildEntryType() { return false; }

  // The body of the virtual constructor: draws the id with NewID.
  virtual void Init() { FID = NewID(); }

  // Identity and links.
  int32_t ID() const { return FID; }
  // Sets the id directly; no id is drawn.
  void SetBatesID(int32_t new_id) { FID = new_id; }
  TBaseEntry* Parent() const { return FParent; }
  // Stores the parent. Raises Exception when value is this entry or has it as an ancestor:
  // a parent cycle would make every walk up the tree endless.
  virtual void SetParent(TBaseEntry* value);
  // The parent's id; -1 without a parent.
  int32_t ParentID() const { return FParent != nullptr ? FParent->ID() : -1; }
  // The entry's data object (descendants decide what it holds and whether it is owned).
  TObject* RawData() const { return FData; }

  // Virtual operations; the behaviour here is that of an entry without names or data.
  // The topmost ancestor, then the folders, then the name: Directory + "\" + EntryName.
  virtual std::string FullPathName() const;
  // The id a new entry draws: the next positive id of GlobalIDHolder.
  virtual int32_t NewID() { return GlobalIDHolder().NewPosID(); }
  // The name hash of the topmost folder of the chain that is not a partition; 0 when none.
  virtual uint32_t DirectoryHash() const;
  // The names of the folders among the ancestors below the topmost one, each with "\".
  virtual std::string Directory() const;
  // The path below the nearest device or partition ancestor, each part with "\".
  virtual std::string DirectoryUnderDevice() const;
  // The parent's EntryName; empty without parent.
  virtual std::string ParentFolder() const;
  // The parent's save directory, with this entry's save name and "\" when it is a folder.
  virtual std::string SaveDirectory() const;
  virtual std::string EntryName() const { return {}; }
  virtual std::string EntryNameasUTF8() const { return {}; }
  // The extension with its full stop (".txt"); empty here.
  virtual std::string EntryNameExt() const { return {}; }
  virtual std::string EntryNameExtUTF8() const { return {}; }
  // EntryNameExt without one leading full stop.
  virtual std::string ShortEntryNameExt() const;
  virtual int64_t EntryNameHash() const { return 0; }
  virtual void SetEntryNameUTF8(std::string_view value) {}
  virtual void SetNameNoExtUTF8(std::string_view value) {}
  virtual void SetEntryNameHash(int64_t value) {}
  virtual std::string NameNoExt() const { return {}; }
  // EntryName as a valid file name ("_" for what a file name may not hold, at most 254
  // characters); a deleted entry's name is decorated with the deleted marker.
  virtual std::string SaveName() const;
  virtual std::string DataName() const { return SaveName(); }
  virtual TDataStatuses Status() const { return FStatuses; }
  virtual void SetStatus(TDataStatuses value) { FStatuses = value; }
  virtual int64_t RecordLocation() const { return 0; }
  virtual void SetRecordLocation(int64_t value) {}
  virtual bool IsBookmarked() const { return false; }
  virtual bool IsChecked() const { return Status().Contains(dstChecked); }
  // The entry this one stands for: itself here.
  virtual TBaseEntry* BaseEntry() { return this; }
  virtual void SetBaseEntry(TBaseEntry* value) {}
  virtual TDataInfo* DataInfo() const { return nullptr; }
  virtual void SetDataInfo(TDataInfo* value) {}
  virtual bool IsExcluded() const { return Status().Contains(dstExcluded); }
  // Adds or removes dstExcluded through the Status writer.
  virtual void SetIsExcluded(bool value);
  virtual bool UseBaseIcon() const { return true; }
  virtual bool HasChildren() const { return false; }
  virtual int32_t ChildrenCount() const { return 0; }
  // The record: i32 ID, u32 Status without dstChecked and dstCheckedMixed (8 bytes); the
  // parent and raw data go to a save stream's child-object hooks.
  virtual void SaveToStream(TStream& stm_data);
  // Reads the record; the stored id is skipped (the entry keeps the id it drew) and the status
  // is taken as stored. Raises EStreamError, changing nothing, when the stream holds fewer than
  // the record's 8 bytes.
  virtual void LoadFromStream(TStream& stm_data);
  // Runs after a load of a stream of version i_version; nothing here.
  virtual void PostLoad(int32_t i_version) {}

  // Non-virtual accessors over the virtual operations.
  void SetEntryName(std::string_view value) { SetEntryNameUTF8(value); }
  void SetNameNoExt(std::string_view value) { SetNameNoExtUTF8(value); }
  std::string Extension() const { return EntryNameExt(); }
  uint64_t StatusAsUint64() const { return Status().Bits(); }

  // "[Folder,Device]": the members' names without "dst", in bit order; empty for an empty
  // set. dstTempStatusFlag, dstExcludefromFreeSpace and dstUsesOtherData are never listed.
  static std::string GetStatusStr(TDataStatuses statuses);

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Hands the entry a data object; descendants free it as their ownership rules say.
  void SetRawData(TObject* value) { FData = value; }
  TDataStatuses& StatusField() { return FStatuses; }

 private:
  TBaseEntry* FParent = nullptr;  // not owned; null for a root
  int32_t FID = 0;
  TDataStatuses FStatuses;
  TObject* FData = nullptr;  // see RawData
};

// The name of a saved-file of a deleted entry: the name, then the deleted marker.
inline constexpr FormatText kDeletedEntryNameFormat = "%s (%s)";
inline constexpr std::string_view kDeletedEntryMarker = "Deleted";
// The save folder of a container shown as a folder.
inline constexpr FormatText kExpandedFolderNameFormat = "%s [Expanded]";

}  // namespace ds
