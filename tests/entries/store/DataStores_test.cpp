#include "entries/store/DataStores.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "entries/data/VirtualEntries.h"
#include "tests/entries/store/StoreTesting.h"

namespace ds {
namespace {

using store_testing::AddOne;
using store_testing::MakeEntry;
using store_testing::ManualClock;
using store_testing::ManualRegistry;
using store_testing::Recorder;
using store_testing::SeenEvent;

// A store class with a save level of its own choosing.
class TSavedStore : public TDataStore {
 public:
  TSavedStore(std::string_view name, std::string_view alias, TDataStores* registry)
      : TDataStore(name, alias, registry) {
    FSaveLevel = svRoot;
  }
  static const DataStoreClassInfo& StaticClass() {
    static const DataStoreClassInfo info = MakeDataStoreClassInfo<TSavedStore>(
        "Tests.TSavedStore", "TSavedStore", &TDataStore::StaticClass());
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }
};

TDataStore* NewStore(TDataStores& registry, std::string_view name) {
  return dynamic_cast<TDataStore*>(registry.NewDataStore(TDataStore::StaticClass(), name, ""));
}

// ---- Registry -----------------------------------------------------------------------------

TEST(TDataStores, StoresAreMadeOnlyOfRegisteredClassesUnderFreeNames) {
  ManualClock clock;
  auto registry = ManualRegistry(clock);
  EXPECT_EQ(registry->NewDataStore(TSavedStore::StaticClass(), "x", ""), nullptr);
  EXPECT_EQ(registry->RegisterDataStore(TDataStore::StaticClass(), "", ""), nullptr);
  EXPECT_EQ(registry->Count(), 0);

  TDataStoreBase* evidence = registry->NewDataStore(TDataStore::StaticClass(), "Evidence", "");
  ASSERT_NE(evidence, nullptr);
  EXPECT_EQ(&evidence->Registry(), registry.get());
  EXPECT_EQ(registry->DataStoreByName("EVIDENCE"), evidence);
  EXPECT_EQ(registry->DataStoreByName("evidence"), evidence);
  EXPECT_THROW(registry->NewDataStore(TDataStore::StaticClass(), "eViDeNcE", ""), EListError);
  EXPECT_EQ(registry->Count(), 1);

  TDataStoreBase* saved = registry->RegisterDataStore(TSavedStore::StaticClass(), "Saved", "");
  ASSERT_NE(saved, nullptr);
  EXPECT_EQ(registry->DataStoreByClass("tsavedstore"), saved);
  EXPECT_EQ(static_cast<TDataStore*>(saved)->FindInstance(), saved);
  auto shown = registry->DataStoreList(false);
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].first, "Evidence");
  EXPECT_EQ(registry->DataStoreList(true).size(), 2U);

  registry->FreeDataStore(evidence);
  EXPECT_EQ(registry->DataStoreByName("Evidence"), nullptr);
  EXPECT_EQ(registry->Count(), 1);
}

TEST(TDataStores, SharesAreCountedPerEntryAndStore) {
  ManualClock clock;
  auto registry = ManualRegistry(clock);
  TDataStore* first = NewStore(*registry, "first");
  TDataStore* second = NewStore(*registry, "second");
  first->SetUseBroadcastSystem(false);
  second->SetUseBroadcastSystem(false);
  TDataEntry* folder = AddOne(*first, nullptr, "folder", {dstFolder});
  TDataEntry* entry = AddOne(*first, folder, "entry");
  auto proxy = NewVirtualParentEntry<TSentFromVirtualParent>(entry, nullptr, {});
  TDataEntry* proxy_raw = store_testing::Adopt(*second, std::move(proxy));

  registry->ShareEntry(*first, entry);
  registry->ShareEntry(*second, proxy_raw);  // shares the base entry and the proxy
  EXPECT_EQ(registry->SharedCount(entry->ID()), 2);
  EXPECT_EQ(registry->SharedCount(proxy_raw->ID()), 1);
  EXPECT_EQ(first->SharedEntryRefCount(), 1U);
  EXPECT_EQ(second->SharedEntryRefCount(), 2U);
  EXPECT_TRUE(entry->UpdateState().Contains(ufShared));
  EXPECT_EQ(second->Find(entry), proxy_raw);  // held through its proxy

  // The first store lets go: the entry stays shared, so the store keeps it alive.
  first->Clear();
  EXPECT_EQ(registry->SharedCount(entry->ID()), 1);
  EXPECT_TRUE(entry->UpdateState().Contains(ufShared));
  EXPECT_EQ(entry->EntryName(), "entry");  // not freed (ASan would report it)

  registry->UnShareEntry(*second, proxy_raw);
  EXPECT_EQ(registry->SharedCount(entry->ID()), 0);
  EXPECT_FALSE(entry->UpdateState().Contains(ufShared));
  EXPECT_EQ(second->SharedEntryRefCount(), 0U);
  // Nobody holds the entry now (the first store freed its unshared folder): this test frees it.
  std::unique_ptr<TDataEntry> orphan(entry);
  second->Clear();
}

