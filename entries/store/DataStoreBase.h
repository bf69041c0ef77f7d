#pragma once
// DataStoreBase: the abstract in-memory store of entries (TDataStoreBase); the one concrete
// store is TDataStore (DataStorage.h). Every operation is safe from any thread unless its
// comment says otherwise.
//   std::unique_ptr<TDataStore> store = NewDataStore<TDataStore>("Evidence", "");
//   store->EventsSubscribe(TDataEventNotify::Of<&TView::OnStoreEvent>(&view));
#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "entries/data/DataEntry.h"
#include "entries/data/ListOfEntries.h"
#include "entries/events/DataEvents.h"
#include "entries/fields/DataStorageFields.h"
#include "foundation/containers/EnumSet.h"
#include "foundation/containers/PelliumGenerics.h"
#include "foundation/core/ClassInfo.h"
#include "foundation/core/Exceptions.h"
#include "foundation/system/Sync.h"

namespace ds {

class TDataStores;
class TDataStoreBase;
class TPAC;
struct TQueuedEvent;

// What a store can do; bit n of a TSetCanDo is the value of ordinal n.
enum TCanDo : uint8_t {
  cdCanIndex,
  cdCanClose,
  cdCanExport,
  cdCanAnnotate,
  cdCanOpenWith,
  cdCanProcess,
  cdSortAllEntriesByNumericNameHash,  // numbered entries are numbered by the store
  cdCanAcceptExternalEntries,
  cdCanAcceptExternalEntriesAsRoot,
  cdDoNotExportDuplicates,
};
using TSetCanDo = EnumSet<TCanDo, uint16_t>;
// {cdCanClose, cdCanExport, cdCanAnnotate, cdCanProcess, cdCanAcceptExternalEntries}: 0x00AE.
inline constexpr TSetCanDo kDefaultCanDo{cdCanClose, cdCanExport, cdCanAnnotate, cdCanProcess,
                                         cdCanAcceptExternalEntries};

enum TassState : uint8_t { assUnknown, assModified, assLoading, assLoaded, assSaved };
enum TStoreSaveLevel : uint8_t {
  svNone,
  svExternal,
  svRoot,
  svPrimary,
  svEntry,
  svSentFrom,
  svLookupEntry,
  svAllEntry
};

// Caption and colours of one user flag.
struct TFlag {
  std::string Caption;
  uint32_t ColourOn = 0;
  uint32_t ColourOff = 0;
};
using TFlags = std::array<TFlag, 8>;  // indexed by TEntryFlag

// One thread's read registration: the store version it saw when it registered and how many
// times it registered without ending.
struct TThreadReadLock {
  std::thread::id ThreadId;
  int32_t ReadVersion = -1;
  uint16_t Count = 0;
};

// Answers whether an entry is wanted.
using TEntryFunc = std::function<bool(TDataEntry*)>;

// The subscribers of one store, kept sorted and without duplicates. The event queue keeps a
// share of it with every queued event, so that a delivery never reaches into a store that is
// gone: a store closes its list before it goes, and a closed list calls nobody. Safe from any
// thread; the monitor is held while subscribers run.
class TEventSubscribers {
 public:
  // Inserts the handler at its sorted place unless present or empty.
  void Subscribe(TDataEventNotify value);
  void Unsubscribe(TDataEventNotify value);
  void UnsubscribeAll();
  int32_t Count() const;

  // Calls every subscriber in list order under the monitor; an exception of a subscriber
  // reaches the caller. Nothing when closed.
  void Deliver(const TDataEventRecord& event);
  // The same, but an exception of one subscriber goes to the debug trace and the others are
  // still called: the delivery thread of the event queue must never stop for one subscriber.
  void DeliverContained(const TDataEventRecord& event);

  // After Close returns no subscriber runs again for this list. Close waits for a delivery in
  // progress on another thread (the main thread keeps running its queued work meanwhile); on
  // the delivering thread itself it takes effect for the subscribers not yet called.
  void Close();
  bool Closed() const { return FClosed.load(std::memory_order_acquire); }

  // The queued event of this store being delivered now, or null: a busy hint for the queue.
  std::atomic<TQueuedEvent*> FCurrentBroadcastEvent{nullptr};

