#pragma once
// MetaData: an entry's metadata list. The entry makes its list on first demand, binds itself
// as the owner and frees the list when the list's CanDestroy allows. The list tells its owner
// when it changes after being loaded, so the owner can mark its metadata as modified.
//
// This holds the list's owner, state and flags; the value records are added with the value
// cells they hold (TODO(#10)).
//
// A list is safe from any thread for its state; the owner is set once, before sharing.
#include <atomic>
#include <cstdint>

#include "foundation/containers/EnumSet.h"
#include "foundation/persistence/ClassInfo.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/Sync.h"

namespace ds {

class TBaseEntry;

enum TMetaState : uint8_t { mstAdded, mstLoaded, mstChanged, mstExternal };

enum TMetaFlag : uint8_t {
  mftFilename,
  mftCreateDate,
  mftModifiedDate,
  mftContainers,
  mftEntryID,
  mftCaseNoted,
  mftUTC,
};
using TMetaFlags = EnumSet<TMetaFlag, uint8_t>;

// The base of metadata containers.
class TMetaData : public TObject {
 public:
  // True when the owning entry may free the container.
  bool CanDestroy() const { return FCanDestroy; }
  void SetCanDestroy(bool value) { FCanDestroy = value; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  bool FCanDestroy = true;
};

class TMetaDataList : public TMetaData {
 public:
  // The owning entry (not owned); told of changes through its MetaDataUpdate.
  TBaseEntry* OwnerDE() const { return FOwner; }
  void SetOwner(TBaseEntry* a_de) { FOwner = a_de; }

  TMetaFlags Flags() const { return TMetaFlags::FromBits(FMetaFlags.load()); }
  void SetFlags(TMetaFlags value) { FMetaFlags.store(value.Bits()); }

  TMetaState State() const { return FState.load(); }
  // While the list is mstAdded (being filled), only mstLoaded is taken; other states are
  // ignored. A change of state is told to the owner.
  virtual void SetState(TMetaState value);

  // A metadata list adds no bytes of its own to a saved entry.
  virtual void SaveToStream(TStream& stm_data) {}
  virtual void LoadFromStream(TStream& stm_data) {}

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  TBaseEntry* FOwner = nullptr;
  std::atomic<uint8_t> FMetaFlags{0};
  std::atomic<TMetaState> FState{mstAdded};
};

}  // namespace ds