TEST(TDataStores, ProcessWideRegistryMadeAtStartUp) {
  TDataStores& global = GlobalDataStores();
  EXPECT_TRUE(global.IsRegistered(TDataStore::StaticClass()));
  EXPECT_EQ(global.DataStoreByClass("TDataStore"), nullptr);  // registered without a store
  // The timer thread names itself once it runs: wait for that.
  bool named = false;
  while (!named) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
      std::ifstream comm(task.path() / "comm");
      std::string name;
      std::getline(comm, name);
      named = named || name == std::string(kBroadcastTimerName.substr(0, kMaxThreadNameLength));
    }
    if (!named) std::this_thread::yield();
  }
}

// ---- Event queue ----------------------------------------------------------------------------

struct QueueFixture : ::testing::Test {
  ManualClock clock;
  std::unique_ptr<TDataStores> registry = ManualRegistry(clock);
  TDataStore* store = NewStore(*registry, "events");
  Recorder recorder;
  void SetUp() override { store->EventsSubscribe(recorder.Handler()); }
  // Waits until the queue holds count events (a sender on another thread queued its event).
  void WaitForQueued(int32_t count) {
    while (registry->QueuedEventCount() < count) std::this_thread::yield();
  }
};

TEST_F(QueueFixture, ABurstOfAdditionsIsDeliveredOnceWhenItEnds) {
  TDataEntry* a = AddOne(*store, nullptr, "a");
  clock.Advance(400);
  TDataEntry* b = AddOne(*store, nullptr, "b");
  clock.Advance(400);
  TDataEntry* c = AddOne(*store, nullptr, "c");
  EXPECT_EQ(registry->QueuedEventCount(), 1);
  clock.Advance(999);
  registry->BroadcastTimerTick();
  EXPECT_TRUE(recorder.Events().empty());  // held: the last addition is under 1 s old
  clock.Advance(1);
  registry->BroadcastTimerTick();
  ASSERT_EQ(recorder.Kinds(), std::vector<TEventType>{etAdd});
  EXPECT_EQ(recorder.Events()[0].entries, (std::vector<TDataEntry*>{a, b, c}));
  EXPECT_EQ(recorder.Events()[0].sender, store);
  EXPECT_EQ(registry->QueuedEventCount(), 0);
}

TEST_F(QueueFixture, ABurstThatNeverPausesGoesOutAfterTwentySeconds) {
  // An addition every 950 ms: never 1 s of quiet; the 23rd comes 20.9 s after the first.
  int added = 0;
  for (; added < 30 && recorder.Events().empty(); ++added) {
    if (added > 0) clock.Advance(950);
    AddOne(*store, nullptr, "e" + std::to_string(added));
    registry->BroadcastTimerTick();
  }
  EXPECT_EQ(added, 23);
  ASSERT_EQ(recorder.Kinds(), std::vector<TEventType>{etAdd});
  EXPECT_EQ(recorder.Events()[0].entries.size(), 23U);
}

