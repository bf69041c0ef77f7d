/*
 * Tests the shared behaviour of data stores through TBareStore, the smallest subclass: it keeps
 * entries in a plain list and counts the Clear and MergeChanges calls the base makes. Covered are
 * defaults set at construction, read registrations that nest per thread and merge changes when the
 * last one in any thread ends, and entry locks counted per owner. Also covered are subscribers,
 * which get events directly once the broadcast system is off, entry counts and checked states
 * walked through the derived enumerator, and entry fields registered by getter kind and entry
 * class.
 */
#include "entries/store/DataStoreBase.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "tests/entries/store/StoreTesting.h"

namespace ds {
namespace {

using store_testing::AddOne;
using store_testing::MakeEntry;
using store_testing::Recorder;
using store_testing::SeenEvent;

// The smallest store: entries in a list, with counts of the calls the base makes.
class TBareStore : public TDataStoreBase {
 public:
  using TDataStoreBase::TDataStoreBase;
  // Counts Clear calls, including the one the base makes while constructing.
  int clears = 0;
  // Counts MergeChanges calls; the base makes one when the last read registration in any thread
  // ends.
  int merges = 0;
  TListOfEntries entries;

  bool OwnsEntries() const override { return false; }
  void SetOwnsEntries(bool) override {}
  void MergeChanges() override { ++merges; }
  // Replaces the whole list. Overriding this overload hides the base's other Add overloads, so the
  // using-declaration below brings them back for store->Add(entry).
  void Add(TListOfEntries* list) override { entries.Assign(list); }
  using TDataStoreBase::Add;
  // Both moves report 0 entries moved; no test here moves anything.
  int32_t Move(TDataEntry*, TDataEntry*, TEnumerable<TDataEntry*>*) override { return 0; }
  int32_t MoveInsert(TDataEntry*, TDataEntry*, bool) override { return 0; }
  // Broadcasts etClear, which RedoAdd's first event relies on.
  void Clear() override {
    ++clears;
    BroadcastEvent(TDataEventRecord::New(etClear, stDataStore, this));
  }
  int32_t Count() const override { return entries.Count(); }