 private:
  mutable Monitor FLock;  // guards FHandlers; held while subscribers run
  std::vector<TDataEventNotify> FHandlers;
  std::atomic<bool> FClosed{false};
};

// The descriptor of a store class: its factory, which constructs a store and runs its Init.
struct DataStoreClassInfo : ClassInfo {
  std::unique_ptr<TDataStoreBase> (*create_store)(std::string_view name, std::string_view alias,
                                                  TDataStores* registry) = nullptr;
};

// Stores are made in two steps, because construction runs the virtual Clear of the most
// derived class: NewDataStore<T>(name, alias) constructs, then runs Init.
template <typename T>
std::unique_ptr<T> NewDataStore(std::string_view name, std::string_view alias,
                                TDataStores* registry = nullptr);

// A named, enumerable collection of data entries with:
//   - per-thread read registrations: a thread that enumerates registers (ReadLock) and its
//     enumeration sees the store as it was then; when the last registration ends, the store
//     folds what was added meanwhile into its live structure (MergeChanges);
//   - entry locks held by owners (LockEntry), which make a delete refuse;
//   - an ordered list of subscribers that receive its data events, through the process-wide
//     event queue of its registry (TDataStores) or directly;
//   - capabilities, a status filter, a save level and the captions of the eight user flags.
// Locks, in the order they are taken where several are held: the registry's restructure lock
// (TDataStores::RestructureLock), then a store's FReadLock, then its FWriteLock, then the
// registry's share and queue monitors; a store's subscriber monitor is held only while its
// subscribers run. Every operation is safe from any thread unless its comment says otherwise.
class TDataStoreBase : public TCountEnumerable<TDataEntry*>, public TObject {
 public:
  // Events go to the queue of registry, or of GlobalDataStores() when null; the registry must
  // outlive the store. Init must run before the store is used (NewDataStore does both).
  TDataStoreBase(std::string_view a_name, std::string_view alias, TDataStores* registry);
  // Closes the subscriber list; a descendant's destructor does so before its own clean-up.
  ~TDataStoreBase() override;
  TDataStoreBase(const TDataStoreBase&) = delete;
  TDataStoreBase& operator=(const TDataStoreBase&) = delete;

  // The second construction step: the virtual Clear, then UseBroadcastSystem true. Events of
  // Clear therefore go straight to the (empty) subscriber list.
  virtual void Init();

  // ---- Virtual operations ----
  virtual bool OwnsEntries() const = 0;
  virtual void SetOwnsEntries(bool value) = 0;
  // Runs when the last read registration ends, under FReadLock.
  virtual void MergeChanges() = 0;
  virtual int32_t CurrentVersion() const { return 0; }
  virtual void InitializeFlags() {}
  // Raises EAbstractError here.
  virtual void OpenEntry(TDataEntry* an_entry, TPAC* a_pac);
  // Takes the entries over (when OwnsEntries); the list itself stays the caller's.
  virtual void Add(TListOfEntries* entries) = 0;
  // -1 here: nothing deleted.
  virtual int32_t Delete(TListOfEntries* entries, bool remove_only_children);
  virtual int32_t Move(TDataEntry* parent_entry, TDataEntry* new_parent_entry,
                       TEnumerable<TDataEntry*>* entries) = 0;
  virtual int32_t MoveInsert(TDataEntry* target_entry, TDataEntry* entry, bool b_after) = 0;
  // etChanged with the entry, not owned.
  virtual void ChangeState(TDataEntry* entry);
  // etChanged with the list, which the event takes over.
  virtual void ChangeState(std::unique_ptr<TListOfEntries> entry_list);
  // A new entry of a_class_entry (made whole) with parent and, when is_folder, dstFolder,
  // added with Add; null when the class cannot be made. The store owns it when OwnsEntries.
  virtual TDataEntry* AddEntry(const EntryClassInfo& a_class_entry, TDataEntry* parent,
                               bool is_folder);
  virtual void Clear() = 0;
  // Appends every entry with dstChecked.
  virtual void GetCheckedList(TListOfEntries* list);
  // Removes dstChecked and dstCheckedMixed from every entry.
  virtual void ClearCheckedState();
  // etClear, then (unless the store is empty) etRedoAdd with an enumerable over all entries,
  // owned by the event: to subscriber directly when it is set, else through BroadcastEvent.
  virtual void RedoAdd(TDataEventNotify subscriber);
  // etRefreshChecks, then etRefreshDisplay, both without payload.
  virtual void Refresh();
  virtual void PreSave() {}
  virtual void PostLoad() {}

  // Wraps the entry in a list and adds it.
  void Add(TDataEntry* entry);

