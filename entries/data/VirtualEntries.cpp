#include "entries/data/VirtualEntries.h"

#include "foundation/persistence/ClassFactory.h"
#include "foundation/persistence/SaveLoadVersionControl.h"

namespace ds {

// ---- Proxies ----------------------------------------------------------------------------

const EntryClassInfo& TVirtualEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TVirtualEntry>(
      "DataEntry.TVirtualEntry", "TVirtualEntry", &TDataEntry::StaticClass());
  return info;
}

const EntryClassInfo& TVirtualParentEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TVirtualParentEntry>(
      "DataEntry.TVirtualParentEntry", "TVirtualParentEntry", &TVirtualEntry::StaticClass());
  return info;
}

TVirtualParentEntry::~TVirtualParentEntry() { SetRawData(nullptr); }

void TVirtualParentEntry::InitWithBase(TDataEntry* a_base_entry, TBaseEntry* a_parent,
                                       TDataStatuses a_status) {
  Init();
  SetBaseEntry(a_base_entry);
  StatusField() = a_status;  // as given: a new proxy is not a modified entry
  SetParent(a_parent);
  if (a_status.Contains(dstDeterminedType) && a_base_entry != nullptr) {
    SetFileTypeDriver(a_base_entry->FileTypeDriver());
  }
}

std::string TVirtualParentEntry::EntryName() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->EntryName() : "*";
}
std::string TVirtualParentEntry::EntryNameasUTF8() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->EntryNameasUTF8() : "*";
}
std::string TVirtualParentEntry::EntryNameExt() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->EntryNameExt() : std::string();
}
std::string TVirtualParentEntry::EntryNameExtUTF8() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->EntryNameExtUTF8() : std::string();
}
int64_t TVirtualParentEntry::EntryNameHash() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->EntryNameHash() : 0;
}
int64_t TVirtualParentEntry::RecordLocation() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->RecordLocation() : 0;
}

TDataInfo* TVirtualParentEntry::DataInfo() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->DataInfo() : TDataEntry::DataInfo();
}

void TVirtualParentEntry::SetDataInfo(TDataInfo* value) {
  if (Base() == nullptr) TDataEntry::SetDataInfo(value);
}

// Without a base entry the stamps are the shared empty one, so that readers of the raw
// stamps never meet null.
PPLDateTime TVirtualParentEntry::CreatedPL() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->CreatedPL() : EmptyStamp();
}
PPLDateTime TVirtualParentEntry::ModifiedPL() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->ModifiedPL() : EmptyStamp();
}
PPLDateTime TVirtualParentEntry::AccessedPL() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->AccessedPL() : EmptyStamp();
}
PPLDateTime TVirtualParentEntry::ModifiedRecordPL() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->ModifiedRecordPL() : EmptyStamp();
}

TDateTime TVirtualParentEntry::Accessed() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->Accessed() : 0;
}
TDateTime TVirtualParentEntry::Created() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->Created() : 0;
}
TDateTime TVirtualParentEntry::DeletedTime() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->DeletedTime() : 0;
}
TDateTime TVirtualParentEntry::Modified() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->Modified() : 0;
}
TDateTime TVirtualParentEntry::ModifiedRecord() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->ModifiedRecord() : 0;
}

int64_t TVirtualParentEntry::Attributes() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->Attributes() : 0;
}
int64_t TVirtualParentEntry::LogicalSize() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->LogicalSize() : 0;
}
int64_t TVirtualParentEntry::InitializedSize() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->InitializedSize() : 0;
}
int64_t TVirtualParentEntry::ParentLocation() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->ParentLocation() : 0;
}
int64_t TVirtualParentEntry::PhysicalSize() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->PhysicalSize() : 0;
}
int64_t TVirtualParentEntry::RecordNumber() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->RecordNumber() : 0;
}

void TVirtualParentEntry::SetParentLocation(int64_t value) {
  if (TDataEntry* base = Base()) base->SetParentLocation(value);
}

TEntryExtension* TVirtualParentEntry::ExtensionData() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->ExtensionData() : nullptr;
}
TFileDriverClass TVirtualParentEntry::BestFileDriver() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->BestFileDriver() : nullptr;
}
void TVirtualParentEntry::SetUTCStatus(bool i_utc) {
  if (TDataEntry* base = Base()) base->SetUTCStatus(i_utc);
}
TMetaDataList* TVirtualParentEntry::MetaData(bool a_create) {
  TDataEntry* base = Base();
  return base != nullptr ? base->MetaData(a_create) : nullptr;
}
TFileDriverClass TVirtualParentEntry::GeneratingDriver() const {
  const TDataEntry* base = Base();
  return base != nullptr ? base->GeneratingDriver() : nullptr;
}

// ---- Proxy with a new name --------------------------------------------------------------

