#pragma once
// DataEntry: the entry every reader produces (TDataEntry: each file, folder, device, partition
// or archive member), and the three orders in which entries are sorted. MetaData, AddChild,
// AddChildren, ChildrenCount and SaveToStream are safe from any thread; everything else is
// written by the thread that builds the entry.
//   auto folder = NewEntry<TActualEntry>();         // a descendant: TDataEntry is abstract
//   folder->AddChild(file.get());                    // file->Parent() is now folder
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "entries/base/BaseEntry.h"
#include "entries/data/FileDriverBase.h"
#include "entries/metadata/MetaData.h"
#include "foundation/containers/EnumSet.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/system/LazyMonitor.h"

namespace ds {

class TDataEntry;
class TEntryExtension;
class TListOfEntries;

// What changed in an entry, for the stores that hold it.
enum TUpdateFlag : uint8_t {
  ufNew,
  ufModified,
  ufModMetaData,
  ufModFlags,
  ufModStatus,
  ufDeleted,
  ufSaved,
  ufShared,
  ufReferenced,
  ufDoNotSave,
  ufCorrupt,
  ufHidden,
};
using TUpdateFlags = EnumSet<TUpdateFlag, uint16_t>;

// Eight flags free for readers and views.
enum TEntryFlag : uint8_t { Flag1, Flag2, Flag3, Flag4, Flag5, Flag6, Flag7, Flag8 };
using TEntryFlags = EnumSet<TEntryFlag, uint8_t>;

// The first format whose data-entry record carries the update word and its 2 reserved bytes,
// and the first that carries the children.
inline constexpr uint32_t kFirstUpdateStateFormat = 69;
inline constexpr uint32_t kFirstChildrenFormat = 71;

// The format number a record is read or written with: the version stream's, or the current
// one for any other stream.
uint32_t EntryStreamFormat(TStream& stm_data);

// Ownership: an entry owns its children list (never the children), its metadata list when
// the list's CanDestroy allows, and its raw data and data info unless its status holds
// dstUsesOtherData. Nothing frees a child when its parent goes.
//
// Threads: each entry has a monitor of its own (made on first lock). MetaData, AddChild,
// AddChildren, ChildrenCount and SaveToStream are safe from any thread; they take the entry's
// monitor before its children list's monitor, never the other way round. Everything else is
// written by the thread that builds the entry.
class TDataEntry : public TBaseEntry, public TMetaDataOwner {
 public:
  TDataEntry() = default;
  // Frees the children list (not the children), the raw data and data info unless
  // dstUsesOtherData, and the metadata list when it may be freed.
  ~TDataEntry() override;

  // The body of the virtual constructor: draws the id, then RecordNumber -1 and Attributes 0
  // through the virtual writers, so that descendants store them; the update state is {ufNew}.
  void Init() override;
  // The body of the virtual constructor with a parent: runs Init, sets the parent, and when
  // a_data_class (a TStream class) is given, RawData becomes a new instance of it.
  virtual void InitWithParent(TDataEntry* a_parent, const ClassInfo* a_data_class);

  // ---- Status, flags and update state ----
  // Stores a changed status and adds ufModStatus; an unchanged status changes nothing.
  void SetStatus(TDataStatuses value) override;
  bool IsDeleted() const { return Status().Contains(dstDeleted); }
  bool IsCarved() const { return Status().Contains(dstLostFile); }
  bool IsDirectory() const { return Status().Contains(dstFolder); }
  bool IsDevice() const { return Status().Contains(dstDevice); }
  bool IsContainer() const { return Status().Contains(dstContainer); }
  bool IsExpanded() const { return Status().Contains(dstExpanded); }
  bool IsSystem() const { return Status().Contains(dstSystemFile); }
  bool IsFileFolder() const { return Status().Contains(dstFile_FolderSearch); }
  bool IsFreeSpace() const { return Status().Contains(dstFreeSpace); }
  // Some ancestor is an expanded container.
  bool InExpanded() const;