TEST_F(QueueFixture, MovesAreNeverMerged) {
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  TDataEntry* a = AddOne(*store, root, "a", {dstUserCreated});
  TDataEntry* b = AddOne(*store, nullptr, "b", {dstFolder});
  clock.Advance(kBroadcastHoldIdleMs);
  registry->BroadcastTimerTick();
  recorder.Reset();
  store->EntryMoved(a, root, b);
  store->EntryMoved(a, b, root);
  EXPECT_EQ(registry->QueuedEventCount(), 2);
  registry->BroadcastTimerTick();  // not held: moves go at once
  const std::vector<SeenEvent> events = recorder.Events();
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].parameters,
            (TEventParameters{static_cast<TObject*>(root), static_cast<TObject*>(b)}));
  EXPECT_EQ(events[1].parameters,
            (TEventParameters{static_cast<TObject*>(b), static_cast<TObject*>(root)}));
}

TEST_F(QueueFixture, MovesBetweenTheSameParentsAreNeverMergedEither) {
  TDataEntry* from = AddOne(*store, nullptr, "from", {dstFolder});
  TDataEntry* to = AddOne(*store, nullptr, "to", {dstFolder});
  TDataEntry* a = AddOne(*store, from, "a", {dstUserCreated});
  TDataEntry* b = AddOne(*store, from, "b", {dstUserCreated});
  clock.Advance(kBroadcastHoldIdleMs);
  registry->BroadcastTimerTick();
  recorder.Reset();
  store->EntryMoved(a, from, to);
  store->EntryMoved(b, from, to);
  EXPECT_EQ(registry->QueuedEventCount(), 2);
  registry->BroadcastTimerTick();
  const std::vector<SeenEvent> events = recorder.Events();
  ASSERT_EQ(events.size(), 2U);
  const TEventParameters parents{static_cast<TObject*>(from), static_cast<TObject*>(to)};
  EXPECT_EQ(events[0].entries, std::vector<TDataEntry*>{a});
  EXPECT_EQ(events[1].entries, std::vector<TDataEntry*>{b});
  for (const SeenEvent& event : events) {
    EXPECT_EQ(event.kind, etMove);
    EXPECT_EQ(event.parameters, parents);
  }
}

TEST_F(QueueFixture, WaitForReturnsAtOnceWhenNothingIsQueued) {
  store->BroadcastWaitFor();
  EXPECT_EQ(registry->QueuedEventCount(), 0);
  EXPECT_TRUE(recorder.Events().empty());
}

TEST_F(QueueFixture, WaitForReleasesAHeldBurstAndReturnsAfterIt) {
  TDataEntry* a = AddOne(*store, nullptr, "a");
  std::promise<void> returned;
  std::thread waiter([&] {
    store->BroadcastWaitFor();
    returned.set_value();
  });
  WaitForQueued(2);
  registry->BroadcastTimerTick();  // the clock has not moved: the hold is released anyway
  returned.get_future().wait();
  waiter.join();
  EXPECT_EQ(recorder.Kinds(), (std::vector<TEventType>{etAdd, etQueueWait}));
  EXPECT_EQ(recorder.Events()[0].entries, std::vector<TDataEntry*>{a});
}

TEST_F(QueueFixture, AHeldStoreDoesNotDelayAnother) {
  TDataStore* other = NewStore(*registry, "other");
  Recorder other_recorder;
  other->EventsSubscribe(other_recorder.Handler());
  AddOne(*store, nullptr, "held");
  TDataEntry* moved = AddOne(*other, nullptr, "moved");
  clock.Advance(kBroadcastHoldIdleMs);
  registry->BroadcastTimerTick();
  other_recorder.Reset();
  recorder.Reset();
  AddOne(*store, nullptr, "held again");
  other->EntryMoved(moved, nullptr, nullptr);
  registry->BroadcastTimerTick();
  EXPECT_TRUE(recorder.Events().empty());
  EXPECT_EQ(other_recorder.Kinds(), std::vector<TEventType>{etMove});
}

