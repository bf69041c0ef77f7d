/*
 * Implements the base store's subscriber lists, construction and teardown, per-thread read
 * registrations, entry locks, event broadcasting, field-schema registration, and listing helpers.
 * Subscribers are held in a sorted vector under a monitor, and each delivery walks a copy of it. A
 * read registration is one record per thread with a nesting count and the version it first saw;
 * when the last one ends, MergeChanges runs under FReadLock. Events go to the registry's queue
 * when the broadcast system is on, and otherwise straight to the subscribers on the calling
 * thread. The listing helpers all walk the store's own enumerator, so they see the calling
 * thread's snapshot.
 */
#include "entries/store/DataStoreBase.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include "entries/store/DataStores.h"
#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"

namespace ds {
namespace {

// Process-wide counter: each constructor takes fetch_add(1) + 1, so the first store gets serial 1
// and no two stores get the same serial.
std::atomic<uint64_t> gStoreSerial{0};

// Enters lock; on the main thread the work queued for it keeps running meanwhile, so that a
// holder waiting for the main thread does not wait for ever.
void EnterServingMainThread(Monitor& lock) {
  // Off the main thread this is a plain blocking Enter; on the main thread it polls TryEnter and
  // runs queued main-thread work for up to 10 between tries.
  if (!IsMainThread()) {
    lock.Enter();
    return;
  }
  while (!lock.TryEnter()) ProcessPendingMainThreadWork(10);
}

}  // namespace

// ---- Subscribers ------------------------------------------------------------------------

void TEventSubscribers::Subscribe(TDataEventNotify value) {
  // A null handler is ignored.
  if (!value) return;
  std::scoped_lock lock(FLock);
  // FHandlers is kept sorted and free of duplicates, which lets Deliver use binary_search;
  // subscribing the same handler twice leaves one copy.
  auto at = std::lower_bound(FHandlers.begin(), FHandlers.end(), value);
  if (at == FHandlers.end() || *at != value) FHandlers.insert(at, value);
}

void TEventSubscribers::Unsubscribe(TDataEventNotify value) {
  std::scoped_lock lock(FLock);
  // Unsubscribing a handler that is not listed changes nothing.
  auto at = std::lower_bound(FHandlers.begin(), FHandlers.end(), value);
  if (at != FHandlers.end() && *at == value) FHandlers.erase(at);
}

void TEventSubscribers::UnsubscribeAll() {
  std::scoped_lock lock(FLock);
  FHandlers.clear();
}

int32_t TEventSubscribers::Count() const {
  std::scoped_lock lock(FLock);
  return static_cast<int32_t>(FHandlers.size());
}

void TEventSubscribers::Deliver(const TDataEventRecord& event) {
  // FLock stays held while the handlers run, so Close on another thread waits until this delivery
  // has finished.
  std::scoped_lock lock(FLock);
  // A subscriber may subscribe or unsubscribe handlers while it runs: the walk goes over a
  // copy, and a handler removed meanwhile is not called.
  const std::vector<TDataEventNotify> handlers = FHandlers;
  for (const TDataEventNotify& handler : handlers) {
    // Checked before every handler, so closing the list partway through a walk stops the remaining
    // calls.
    if (Closed()) return;
    // A handler that was unsubscribed after the copy was taken is skipped; binary_search is valid
    // because FHandlers stays sorted.
    if (!std::binary_search(FHandlers.begin(), FHandlers.end(), handler)) continue;
    // An exception from a handler leaves Deliver and skips the remaining handlers;
    // DeliverContained is the variant that keeps going.
    handler(event);
  }
}

// Same walk as Deliver, but each handler's exception is reported to the debugger and the walk
// continues with the next handler.
void TEventSubscribers::DeliverContained(const TDataEventRecord& event) {
  std::scoped_lock lock(FLock);
  const std::vector<TDataEventNotify> handlers = FHandlers;
  for (const TDataEventNotify& handler : handlers) {
    if (Closed()) return;
    if (!std::binary_search(FHandlers.begin(), FHandlers.end(), handler)) continue;
    try {
      handler(event);
    } catch (const std::exception& e) {
      Debugger().SendException(&e);
    } catch (...) {
      // An exception that is not a std::exception is reported with a null payload.
      Debugger().SendException(nullptr);
    }
  }
}

void TEventSubscribers::Close() {
  // Uses the main-thread-serving enter: a delivery holding FLock may be waiting on the main
  // thread, and a plain Enter there would leave both sides waiting.
  EnterServingMainThread(FLock);
  FClosed.store(true, std::memory_order_release);
  FHandlers.clear();
  // Released by hand because the lock was not taken through a scope object.
  FLock.Leave();
}

// ---- Store ------------------------------------------------------------------------------

const DataStoreClassInfo& TDataStoreBase::StaticClass() {
  // A function-local static, so it is built once, on first use, even with several threads calling.
  static const DataStoreClassInfo info = MakeDataStoreClassInfo<TDataStoreBase>(
      "DataStorage.TDataStoreBase", "TDataStoreBase", &TObject::StaticClass());
  return info;
}

// A null registry falls back to the global one, so Registry() always has a target.
TDataStoreBase::TDataStoreBase(std::string_view a_name, std::string_view alias,
                               TDataStores* registry)
    : FName(a_name),
      FAlias(alias),
      FRegistry(registry != nullptr ? registry : &GlobalDataStores()),
      FSerial(gStoreSerial.fetch_add(1) + 1),
      FOnEvent(std::make_shared<TEventSubscribers>()),
      FDataFields(std::make_unique<TDataStoreFields>()) {
  // The callback captures this; the destructor resets it so that the fields object no longer calls
  // into the store once it is being torn down.
  FDataFields->SetOnDeleteField([this](TDataStoreFields* sender, TDataStoreField* field) {
    DataFieldDeleted(sender, field);
  });
}

TDataStoreBase::~TDataStoreBase() {
  // The subscriber list is closed first, so that no delivery is running or starts while the rest
  // of the store is destroyed.
  FOnEvent->Close();
  FDataFields->SetOnDeleteField(nullptr);
}

// Must run after construction: it calls the virtual ClassName and Clear, which dispatch to the
// derived class only once that object is complete. An empty name becomes the class name, and an
// empty alias becomes the name.
void TDataStoreBase::Init() {
  if (FName.empty()) FName = std::string(ClassName());
  if (FAlias.empty()) FAlias = FName;
  InitializeFlags();
  Clear();
  SetUseBroadcastSystem(true);
}

// Opening is abstract at this level: the call always throws EAbstractError.
void TDataStoreBase::OpenEntry(TDataEntry* an_entry, TPAC* a_pac) { throw EAbstractError(); }

// The base store deletes nothing and answers -1.
int32_t TDataStoreBase::Delete(TListOfEntries* entries, bool remove_only_children) { return -1; }

// A single entry is wrapped in a one-element list and goes through the virtual list overload.
void TDataStoreBase::Add(TDataEntry* entry) {
  TListOfEntries list;
  list.Add(entry);
  Add(&list);
}

TDataEntry* TDataStoreBase::AddEntry(const EntryClassInfo& a_class_entry, TDataEntry* parent,
                                     bool is_folder) {
  // Yields null when the class has no factory, or when the object made is not a TDataEntry; in
  // that second case made frees the object.
  if (a_class_entry.create == nullptr) return nullptr;
  std::unique_ptr<TObject> made = a_class_entry.create();
  auto* entry = dynamic_cast<TDataEntry*>(made.get());
  if (entry == nullptr) return nullptr;
  entry->SetParent(parent);
  if (is_folder) entry->SetStatus(entry->Status().With(dstFolder));
  Add(entry);
  // Released only after Add returns, so if Add throws, the unique_ptr still frees the entry.
  static_cast<void>(made.release());  // the store owns it now
  return entry;
}

// ---- Read registrations -----------------------------------------------------------------

TThreadReadLock* TDataStoreBase::FindRegistration(std::thread::id thread_id) {
  // A linear search; its callers hold FReadLock.
  for (TThreadReadLock& r : FReadLockList) {
    if (r.ThreadId == thread_id) return &r;
  }
  return nullptr;
}

// Counts the active registrations of threads other than the caller; it takes no lock itself.
int32_t TDataStoreBase::OtherRegistrations() const {
  const std::thread::id self = std::this_thread::get_id();
  return static_cast<int32_t>(
      std::count_if(FReadLockList.begin(), FReadLockList.end(),
                    [&](const TThreadReadLock& r) { return r.ThreadId != self && r.Count != 0; }));
}

// A thread without a record gets one at CurrentVersion() with count 0. Later nested ReadLock calls
// only raise the count and keep that first version, so the thread's snapshot does not move
// forward.
void TDataStoreBase::ReadLock() {
  std::scoped_lock lock(FReadLock);
  const std::thread::id self = std::this_thread::get_id();
  TThreadReadLock* registration = FindRegistration(self);
  if (registration == nullptr) {
    FReadLockList.push_back({self, CurrentVersion(), 0});
    // The pointer into the vector is used only while FReadLock is held, so no other push_back can
    // invalidate it first.
    registration = &FReadLockList.back();
  }
  // The check comes before the increment, so a thread can nest at most 65535 registrations; the
  // next call throws and leaves the count unchanged.
  if (registration->Count == UINT16_MAX) throw Exception("Too many read registrations");
  ++registration->Count;
}

void TDataStoreBase::UnLockRead() { UnLockRead(std::this_thread::get_id()); }

// Takes an explicit thread id so an enumerator freed on another thread can end the registration it
// holds; an unknown id does nothing.
void TDataStoreBase::UnLockRead(std::thread::id thread_id) {
  std::scoped_lock lock(FReadLock);
  TThreadReadLock* registration = FindRegistration(thread_id);
  if (registration == nullptr) return;
  // A nested release only lowers the count; the record is dropped only at zero.
  if (--registration->Count > 0) return;
  std::erase_if(FReadLockList, [&](const TThreadReadLock& r) { return r.ThreadId == thread_id; });
  // MergeChanges runs with FReadLock still held, and only when no thread holds any registration.
  if (FReadLockList.empty()) MergeChanges();
}

// The highest version any active reader registered at, or -1 when there are none; for example,
// readers at 3 and 7 give 7.
int32_t TDataStoreBase::MaxReadVersion() const {
  std::scoped_lock lock(FReadLock);
  int32_t result = -1;
  for (const TThreadReadLock& r : FReadLockList) {
    if (r.Count != 0) result = std::max(result, r.ReadVersion);
  }
  return result;
}

// The calling thread's registered version, or -1 when it holds no registration.
int32_t TDataStoreBase::ThreadReadVersion() const {
  std::scoped_lock lock(FReadLock);
  const std::thread::id self = std::this_thread::get_id();
  for (const TThreadReadLock& r : FReadLockList) {
    if (r.ThreadId == self) return r.ReadVersion;
  }
  return -1;
}

// ---- Entry locks ------------------------------------------------------------------------

void TDataStoreBase::LockEntry(TDataEntry* entry, TObject* owner) {
  // Entry locks share FReadLock with the registrations. The same owner is appended again on every
  // call, so each LockEntry needs its own UnLockEntry.
  std::scoped_lock lock(FReadLock);
  for (EntryLock& l : FEntryLockList) {
    if (l.entry == entry) {
      l.owners.push_back(owner);
      return;
    }
  }
  FEntryLockList.push_back({entry, {owner}});
}

// Removes one occurrence of owner, and drops the entry's record once no owner remains; an entry or
// owner that is not listed changes nothing.
void TDataStoreBase::UnLockEntry(TDataEntry* entry, TObject* owner) {
  std::scoped_lock lock(FReadLock);
  for (size_t i = 0; i < FEntryLockList.size(); ++i) {
    std::vector<TObject*>& owners = FEntryLockList[i].owners;
    if (FEntryLockList[i].entry != entry) continue;
    auto at = std::find(owners.begin(), owners.end(), owner);
    if (at != owners.end()) owners.erase(at);
    if (owners.empty()) FEntryLockList.erase(FEntryLockList.begin() + static_cast<ptrdiff_t>(i));
    return;
  }
}

// Answers the first owner, or the store itself when that owner is null. A record left with no
// owners is removed here and reads as unlocked.
TObject* TDataStoreBase::EntryIsLocked(TDataEntry* entry) {
  std::scoped_lock lock(FReadLock);
  for (size_t i = 0; i < FEntryLockList.size(); ++i) {
    if (FEntryLockList[i].entry != entry) continue;
    const std::vector<TObject*>& owners = FEntryLockList[i].owners;
    if (owners.empty()) {
      FEntryLockList.erase(FEntryLockList.begin() + static_cast<ptrdiff_t>(i));
      return nullptr;
    }
    return owners.front() != nullptr ? owners.front() : this;
  }
  return nullptr;
}

// ---- Events -----------------------------------------------------------------------------

void TDataStoreBase::BroadcastEvent(TDataEventRecord value) {
  // With the broadcast system on, the event is queued in the registry; otherwise it is delivered
  // at once on the calling thread, where a handler's exception reaches the caller.
  if (UseBroadcastSystem()) {
    Registry().QueueBroadcast(*this, std::move(value));
  } else {
    FOnEvent->Deliver(value);
  }
}

// Queues an etQueueWait marker for this store; it does nothing while the broadcast system is off.
void TDataStoreBase::BroadcastWaitFor() {
  if (!UseBroadcastSystem()) return;
  Registry().QueueBroadcast(*this, TDataEventRecord::New(etQueueWait, stDataStore, this));
}

void TDataStoreBase::ChangeState(TDataEntry* entry) {
  BroadcastEvent(TDataEventRecord::New(etChanged, stDataStore, this, entry, false));
}

// Ownership of the list passes to the event (SetData with true), so it is released here and not
// freed.
void TDataStoreBase::ChangeState(std::unique_ptr<TListOfEntries> entry_list) {
  TDataEventRecord event = TDataEventRecord::New(etChanged, stDataStore, this, nullptr, false);
  event.SetData(entry_list.get(), true);
  static_cast<void>(entry_list.release());  // the event owns it now
  BroadcastEvent(std::move(event));
}

void TDataStoreBase::DataFieldDeleted(TObject* sender, TObject* field) {
  // Delivered now, on the deleting thread: the field is about to be freed, so a queued copy
  // would reach subscribers after it is gone (and a queued copy of an object that is neither
  // an entry nor a list of entries carries no payload at all).
  FOnEvent->Deliver(TDataEventRecord::New(etRemoveField, stDataStore, this, field, false));
}

// Two events, in this order: refresh the checks first, then the display.
void TDataStoreBase::Refresh() {
  BroadcastEvent(TDataEventRecord::New(etRefreshChecks, stDataStore, this));
  BroadcastEvent(TDataEventRecord::New(etRefreshDisplay, stDataStore, this));
}

// The wrapper enumerates the store itself. The probe is a separate enumerator, freed at the end of
// the block, so its read registration ends before any event is sent.
void TDataStoreBase::RedoAdd(TDataEventNotify subscriber) {
  auto entries = std::make_unique<TDataEntryEnumerableWrapper>(
      static_cast<TCountEnumerable<TDataEntry*>*>(this));
  bool any = false;
  {
    auto probe = entries->GetEnumerator();
    any = probe->MoveNext();
  }
  // With a subscriber, only that subscriber is called, directly: etClear always, and etRedoAdd
  // only when the store had an entry. When nothing was found, the wrapper is freed on return.
  if (subscriber) {
    subscriber(TDataEventRecord::New(etClear, stDataStore, this));
    if (any) {
      TDataEventRecord event = TDataEventRecord::New(etRedoAdd, stDataStore, this, nullptr, false);
      event.SetData(entries.get(), true);
      static_cast<void>(entries.release());  // the event owns it now
      subscriber(event);
    }
    return;
  }
  // Without a subscriber, the same pair goes through BroadcastEvent to every subscriber.
  BroadcastEvent(TDataEventRecord::New(etClear, stDataStore, this));
  if (any) {
    TDataEventRecord event = TDataEventRecord::New(etRedoAdd, stDataStore, this, nullptr, false);
    event.SetData(entries.get(), true);
    static_cast<void>(entries.release());  // the event owns it now
    BroadcastEvent(std::move(event));
  }
}

// ---- Field schema ----------------------------------------------------------------------

namespace {

// Two entry classes are related when one is the other or descends from it.
bool RelatedClasses(const ClassInfo* a, const ClassInfo* b) {
  // A null class counts as related only to another null class.
  if (a == nullptr || b == nullptr) return a == b;
  return a->InheritsFrom(*b) || b->InheritsFrom(*a);
}

}  // namespace

TDataStoreField* TDataStoreBase::DoRegisterEntryField(const ClassInfo* a_class,
                                                      std::string_view a_name,
                                                      TEntryFieldGetter a_get_funct,
                                                      TDataStorageFieldType a_field_type,
                                                      std::string_view an_alias) {
  TDataStoreField* existing = FDataFields->GetFieldByName(a_name);
  // A field of the same name whose class is related is reused as it is, and the getter passed in
  // is ignored; for example, registering a name already held by a base class keeps the base
  // class's field.
  if (existing != nullptr && RelatedClasses(existing->EntryClass(), a_class)) return existing;
  // Several fields may share a name when their classes are unrelated: the one of this class.
  if (TDataStoreField* own = FDataFields->FindFieldForClass(a_name, a_class)) return own;
  // A new field gets only the getter; its setter, formatter and sort function are cleared.
  TDataEntryField* field = FDataFields->CreateField(a_class, a_name, an_alias, a_field_type);
  field->SetGetFunct(a_get_funct);
  field->SetSetFunct({});
  field->SetFormatFunct(nullptr);
  field->SetSortFunct(nullptr);
  return field;
}

void TDataStoreBase::AddFields(TDataStoreFields& fields) {
  // Registers a copy of every field of another set under the same rules. A field that is not a
  // TDataEntryField gets an empty getter.
  for (TDataStoreField* field : fields.GetCompleteFieldList()) {
    auto* entry_field = dynamic_cast<TDataEntryField*>(field);
    DoRegisterEntryField(field->EntryClass(), field->FieldName(),
                         entry_field != nullptr ? entry_field->GetFunct() : TEntryFieldGetter{},
                         field->FieldType(), field->Alias());
  }
}

TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsGuid a_get_funct) {
  // Each overload only ties its getter type to a field type, here ftGuid, and shares
  // DoRegisterEntryField.
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftGuid, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsBoolean a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftBoolean, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsInteger a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftInteger, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsCardinal a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftLongWord, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsString a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftString, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsUTF8String a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftUTF8String, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsInt64 a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftLargeInt, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsDateTime a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftDateTime, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsPLDateTime a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftPLDateTime, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryReadValueToStream a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftStream, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsByte a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftByte, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsIntegerArray a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftIntegerArray, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsSingleArray a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftSingleArray, an_alias);
}
TDataStoreField* TDataStoreBase::RegisterEntryField(const ClassInfo* a_class,
                                                    std::string_view a_name,
                                                    std::string_view an_alias,
                                                    TfuncEntryValueAsVariantArray a_get_funct) {
  return DoRegisterEntryField(a_class, a_name, a_get_funct, ftVariantArray, an_alias);
}