  // The update state may be read while another thread changes it (a store's readers look for
  // ufDeleted); reads and changes are atomic.
  TUpdateFlags UpdateState() const {
    return TUpdateFlags::FromBits(FUpdateState.load(std::memory_order_acquire));
  }
  // Once ufDeleted is set nothing changes. ufModMetaData, ufModFlags and ufModStatus merge
  // into ufModified when all three are set, or when ufModified already is.
  virtual void SetUpdateState(TUpdateFlags value);
  // SetUpdateState(UpdateState() + flags) as one atomic step: flags another thread adds at
  // the same time are not lost.
  void IncludeUpdateState(TUpdateFlags flags);
  // Sets or clears one flag directly, past the rules above: the bookkeeping of the stores
  // (ufDeleted, ufShared), which must also change on an entry already deleted.
  void ChangeUpdateFlag(TUpdateFlag flag, bool value);
  virtual TEntryFlags Flags() const { return FFlags; }
  // Adds ufModFlags (also for an unchanged value), then stores the flags.
  virtual void SetFlags(TEntryFlags value);
  void ClearFlags() { SetFlags({}); }

  // ---- File-type driver ----
  virtual TFileDriverClass FileTypeDriver() const { return FFileTypeDriver; }
  // Ignored while dstPLAssigned holds a driver. An entry with a negative id that stands for
  // another entry passes the driver on to that entry too.
  virtual void SetFileTypeDriver(TFileDriverClass value);
  // The driver, or else the default driver of the entry's extension; null without both.
  virtual TFileDriverClass BestFileDriver() const;
  // No driver and dstDeterminedType removed (through the Status writer).
  void ClearFileTypeDriver();
  // The driver that made this entry; none here.
  virtual TFileDriverClass GeneratingDriver() const { return nullptr; }

  // ---- Names ----
  // The extension's text with its full stop; empty without one.
  std::string EntryNameExt() const override;
  std::string EntryNameExtUTF8() const override { return EntryNameExt(); }
  virtual std::string RawEntryname() const { return EntryName(); }
  virtual TEntryExtension* ExtensionData() const { return nullptr; }
  virtual std::string SuffixName() const { return {}; }
  virtual void SetSuffixName(std::string_view value) {}

  // ---- Sizes and locations ----
  virtual int64_t IntactSize() const { return FIntactSize; }
  virtual void SetIntactSize(int64_t value) { FIntactSize = value; }
  virtual int64_t RealSize() const { return 0; }
  virtual void SetRealSize(int64_t value) {}
  virtual int64_t LogicalSize() const = 0;
  virtual void SetLogicalSize(int64_t value) = 0;
  virtual int64_t InitializedSize() const { return 0; }
  virtual void SetInitializedSize(int64_t value) {}
  virtual int64_t PhysicalSize() const = 0;
  virtual void SetPhysicalSize(int64_t value) = 0;
  virtual int64_t ParentLocation() const = 0;
  virtual void SetParentLocation(int64_t value) = 0;
  virtual int64_t RecordNumber() const { return -1; }
  virtual void SetRecordNumber(int64_t value) {}
  virtual int64_t Attributes() const { return 0; }
  virtual void SetAttributes(int64_t value) {}
  virtual int32_t ImageIndex() const { return -1; }
  virtual void SetImageIndex(int32_t value) {}
  virtual uint16_t Sequence() const { return 0; }
  virtual void SetSequence(uint16_t value) {}
  virtual uint16_t ParentSequence() const { return 0; }
  virtual void SetParentSequence(uint16_t value) {}
  // The root position of the entry's data: the data info's GetRootParentPosition(0), -1
  // without data info.
  int64_t DataLocation() const;

