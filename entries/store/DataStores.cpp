#include "entries/store/DataStores.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "entries/data/VirtualEntries.h"
#include "entries/fields/MetaDataFields.h"
#include "entries/store/DataStorage.h"
#include "foundation/startup/Modules.h"
#include "foundation/system/Utils.h"
#include "foundation/trace/UDebug.h"
#include "platform/AsciiCase.h"

namespace ds {
namespace {

std::string StoreKey(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return key;
}

bool HeldKind(TEventType kind) { return kind == etAdd || kind == etDelete || kind == etChanged; }
bool NoWaitKind(TEventType kind) {
  return kind == etAdd || kind == etDelete || kind == etMove || kind == etChanged;
}

// The registry whose delivery run the calling thread is in, or null. A sender on that thread
// must not wait for a delivery only its own thread can make.
thread_local const TDataStores* tDeliveringRegistry = nullptr;

class DeliveryScope {
 public:
  explicit DeliveryScope(const TDataStores* registry) : FPrevious(tDeliveringRegistry) {
    tDeliveringRegistry = registry;
  }
  ~DeliveryScope() { tDeliveringRegistry = FPrevious; }
  DeliveryScope(const DeliveryScope&) = delete;
  DeliveryScope& operator=(const DeliveryScope&) = delete;

