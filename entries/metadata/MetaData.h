#pragma once
// MetaData: an entry's metadata values, one record per metadata field id, each value in a
// typed value cell (TAnyBuffer); not saved with entries. Safe from any thread (the list's own
// re-entrant lock; see TMetaDataList for the pointers it hands out).
//   TMetaDataList list;
//   list.SetValue(7, uint8_t{200});
//   list.Get(7, v);            // true for a uint32_t v (200); false for an int32_t
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "entries/base/BaseEntry.h"
#include "entries/values/BufferReader.h"
#include "foundation/containers/EnumSet.h"
#include "foundation/core/ClassInfo.h"
#include "foundation/streams/Streams.h"
#include "foundation/system/LazyMonitor.h"
#include "foundation/system/Sync.h"
#include "foundation/system/Variant.h"

namespace ds {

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

// One value: the field id (never negative), the record's state and the value.
struct [[gnu::packed]] TMetaDataRecord {
  int32_t Name = 0;
  TMetaState State = mstAdded;  // mstExternal: the text lives outside (see the callbacks)
  TAnyBuffer Buffer;
};
using PMetaDataRec = TMetaDataRecord*;

// The text of a record in state mstExternal comes from and goes to these; plain functions.
using TOnExternalGet = bool (*)(PMetaDataRec aMeteRec, std::string& resultstr);
using TOnExternalSet = void (*)(PMetaDataRec aMeteRec, const std::string& value);

// The side of an entry that hears of its metadata list's changes: data entries implement it.
// The list calls it with itself as sender, never while holding its own lock.
class TMetaDataOwner {
 public:
  virtual void MetaDataUpdate(TObject* Sender) = 0;

 protected:
  ~TMetaDataOwner() = default;
};

// An object kept in metadata that others may lock while they use it: Get(name, object, true)
// returns with its monitor entered. Objects of other classes are handed out unlocked.
class TLockableObject : public TObject {
 public:
  LazyMonitor& ObjectMonitor() { return FMonitor; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  LazyMonitor FMonitor;
};
// Leaves the monitor Get(name, object, true) entered; nothing for an object without one.
void LeaveObjectMonitor(TObject* object);

// The abstract metadata container.
class TMetaData : public TObject {
 public:
  // The owning entry may free the container.
  bool CanDestroy() const { return FCanDestroy; }
  void SetCanDestroy(bool value) { FCanDestroy = value; }

  virtual void Assign(TMetaData& meta_data) = 0;
  virtual void SaveToStream(TStream& stm_data) = 0;
  virtual void LoadFromStream(TStream& stm_data) = 0;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  bool FCanDestroy = true;
};

// TMetaDataList keeps its records sorted by id, remembers the record it found last, and tells
// its owning entry when it changes (once the entry has marked it loaded). Typed stores and
// reads exist per value kind; a read accepts the kinds listed at Get and answers false for a
// missing record or another kind.
// Locking: the list's own re-entrant lock guards its records. Every store and read finds its
// record and moves the value under that lock, including the last-found shortcut, so a delete
// on another thread never frees a record under a reader. The exceptions, where the record is
// used after the lock is left: the pointers GetMetaDataRec and GetValue hand out, and the
// external-text callbacks; deleting a field while another thread uses the same field through
// those is not supported. The owning entry is told of changes after the lock is left. An
// enumerator holds the lock for its whole life. Safe from any thread.
class TMetaDataList : public TMetaData {
 public:
  // Empty, state mstAdded, no flags, no owner, no callbacks, CanDestroy.
  TMetaDataList() = default;
  // Releases the records without telling the owner (the owner is the one freeing the list).
  ~TMetaDataList() override;
  TMetaDataList(const TMetaDataList&) = delete;
  TMetaDataList& operator=(const TMetaDataList&) = delete;

  // The owning entry (not owned); told of changes when it is a TMetaDataOwner.
  void SetOwner(TBaseEntry* aDE) { FOwner = aDE; }
  TBaseEntry* OwnerDE() const { return FOwner; }

  TMetaFlags Flags() const { return TMetaFlags::FromBits(FMetaFlags.load()); }
  void SetFlags(TMetaFlags value) { FMetaFlags.store(value.Bits()); }
  bool HasFilename() const { return Flags().Contains(mftFilename); }
  bool HasDateTime() const {
    return Flags().Contains(mftCreateDate) || Flags().Contains(mftModifiedDate);
  }
  bool HasUTC() const { return Flags().Contains(mftUTC); }

  TMetaState State() const { return FState.load(); }
  // While the list is mstAdded, anything but mstLoaded is ignored; otherwise the state
  // becomes value and the owner is told.
  virtual void SetState(TMetaState value);

