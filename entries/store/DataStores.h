#pragma once
// DataStores: the registry of data stores (TDataStores): the store classes, the named stores,
// shared-entry counts, built-in metadata fields, and the queue that delivers the stores'
// events on its timer thread. Every operation is safe from any thread.
//   TDataStores& stores = GlobalDataStores();
//   TDataStoreBase* evidence = stores.NewDataStore(TDataStore::StaticClass(), "Evidence", "");
//   stores.DataStoreByName("EVIDENCE");          // the same store
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "entries/events/DataEvents.h"
#include "entries/store/DataStoreBase.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"

namespace ds {

class TDataStore;
class TGlobalMetaDataFields;

// The name of the delivery thread.
inline constexpr std::string_view kBroadcastTimerName = "DataStore BroadCast Timer";
// Milliseconds between delivery runs.
inline constexpr uint32_t kBroadcastIntervalMs = 1000;
// A held burst goes out once this long passed without a new event of the store...
inline constexpr uint64_t kBroadcastHoldIdleMs = 1000;
// ...or this long after its first event.
inline constexpr uint64_t kBroadcastHoldMaxMs = 20000;
// The timer stops after an idle run this long after the last delivery.
inline constexpr uint64_t kBroadcastStopAfterMs = 10000;
// The longest wait of a delivery run for the queue's monitor.
inline constexpr uint32_t kBroadcastQueueTryMs = 100;
// The slices in which the main thread waits for a delivery.
inline constexpr uint32_t kMainThreadWaitSliceMs = 10;

// The text of the error a second store of one name raises.
inline constexpr const char* kDuplicatesNotAllowedMessage = "Duplicates not allowed";

// The share count of an entry held by several stores.
struct TSharedEntryRec {
  TDataEntry* OrigEntry = nullptr;
  int32_t RefCount = 0;
};

// One queued event. Freeing it releases its payload share and wakes its waiting senders.
struct TQueuedEvent {
  uint64_t ID = 0;
  TDataStoreBase* DataStore = nullptr;  // the sender; its events are dropped before it goes
  std::shared_ptr<TEventSubscribers> Subscribers;
  TDataEventRecord Rec;
  uint64_t Created = 0;            // clock at queueing
  uint64_t Modified = 0;           // clock at the last merge; 0: the event is not held
  std::shared_ptr<Event> Waiters;  // set when senders wait for the delivery

  ~TQueuedEvent();
};

// The registry knows the store classes that may be made, owns the named stores, counts the
// entries shared between stores, owns the table of built-in metadata fields, and carries the
// stores' events to their subscribers:
//   - events are queued per store in sending order and delivered on the registry's timer
//     thread "DataStore BroadCast Timer", one at a time, to the store's subscribers;
//   - a burst of etAdd, etDelete or etChanged events of one store (same sender, payloads of
//     entries, no parameters) becomes one event carrying all their entries; such an event is
//     held while more keep coming, until 1 s passes without one or 20 s after the first;
//   - every other kind makes its sender wait until the event has been delivered (and releases
//     the hold on the store's earlier events, which go first); the main thread keeps running
//     its queued work while it waits, and a subscriber that sends such an event from the
//     delivery thread does not wait for itself.
// A subscriber that raises is reported to the debug trace; the others still get the event and
// delivery goes on. A store's queued events are dropped, and its waiting senders released,
// when the store goes.
// The process-wide registry is made at module start-up (InitModules) with its timer thread
// disabled, and freed at shut-down, its timer thread stopped first. Tests make registries of
// their own with a clock of their choosing and no timer thread, and run the delivery by hand
// (BroadcastTimerTick). Every operation is safe from any thread.
class TDataStores {
 public:
  struct Options {
    // The clock of the holds and of the timer thread's runs; the system's when null. It must
    // outlive the registry.
    TickClock* clock = nullptr;
    // Without the timer thread nothing is delivered until BroadcastTimerTick is called.
    bool start_timer = true;
  };

  TDataStores();
  explicit TDataStores(Options options);
  // Stops the timer thread first; then frees the class list, the stores (dropping their
  // queued events), the share records, the queue and the metadata fields.
  ~TDataStores();
  TDataStores(const TDataStores&) = delete;
  TDataStores& operator=(const TDataStores&) = delete;

