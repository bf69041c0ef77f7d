#include "entries/data/DataEntry.h"

#include <exception>
#include <mutex>

#include "entries/data/EntryExtensions.h"
#include "entries/data/ListOfEntries.h"
#include "entries/metadata/MetaData.h"
#include "foundation/datastreams/DataInformation.h"
#include "foundation/datastreams/DataStreams.h"
#include "foundation/persistence/SaveLoadVersionControl.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Collation.h"
#include "foundation/text/FormatSettings.h"

namespace ds {
namespace {

constexpr int32_t kMaxDirLevel = 256;
// Walks up the parents end there; parents never form a cycle, so only a deeper tree than any
// real one would reach it.
constexpr int32_t kMaxParentWalk = 1 << 20;
// Bytes of the data-entry part of the record, by format.
constexpr int32_t kDataEntryRecordBytes = 8 + 1 + 2 + 2;
constexpr int32_t kOldDataEntryRecordBytes = 8 + 1;

constexpr TPLDateTime kEmptyStamp{};

TUpdateFlags PartialFlags() { return {ufModMetaData, ufModFlags, ufModStatus}; }

}  // namespace

uint32_t EntryStreamFormat(TStream& stm_data) {
  if (auto* version_stream = dynamic_cast<TPLVersionStream*>(&stm_data)) {
    return FormatNumber(version_stream->Version());
  }
  return FormatNumber(kCurrentFrameworkVersion);
}

const EntryClassInfo& TDataEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TDataEntry>(
      "DataEntry.TDataEntry", "TDataEntry", &TBaseEntry::StaticClass());
  return info;
}

PPLDateTime TDataEntry::EmptyStamp() { return &kEmptyStamp; }

TDataEntry::~TDataEntry() {
  std::unique_ptr<TListOfEntries> children(FChildren.exchange(nullptr));
  if (!Status().Contains(dstUsesOtherData)) {
    std::unique_ptr<TObject> raw_data(RawData());
    std::unique_ptr<TDataInfo> data_info(FDataInfo);
  }
  SetRawData(nullptr);
  FDataInfo = nullptr;
  TMetaDataList* metadata = FMetaData.exchange(nullptr);
  if (metadata != nullptr && metadata->CanDestroy()) std::unique_ptr<TMetaDataList> owned(metadata);
}

void TDataEntry::Init() {
  TBaseEntry::Init();
  SetRecordNumber(-1);
  SetAttributes(0);
  FUpdateState.store(TUpdateFlags{ufNew}.Bits(), std::memory_order_release);
}

void TDataEntry::InitWithParent(TDataEntry* a_parent, const ClassInfo* a_data_class) {
  Init();
  SetParent(a_parent);
  if (a_data_class != nullptr && a_data_class->create != nullptr &&
      a_data_class->InheritsFrom(TStream::StaticClass())) {
    SetRawData(a_data_class->create().release());
  }
}

// ---- Status, flags and update state -----------------------------------------------------

void TDataEntry::SetStatus(TDataStatuses value) {
  if (value == Status()) return;
  TBaseEntry::SetStatus(value);
  IncludeUpdateState({ufModStatus});
}

bool TDataEntry::InExpanded() const {
  int32_t level = 0;
  for (const TBaseEntry* a = Parent(); a != nullptr && level < kMaxParentWalk;
       a = a->Parent(), ++level) {
    if (a->Status().Contains(dstExpanded)) return true;
  }
  return false;
}

namespace {

// The state SetUpdateState makes of value when the state is current; current itself when
// it holds ufDeleted.
TUpdateFlags MergedUpdateState(TUpdateFlags current, TUpdateFlags value) {
  if (current.Contains(ufDeleted)) return current;
  if ((current.Contains(ufModified) && value.Intersects(PartialFlags())) ||
      value.ContainsAll(PartialFlags())) {
    value.Include(ufModified).Exclude(PartialFlags());
  }
  return value;
}

}  // namespace