  TOnExternalGet OnExternalGet() const { return FOnExternalGet.load(); }
  void SetOnExternalGet(TOnExternalGet value) { FOnExternalGet.store(value); }
  TOnExternalSet OnExternalSet() const { return FOnExternalSet.load(); }
  void SetOnExternalSet(TOnExternalSet value) { FOnExternalSet.store(value); }

  int32_t Count() const;

  // Deletes every record (their values released, owned objects destroyed).
  void Clear();
  // Deletes the record of the id; false when there is none.
  bool Delete(int32_t aName);

  // The record of the id, or null. The record stays valid until its id is deleted.
  PMetaDataRec GetMetaDataRec(int32_t aName);
  // The record's value cell, or null.
  PAnyBuffer GetValue(int32_t aName);
  bool GetIsError(int32_t aName);
  // The record's error number when it holds one, else 0.
  int32_t GetErrorValue(int32_t aName);
  // Stores an error number (code 254); a negative id stores nothing.
  void SetErrorValue(int32_t aName, int32_t Value);
  bool GetIsExternal(int32_t aName);

  // Stores: the record of the id is found or added and takes the value (replacing any other).
  // A negative id stores nothing and answers false. Every store marks the list changed.
  bool SetValue(int32_t aName, bool aValue);
  bool SetValue(int32_t aName, uint8_t aValue);
  bool SetValue(int32_t aName, uint16_t aValue);
  bool SetValue(int32_t aName, uint32_t aValue);
  bool SetValue(int32_t aName, int32_t aValue);
  bool SetValue(int32_t aName, int64_t aValue);
  // Kept as a Variant of the unsigned 64-bit kind.
  bool SetValue(int32_t aName, uint64_t aValue);
  bool SetValue(int32_t aName, float aValue);
  bool SetValue(int32_t aName, double aValue);
  bool SetValue(int32_t aName, long double aValue);
  bool SetValue(int32_t aName, DateValue aValue);
  bool SetValue(int32_t aName, TimeValue aValue);
  bool SetValue(int32_t aName, DateTimeValue aValue);
  // Also adds mftUTC to Flags.
  bool SetValue(int32_t aName, TPLDateTime aValue);
  bool SetValue(int32_t aName, const ClassInfo* aValue);
  bool SetValue(int32_t aName, TObject* aValue, bool OwnsObject);
  // An empty byte string deletes the record instead (and answers true).
  bool SetValue(int32_t aName, std::span<const uint8_t> aValue);
  bool SetValue(int32_t aName, const AnsiText& aValue);
  bool SetValue(int32_t aName, const Utf8Text& aValue);
  // Text; a record in state mstExternal stores nothing and passes the text to OnExternalSet.
  bool SetValue(int32_t aName, std::string_view aValue);
  bool SetValue(int32_t aName, const std::string& aValue) {
    return SetValue(aName, std::string_view(aValue));
  }
  bool SetValue(int32_t aName, const char* aValue) {
    return SetValue(aName, std::string_view(aValue));
  }
  bool SetValue(int32_t aName, const Variant& aValue);
  bool SetValue(int32_t aName, std::span<const int32_t> aValue);
  bool SetValue(int32_t aName, std::span<const float> aValue);

  // Stores as SetValue does, without an answer; there is no Add of UTF-8 text or arrays, and an
  // empty byte string is kept as a value. Add of a pointer keeps it (never freed by the list).
  void Add(int32_t aName, bool aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, uint8_t aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, uint16_t aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, uint32_t aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, int32_t aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, int64_t aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, uint64_t aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, float aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, double aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, long double aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, DateValue aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, TimeValue aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, DateTimeValue aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, TPLDateTime aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, const ClassInfo* aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, void* aValue, bool OwnsMem);
  void Add(int32_t aName, TObject* aValue, bool OwnsObject) { SetValue(aName, aValue, OwnsObject); }
  void Add(int32_t aName, std::span<const uint8_t> aValue);
  void Add(int32_t aName, const AnsiText& aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, std::string_view aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, const std::string& aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, const char* aValue) { SetValue(aName, aValue); }
  void Add(int32_t aName, const Variant& aValue) { SetValue(aName, aValue); }