 private:
  const TDataStores* FPrevious;
};

// The payload of a record as entries: appended to list; false when it is neither an entry
// nor an enumerable of entries.
bool AppendEntries(const TDataEventRecord& record, TListOfEntries& list) {
  TObject* data = record.Data();
  if (auto* entry = dynamic_cast<TDataEntry*>(data)) {
    list.Add(entry);
    return true;
  }
  if (auto* enumerable = dynamic_cast<TEnumerable<TDataEntry*>*>(data)) {
    list.Assign(enumerable);
    return true;
  }
  return false;
}

// Only events without parameters merge: an event with parameters (a move names the parents
// of its one entry) stands for that entry alone, even when another carries equal parameters.
bool MergeablePayload(const TDataEventRecord& record) {
  TObject* data = record.Data();
  return dynamic_cast<TDataEntry*>(data) != nullptr || IsEntryEnumerable(data);
}

}  // namespace

TQueuedEvent::~TQueuedEvent() {
  Rec.ClearData();
  if (Waiters) Waiters->Set();
}

// ---- Construction -----------------------------------------------------------------------

TDataStores::TDataStores() : TDataStores(Options{}) {}

TDataStores::TDataStores(Options options)
    : FClock(options.clock != nullptr ? *options.clock : SystemTickClock()),
      FMetaDataFields(TGlobalMetaDataFields::Create()) {
  if (options.start_timer) {
    FtmrBroadCast = std::make_unique<TConsoleTimer>(kBroadcastTimerName, FClock);
    FtmrBroadCast->SetInterval(kBroadcastIntervalMs);
    FtmrBroadCast->SetOnTimer([this](TObject*) { BroadcastTimerTick(); });
  }
}

TDataStores::~TDataStores() {
  // The timer thread touches the queue and the stores' subscriber lists: it ends (and a run
  // in progress finishes) before any of them goes.
  FtmrBroadCast.reset();
  Clear();
  {
    std::scoped_lock lock(FShareLock);
    FSharedEntries.clear();
  }
  {
    std::scoped_lock lock(FQueueLock);
    FEventQueue.clear();
  }
  FMetaDataFields.reset();
}

// ---- Store classes and stores -----------------------------------------------------------

bool TDataStores::IsRegistered(const DataStoreClassInfo& store_class) const {
  std::scoped_lock lock(FStoresLock);
  return std::find(FRegistedList.begin(), FRegistedList.end(), &store_class) != FRegistedList.end();
}

TDataStoreBase* TDataStores::RegisterDataStore(const DataStoreClassInfo& store_class,
                                               std::string_view a_name, std::string_view alias) {
  {
    std::scoped_lock lock(FStoresLock);
    if (std::find(FRegistedList.begin(), FRegistedList.end(), &store_class) ==
        FRegistedList.end()) {
      FRegistedList.push_back(&store_class);
    }
  }
  if (a_name.empty()) return nullptr;
  return NewDataStore(store_class, a_name, alias);
}

TDataStoreBase* TDataStores::NewDataStore(const DataStoreClassInfo& store_class,
                                          std::string_view a_name, std::string_view alias) {
  if (!IsRegistered(store_class) || store_class.create_store == nullptr) return nullptr;
  // The name is checked before the store is made, so that a taken name makes nothing.
  const std::string key = StoreKey(a_name.empty() ? store_class.name : a_name);
  {
    std::scoped_lock lock(FStoresLock);
    if (FDSList.contains(key)) throw EListError(kDuplicatesNotAllowedMessage);
  }
  std::unique_ptr<TDataStoreBase> store = store_class.create_store(a_name, alias, this);
  TDataStoreBase* result = store.get();
  {
    std::scoped_lock lock(FStoresLock);
    auto [at, inserted] = FDSList.try_emplace(StoreKey(result->Name()), nullptr);
    if (inserted) {
      at->second = std::move(store);
      return result;
    }
  }
  // Another thread took the name while the store was made: the store goes again, outside
  // the monitor (it waits for nothing, but frees its entries).
  store.reset();
  throw EListError(kDuplicatesNotAllowedMessage);
}

TDataStoreBase* TDataStores::DataStoreByName(std::string_view a_name) const {
  std::scoped_lock lock(FStoresLock);
  auto at = FDSList.find(StoreKey(a_name));
  return at != FDSList.end() ? at->second.get() : nullptr;
}

TDataStoreBase* TDataStores::DataStoreByClass(std::string_view class_name) const {
  std::scoped_lock lock(FStoresLock);
  for (const auto& [key, store] : FDSList) {
    if (AsciiEqualNoCase(store->ClassName(), class_name)) return store.get();
  }
  return nullptr;
}

std::vector<std::pair<std::string, TDataStoreBase*>> TDataStores::DataStoreList(
    bool show_can_save) const {
  std::vector<std::pair<std::string, TDataStoreBase*>> list;
  std::scoped_lock lock(FStoresLock);
  for (const auto& [key, store] : FDSList) {
    const TStoreSaveLevel level = store->SaveLevel();
    if (show_can_save || level == svNone || level == svExternal) {
      list.emplace_back(store->Name(), store.get());
    }
  }
  return list;
}

std::unique_ptr<TDataStoreBase> TDataStores::ExtractStore(TDataStoreBase* data_store) {
  // No restructure may be walking the stores while one leaves.
  std::scoped_lock restructure(FRestructureLock);
  std::scoped_lock lock(FStoresLock);
  for (auto at = FDSList.begin(); at != FDSList.end(); ++at) {
    if (at->second.get() != data_store) continue;
    std::unique_ptr<TDataStoreBase> store = std::move(at->second);
    FDSList.erase(at);
    return store;
  }
  return nullptr;
}

void TDataStores::FreeDataStore(TDataStoreBase* data_store) {
  if (data_store == nullptr) return;
  // Freed outside the registry's monitors: the store waits for its delivery in progress.
  std::unique_ptr<TDataStoreBase> store = ExtractStore(data_store);
}

std::vector<TDataStoreBase*> TDataStores::Stores() const {
  std::scoped_lock lock(FStoresLock);
  std::vector<TDataStoreBase*> stores;
  for (const auto& [key, store] : FDSList) stores.push_back(store.get());
  return stores;
}

std::vector<TDataStore*> TDataStores::StoresInOrder() const {
  std::scoped_lock lock(FStoresLock);
  std::vector<TDataStore*> stores;
  for (const auto& [key, store] : FDSList) {
    if (auto* data_store = dynamic_cast<TDataStore*>(store.get())) stores.push_back(data_store);
  }
  return stores;
}

int32_t TDataStores::Count() const {
  std::scoped_lock lock(FStoresLock);
  return static_cast<int32_t>(FDSList.size());
}

void TDataStores::Clear() {
  std::map<std::string, std::unique_ptr<TDataStoreBase>> stores;
  {
    std::scoped_lock restructure(FRestructureLock);
    std::scoped_lock lock(FStoresLock);
    stores.swap(FDSList);
    FRegistedList.clear();
  }
  stores.clear();
}

// ---- Shared entries ---------------------------------------------------------------------

namespace {

TDataEntry* BaseOf(TDataEntry* entry) {
  if (dynamic_cast<TSentFromVirtualParent*>(entry) != nullptr) {
    if (auto* base = dynamic_cast<TDataEntry*>(entry->BaseEntry())) return base;
  }
  return entry;
}

}  // namespace

void TDataStores::ShareOne(TDataStore& data_store, TDataEntry* entry) {
  auto [at, inserted] = FSharedEntries.try_emplace(entry->ID(), TSharedEntryRec{entry, 0});
  if (inserted) entry->ChangeUpdateFlag(ufShared, true);
  ++at->second.RefCount;
  data_store.FSharedEntryRefCount.fetch_add(1);
}

void TDataStores::UnShareOne(TDataStore& data_store, TDataEntry* entry) {
  auto at = FSharedEntries.find(entry->ID());
  if (at == FSharedEntries.end()) return;
  data_store.FSharedEntryRefCount.fetch_sub(1);
  if (--at->second.RefCount <= 0) {
    TDataEntry* original = at->second.OrigEntry;
    FSharedEntries.erase(at);
    original->ChangeUpdateFlag(ufShared, false);
  }
}

void TDataStores::ShareEntry(TDataStore& data_store, TDataEntry* entry) {
  if (entry == nullptr) return;
  std::scoped_lock lock(FShareLock);
  TDataEntry* base = BaseOf(entry);
  ShareOne(data_store, base);
  if (base != entry) ShareOne(data_store, entry);
}

void TDataStores::UnShareEntry(TDataStore& data_store, TDataEntry* entry) {
  if (entry == nullptr || !entry->UpdateState().Contains(ufShared)) return;
  std::scoped_lock lock(FShareLock);
  TDataEntry* base = BaseOf(entry);
  if (!FSharedEntries.contains(base->ID())) return;
  UnShareOne(data_store, base);
  if (base != entry) UnShareOne(data_store, entry);
}

void TDataStores::UnShareEntries(TDataStore& data_store, TListOfEntries* entries) {
  if (entries == nullptr) return;
  std::scoped_lock lock(FShareLock);
  for (int32_t i = 0; i < entries->Count(); ++i) UnShareEntry(data_store, (*entries)[i]);
}

int32_t TDataStores::SharedCount(int32_t entry_id) const {
  std::scoped_lock lock(FShareLock);
  auto at = FSharedEntries.find(entry_id);
  return at != FSharedEntries.end() ? at->second.RefCount : 0;
}

// ---- Events -----------------------------------------------------------------------------

void TDataStores::EnableTimer() {
  if (FtmrBroadCast != nullptr) FtmrBroadCast->EnableAndRun();
}

void TDataStores::StopTimer() {
  if (FtmrBroadCast != nullptr) FtmrBroadCast->Stop();
}

bool TDataStores::TimerEnabled() const {
  return FtmrBroadCast != nullptr && FtmrBroadCast->Enabled();
}

int32_t TDataStores::QueuedEventCount() const {
  std::scoped_lock lock(FQueueLock);
  size_t count = 0;
  for (const auto& [serial, events] : FEventQueue) count += events.size();
  return static_cast<int32_t>(count);
}

void TDataStores::QueueBroadcast(TDataStoreBase& store, TDataEventRecord value) {
  const std::shared_ptr<TEventSubscribers>& subscribers = store.Subscribers();
  bool busy = subscribers->FCurrentBroadcastEvent.load(std::memory_order_acquire) != nullptr;
  const TEventType kind = value.EventType();
  std::shared_ptr<Event> waiters;
  {
    std::scoped_lock lock(FQueueLock);
    // A store that is going takes no new events.
    if (subscribers->Closed()) return;
    auto group = FEventQueue.find(store.Serial());
    TQueuedEvent* last =
        group != FEventQueue.end() && !group->second.empty() ? group->second.back().get() : nullptr;
    if (last != nullptr) busy = true;
    TQueuedEvent* target = nullptr;
    if (last != nullptr && kind != etQueueWait && last->Rec.EventType() == kind &&
        last->Rec.SenderType() == value.SenderType() && last->Rec.Sender() == value.Sender() &&
        MergeablePayload(value) && last->Rec.Parameters().empty() && value.Parameters().empty()) {
      TObject* held = last->Rec.Data();
      auto* held_list = dynamic_cast<TListOfEntries*>(held);
      if (held == value.Data()) {
        // The same payload again (a copy of the queued record): nothing new to add.
        last->Modified = Now();
        target = last;
      } else if (held_list != nullptr || dynamic_cast<TDataEntry*>(held) != nullptr) {
        if (held_list == nullptr) {
          auto list = std::make_unique<TListOfEntries>();
          list->Add(static_cast<TDataEntry*>(held));
          held_list = list.get();
          AppendEntries(value, *held_list);
          last->Rec.SetData(list.release(), true);
        } else {
          AppendEntries(value, *held_list);
          last->Rec.SetData(held_list, true);
        }
        last->Modified = Now();
        target = last;
      }
    }
    if (kind == etQueueWait && !busy) return;
    if (target == nullptr) {
      auto event = std::make_unique<TQueuedEvent>();
      event->ID = ++FLastId;
      event->DataStore = &store;
      event->Subscribers = subscribers;
      event->Rec = TDataEventRecord::New(value);
      event->Created = event->Modified = Now();
      target = event.get();
      FEventQueue[store.Serial()].push_back(std::move(event));
    }
    if (!NoWaitKind(kind)) {
      // The store's earlier events are held no longer: they go out before this one.
      for (auto& event : FEventQueue[store.Serial()]) event->Modified = 0;
      if (tDeliveringRegistry != this) {
        if (target->Waiters == nullptr) target->Waiters = std::make_shared<Event>();
        waiters = target->Waiters;
      }
    }
  }
  EnableTimer();
  value.ClearData();
  if (waiters == nullptr) return;
  if (IsMainThread()) {
    while (waiters->Wait(kMainThreadWaitSliceMs) == WaitResult::kTimeout) {
      while (ProcessPendingMainThreadWork(0)) {
      }
    }
  } else {
    waiters->Wait();
  }
}

std::unique_ptr<TQueuedEvent> TDataStores::NextDeliverableEvent(bool& idle) {
  std::unique_lock lock(FQueueLock, std::defer_lock);
  // A deadline on the system clock: the library then waits with pthread_mutex_timedlock, which
  // thread checkers see (a steady-clock wait uses a call they do not know). A clock step only
  // makes this one try shorter or longer; the next tick tries again.
  if (!lock.try_lock_until(std::chrono::system_clock::now() +
                           std::chrono::milliseconds(kBroadcastQueueTryMs))) {
    idle = false;
    return nullptr;
  }
  const uint64_t now = Now();
  for (auto group = FEventQueue.begin(); group != FEventQueue.end();) {
    if (group->second.empty()) {
      group = FEventQueue.erase(group);
      continue;
    }
    TQueuedEvent& first = *group->second.front();
    const bool held = HeldKind(first.Rec.EventType()) && first.Modified != 0 &&
                      now - first.Created < kBroadcastHoldMaxMs &&
                      now - first.Modified < kBroadcastHoldIdleMs;
    if (held) {
      // This store's queue waits for its burst to end; other stores go on.
      idle = false;
      ++group;
      continue;
    }
    idle = false;
    FLastEvent.store(now);
    std::unique_ptr<TQueuedEvent> event = std::move(group->second.front());
    group->second.pop_front();
    if (group->second.empty()) FEventQueue.erase(group);
    event->Subscribers->FCurrentBroadcastEvent.store(event.get(), std::memory_order_release);
    return event;
  }
  return nullptr;
}

void TDataStores::BroadcastTimerTick() {
  DeliveryScope scope(this);
  bool idle = true;
  while (std::unique_ptr<TQueuedEvent> event = NextDeliverableEvent(idle)) {
    // The event keeps the subscriber list alive; a store that went meanwhile has closed it.
    event->Subscribers->DeliverContained(event->Rec);
    event->Subscribers->FCurrentBroadcastEvent.store(nullptr, std::memory_order_release);
  }
  if (idle && FLastEvent.load() + kBroadcastStopAfterMs < Now()) {
    std::scoped_lock lock(FQueueLock);
    if (FEventQueue.empty() && FtmrBroadCast != nullptr) FtmrBroadCast->SetEnabled(false);
  }
}

void TDataStores::ForgetStore(TDataStoreBase& store) {
  store.Subscribers()->Close();
  std::deque<std::unique_ptr<TQueuedEvent>> dropped;
  {
    std::scoped_lock lock(FQueueLock);
    auto group = FEventQueue.find(store.Serial());
    if (group == FEventQueue.end()) return;
    dropped.swap(group->second);
    FEventQueue.erase(group);
  }
  // Freed outside the monitor: each wakes its waiting senders.
}

// ---- Module -----------------------------------------------------------------------------

namespace {

std::mutex gGlobalStoresLock;
std::unique_ptr<TDataStores> gGlobalStores;  // guarded by gGlobalStoresLock
std::atomic<TDataStores*> gGlobalStoresPtr{nullptr};

}  // namespace

TDataStores& GlobalDataStores() {
  if (TDataStores* stores = gGlobalStoresPtr.load(std::memory_order_acquire)) return *stores;
  TDataStores* made = nullptr;
  {
    std::scoped_lock lock(gGlobalStoresLock);
    if (gGlobalStores == nullptr) {
      gGlobalStores = std::make_unique<TDataStores>();
      SetGlobalMetaDataFields(gGlobalStores->MetaDataFields());
      gGlobalStoresPtr.store(gGlobalStores.get(), std::memory_order_release);
      made = gGlobalStores.get();
    }
    if (made == nullptr) return *gGlobalStores;
  }
  // Made on first use, also where the program did not name the module or after its shut-down:
  // the registry's timer thread ends at module shut-down all the same, while the trace and the
  // process-wide lock it uses still exist.
  JoinModuleShutDown(FinalizeDataStoreModule);
  return *made;
}

void InitDataStoreModule() {
  GlobalDataStores().RegisterDataStore(TDataStore::StaticClass(), "", "");
}

void FinalizeDataStoreModule() {
  std::unique_ptr<TDataStores> stores;
  {
    std::scoped_lock lock(gGlobalStoresLock);
    gGlobalStoresPtr.store(nullptr, std::memory_order_release);
    stores = std::move(gGlobalStores);
  }
  if (stores == nullptr) return;
  // The timer thread ends first (a delivery in progress finishes), while the stores and the
  // table its subscribers use still exist. The stores go next (each drops its queued events
  // and releases their waiting senders), and the process-wide table is uninstalled while it
  // still exists.
  stores->StopTimer();
  stores->Clear();
  SetGlobalMetaDataFields(nullptr);
  stores.reset();
}

void RegisterDataStoreModule() {
  RegisterModule(kEntriesModuleOrder + 50, InitDataStoreModule, FinalizeDataStoreModule);
}

}  // namespace ds