  // Registered with TDataStoreBase as its parent class. The default name and alias come from this
  // info when none is given.
  static const DataStoreClassInfo& StaticClass() {
    static const DataStoreClassInfo info = MakeDataStoreClassInfo<TBareStore>(
        "Tests.TBareStore", "TBareStore", &TDataStoreBase::StaticClass());
    return info;
  }
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The base walks this enumerator for First, the counts, checked states and RedoAdd, so entries
  // come out in list order.
  std::unique_ptr<TEnumerator<TDataEntry*>> DoGetEnumerator() override {
    return std::make_unique<TListOfEntries::TEnumerator>(entries);
  }
};

// The base constructor's Init reaches the derived Clear through virtual dispatch, so clears is 1
// right after construction. An empty name falls back to the class name, while a given name becomes
// the alias.
TEST(TDataStoreBase, ConstructionRunsTheDerivedClearAndSetsDefaults) {
  auto store = NewDataStore<TBareStore>("", "", nullptr);
  EXPECT_EQ(store->clears, 1);  // Init reached the derived class
  EXPECT_EQ(store->Name(), "TBareStore");
  EXPECT_EQ(store->Alias(), "TBareStore");
  EXPECT_EQ(store->CanDo().Bits(), 0x00AE);
  EXPECT_EQ(store->SaveLevel(), svNone);
  EXPECT_EQ(store->DefaultEntryType(), "TDataEntry");
  EXPECT_TRUE(store->UseBroadcastSystem());
  EXPECT_EQ(store->CurrentVersion(), 0);
  // Deleting a null list returns -1, and OpenEntry is left to subclasses, so the base throws.
  EXPECT_EQ(store->Delete(nullptr, false), -1);
  EXPECT_THROW(store->OpenEntry(nullptr, nullptr), EAbstractError);

  auto named = NewDataStore<TBareStore>("Cases", "", nullptr);
  EXPECT_EQ(named->Alias(), "Cases");
}

// Registrations nest per thread: two ReadLocks need two UnLockReads. While any thread is
// registered, MaxReadVersion is 0; with none it is -1.
TEST(TDataStoreBase, ReadRegistrationsNestPerThreadAndMergeAtTheLast) {
  auto store = NewDataStore<TBareStore>("", "", nullptr);
  EXPECT_EQ(store->MaxReadVersion(), -1);
  EXPECT_EQ(store->ThreadReadVersion(), -1);
  store->ReadLock();
  store->ReadLock();
  store->UnLockRead();
  EXPECT_EQ(store->MaxReadVersion(), 0);
  EXPECT_EQ(store->merges, 0);

  // Another thread's unmatched end changes nothing; its own registration keeps the merge
  // waiting when this thread ends.
  std::promise<void> registered, release;
  std::thread other([&] {
    store->UnLockRead();
    store->ReadLock();
    registered.set_value();
    release.get_future().wait();
    store->UnLockRead();
  });
  registered.get_future().wait();
  // This thread's last end does not merge, because the other thread still holds a registration.
  // The merge happens only when that thread ends.
  store->UnLockRead();
  EXPECT_EQ(store->merges, 0);
  EXPECT_EQ(store->MaxReadVersion(), 0);
  release.set_value();
  other.join();
  EXPECT_EQ(store->merges, 1);
  EXPECT_EQ(store->MaxReadVersion(), -1);

  // An end with no registration neither merges nor goes below zero.
  store->UnLockRead();  // no registration: nothing
  EXPECT_EQ(store->merges, 1);
}

// Locks are counted per owner, and a null owner locks in the store's own name. Two locks by the
// same owner need two unlocks before EntryIsLocked returns null.
TEST(TDataStoreBase, EntryLocksCountOwners) {
  auto store = NewDataStore<TBareStore>("", "", nullptr);
  auto entry = MakeEntry(nullptr, "a");
  TBareStore owner("owner", "", nullptr);
  EXPECT_EQ(store->EntryIsLocked(entry.get()), nullptr);
  store->LockEntry(entry.get(), nullptr);
  EXPECT_EQ(store->EntryIsLocked(entry.get()), store.get());  // no owner: the store itself
  store->UnLockEntry(entry.get(), nullptr);
  EXPECT_EQ(store->EntryIsLocked(entry.get()), nullptr);

  store->LockEntry(entry.get(), &owner);
  store->LockEntry(entry.get(), &owner);
  store->UnLockEntry(entry.get(), &owner);
  EXPECT_EQ(store->EntryIsLocked(entry.get()), &owner);
  store->UnLockEntry(entry.get(), &owner);
  EXPECT_EQ(store->EntryIsLocked(entry.get()), nullptr);
}

// With the broadcast system off, events reach subscribers at once. A handler subscribed twice is
// held only once, which is why the count is 2, and Refresh sends etRefreshChecks then
// etRefreshDisplay.
TEST(TDataStoreBase, SubscribersAreHeldOnceAndCalledInOrder) {
  auto store = NewDataStore<TBareStore>("", "", nullptr);
  store->SetUseBroadcastSystem(false);
  Recorder recorders[2];
  store->EventsSubscribe(recorders[1].Handler());
  store->EventsSubscribe(recorders[0].Handler());
  store->EventsSubscribe(recorders[1].Handler());
  EXPECT_EQ(store->Subscribers()->Count(), 2);
  store->Refresh();
  EXPECT_EQ(recorders[0].Kinds(), (std::vector<TEventType>{etRefreshChecks, etRefreshDisplay}));
  EXPECT_EQ(recorders[1].Kinds(), (std::vector<TEventType>{etRefreshChecks, etRefreshDisplay}));
  store->EventsUnSubscribe(recorders[0].Handler());
  store->BroadcastWaitFor();  // without the queue: returns at once, sends nothing
  // Only recorders[1] is still subscribed, so it reaches 3 events while recorders[0] stays at 2.
  store->ChangeState(static_cast<TDataEntry*>(nullptr));
  EXPECT_EQ(recorders[0].Events().size(), 2U);
  EXPECT_EQ(recorders[1].Events().size(), 3U);
}

// Ownership of the list passes to the event, which frees it after delivery. Subscribers see
// etChanged with the list's entries.
TEST(TDataStoreBase, ChangeStateHandsTheListToTheEvent) {
  auto store = NewDataStore<TBareStore>("", "", nullptr);
  store->SetUseBroadcastSystem(false);
  Recorder recorder;
  store->EventsSubscribe(recorder.Handler());
  auto entry = MakeEntry(nullptr, "a");
  auto list = std::make_unique<TListOfEntries>();
  list->Add(entry.get());
  store->ChangeState(std::move(list));  // freed by the event (ASan reports a leak otherwise)
  ASSERT_EQ(recorder.Events().size(), 1U);
  EXPECT_EQ(recorder.Events()[0].kind, etChanged);
  EXPECT_EQ(recorder.Events()[0].entries, std::vector<TDataEntry*>{entry.get()});
}

// Given a handler, RedoAdd sends only to that handler: an empty store gives it just etClear. Given
// an empty notify, it sends to subscribers, first etClear and then etRedoAdd with the entries in
// store order.
TEST(TDataStoreBase, RedoAddSendsTheEntriesAfterAClear) {
  auto store = NewDataStore<TBareStore>("", "", nullptr);
  store->SetUseBroadcastSystem(false);
  Recorder direct;
  store->RedoAdd(direct.Handler());
  EXPECT_EQ(direct.Kinds(), std::vector<TEventType>{etClear});

  auto a = MakeEntry(nullptr, "a");
  auto b = MakeEntry(nullptr, "b");
  store->Add(a.get());
  store->Add(b.get());
  Recorder subscribed;
  store->EventsSubscribe(subscribed.Handler());
  store->RedoAdd(TDataEventNotify{});
  ASSERT_EQ(subscribed.Kinds(), (std::vector<TEventType>{etClear, etRedoAdd}));
  EXPECT_EQ(subscribed.Events()[1].entries, (std::vector<TDataEntry*>{a.get(), b.get()}));
}

// ChildCount without recursion counts only sub; with recursion it counts sub and file, giving 2.
// ClearCheckedState removes the one dstChecked state.
TEST(TDataStoreBase, CountsWalkTheEntries) {
  auto store = NewDataStore<TBareStore>("", "", nullptr);
  auto root = MakeEntry(nullptr, "root", {dstFolder});
  auto sub = MakeEntry(root.get(), "sub", {dstFolder});
  auto file = MakeEntry(sub.get(), "file", {dstChecked});
  for (TDataEntry* e : {static_cast<TDataEntry*>(root.get()), static_cast<TDataEntry*>(sub.get()),
                        static_cast<TDataEntry*>(file.get())}) {
    store->Add(e);
  }
  EXPECT_EQ(store->ChildCount(root.get(), false), 1);
  EXPECT_EQ(store->ChildCount(root.get(), true), 2);
  EXPECT_EQ(store->First(), root.get());
  EXPECT_TRUE(store->AnyChecked());
  EXPECT_EQ(store->NumberChecked(), 1);
  store->ClearCheckedState();
  EXPECT_FALSE(store->AnyChecked());
  EXPECT_EQ(store->GetEntireList()->Count(), 3);
}

// Fields registered by entry class: the getter's kind gives the type; a class related to the
// field's (the same, an ancestor or a descendant) reuses it, an unrelated class gets a field of
// its own under the same name.
TEST(TDataStoreBase, RegisteredFieldsFollowTheGetterAndTheEntryClass) {
  // kA2 descends from kA, while kB is unrelated; all three have TDataEntry as their root.
  static const ClassInfo kA{"Tests.TRegA", "TRegA", &TDataEntry::StaticClass(), nullptr};
  static const ClassInfo kA2{"Tests.TRegA2", "TRegA2", &kA, nullptr};
  static const ClassInfo kB{"Tests.TRegB", "TRegB", &TDataEntry::StaticClass(), nullptr};
  auto store = NewDataStore<TBareStore>("Fields", "", nullptr);
  // The getter's return kind decides the type: the int64 getter gives ftLargeInt and the int32 one
  // gives ftInteger.
  const TfuncEntryValueAsInt64 size_a = [](TDataEntry*) -> int64_t { return 5; };
  const TfuncEntryValueAsInteger size_b = [](TDataEntry*) -> int32_t { return 6; };

  struct Case {
    TDataStoreField* field;
    TDataStorageFieldType type;
  };
  TDataStoreBase& s = *store;
  // Fourteen registrations with fourteen different names give fourteen fields, each typed by its
  // getter kind.
  const Case cases[] = {
      {s.RegisterEntryField(&kA, "G", "",
                            TfuncEntryValueAsGuid{[](TDataEntry*) { return TGUID{}; }}),
       ftGuid},
      {s.RegisterEntryField(&kA, "Bo", "",
                            TfuncEntryValueAsBoolean{[](TDataEntry*) { return true; }}),
       ftBoolean},
      {s.RegisterEntryField(&kA, "I", "", TfuncEntryValueAsInteger{[](TDataEntry*) { return 1; }}),
       ftInteger},
      {s.RegisterEntryField(&kA, "C", "",
                            TfuncEntryValueAsCardinal{[](TDataEntry*) { return 1U; }}),
       ftLongWord},
      {s.RegisterEntryField(&kA, "S", "",
                            TfuncEntryValueAsString{[](TDataEntry*) { return std::string(); }}),
       ftString},
      {s.RegisterEntryField(&kA, "U", "",
                            TfuncEntryValueAsUTF8String{[](TDataEntry*) { return Utf8Text(); }}),
       ftUTF8String},
      {s.RegisterEntryField(&kA, "Size", "Bytes", size_a), ftLargeInt},
      {s.RegisterEntryField(&kA, "D", "",
                            TfuncEntryValueAsDateTime{[](TDataEntry*) { return 0.0; }}),
       ftDateTime},
      {s.RegisterEntryField(&kA, "P", "",
                            TfuncEntryValueAsPLDateTime{[](TDataEntry*) { return TPLDateTime(); }}),
       ftPLDateTime},
      {s.RegisterEntryField(&kA, "St", "",
                            TfuncEntryReadValueToStream{[](TDataEntry*, TStream&) { return 0U; }}),
       ftStream},
      {s.RegisterEntryField(&kA, "By", "",
                            TfuncEntryValueAsByte{[](TDataEntry*) { return uint8_t{1}; }}),
       ftByte},
      {s.RegisterEntryField(&kA, "IA", "",
                            TfuncEntryValueAsIntegerArray{[](TDataEntry*, int32_t) { return 1; }}),
       ftIntegerArray},
      {s.RegisterEntryField(
           &kA, "SA", "", TfuncEntryValueAsSingleArray{[](TDataEntry*, int32_t) { return 1.0F; }}),
       ftSingleArray},
      {s.RegisterEntryField(&kA, "VA", "", TfuncEntryValueAsVariantArray{[](TDataEntry*, int32_t) {
         return Variant();
       }}),
       ftVariantArray},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field->FieldName());
    EXPECT_EQ(c.field->FieldType(), c.type);
    EXPECT_EQ(c.field->EntryClass(), &kA);
  }
  EXPECT_EQ(store->DataFields().Count(), 14);