const EntryClassInfo& TSentFromVirtualParent::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TSentFromVirtualParent>(
      "DataEntry.TSentFromVirtualParent", "TSentFromVirtualParent",
      &TVirtualParentEntry::StaticClass());
  return info;
}

std::string TSentFromVirtualParent::Directory() const {
  const TDataEntry* base = Base();
  return (base != nullptr ? base->FullPathName() : std::string()) + " > " + EntryName();
}

std::string TSentFromVirtualParent::EntryName() const {
  return !FNewName.empty() ? FNewName : TVirtualParentEntry::EntryName();
}

void TSentFromVirtualParent::CheckRecordFormat(const TStream& stm_data) const {
  TVirtualParentEntry::CheckRecordFormat(stm_data);
  RequireFormatHolds(stm_data, !FSuffixName.empty(), kFirstSuffixNameFormat, "A suffix name");
  RequireFormatHolds(stm_data, !FNewName.empty(), kFirstNewNameFormat, "A new name");
}

void TSentFromVirtualParent::SaveToStream(TStream& stm_data) {
  TVirtualParentEntry::SaveToStream(stm_data);
  const uint32_t format = EntryStreamFormat(stm_data);
  if (format >= kFirstSuffixNameFormat) WriteVersionedString(stm_data, FSuffixName);
  if (format >= kFirstNewNameFormat) WriteVersionedString(stm_data, FNewName);
}

void TSentFromVirtualParent::LoadFromStream(TStream& stm_data) {
  TVirtualParentEntry::LoadFromStream(stm_data);
  const uint32_t format = EntryStreamFormat(stm_data);
  if (format >= kFirstSuffixNameFormat) FSuffixName = ReadStoredVersionedString(stm_data);
  if (format >= kFirstNewNameFormat) FNewName = ReadStoredVersionedString(stm_data);
}

// ---- The deprecated proxy ---------------------------------------------------------------

const EntryClassInfo& TSentFromEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TSentFromEntry>(
      "DataEntry.TSentFromEntry", "TSentFromEntry", &TExtendedDataEntry::StaticClass());
  return info;
}

void TSentFromEntry::DeprecatedConversion(TObject* sender, TObject* replacement) {
  auto* target = dynamic_cast<TSentFromVirtualParent*>(replacement);
  if (target == nullptr) return;
  // The data info moves first, while the replacement has no base entry and so keeps an info
  // of its own.
  target->SetBaseEntry(nullptr);
  target->SetDataInfo(DataInfo());
  SetDataInfo(nullptr);
  target->SetBaseEntry(FOriginatorEntry);
  target->SetParent(Parent());
  target->SetStatus(Status());
  if (FOriginatorEntry == nullptr) {
    target->SetBaseEntry(Parent());
    target->IncludeUpdateState({ufCorrupt});
  } else if (FOriginatorEntry->Status().Contains(dstDeterminedType)) {
    target->SetFileTypeDriver(FOriginatorEntry->FileTypeDriver());
  }
}

std::string TSentFromEntry::Directory() const {
  return FOriginatorEntry != nullptr ? FOriginatorEntry->Directory() : TBaseEntry::Directory();
}

void TSentFromEntry::CheckRecordFormat(const TStream& stm_data) const {
  TExtendedDataEntry::CheckRecordFormat(stm_data);
  RequireFormatHolds(stm_data, !FSuffixName.empty(), kFirstSentFromSuffixFormat, "A suffix name");
}

void TSentFromEntry::SaveToStream(TStream& stm_data) {
  TExtendedDataEntry::SaveToStream(stm_data);
  if (EntryStreamFormat(stm_data) >= kFirstSentFromSuffixFormat) {
    WriteVersionedString(stm_data, FSuffixName);
  }
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->SaveChildObject(this, FOriginatorEntry);
  }
}

void TSentFromEntry::LoadFromStream(TStream& stm_data) {
  TExtendedDataEntry::LoadFromStream(stm_data);
  if (EntryStreamFormat(stm_data) >= kFirstSentFromSuffixFormat) {
    FSuffixName = ReadStoredVersionedString(stm_data);
  }
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->LoadChildObject(this, TDataEntry::StaticClass(), FOriginatorEntry);
  }
}

// ---- Small actual entries ---------------------------------------------------------------

const EntryClassInfo& TOSDataEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TOSDataEntry>(
      "DataEntry.TOSDataEntry", "TOSDataEntry", &TActualEntry::StaticClass());
  return info;
}

const EntryClassInfo& TDummyIDEntry::StaticClass() {
  static const EntryClassInfo info = MakeEntryClassInfo<TDummyIDEntry>(
      "DataEntry.TDummyIDEntry", "TDummyIDEntry", &TActualEntry::StaticClass());
  return info;
}

}  // namespace ds