void TDataEntry::SetUpdateState(TUpdateFlags value) {
  uint16_t current = FUpdateState.load(std::memory_order_acquire);
  while (!FUpdateState.compare_exchange_weak(
      current, MergedUpdateState(TUpdateFlags::FromBits(current), value).Bits(),
      std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

void TDataEntry::IncludeUpdateState(TUpdateFlags flags) {
  uint16_t current = FUpdateState.load(std::memory_order_acquire);
  for (;;) {
    const TUpdateFlags now = TUpdateFlags::FromBits(current);
    const uint16_t wanted = MergedUpdateState(now, now | flags).Bits();
    if (FUpdateState.compare_exchange_weak(current, wanted, std::memory_order_acq_rel,
                                           std::memory_order_acquire)) {
      return;
    }
  }
}

void TDataEntry::ChangeUpdateFlag(TUpdateFlag flag, bool value) {
  const uint16_t bit = TUpdateFlags{flag}.Bits();
  if (value) {
    FUpdateState.fetch_or(bit, std::memory_order_acq_rel);
  } else {
    FUpdateState.fetch_and(static_cast<uint16_t>(~bit), std::memory_order_acq_rel);
  }
}

void TDataEntry::SetFlags(TEntryFlags value) {
  IncludeUpdateState({ufModFlags});
  FFlags = value;
}

// ---- File-type driver -------------------------------------------------------------------

void TDataEntry::SetFileTypeDriver(TFileDriverClass value) {
  if (Status().Contains(dstPLAssigned) && FFileTypeDriver != nullptr) return;
  FFileTypeDriver = value;
  TBaseEntry* base = BaseEntry();
  if (base != this && ID() < 0) {
    if (auto* base_entry = dynamic_cast<TDataEntry*>(base)) base_entry->SetFileTypeDriver(value);
  }
}

TFileDriverClass TDataEntry::BestFileDriver() const {
  if (TFileDriverClass driver = FileTypeDriver()) return driver;
  const TEntryExtension* extension = ExtensionData();
  return extension != nullptr ? extension->DefaultFileDriverClass() : nullptr;
}

void TDataEntry::ClearFileTypeDriver() {
  FFileTypeDriver = nullptr;
  SetStatus(Status().Without(dstDeterminedType));
}

// ---- Names, sizes, times ----------------------------------------------------------------

std::string TDataEntry::EntryNameExt() const {
  const TEntryExtension* extension = ExtensionData();
  return extension != nullptr ? extension->ExtensionStr() : std::string();
}

int64_t TDataEntry::DataLocation() const {
  return FDataInfo != nullptr ? FDataInfo->GetRootParentPosition(0) : -1;
}

int32_t TDataEntry::BIASTime() const {
  const TDataEntry* parent = DataParent();
  return parent != nullptr ? parent->BIASTime() : 0;
}

TDateTime TDataEntry::ConvertDateTime(TDateTime a_date_time, bool bias_only) const {
  const int64_t seconds = int64_t{BIASTime()} + ExtraBias();
  if (seconds == 0) return a_date_time;
  return a_date_time + double(seconds) / kSecondsPerDay;
}

void TDataEntry::GetTZoneBounds(PPLTimeZone& top_most_tz, PPLTimeZone& closest_tz) const {
  top_most_tz = EntryTimeZone();
  closest_tz = top_most_tz;
  int32_t level = 0;
  for (const TBaseEntry* a = Parent(); a != nullptr && level < kMaxParentWalk;
       a = a->Parent(), ++level) {
    const auto* ancestor = dynamic_cast<const TDataEntry*>(a);
    const PPLTimeZone zone = ancestor != nullptr ? ancestor->EntryTimeZone() : nullptr;
    if (zone == nullptr || zone->TimeZoneName.empty()) continue;
    if (closest_tz == nullptr) {
      closest_tz = zone;
      top_most_tz = zone;
    }
    if (!IsReservedZoneName(zone->TimeZoneName)) top_most_tz = zone;
  }
}

PPLTimeZone TDataEntry::ClosestTZ() const {
  PPLTimeZone top_most, closest;
  GetTZoneBounds(top_most, closest);
  return closest;
}

bool TDataEntry::IsTopTZ() const {
  const PPLTimeZone own = EntryTimeZone();
  if (own == nullptr) return false;
  PPLTimeZone top_most, closest;
  GetTZoneBounds(top_most, closest);
  return own == top_most && !own->TimeZoneName.empty() && !IsReservedZoneName(own->TimeZoneName);
}

// ---- Kinds and links --------------------------------------------------------------------

bool TDataEntry::IsEncrypted() const {
  if (Status().Contains(dstEncrypted)) return true;
  const TFileDriverClass driver = FileTypeDriver();
  return driver != nullptr && driver->Details().Encrypted;
}

bool TDataEntry::IsBookmarked() const {
  // MetaData(false) makes nothing; proxies answer their base entry's list.
  const TMetaDataList* metadata = const_cast<TDataEntry*>(this)->MetaData(false);
  return metadata != nullptr && metadata->Flags().Contains(mftCaseNoted);
}

int32_t TDataEntry::DirLevel() const {
  int32_t level = 0;
  for (const TBaseEntry* a = Parent(); a != nullptr && level < kMaxDirLevel; a = a->Parent()) {
    ++level;
  }
  return level;
}

bool TDataEntry::IsParent(const TBaseEntry* an_entry) const {
  if (an_entry == nullptr) return false;
  int32_t level = 0;
  for (const TBaseEntry* a = Parent(); a != nullptr && level < kMaxParentWalk;
       a = a->Parent(), ++level) {
    if (a == an_entry) return true;
  }
  return false;
}

// ---- Metadata ---------------------------------------------------------------------------

TMetaDataList* TDataEntry::MetaData(bool a_create) {
  TMetaDataList* metadata = FMetaData.load(std::memory_order_acquire);
  if (metadata != nullptr || !a_create) return metadata;
  std::scoped_lock lock(FLock);
  metadata = FMetaData.load(std::memory_order_acquire);
  if (metadata == nullptr) {
    auto made = std::make_unique<TMetaDataList>();
    made->SetOwner(this);
    metadata = made.release();
    FMetaData.store(metadata, std::memory_order_release);
    IncludeUpdateState({ufModMetaData});
  }
  return metadata;
}

void TDataEntry::MetaDataUpdate(TObject* sender) {
  const auto* list = dynamic_cast<const TMetaDataList*>(sender);
  if (list != nullptr && list->State() == mstChanged) {
    IncludeUpdateState({ufModMetaData});
  }
}

// ---- Children ---------------------------------------------------------------------------

bool TDataEntry::HasChildren() const {
  const TListOfEntries* children = Children();
  if (children == nullptr) return false;
  std::scoped_lock lock(children->ObjectMonitor());
  return children->Count() > 0;
}

int32_t TDataEntry::ChildrenCount() const {
  const TListOfEntries* children = Children();
  if (children == nullptr) return 0;
  std::scoped_lock lock(children->ObjectMonitor());
  return children->Count();
}

// The children list, made under the entry's monitor (which the caller holds).
static TListOfEntries& ChildrenList(std::atomic<TListOfEntries*>& field) {
  TListOfEntries* children = field.load(std::memory_order_acquire);
  if (children == nullptr) {
    children = std::make_unique<TListOfEntries>().release();
    field.store(children, std::memory_order_release);
  }
  return *children;
}

int32_t TDataEntry::AddChild(TDataEntry* an_entry) {
  std::scoped_lock entry_lock(FLock);
  TListOfEntries& children = ChildrenList(FChildren);
  std::scoped_lock list_lock(children.ObjectMonitor());
  an_entry->SetParent(this);
  return children.Add(an_entry);
}

void TDataEntry::AddChildren(const TListOfEntries* a_list) {
  if (a_list == nullptr) return;
  std::scoped_lock entry_lock(FLock);
  TListOfEntries& children = ChildrenList(FChildren);
  std::scoped_lock list_lock(children.ObjectMonitor());
  // Appending a list to itself appends what it held before.
  TListOfEntries snapshot;
  if (a_list == &children) snapshot.Assign(&children);
  children.Assign(a_list == &children ? &snapshot : const_cast<TListOfEntries*>(a_list));
}

void TDataEntry::AddChildren(const TList<TObject*>* a_list) {
  std::scoped_lock entry_lock(FLock);
  TListOfEntries& children = ChildrenList(FChildren);
  std::scoped_lock list_lock(children.ObjectMonitor());
  children.Assign(a_list);
}

// ---- Values as a whole ------------------------------------------------------------------

void TDataEntry::Clear() {
  SetEntryName("");
  SetFileTypeDriver(nullptr);
  SetAttributes(0);
  SetStatus({});
  SetAccessed(0);
  SetModifiedRecord(0);
  SetModified(0);
  SetCreated(0);
  SetDeletedTime(0);
  SetLogicalSize(0);
  SetPhysicalSize(0);
  SetIntactSize(0);
  SetRecordLocation(-1);
  SetParentLocation(-1);
  SetRecordNumber(-1);
  SetParent(nullptr);
  if (TListOfEntries* children = Children()) {
    std::scoped_lock entry_lock(FLock);
    std::scoped_lock list_lock(children->ObjectMonitor());
    children->Clear();
  }
}

void TDataEntry::CopyOnlyValues(TDataEntry* source_entry) {
  if (source_entry == nullptr) return;
  SetEntryName(source_entry->EntryName());
  SetAttributes(source_entry->Attributes());
  SetStatus(source_entry->Status());
  SetAccessed(source_entry->Accessed());
  SetModifiedRecord(source_entry->ModifiedRecord());
  SetModified(source_entry->Modified());
  SetCreated(source_entry->Created());
  SetDeletedTime(source_entry->DeletedTime());
  SetLogicalSize(source_entry->LogicalSize());
  SetPhysicalSize(source_entry->PhysicalSize());
  SetIntactSize(source_entry->IntactSize());
  SetRecordLocation(source_entry->RecordLocation());
  SetParentLocation(source_entry->ParentLocation());
  SetRecordNumber(source_entry->RecordNumber());
  SetFileTypeDriver(source_entry->FileTypeDriver());
  SetParent(source_entry->Parent());
  if (source_entry != this && source_entry->HasChildren()) {
    // A snapshot under the source's locks, so that no two entries' locks are held at once.
    TListOfEntries snapshot;
    {
      std::scoped_lock entry_lock(source_entry->FLock);
      TListOfEntries* children = source_entry->Children();
      std::scoped_lock list_lock(children->ObjectMonitor());
      snapshot.Assign(children);
    }
    AddChildren(&snapshot);
  }
}

bool TDataEntry::Identical(TDataEntry* source_entry) const {
  if (source_entry == nullptr) return false;
  return EntryName() == source_entry->EntryName() && Attributes() == source_entry->Attributes() &&
         Status() == source_entry->Status() && Accessed() == source_entry->Accessed() &&
         ModifiedRecord() == source_entry->ModifiedRecord() &&
         Modified() == source_entry->Modified() && Created() == source_entry->Created() &&
         DeletedTime() == source_entry->DeletedTime() &&
         LogicalSize() == source_entry->LogicalSize() &&
         PhysicalSize() == source_entry->PhysicalSize() &&
         IntactSize() == source_entry->IntactSize() &&
         RecordLocation() == source_entry->RecordLocation() &&
         ParentLocation() == source_entry->ParentLocation() &&
         RecordNumber() == source_entry->RecordNumber() && Parent() == source_entry->Parent();
}

std::string TDataEntry::ToString() const {
  try {
    std::string s = "Address=" + std::to_string(reinterpret_cast<uintptr_t>(this));
    s += ",EntryName=" + EntryName() + ":" + std::string(ClassName());
    if (FileTypeDriver() != nullptr) s += ",Has FileTypeDriver";
    s += ",Status=" + GetStatusStr(Status());
    s += ",Attributes=" + std::to_string(Attributes());
    s += ",Accessed=" + DateTimeToText(Accessed());
    s += ",Modified Record=" + DateTimeToText(ModifiedRecord());
    s += ",Modified=" + DateTimeToText(Modified());
    s += ",Created=" + DateTimeToText(Created());
    s += ",LogicalSize=" + std::to_string(LogicalSize());
    s += ",PhysicalSize=" + std::to_string(PhysicalSize());
    s += ",IntactSize=" + std::to_string(IntactSize());
    s += ",RecordLocation=" + std::to_string(RecordLocation());
    s += ",ParentLocation=" + std::to_string(ParentLocation());
    const int64_t record_number = RecordNumber();
    s += ",RecordNumber=" + std::to_string(record_number);
    s += "And $FFFF =" + std::to_string(record_number & 0xFFFF);
    if (const TBaseEntry* parent = Parent()) {
      s += ",ParentEntry=" + parent->EntryName() + ":" + std::string(parent->ClassName());
    }
    s += ",Child Count=" + std::to_string(ChildrenCount());
    return s;
  } catch (const std::exception&) {
    return {};
  }
}

// ---- Record -----------------------------------------------------------------------------

void TDataEntry::CheckRecordFormat(const TStream& stm_data) const {
  RequireFormatHolds(stm_data, UpdateState().Contains(ufHidden), kFirstUpdateStateFormat,
                     "The hidden mark of an entry");
}

void TDataEntry::SaveToStream(TStream& stm_data) {
  // The whole record of the class is checked against the stream's format before a byte of it
  // is written: every entry's SaveToStream begins here.
  CheckRecordFormat(stm_data);
  TBaseEntry::SaveToStream(stm_data);
  const uint32_t format = EntryStreamFormat(stm_data);
  auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data);
  std::scoped_lock lock(FLock);
  if (save_stream != nullptr) save_stream->SaveChildClass(FFileTypeDriver);
  uint8_t record[kDataEntryRecordBytes] = {};
  PutLE64(record, static_cast<uint64_t>(FIntactSize));
  record[8] = FFlags.Bits();
  PutLE16(record + 9, UpdateState().Contains(ufHidden) ? TUpdateFlags{ufHidden}.Bits()
                                                       : TUpdateFlags{ufNew}.Bits());
  stm_data.WriteBuffer(
      record, format >= kFirstUpdateStateFormat ? kDataEntryRecordBytes : kOldDataEntryRecordBytes);
  if (save_stream != nullptr) {
    save_stream->SaveChildObject(this, FDataInfo);
    save_stream->SaveChildObject(this, FMetaData.load());
    if (format >= kFirstChildrenFormat) save_stream->SaveChildObject(this, Children());
  }
}

void TDataEntry::LoadFromStream(TStream& stm_data) {
  TBaseEntry::LoadFromStream(stm_data);
  const uint32_t format = EntryStreamFormat(stm_data);
  auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data);
  if (save_stream != nullptr) {
    try {
      FFileTypeDriver =
          AsFileDriverClass(save_stream->LoadChildClass(TFileDriverBase::StaticClass()));
    } catch (const std::exception&) {
      FFileTypeDriver = nullptr;
    }
  }
  const bool has_update_state = format >= kFirstUpdateStateFormat;
  RequireStreamRecord(stm_data, has_update_state ? kDataEntryRecordBytes : kOldDataEntryRecordBytes,
                      "data entry");
  FIntactSize = stm_data.ReadValue<int64_t>();
  FFlags = TEntryFlags::FromBits(stm_data.ReadValue<uint8_t>());
  if (has_update_state) {
    FUpdateState.fetch_or(stm_data.ReadValue<uint16_t>(), std::memory_order_acq_rel);
    stm_data.Seek(2, SeekOrigin::kCurrent);
  }
  if (save_stream != nullptr) {
    save_stream->LoadChildObject(this, TDataInfo::StaticClass(), FDataInfo);
    TMetaDataList* metadata = FMetaData.load();
    save_stream->LoadChildObject(this, TMetaDataList::StaticClass(), metadata);
    if (metadata != FMetaData.load()) {
      std::unique_ptr<TMetaDataList> old(FMetaData.exchange(metadata));
      // A list that cannot be destroyed yet is still in use elsewhere and not freed here.
      if (old != nullptr && !old->CanDestroy()) static_cast<void>(old.release());
    }
    if (format >= kFirstChildrenFormat) {
      TListOfEntries* children = Children();
      save_stream->LoadChildObject(this, TListOfEntries::StaticClass(), children);
      if (children != Children()) std::unique_ptr<TListOfEntries> old(FChildren.exchange(children));
    }
  }
}

// ---- Entry orders -----------------------------------------------------------------------

namespace {

using SiblingRule = int32_t (*)(const TBaseEntry* a, const TBaseEntry* b);

int32_t CompareIds(const TBaseEntry* a, const TBaseEntry* b, int32_t magnitude) {
  if (a->ID() > b->ID()) return magnitude;
  if (a->ID() < b->ID()) return -magnitude;
  return 0;
}

int32_t CompareHashes(const TBaseEntry* a, const TBaseEntry* b) {
  const int64_t ha = a->EntryNameHash(), hb = b->EntryNameHash();
  return ha > hb ? 1 : (ha < hb ? -1 : 0);
}

int32_t CompareNames(const TBaseEntry* a, const TBaseEntry* b) {
  const int32_t c = CompareTextIgnoreCase(a->EntryName(), b->EntryName());
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

int32_t SiblingsById(const TBaseEntry* a, const TBaseEntry* b) { return CompareIds(a, b, 1); }

int32_t SiblingsByName(const TBaseEntry* a, const TBaseEntry* b) {
  if (!a->Status().Contains(dstNumericHash) && !b->Status().Contains(dstNumericHash)) {
    if (const int32_t c = CompareHashes(a, b)) return c;
  }
  if (const int32_t c = CompareNames(a, b)) return c;
  return CompareIds(a, b, 10000);
}

int32_t Rank(const TBaseEntry* e) {
  const TDataStatuses status = e->Status();
  if (status.Contains(dstExpanded)) return -1;
  if (status.Contains(dstFolder)) return -2;
  return 0;
}

int32_t SiblingsFoldersFirst(const TBaseEntry* a, const TBaseEntry* b) {
  const bool na = a->Status().Contains(dstNumericHash);
  const bool nb = b->Status().Contains(dstNumericHash);
  if (na != nb) return na ? -1 : 1;
  if (const int32_t c = CompareHashes(a, b)) return c;
  const int32_t ra = Rank(a), rb = Rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (const int32_t c = CompareNames(a, b)) return c;
  return CompareIds(a, b, 10000);
}

// The number of ancestors, uncapped: entries deeper than DirLevel counts still meet at their
// common parent.
int32_t Depth(const TBaseEntry* e) {
  int32_t level = 0;
  for (const TBaseEntry* a = e->Parent(); a != nullptr && level < kMaxParentWalk; a = a->Parent()) {
    ++level;
  }
  return level;
}

// The tree rule shared by the orders: climbs to the level where both entries have one parent.
int32_t CompareInTree(const TBaseEntry* a, const TBaseEntry* b, SiblingRule sibling) {
  int32_t la = a != nullptr ? Depth(a) : 0;
  int32_t lb = b != nullptr ? Depth(b) : 0;
  // A search key (an entry made to stand for one of the tree) can equal a sibling of the tree
  // without being it: below that sibling, its descendants sort after it.
  const int32_t depth_order = la > lb ? 1 : (la < lb ? -1 : 0);
  for (;;) {
    if (a == b) return 0;
    if (a == nullptr) return -1;
    if (b == nullptr) return 1;
    const TBaseEntry* pa = a->Parent();
    const TBaseEntry* pb = b->Parent();
    if (pa == b) return 1;
    if (pb == a) return -1;
    if (pa == pb) {
      const int32_t c = sibling(a, b);
      return c != 0 ? c : depth_order;
    }
    // The climb goes by the base entries' links: the order needs nothing of a data entry that
    // a base entry lacks, and a cast at every step would cost more than the comparison.
    if (lb > la) {
      b = pb;
      --lb;
    } else if (la > lb) {
      a = pa;
      --la;
    } else {
      a = pa;
      b = pb;
      --la;
      --lb;
    }
  }
}

}  // namespace

int32_t CompareEntriesByID(const TDataEntry* a, const TDataEntry* b) {
  return CompareInTree(a, b, SiblingsById);
}
int32_t CompareEntriesByName(const TDataEntry* a, const TDataEntry* b) {
  return CompareInTree(a, b, SiblingsByName);
}
int32_t CompareEntriesFoldersFirst(const TDataEntry* a, const TDataEntry* b) {
  return CompareInTree(a, b, SiblingsFoldersFirst);
}

}  // namespace ds