  // ---- Store classes and stores ----
  // Registers the class (once); with a name, also makes a store of it (NewDataStore).
  TDataStoreBase* RegisterDataStore(const DataStoreClassInfo& store_class, std::string_view a_name,
                                    std::string_view alias);
  // A new store of a registered class, owned by the registry under its name upper-cased (the
  // class name when a_name is empty); null for a class not registered. Raises EListError
  // ("Duplicates not allowed") when the name is taken; nothing is made then.
  TDataStoreBase* NewDataStore(const DataStoreClassInfo& store_class, std::string_view a_name,
                               std::string_view alias);
  // By name, ignoring the case of A to Z; null when none.
  TDataStoreBase* DataStoreByName(std::string_view a_name) const;
  // The first store, in name order, whose class name equals class_name ignoring case.
  TDataStoreBase* DataStoreByClass(std::string_view class_name) const;
  // The stores' names with the stores, in name order: only those with SaveLevel svNone or
  // svExternal unless show_can_save.
  std::vector<std::pair<std::string, TDataStoreBase*>> DataStoreList(bool show_can_save) const;
  // Frees the store (its queued events are dropped); nothing for a store not held here.
  void FreeDataStore(TDataStoreBase* data_store);
  // The stores in name order.
  std::vector<TDataStoreBase*> Stores() const;
  // The stores that are TDataStores, in name order.
  std::vector<TDataStore*> StoresInOrder() const;
  int32_t Count() const;
  // Frees every store and forgets the classes.
  void Clear();
  bool IsRegistered(const DataStoreClassInfo& store_class) const;

  // ---- Shared entries ----
  // Counts a share of the entry's base (a proxy's base entry, else the entry), and of the
  // proxy itself, and marks them ufShared; the store's share count grows alike.
  void ShareEntry(TDataStore& data_store, TDataEntry* entry);
  // Drops a share; at the last the record goes and ufShared is cleared.
  void UnShareEntry(TDataStore& data_store, TDataEntry* entry);
  void UnShareEntries(TDataStore& data_store, TListOfEntries* entries);
  // The share count of an entry id; 0 when none.
  int32_t SharedCount(int32_t entry_id) const;

  // The registry's table of metadata fields (the 81 built-in ones and those added since). The
  // process-wide registry's table is the one GlobalMetaDataFields answers.
  TGlobalMetaDataFields* MetaDataFields() const { return FMetaDataFields.get(); }

  // ---- Events ----
  // Queues (or merges) the store's event and starts the timer; waits for the delivery of a
  // kind that waits. The value's payload share is released before returning.
  void QueueBroadcast(TDataStoreBase& store, TDataEventRecord value);
  // One delivery run: every event that is not held goes to its store's subscribers. The
  // timer's procedure; tests call it by hand.
  void BroadcastTimerTick();
  // Drops the store's queued events (waking their senders) and closes its subscriber list,
  // waiting for a delivery in progress. A store's destructor calls it.
  void ForgetStore(TDataStoreBase& store);
  // How many events are queued (not counting one in delivery).
  int32_t QueuedEventCount() const;
  // True while the timer is enabled; false without a timer thread.
  bool TimerEnabled() const;
  // Ends the timer thread and waits for a delivery in progress; nothing is delivered by the
  // timer afterwards. For the module's shut-down, before the stores go.
  void StopTimer();

  // Taken before any store's locks by every operation that reorders entries in several
  // stores, and while a store leaves the registry.
  Monitor& RestructureLock() { return FRestructureLock; }

 private:
  std::unique_ptr<TQueuedEvent> NextDeliverableEvent(bool& idle);
  uint64_t Now() const { return FClock.NowMs(); }
  void EnableTimer();
  // Takes the store out of the map (null when absent); the caller frees it.
  std::unique_ptr<TDataStoreBase> ExtractStore(TDataStoreBase* data_store);
  void ShareOne(TDataStore& data_store, TDataEntry* entry);
  void UnShareOne(TDataStore& data_store, TDataEntry* entry);

  TickClock& FClock;
  Monitor FRestructureLock;

  mutable Monitor FStoresLock;  // guards FRegistedList and FDSList
  std::vector<const DataStoreClassInfo*> FRegistedList;
  std::map<std::string, std::unique_ptr<TDataStoreBase>> FDSList;  // by upper-cased name

  mutable Monitor FShareLock;  // guards FSharedEntries
  std::map<int32_t, TSharedEntryRec> FSharedEntries;

  std::unique_ptr<TGlobalMetaDataFields> FMetaDataFields;

  // The queue: per store (by Serial), its events in id order. Taken after the stores' locks.
  mutable std::recursive_timed_mutex FQueueLock;
  std::map<uint64_t, std::deque<std::unique_ptr<TQueuedEvent>>> FEventQueue;
  std::atomic<uint64_t> FLastEvent{0};  // clock at the last delivery
  uint64_t FLastId = 0;

  std::unique_ptr<TConsoleTimer> FtmrBroadCast;  // null without a timer thread; made last
};

// The process-wide registry: made by module start-up (or on first use), which also installs
// its metadata table as the process-wide one; freed at module shut-down (one made on first use
// joins it), its timer thread stopped first, and the table uninstalled before it goes.
TDataStores& GlobalDataStores();

// Module start-up: the registry is made and TDataStore registered without a store.
void InitDataStoreModule();
void FinalizeDataStoreModule();

// Makes the process-wide store registry (and so the built-in metadata fields) at start-up and frees
// it at shut-down. Called by the library's start-up (RegisterXModules), before InitModules.
void RegisterDataStoreModule();

}  // namespace ds