  // ---- Times ----
  // The raw stamps. Never null here: an entry without stamps answers one shared empty stamp
  // that nobody writes.
  virtual PPLDateTime CreatedPL() const { return EmptyStamp(); }
  virtual PPLDateTime ModifiedPL() const { return EmptyStamp(); }
  virtual PPLDateTime AccessedPL() const { return EmptyStamp(); }
  virtual PPLDateTime ModifiedRecordPL() const { return EmptyStamp(); }
  virtual PPLDateTime DeletedTimePL() const { return EmptyStamp(); }
  virtual TDateTime Accessed() const { return 0; }
  virtual TDateTime Created() const { return 0; }
  virtual TDateTime DeletedTime() const { return 0; }
  virtual TDateTime Modified() const { return 0; }
  virtual TDateTime ModifiedRecord() const { return 0; }
  virtual void SetAccessed(TDateTime value) = 0;
  virtual void SetCreated(TDateTime value) = 0;
  virtual void SetDeletedTime(TDateTime value) = 0;
  virtual void SetModified(TDateTime value) = 0;
  virtual void SetModifiedRecord(TDateTime value) {}
  // Seconds added to shown times: the parent's, 0 without a parent.
  virtual int32_t BIASTime() const;
  virtual void SetBIASTime(int32_t value) {}
  virtual int32_t ExtraBias() const { return 0; }
  // a_date_time plus BIASTime + ExtraBias seconds; unchanged when that sum is 0. bias_only
  // changes nothing.
  virtual TDateTime ConvertDateTime(TDateTime a_date_time, bool bias_only) const;
  // The entry's own time zone; null here.
  virtual PPLTimeZone EntryTimeZone() const { return nullptr; }
  virtual void SetUTCStatus(bool i_utc) {}
  virtual void SetTZBiases(bool a_use_dst) {}
  // SetTZBiases with the bounds GetTZoneBounds would give, found by the caller (a list
  // setting the biases of a whole tree finds each folder's once). Here: SetTZBiases(a_use_dst).
  virtual void SetTZBiasesWithin(PPLTimeZone top_most_tz, PPLTimeZone closest_tz, bool a_use_dst) {
    SetTZBiases(a_use_dst);
  }
  // closest: the entry's own zone, else the nearest named zone above it. top_most: the
  // highest zone of the chain whose name is neither empty nor reserved, else closest.
  void GetTZoneBounds(PPLTimeZone& top_most_tz, PPLTimeZone& closest_tz) const;
  PPLTimeZone ClosestTZ() const;
  // The entry's own zone is the top-most one and has a name that is not reserved.
  bool IsTopTZ() const;

  // ---- Kinds ----
  virtual bool IsCompressed() const { return false; }
  // dstEncrypted, else what the file-type driver says; false without driver.
  virtual bool IsEncrypted() const;
  virtual bool IsSentFrom() const { return false; }
  virtual bool IsAlternate() const { return false; }
  virtual bool IsCorrupt() const { return Status().Contains(dstCorrupt); }
  virtual bool HasFileSlack() const { return true; }
  // The metadata list has mftCaseNoted.
  bool IsBookmarked() const override;

  // ---- Links ----
  // The parent as a data entry; null without one or when the parent is no data entry.
  TDataEntry* DataParent() const { return dynamic_cast<TDataEntry*>(Parent()); }
  // The number of ancestors, counting at most 256.
  virtual int32_t DirLevel() const;
  // an_entry is an ancestor at any distance.
  bool IsParent(const TBaseEntry* an_entry) const;
  TDataInfo* DataInfo() const override { return FDataInfo; }
  // Stores the info; the previous one is not freed (whoever replaces an info owns the old).
  void SetDataInfo(TDataInfo* value) override { FDataInfo = value; }

  // ---- Metadata ----
  // The metadata list: the current one (possibly null) when it exists or a_create is false;
  // otherwise made once, even by racing threads, owned by this entry, adding ufModMetaData.
  virtual TMetaDataList* MetaData(bool a_create);
  // Told by the metadata list when it changed: adds ufModMetaData when its state is
  // mstChanged.
  void MetaDataUpdate(TObject* sender) override;