  // Reads: true when a value was delivered. Accepted value codes, and whether the output is
  // cleared before the search (otherwise it is untouched when false is answered):
  //   bool 1 (cleared)                 uint8 22, 1 (cleared)     uint16 21, 22, 1 (cleared)
  //   uint32 20, 21, 22                int32 0                   int64 0, 16 (cleared)
  //   uint64 13 (a Variant that converts), 28                    single 23 (cleared)
  //   double 24, 23 (cleared)          extended 3, 23, 24 (cleared)
  //   DateValue 25, TimeValue 26, DateTimeValue 18 and 25 (cleared)  TPLDateTime 27
  //   class 8 (cleared)                pointer: any code, the cell's reference or storage
  //   bytes 19 (cleared)               AnsiText any code (cleared)   Utf8Text any code
  //   text any code; mstExternal records answer through OnExternalGet (false without one)
  //   Variant 13, and the plain kinds converted (numbers, texts, dates, bytes, arrays, error)
  //   int32 array 40, single array 41: a missing record gives an empty array and true
  bool Get(int32_t aName, bool& aValue);
  bool Get(int32_t aName, uint8_t& aValue);
  bool Get(int32_t aName, uint16_t& aValue);
  bool Get(int32_t aName, uint32_t& aValue);
  bool Get(int32_t aName, int32_t& aValue);
  bool Get(int32_t aName, int64_t& aValue);
  bool Get(int32_t aName, uint64_t& aValue);
  bool Get(int32_t aName, float& aValue);
  bool Get(int32_t aName, double& aValue);
  bool Get(int32_t aName, long double& aValue);
  bool Get(int32_t aName, DateValue& aValue);
  bool Get(int32_t aName, TimeValue& aValue);
  bool Get(int32_t aName, DateTimeValue& aValue);
  bool Get(int32_t aName, TPLDateTime& aValue);
  bool Get(int32_t aName, const ClassInfo*& aValue);
  bool Get(int32_t aName, void*& aValue);
  // An object (code 7). With Lock, an object that has a monitor (TLockableObject) is
  // returned with it entered (taken while the list's lock is held): the caller leaves it
  // with LeaveObjectMonitor when done with the object.
  bool Get(int32_t aName, TObject*& aValue, bool Lock = true);
  bool Get(int32_t aName, TBytes& aValue);
  bool Get(int32_t aName, AnsiText& aValue);
  bool Get(int32_t aName, Utf8Text& aValue);
  bool Get(int32_t aName, std::string& aValue);
  bool Get(int32_t aName, Variant& aValue);
  bool Get(int32_t aName, TIntegerArray& aValue);
  bool Get(int32_t aName, TSingleArray& aValue);

  // Replaces this list's records with copies of meta_data's (a TMetaDataList; another kind
  // raises Exception). Values are copied deeply; an object or pointer is copied as a
  // reference the copy does not own. The copies are mstAdded; flags, state, owner and
  // callbacks stay this list's own. Both lists are locked together, so two lists may be
  // assigned into each other from two threads at once.
  void Assign(TMetaData& meta_data) override;
  // A metadata list has no saved form: nothing is written or read.
  void SaveToStream(TStream& stm_data) override {}
  void LoadFromStream(TStream& stm_data) override {}

  // Walks the records in id order while holding the list's lock.
  class TEnumerator {
   public:
    explicit TEnumerator(TMetaDataList& list);
    ~TEnumerator();
    TEnumerator(const TEnumerator&) = delete;
    TEnumerator& operator=(const TEnumerator&) = delete;
    bool MoveNext();
    PMetaDataRec Current() const;

   private:
    TMetaDataList* FMetaDataList;
    int32_t FIndex = -1;
  };
  // The caller owns the enumerator; the list stays locked until it is destroyed.
  std::unique_ptr<TEnumerator> GetEnumerator() { return std::make_unique<TEnumerator>(*this); }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  // Under FLock: the index of the id, or where it would go.
  size_t LowerBound(int32_t aName) const;
  // Under FLock: the record of the id through the last-found shortcut or a search; null.
  PMetaDataRec FindLocked(int32_t aName);
  // Under FLock: the record of the id, added when missing.
  PMetaDataRec FindOrAddLocked(int32_t aName);
  // Finds or adds the record and runs write on it under the lock, then marks the list changed.
  // False for a negative id.
  template <typename Write>
  bool Store(int32_t aName, Write&& write);
  template <typename T>
  bool StoreValue(int32_t aName, const T& aValue);
  // Runs read on the record of the id under the lock; false when it is missing.
  template <typename Reader>
  bool Read(int32_t aName, Reader&& read);
  // Takes the record at index out of the list (under FLock).
  std::unique_ptr<TMetaDataRecord> ExtractAt(size_t index);

  mutable Monitor FLock;                                // guards FList and FLastMetaData
  std::vector<std::unique_ptr<TMetaDataRecord>> FList;  // sorted by Name, one per id
  PMetaDataRec FLastMetaData = nullptr;                 // a record of FList or null
  TBaseEntry* FOwner = nullptr;                         // not owned
  std::atomic<uint8_t> FMetaFlags{0};
  std::atomic<TMetaState> FState{mstAdded};
  std::atomic<TOnExternalGet> FOnExternalGet{nullptr};
  std::atomic<TOnExternalSet> FOnExternalSet{nullptr};
};

}  // namespace ds
