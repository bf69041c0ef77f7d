#include "entries/metadata/MetaData.h"

#include "entries/data/DataEntry.h"

namespace ds {

const ClassInfo& TMetaData::StaticClass() {
  static const ClassInfo info{"MetaData.TMetaData", "TMetaData", &TObject::StaticClass(), nullptr};
  return info;
}

const ClassInfo& TMetaDataList::StaticClass() {
  static const ClassInfo info{"MetaData.TMetaDataList", "TMetaDataList", &TMetaData::StaticClass(),
                              nullptr};
  return info;
}

void TMetaDataList::SetState(TMetaState value) {
  if (FState.load() == mstAdded && value != mstLoaded) return;
  FState.store(value);
  if (auto* owner = dynamic_cast<TDataEntry*>(FOwner)) owner->MetaDataUpdate(this);
}

}  // namespace ds
