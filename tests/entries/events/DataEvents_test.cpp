/*
 * Covers TDataEventRecord, the value passed with data events, and TDataEventNotify, the handler
 * that receives it. A record carries an event kind, a source kind, an optional payload object it
 * may own, and parameters. Copies made with New(record) share an owned payload through a share
 * count, and only the last share to be cleared frees it. On copy, unowned payloads are handled by
 * kind: lists of entries are snapshotted, entries are shared, and other objects are dropped.
 * Tracked and TrackedList count live instances so the tests can tell when a payload is freed.
 */
#include "entries/events/DataEvents.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "entries/data/ListOfEntries.h"
#include "entries/data/NamedEntries.h"

namespace ds {
namespace {

// An object that counts how many of its kind are alive.
class Tracked : public TObject {
 public:
  // The counter is atomic because the threaded test releases payloads from several threads at
  // once.
  static inline std::atomic<int32_t> alive{0};
  Tracked() { ++alive; }
  ~Tracked() override { --alive; }
};

// A list of entries that counts how many of its kind are alive.
class TrackedList : public TListOfEntries {
 public:
  static inline std::atomic<int32_t> alive{0};
  TrackedList() { ++alive; }
  ~TrackedList() override { --alive; }
};

// The numeric values are pinned so that any reordering of the kind or source enumerations makes
// this test fail.
TEST(TDataEventRecord, KindsKeepTheirOrdinals) {
  EXPECT_EQ(etAdd, 0);
  EXPECT_EQ(etClear, 8);
  EXPECT_EQ(etDelete, 12);
  EXPECT_EQ(etMove, 13);
  EXPECT_EQ(etChanged, 16);
  EXPECT_EQ(etQueueWait, 20);
  EXPECT_EQ(etClassify, 21);
  EXPECT_EQ(stViewer, 3);
}

TEST(TDataEventRecord, SettingTheHeldPayloadAgainKeepsItsOwnership) {
  auto* payload = std::make_unique<Tracked>().release();  // the record owns it from here
  TDataEventRecord record = TDataEventRecord::New(etChanged, stDataStore, nullptr, payload, true);
  // Handing the record the pointer it already holds, with ownership false, keeps the existing
  // ownership rather than dropping it.
  record.SetData(payload, false);
  EXPECT_TRUE(record.OwnsData());
  EXPECT_EQ(record.Data(), payload);
  // ClearData frees an owned payload and resets the ownership flag.
  record.ClearData();
  EXPECT_EQ(Tracked::alive, 0);
  EXPECT_FALSE(record.OwnsData());
}

TEST(TDataEventRecord, TheLastShareFreesAnOwnedPayload) {
  auto* list = std::make_unique<TrackedList>().release();
  TDataEventRecord first = TDataEventRecord::New(etAdd, stDataStore, nullptr, list, true);
  // New(record) makes a second share of the same owned payload, raising the count to 2.
  TDataEventRecord second = TDataEventRecord::New(first);
  EXPECT_EQ(first.ShareCount(), 2);
  // Clearing one share only lowers the count, so the list stays alive for the other share.
  first.ClearData();
  EXPECT_EQ(TrackedList::alive, 1);
  EXPECT_EQ(second.Data(), list);
  second.ClearData();
  EXPECT_EQ(TrackedList::alive, 0);
}

TEST(TDataEventRecord, ExtractDataOnlyFromTheLastShare) {
  auto* payload = std::make_unique<Tracked>().release();
  TDataEventRecord first = TDataEventRecord::New(etChanged, stDataStore, nullptr, payload, true);
  {
    TDataEventRecord second = TDataEventRecord::New(first);
    EXPECT_EQ(second.ExtractData(), nullptr);  // shared: nothing handed over, nothing changed
    EXPECT_TRUE(second.OwnsData());
    EXPECT_EQ(second.Data(), payload);
  }
  // Once the other share is gone, first is the last one, so ExtractData hands ownership to the
  // caller and leaves the record empty.
  std::unique_ptr<TObject> taken = first.ExtractData();
  EXPECT_EQ(taken.get(), payload);
  EXPECT_EQ(first.Data(), nullptr);
  first.ClearData();  // frees nothing: the payload is ours now
  EXPECT_EQ(Tracked::alive, 1);
  taken.reset();
  EXPECT_EQ(Tracked::alive, 0);

  TDataEventRecord unowned = TDataEventRecord::New(etChanged, stDataStore, nullptr, payload, false);
  EXPECT_EQ(unowned.ExtractData(), nullptr);
}

TEST(TDataEventRecord, AssignCopiesAnUnownedListOfEntries) {
  auto a = NewActualEntry<TActualEntry>(nullptr, "a");
  auto b = NewActualEntry<TActualEntry>(nullptr, "b");
  TListOfEntries source;
  source.Add(a.get());
  TDataEventRecord sent = TDataEventRecord::New(etAdd, stDataStore, nullptr, &source, false);
  // Copying an unowned list takes a snapshot that the copy owns, so "b", added afterwards, is
  // absent from it.
  TDataEventRecord copy = TDataEventRecord::New(sent);
  source.Add(b.get());
  auto* copied = dynamic_cast<TListOfEntries*>(copy.Data());
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, &source);
  EXPECT_TRUE(copy.OwnsData());
  ASSERT_EQ(copied->Count(), 1);
  EXPECT_EQ((*copied)[0], a.get());
}

TEST(TDataEventRecord, AssignSharesAnEntryAndDropsOtherUnownedObjects) {
  auto entry = NewActualEntry<TActualEntry>(nullptr, "a");
  // The parameter 7 is carried along and compares equal on the copy.
  TDataEventRecord with_entry =
      TDataEventRecord::New(etMove, stDataStore, nullptr, entry.get(), false, {int32_t{7}});
  TDataEventRecord entry_copy = TDataEventRecord::New(with_entry);
  EXPECT_EQ(entry_copy.Data(), entry.get());
  EXPECT_FALSE(entry_copy.OwnsData());
  EXPECT_EQ(entry_copy.Parameters(), with_entry.Parameters());

  Tracked other;
  // The copy drops an unowned object of any other class, but it keeps the event kind.
  TDataEventRecord with_other =
      TDataEventRecord::New(etRemoveField, stDataStore, nullptr, &other, false);
  TDataEventRecord other_copy = TDataEventRecord::New(with_other);
  EXPECT_EQ(other_copy.Data(), nullptr);
  EXPECT_EQ(other_copy.EventType(), etRemoveField);
}

TEST(TDataEventRecord, ParametersAreCopiedAsTheyAre) {
  TDataEventRecord none = TDataEventRecord::New(etClear, stDataStore, nullptr, TEventParameters{});
  EXPECT_TRUE(none.Parameters().empty());
  Tracked old_parent, new_parent;
  TDataEventRecord move = TDataEventRecord::New(
      etMove, stDataStore, nullptr,
      {static_cast<TObject*>(&old_parent), static_cast<TObject*>(&new_parent)});
  // Parameters holding object pointers are copied pointer for pointer and in order; the objects
  // themselves are not duplicated.
  TDataEventRecord copy = TDataEventRecord::New(move);
  ASSERT_EQ(copy.Parameters().size(), 2U);
  EXPECT_EQ(std::get<TObject*>(copy.Parameters()[0]), &old_parent);
  EXPECT_EQ(std::get<TObject*>(copy.Parameters()[1]), &new_parent);
}

// Copies made and dropped on several threads free the payload exactly once.
TEST(TDataEventRecord, SharesReleasedOnManyThreadsFreeOnce) {
  // Twenty rounds give racing releases more chances to show up as a double free or a leak.
  for (int round = 0; round < 20; ++round) {
    auto* list = std::make_unique<TrackedList>().release();
    auto origin = std::make_unique<TDataEventRecord>(
        TDataEventRecord::New(etAdd, stDataStore, nullptr, list, true));
    std::vector<TDataEventRecord> copies;
    for (int i = 0; i < 8; ++i) copies.push_back(TDataEventRecord::New(*origin));
    // With the origin gone, the eight copies hold the only shares, so whichever ClearData runs
    // last on any thread must free the list.
    origin.reset();
    std::vector<std::thread> threads;
    for (auto& copy : copies) {
      // Each thread makes one more share, clears its copy, and drops the extra share at scope end,
      // so share counts rise and fall concurrently.
      threads.emplace_back([&copy] {
        TDataEventRecord more = TDataEventRecord::New(copy);
        copy.ClearData();
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(TrackedList::alive, 0);
  }
}

struct Listener {
  int calls = 0;
  void OnEvent(const TDataEventRecord&) { ++calls; }
  void OnOther(const TDataEventRecord&) {}
};

TEST(TDataEventNotify, HandlersCompareByObjectThenFunction) {
  // Using an array guarantees that listeners[0] sits at a lower address than listeners[1], which
  // the ordering check relies on.
  Listener listeners[2];
  Listener* low = &listeners[0];
  Listener* high = &listeners[1];
  const auto a = TDataEventNotify::Of<&Listener::OnEvent>(low);
  const auto b = TDataEventNotify::Of<&Listener::OnEvent>(high);
  EXPECT_EQ(a, TDataEventNotify::Of<&Listener::OnEvent>(low));
  EXPECT_NE(a, TDataEventNotify::Of<&Listener::OnOther>(low));
  EXPECT_LT(a, b);  // the object's address decides first
  // A default handler with no object orders before any bound one.
  EXPECT_LT(TDataEventNotify{}, a);
  // Calling the handler forwards the record to OnEvent on the bound object.
  a(TDataEventRecord::New(etClear, stDataStore, nullptr));
  EXPECT_EQ(low->calls, 1);
}

}  // namespace
}  // namespace ds
