#pragma once
// A fresh table of metadata fields installed as the process-wide one for the life of the
// scope; the previous table (if any) comes back afterwards.
#include <memory>

#include "entries/fields/MetaDataFields.h"

namespace ds::testing_entries {

class ScopedMetaTable {
 public:
  ScopedMetaTable() : FPrevious(GlobalMetaDataFields()), FTable(TGlobalMetaDataFields::Create()) {
    SetGlobalMetaDataFields(FTable.get());
  }
  ~ScopedMetaTable() { SetGlobalMetaDataFields(FPrevious); }
  ScopedMetaTable(const ScopedMetaTable&) = delete;
  ScopedMetaTable& operator=(const ScopedMetaTable&) = delete;

  TGlobalMetaDataFields& Table() { return *FTable; }

 private:
  TGlobalMetaDataFields* FPrevious;
  std::unique_ptr<TGlobalMetaDataFields> FTable;
};

}  // namespace ds::testing_entries