  // cases[6] is the "Size" field, registered with the alias "Bytes".
  TDataStoreField* a = cases[6].field;
  EXPECT_EQ(a->Alias(), "Bytes");
  EXPECT_EQ(std::get<TfuncEntryValueAsInt64>(dynamic_cast<TDataEntryField*>(a)->GetFunct()),
            size_a);
  // Related classes find the field as it is; an unrelated one gets its own, once.
  EXPECT_EQ(store->RegisterEntryField(&kA2, "size", "", size_b), a);
  // Names match case-insensitively. The descendant kA2 and the ancestor TDataEntry both get the
  // existing field back rather than a new one.
  EXPECT_EQ(store->RegisterEntryField(&TDataEntry::StaticClass(), "SIZE", "", size_b), a);
  // The unrelated kB gets a field of its own, typed by its own getter. Registering it again
  // returns that same field, so the count rises only to 15.
  TDataStoreField* b = store->RegisterEntryField(&kB, "Size", "", size_b);
  EXPECT_NE(b, a);
  EXPECT_EQ(b->FieldType(), ftInteger);
  EXPECT_EQ(store->RegisterEntryField(&kB, "Size", "", size_b), b);
  EXPECT_EQ(store->DataFields().Count(), 15);
  // GetFieldByName returns the first field registered under the name; FindFieldForClass chooses by
  // class.
  EXPECT_EQ(store->DataFields().GetFieldByName("size"), a);
  EXPECT_EQ(store->DataFields().FindFieldForClass("Size", &kB), b);