  // ---- Read registrations ----
  // Registers the calling thread (its read version is CurrentVersion on its first
  // registration), or counts one more registration.
  void ReadLock();
  // Ends one registration of the calling thread; at its last, when no thread is registered
  // any longer, runs MergeChanges. Nothing for a thread without a registration.
  void UnLockRead();
  // The same for the registration of a given thread: an enumerator ends the registration it
  // made, whichever thread frees it.
  void UnLockRead(std::thread::id thread_id);
  // The largest read version of the registrations; -1 when nobody is registered.
  int32_t MaxReadVersion() const;
  // The calling thread's read version; -1 without a registration.
  int32_t ThreadReadVersion() const;
  // Enter and leave FReadLock.
  void Lock() { FReadLock.Enter(); }
  void UnLock() { FReadLock.Leave(); }

  // ---- Entry locks ----
  // Adds owner (may be null) to the entry's owners; an owner may appear several times.
  void LockEntry(TDataEntry* entry, TObject* owner);
  // Removes the first occurrence of owner.
  void UnLockEntry(TDataEntry* entry, TObject* owner);
  // Null when unlocked; else the first owner, or this store for a null owner.
  TObject* EntryIsLocked(TDataEntry* entry);

  // ---- Subscribers and events ----
  void EventsSubscribe(TDataEventNotify value) { FOnEvent->Subscribe(value); }
  void EventsUnSubscribe(TDataEventNotify value) { FOnEvent->Unsubscribe(value); }
  // Through the registry's queue when UseBroadcastSystem, else to every subscriber now.
  void BroadcastEvent(TDataEventRecord value);
  // With UseBroadcastSystem: returns once every event of this store queued so far has been
  // delivered (at once when none is queued or in delivery); else at once.
  void BroadcastWaitFor();
  // The schema's handler for a deleted field: etRemoveField with the field, not owned.
  void DataFieldDeleted(TObject* sender, TObject* field);
  // The subscriber list, shared with queued events.
  const std::shared_ptr<TEventSubscribers>& Subscribers() const { return FOnEvent; }