// A subscriber that raises: the others still hear the event, delivery goes on, and a sender
// waiting for its event returns.
struct Thrower {
  int calls = 0;
  void OnEvent(const TDataEventRecord&) {
    ++calls;
    throw std::runtime_error("subscriber failed");
  }
};

TEST_F(QueueFixture, ARaisingSubscriberStopsNothing) {
  Thrower thrower;
  store->EventsSubscribe(TDataEventNotify::Of<&Thrower::OnEvent>(&thrower));
  std::thread sender([&] { store->Refresh(); });
  // The sender queues its second event once the first is delivered: it may go out in the same
  // tick or need one more.
  while (recorder.Events().size() < 2) {
    while (registry->QueuedEventCount() == 0 && recorder.Events().size() < 2) {
      std::this_thread::yield();
    }
    registry->BroadcastTimerTick();
  }
  sender.join();
  EXPECT_EQ(thrower.calls, 2);
  EXPECT_EQ(recorder.Kinds(), (std::vector<TEventType>{etRefreshChecks, etRefreshDisplay}));
}

// A subscriber that sends a waiting kind from the delivery thread does not wait for itself.
struct Refresher {
  TDataStore* store;
  int calls = 0;
  void OnEvent(const TDataEventRecord& event) {
    if (event.EventType() == etMove && calls++ == 0) store->Refresh();
  }
};

TEST_F(QueueFixture, ASubscriberSendingAWaitingKindDoesNotHang) {
  Refresher refresher{store};
  store->EventsSubscribe(TDataEventNotify::Of<&Refresher::OnEvent>(&refresher));
  store->EntryMoved(nullptr, nullptr, nullptr);
  registry->BroadcastTimerTick();  // delivers the move; its refresh events are queued too
  registry->BroadcastTimerTick();
  EXPECT_EQ(recorder.Kinds(), (std::vector<TEventType>{etMove, etRefreshChecks, etRefreshDisplay}));
}

TEST_F(QueueFixture, EventsOfAFreedStoreAreNeverDelivered) {
  TDataStore* doomed = NewStore(*registry, "doomed");
  Recorder doomed_recorder;
  doomed->EventsSubscribe(doomed_recorder.Handler());
  AddOne(*doomed, nullptr, "a");
  doomed->EntryMoved(nullptr, nullptr, nullptr);
  EXPECT_EQ(registry->QueuedEventCount(), 2);
  registry->FreeDataStore(doomed);
  EXPECT_EQ(registry->QueuedEventCount(), 0);
  clock.Advance(kBroadcastHoldMaxMs);
  registry->BroadcastTimerTick();
  EXPECT_TRUE(doomed_recorder.Events().empty());
}

// With its timer thread: the queue delivers by itself and the timer stops after 10 s idle.
TEST(TDataStoresTimer, DeliversOnItsThreadAndStopsWhenIdle) {
  ManualClock clock;
  TDataStores registry(TDataStores::Options{.clock = &clock, .start_timer = true});
  registry.RegisterDataStore(TDataStore::StaticClass(), "", "");
  auto* store = NewStore(registry, "timed");
  Recorder recorder;
  store->EventsSubscribe(recorder.Handler());
  EXPECT_FALSE(registry.TimerEnabled());
  store->EntryMoved(nullptr, nullptr, nullptr);
  recorder.WaitFor(1);  // the immediate run delivered it
  EXPECT_TRUE(registry.TimerEnabled());
  ASSERT_TRUE(clock.WaitForTimedWaits(1));   // the timer waits for its next run
  clock.Advance(kBroadcastStopAfterMs + 1);  // that run finds nothing delivered for 10 s
  ASSERT_TRUE(clock.WaitForWaits(1));        // and stops the timer, which waits to be enabled
  EXPECT_FALSE(registry.TimerEnabled());
  store->Refresh();  // a waiting kind: returns once the timer (enabled again) delivered it
  EXPECT_EQ(recorder.Kinds(), (std::vector<TEventType>{etMove, etRefreshChecks, etRefreshDisplay}));
}

}  // namespace
}  // namespace ds