  // Another store takes the fields over with their classes, types and getters.
  auto other = NewDataStore<TBareStore>("Other", "", nullptr);
  // Copies are new field objects that keep each field's class, type and getter, so both "Size"
  // fields survive with their own types.
  other->AddFields(store->DataFields());
  EXPECT_EQ(other->DataFields().Count(), 15);
  TDataStoreField* copied = other->DataFields().FindFieldForClass("Size", &kA);
  ASSERT_NE(copied, nullptr);
  EXPECT_NE(copied, a);
  EXPECT_EQ(copied->FieldType(), ftLargeInt);
  EXPECT_EQ(std::get<TfuncEntryValueAsInt64>(dynamic_cast<TDataEntryField*>(copied)->GetFunct()),
            size_a);
  EXPECT_EQ(other->DataFields().FindFieldForClass("Size", &kB)->FieldType(), ftInteger);
}

// A deleted field is told at once, with the field, even to a store that queues its events: a
// queued copy would come after the field is gone.
TEST(TDataStoreBase, AFieldDeletionIsDeliveredAtOnceWithTheField) {
  auto store = NewDataStore<TBareStore>("Fields", "", nullptr);
  // The broadcast system is on by default, so other events from this store would be queued.
  ASSERT_TRUE(store->UseBroadcastSystem());
  Recorder recorder;
  store->EventsSubscribe(recorder.Handler());
  TDataStoreField* field =
      store->RegisterEntryField(&TDataEntry::StaticClass(), "Flag", "",
                                TfuncEntryValueAsBoolean{[](TDataEntry*) { return true; }});
  store->DataFieldDeleted(&store->DataFields(), field);
  const std::vector<SeenEvent> seen = recorder.Events();
  ASSERT_EQ(seen.size(), 1U);
  EXPECT_EQ(seen[0].kind, etRemoveField);
  EXPECT_EQ(seen[0].sender, store.get());
  // had_payload shows that the deleted field travels with the event.
  EXPECT_TRUE(seen[0].had_payload);
  // The recorder, declared after the store, is destroyed first. Unsubscribing keeps the store from
  // holding its handler past that point.
  store->EventsUnSubscribe(recorder.Handler());
}

}  // namespace
}  // namespace ds