  // ---- Children ----
  // The children list; null until the first child.
  virtual TListOfEntries* Children() const { return FChildren.load(std::memory_order_acquire); }
  bool HasChildren() const override;
  int32_t ChildrenCount() const override;
  // Makes an_entry the last child and its parent this entry; the child's index.
  virtual int32_t AddChild(TDataEntry* an_entry);
  // Appends the entries of a_list (of a plain list only the data entries) as children,
  // leaving their Parent as it is.
  virtual void AddChildren(const TListOfEntries* a_list);
  virtual void AddChildren(const TList<TObject*>* a_list);

  // ---- Values as a whole ----
  // Empties every value through the writers: no name, driver, status, times or sizes;
  // locations and the record number -1; no parent; the children list emptied (the children
  // stay).
  virtual void Clear();
  // Copies the values of source_entry through the readers and writers, the parent and the
  // children (then listed by both) included; nothing for null.
  virtual void CopyOnlyValues(TDataEntry* source_entry);
  // The values Clear touches (name, attributes, status, times, sizes, locations, record
  // number, the parent object) are equal.
  virtual bool Identical(TDataEntry* source_entry) const;

  // A one-line description for diagnostics; empty when it cannot be made.
  std::string ToString() const;

  // The record, after the base record:
  //   i64 IntactSize, u8 Flags, u16 UpdateState ($0800 with ufHidden, else $0001), 2 zero
  //   bytes; the driver class, data info, metadata and children go to the child hooks.
  // Written under the entry's monitor. Readers below format 69 read no update word and no
  // reserved bytes, below 71 no children; the update word read is added to the current state.
  // A version stream gets the layout its format reads; a save raises Exception before a byte
  // is written when that layout cannot hold a field the entry has (CheckRecordFormat).
  void SaveToStream(TStream& stm_data) override;
  void LoadFromStream(TStream& stm_data) override;
  // Raises Exception when the record the stream's format reads cannot hold a field this entry
  // has: here a hidden entry's update word before format 69. Each class adds its own fields.
  virtual void CheckRecordFormat(const TStream& stm_data) const;

  // The entry's monitor.
  LazyMonitor& EntryMonitor() const { return FLock; }

  static const EntryClassInfo& StaticClass();
  const EntryClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The stamp of entries without stamps: always zero.
  static PPLDateTime EmptyStamp();

 private:
  TFileDriverClass FFileTypeDriver = nullptr;
  std::atomic<TMetaDataList*> FMetaData{nullptr};  // owned when its CanDestroy allows
  int64_t FIntactSize = 0;
  std::atomic<uint16_t> FUpdateState{0};  // a TUpdateFlags
  TEntryFlags FFlags;
  TDataInfo* FDataInfo = nullptr;                   // owned unless dstUsesOtherData
  std::atomic<TListOfEntries*> FChildren{nullptr};  // owned; made under FLock
  mutable LazyMonitor FLock;                        // taken before the children list's monitor
};

// The entry orders: negative when a sorts first, 0 for the same entry. A null entry sorts
// first, a parent before its children; entries of different parents are ordered as their
// ancestors at the same depth are. Siblings:
//   CompareEntriesByID          by id: 1, -1 or 0
//   CompareEntriesByName        by name hash (+-1, unless one has dstNumericHash), then by
//                               name ignoring case, then by id (+-10000)
//   CompareEntriesFoldersFirst  a numeric hash first, then by hash (+-1), then folders, then
//                               expanded containers, then the rest (+-1), then by name
//                               ignoring case, then by id (+-10000)
// Names are compared by the fixed collation (CompareTextIgnoreCase).
int32_t CompareEntriesByID(const TDataEntry* a, const TDataEntry* b);
int32_t CompareEntriesByName(const TDataEntry* a, const TDataEntry* b);
int32_t CompareEntriesFoldersFirst(const TDataEntry* a, const TDataEntry* b);

}  // namespace ds
