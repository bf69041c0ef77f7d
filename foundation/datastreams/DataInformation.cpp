/*
 * Implements the data-info class descriptors, the walks along an info's parent chain, and reader
 * creation. Each info holds a parent pointer it does not own; BaseDataOffset,
 * GetRootParentPosition, GetRootParentBlockSize, IsAncestor, RootDataInfo and Level all follow
 * that chain up to the info whose parent is null. Readers are built from the reader class in the
 * info's class descriptor through BindReader, which turns any exception into a null reader. Saving
 * and loading only act on a TPLSaveStream, and they pass the parent through the save stream's
 * child-object hooks.
 */
#include "foundation/datastreams/DataInformation.h"

#include <mutex>

#include "foundation/persistence/SaveLoadVersionControl.h"

namespace ds {
namespace {

// Create constructs the reader, runs its Init and stores parent; SetDataInfo then sizes the reader
// to info's DataSize with its position at 0.
std::unique_ptr<TDataReader> BindReader(const DataReaderClassInfo* reader_class, TStream* parent,
                                        TDataInfo* info) {
  if (reader_class == nullptr) return nullptr;
  try {
    std::unique_ptr<TDataReader> reader = TDataReader::Create(*reader_class, parent);
    if (reader) reader->SetDataInfo(info);
    return reader;
  } catch (...) {
    // A reader that cannot bind to the info is no reader; the caller sees null.
    return nullptr;
  }
}

}  // namespace

const DataInfoClassInfo& TDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TDataInfo>(
      "DataInformation.TDataInfo", "TDataInfo", &TPLFactoryObject::StaticClass());
  return info;
}

const DataInfoClassInfo& TNeedsCloseDataInfo::StaticClass() {
  static const DataInfoClassInfo info = MakeDataInfoClassInfo<TNeedsCloseDataInfo>(
      "DataInformation.TNeedsCloseDataInfo", "TNeedsCloseDataInfo", &TDataInfo::StaticClass());
  return info;
}

std::unique_ptr<TDataInfo> TDataInfo::CreateWithParent(const DataInfoClassInfo& a_class,
                                                       TDataInfo* a_parent_data) {
  std::unique_ptr<TDataInfo> info = CreateInstanceOf<TDataInfo>(a_class);
  if (!info) return nullptr;
  info->InitWithParent(a_parent_data);
  return info;
}

// MakeDataInfoClassInfo recognises this exact function and stores null instead, so a descriptor
// without its own display function falls back to its own class's DataReaderClass.
const DataReaderClassInfo* TDataInfo::DisplayReaderClass(TdrcType) { return DataReaderClass(); }

int64_t TDataInfo::BaseDataOffset() const {
  // Example: a leaf at DataOffset 100 inside a parent at 50 inside a root at 0 gives 150.
  return FParentInfo != nullptr ? DataOffset() + FParentInfo->BaseDataOffset() : DataOffset();
}

std::unique_ptr<TDataReader> TDataInfo::CreateDataReader(TStream* parent) {
  // ClassType is virtual, so the reader class comes from the descriptor of the object's dynamic
  // class, not from TDataInfo's.
  return BindReader(ClassType().DataReaderClass(), parent, this);
}

std::unique_ptr<TDataReader> TDataInfo::CreateDisplayReader(TStream* parent,
                                                            TdrcType data_reader_type) {
  return BindReader(ClassType().DisplayReaderClass(data_reader_type), parent, this);
}

void TDataInfo::LoadFromStream(TStream& stm_data) {
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    save_stream->LoadChildObject(this, TDataInfo::StaticClass(), FParentInfo);
  }
}

void TDataInfo::SaveToStream(TStream& stm_data) {
  if (auto* save_stream = dynamic_cast<TPLSaveStream*>(&stm_data)) {
    // Only the save takes the monitor; LoadFromStream writes into the info without it.
    std::scoped_lock hold(FLock);
    save_stream->SaveChildObject(this, FParentInfo);
  }
}

int64_t TDataInfo::GetRootParentPosition(int64_t a_position) const {
  return FParentInfo != nullptr ? FParentInfo->GetRootParentPosition(a_position) : a_position;
}

int64_t TDataInfo::GetRootParentBlockSize() const {
  // The root answers with its own BlockSize, which is 1 unless a subclass overrides it.
  return FParentInfo != nullptr ? FParentInfo->GetRootParentBlockSize() : BlockSize();
}

bool TDataInfo::IsAncestor(const TDataInfo* data_info) const {
  if (data_info == nullptr) return false;
  // The walk starts at the parent, so an info is never its own ancestor.
  for (const TDataInfo* info = FParentInfo; info != nullptr; info = info->FParentInfo) {
    if (info == data_info) return true;
  }
  return false;
}

TDataInfo* TDataInfo::RootDataInfo() {
  TDataInfo* info = this;
  while (info->FParentInfo != nullptr) info = info->FParentInfo;
  return info;
}

int32_t TDataInfo::Level() const {
  int32_t level = 0;
  // Example: a root gives 0, its child 1, and that child's child 2.
  for (const TDataInfo* info = FParentInfo; info != nullptr; info = info->FParentInfo) ++level;
  return level;
}

}  // namespace ds