  // ---- Field schema ----
  // The store's fields; lookups that miss fall back to the global metadata table.
  TDataStoreFields& DataFields() const { return *FDataFields; }
  // A field of the getter's type (Guid ftGuid, Boolean ftBoolean, Integer ftInteger, Cardinal
  // ftLongWord, String ftString, UTF8String ftUTF8String, Int64 ftLargeInt, DateTime
  // ftDateTime, PLDateTime ftPLDateTime, stream reader ftStream, Byte ftByte, and the three
  // array types) for entries of a_class, through DoRegisterEntryField.
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias, TfuncEntryValueAsGuid a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsBoolean a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsInteger a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsCardinal a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsString a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsUTF8String a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsInt64 a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsDateTime a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsPLDateTime a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryReadValueToStream a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias, TfuncEntryValueAsByte a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsIntegerArray a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsSingleArray a_get_funct);
  TDataStoreField* RegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                      std::string_view an_alias,
                                      TfuncEntryValueAsVariantArray a_get_funct);
  // The field of that name when its entry class is a_class or one related to it (an ancestor
  // or a descendant), unchanged; otherwise a new field of the schema for a_class with the
  // getter, no setter, no format and no sort function.
  TDataStoreField* DoRegisterEntryField(const ClassInfo* a_class, std::string_view a_name,
                                        TEntryFieldGetter a_get_funct,
                                        TDataStorageFieldType a_field_type,
                                        std::string_view an_alias);
  // DoRegisterEntryField for every field of fields, with its class, name, getter, type and
  // alias.
  void AddFields(TDataStoreFields& fields);

  // ---- Listing and counting (each walks the store's enumeration) ----
  TDataEntry* First();
  // A new list, owned by the caller, of the entries a_det accepts (all without a_det).
  std::unique_ptr<TListOfEntries> GetEntryListIterator(const TEntryFunc& a_det = nullptr);
  std::unique_ptr<TList<TObject*>> GetListIterator(const TEntryFunc& a_det = nullptr);
  std::unique_ptr<TListOfEntries> GetEntireList() { return GetEntryListIterator(); }
  std::unique_ptr<TListOfEntries> GetEntireListNonExcluded();
  // Entries whose parent is a_parent; with include_sub also those below them.
  virtual int32_t ChildCount(TDataEntry* a_parent, bool include_sub);
  bool AnyChecked();
  int32_t NumberChecked();
  int32_t BookmarkedCount();

  // ---- Properties ----
  const std::string& Name() const { return FName; }
  const std::string& Alias() const { return FAlias; }
  TSetCanDo CanDo() const { return FCanDo.load(); }
  void SetCanDo(TSetCanDo value) { FCanDo.store(value); }
  bool CanIndex() const { return CanDo().Contains(cdCanIndex); }
  bool CanClose() const { return CanDo().Contains(cdCanClose); }
  bool CanExport() const { return CanDo().Contains(cdCanExport); }
  bool CanAnnotate() const { return CanDo().Contains(cdCanAnnotate); }
  bool CanOpenWith() const { return CanDo().Contains(cdCanOpenWith); }
  bool CanProcess() const { return CanDo().Contains(cdCanProcess); }
  TassState LoadSaveState() const { return FLoadSaveState.load(); }
  void SetLoadSaveState(TassState value) { FLoadSaveState.store(value); }
  TDataStatuses StatusFilter() const { return FStatusFilter; }
  void SetStatusFilter(TDataStatuses value) { FStatusFilter = value; }
  TStoreSaveLevel SaveLevel() const { return FSaveLevel; }
  std::string_view DefaultEntryType() const { return "TDataEntry"; }
  bool UseBroadcastSystem() const { return FUseBroadcastSystem.load(); }
  void SetUseBroadcastSystem(bool value) { FUseBroadcastSystem.store(value); }
  TFlags Flags;  // written by the thread that sets the store up

  // The registry whose queue carries this store's events.
  TDataStores& Registry() const { return *FRegistry; }
  // A number fixed for the store's life, unique in the process: the order of stores in the
  // event queue.
  uint64_t Serial() const { return FSerial; }

  static const DataStoreClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The thread's registration record, or null; FReadLock held.
  TThreadReadLock* FindRegistration(std::thread::id thread_id);
  // The number of registrations of threads other than the calling one; FReadLock held.
  int32_t OtherRegistrations() const;

  std::string FName;
  std::string FAlias;
  TStoreSaveLevel FSaveLevel = svNone;
  // Re-entrant: enumerations run inside operations that hold both.
  mutable Monitor FReadLock;   // registrations, entry locks; taken before FWriteLock
  mutable Monitor FWriteLock;  // the versioned structure of a descendant

 private:
  struct EntryLock {
    TDataEntry* entry;
    std::vector<TObject*> owners;
  };

  TDataStores* FRegistry;
  const uint64_t FSerial;
  std::vector<TThreadReadLock> FReadLockList;  // guarded by FReadLock
  std::vector<EntryLock> FEntryLockList;       // guarded by FReadLock
  TDataStatuses FStatusFilter;
  std::atomic<bool> FUseBroadcastSystem{false};
  std::shared_ptr<TEventSubscribers> FOnEvent;
  std::unique_ptr<TDataStoreFields> FDataFields;  // after FOnEvent: its deletions are told
  std::atomic<TassState> FLoadSaveState{assUnknown};
  std::atomic<TSetCanDo> FCanDo{kDefaultCanDo};
};

// Holds a read registration of the calling thread on a store for its scope.
class ReadRegistration {
 public:
  explicit ReadRegistration(TDataStoreBase& store) : FStore(store) { FStore.ReadLock(); }
  ~ReadRegistration() { FStore.UnLockRead(FThread); }
  ReadRegistration(const ReadRegistration&) = delete;
  ReadRegistration& operator=(const ReadRegistration&) = delete;

 private:
  TDataStoreBase& FStore;
  std::thread::id FThread = std::this_thread::get_id();
};

// Makes a T(name, alias, registry) and runs its Init.
template <typename T>
std::unique_ptr<T> NewDataStore(std::string_view name, std::string_view alias,
                                TDataStores* registry) {
  auto store = std::make_unique<T>(name, alias, registry);
  store->Init();
  return store;
}

// The descriptor of a store class T: its factory is NewDataStore<T>.
template <typename T>
DataStoreClassInfo MakeDataStoreClassInfo(std::string_view qualified_name, std::string_view name,
                                          const ClassInfo* parent) {
  DataStoreClassInfo info;
  info.qualified_name = qualified_name;
  info.name = name;
  info.parent = parent;
  if constexpr (!std::is_abstract_v<T>) {
    info.create_store = [](std::string_view store_name, std::string_view alias,
                           TDataStores* registry) -> std::unique_ptr<TDataStoreBase> {
      return NewDataStore<T>(store_name, alias, registry);
    };
  }
  return info;
}

}  // namespace ds