// ---- Listing ----------------------------------------------------------------------------

TDataEntry* TDataStoreBase::First() {
  // The enumerator is freed on return, which ends its read registration; null for an empty store.
  auto enumerator = GetEnumerator();
  return enumerator->MoveNext() ? enumerator->Current() : nullptr;
}

std::unique_ptr<TListOfEntries> TDataStoreBase::GetEntryListIterator(const TEntryFunc& a_det) {
  // A null predicate accepts every entry; the walk goes through the store's enumerator, so entries
  // marked deleted are skipped wherever the store's enumerator skips them.
  auto list = std::make_unique<TListOfEntries>();
  for (TDataEntry* entry : *this) {
    if (!a_det || a_det(entry)) list->Add(entry);
  }
  return list;
}

std::unique_ptr<TList<TObject*>> TDataStoreBase::GetListIterator(const TEntryFunc& a_det) {
  auto list = std::make_unique<TList<TObject*>>();
  for (TDataEntry* entry : *this) {
    if (!a_det || a_det(entry)) list->Add(entry);
  }
  return list;
}

std::unique_ptr<TListOfEntries> TDataStoreBase::GetEntireListNonExcluded() {
  return GetEntryListIterator([](TDataEntry* entry) { return !entry->IsExcluded(); });
}

// A generic count that walks the whole store. With include_sub, any entry for which
// IsParent(a_parent) holds is counted as well.
int32_t TDataStoreBase::ChildCount(TDataEntry* a_parent, bool include_sub) {
  int32_t count = 0;
  for (TDataEntry* entry : *this) {
    if (entry->Parent() == a_parent || (include_sub && entry->IsParent(a_parent))) ++count;
  }
  return count;
}

// Stops at the first checked entry.
bool TDataStoreBase::AnyChecked() {
  for (TDataEntry* entry : *this) {
    if (entry->Status().Contains(dstChecked)) return true;
  }
  return false;
}

int32_t TDataStoreBase::NumberChecked() {
  int32_t count = 0;
  for (TDataEntry* entry : *this) {
    if (entry->Status().Contains(dstChecked)) ++count;
  }
  return count;
}

int32_t TDataStoreBase::BookmarkedCount() {
  int32_t count = 0;
  for (TDataEntry* entry : *this) {
    if (entry->IsBookmarked()) ++count;
  }
  return count;
}

void TDataStoreBase::GetCheckedList(TListOfEntries* list) {
  // A null list does nothing; matching entries are appended after whatever the list already holds.
  if (list == nullptr) return;
  for (TDataEntry* entry : *this) {
    if (entry->Status().Contains(dstChecked)) list->Add(entry);
  }
}

void TDataStoreBase::ClearCheckedState() {
  for (TDataEntry* entry : *this) {
    // Clears both the checked and the mixed-checked flags of every entry the enumerator yields.
    entry->SetStatus(entry->Status().Without(dstChecked).Without(dstCheckedMixed));
  }
}

}  // namespace ds
