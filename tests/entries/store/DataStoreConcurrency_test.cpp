// Several threads on one store, and on two stores that share entries. Run under the
// sanitizers (and ThreadSanitizer), these find the use of freed nodes, lost
// locks and data races that single-threaded tests cannot.
#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <set>
#include <thread>
#include <unordered_set>

#include "entries/store/DataStorage.h"
#include "entries/store/DataStores.h"
#include "tests/entries/store/StoreTesting.h"

namespace ds {
namespace {

using store_testing::AddOne;
using store_testing::MakeEntry;
using store_testing::ManualClock;
using store_testing::ManualRegistry;

// The enumeration is in strict tree order and every entry's parent came first (or is outside
// the walk: root).
void ExpectTreeOrder(const std::vector<TDataEntry*>& walk, const TBaseEntry* root) {
  std::unordered_set<const TBaseEntry*> seen{root, nullptr};
  for (size_t i = 0; i < walk.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(CompareEntriesByName(walk[i - 1], walk[i]), 0)
          << "at " << i << ": " << walk[i - 1]->FullPathName() << " " << walk[i - 1]->ID()
          << " then " << walk[i]->FullPathName() << " " << walk[i]->ID();
    }
    ASSERT_TRUE(seen.contains(walk[i]->Parent())) << walk[i]->EntryName();
    seen.insert(walk[i]);
  }
}

// Parents come before their children (a snapshot walk yields the live tree, then the
// entries added since in order of addition).
void ExpectParentsFirst(const std::vector<TDataEntry*>& walk) {
  std::unordered_set<const TBaseEntry*> seen{nullptr};
  for (TDataEntry* e : walk) {
    ASSERT_TRUE(seen.contains(e->Parent())) << e->EntryName();
    seen.insert(e);
  }
}

std::vector<TDataEntry*> Walk(TDataStore& store) { return store.ToArray(); }

TEST(TDataStoreThreads, ReadersKeepTheirSnapshotWhileWritersAddAndDelete) {
  auto store = NewDataStore<TDataStore>("threads", "", nullptr);
  store->SetUseBroadcastSystem(false);
  TDataEntry* root = AddOne(*store, nullptr, "root", {dstFolder});
  std::vector<TDataEntry*> folders;
  for (int i = 0; i < 4; ++i) {
    folders.push_back(AddOne(*store, root, "folder" + std::to_string(i), {dstFolder}));
  }
  std::atomic<int64_t> started{0};
  std::atomic<int> writers_left{3};
  std::atomic<int64_t> deleted{0};
  std::atomic<bool> failed{false};

  std::vector<std::thread> threads;
  for (int w = 0; w < 3; ++w) {
    threads.emplace_back([&, w] {
      std::mt19937 random(100 + w);
      std::vector<TDataEntry*> mine;
      for (int batch = 0; batch < 150; ++batch) {
        TListOfEntries list;
        const int count = 1 + static_cast<int>(random() % 3);
        for (int i = 0; i < count; ++i) {
          auto e = MakeEntry(folders[random() % folders.size()],
                             "w" + std::to_string(w) + "_" + std::to_string(random() % 50),
                             {dstUserCreated});
          e->SetRecordNumber(started.fetch_add(1));
          mine.push_back(e.get());
          list.Add(e.release());
        }
        store->Add(&list);
        if (batch % 10 == 9) {  // delete one of this writer's entries now and then
          TListOfEntries gone;
          gone.Add(mine[random() % mine.size()]);
          const int32_t n = store->Delete(&gone, false);
          if (n > 0) deleted += n;
        }
      }
      --writers_left;
    });
  }
  for (int r = 0; r < 3; ++r) {
    threads.emplace_back([&] {
      while (writers_left > 0 && !failed) {
        ReadRegistration registration(*store);
        const int64_t limit = started.load();  // every visible entry was started before this
        const std::vector<TDataEntry*> first = Walk(*store);
        const std::vector<TDataEntry*> second = Walk(*store);
        // The second walk of one snapshot sees no addition; it misses only deleted entries.
        size_t j = 0;
        for (TDataEntry* e : first) {
          if (j < second.size() && second[j] == e) {
            ++j;
          } else if (!e->UpdateState().Contains(ufDeleted)) {
            failed = true;
          }
          if (e != root && std::find(folders.begin(), folders.end(), e) == folders.end() &&
              e->RecordNumber() >= limit) {
            failed = true;
          }
        }
        if (j != second.size()) failed = true;
        ExpectParentsFirst(first);
      }
    });
  }
  threads.emplace_back([&] {  // lookups meanwhile
    while (writers_left > 0) {
      store->FindByName("w0_1", folders[0], false);
      store->ChildCount(folders[1], false);
      store->FindLastDescendant(root);
      store->Count();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_FALSE(failed);
  EXPECT_EQ(store->PendingVersions(), 0);
  const std::vector<TDataEntry*> all = Walk(*store);
  ExpectTreeOrder(all, nullptr);
  EXPECT_EQ(static_cast<int64_t>(all.size()), 5 + started.load() - deleted.load());
  EXPECT_EQ(store->Count(), static_cast<int32_t>(all.size()));
  for (TDataEntry* e : all) EXPECT_EQ(store->FindByID(e->ID()), e);
}

// Two stores hold the same entries. Each moves and renames them while readers walk both: the
// moves must neither wait for each other in a circle nor reorder a tree a reader walks.
// A move or rename of a shared entry reorders every store that holds it, so a reader of any
// of them refuses it; entries the other store does not share move freely.
TEST(TDataStoreThreads, AReaderOfAnotherStoreRefusesRestructuringWhatItShares) {
  ManualClock clock;
  auto registry = ManualRegistry(clock);
  auto* a = dynamic_cast<TDataStore*>(registry->NewDataStore(TDataStore::StaticClass(), "a", ""));
  auto* b = dynamic_cast<TDataStore*>(registry->NewDataStore(TDataStore::StaticClass(), "b", ""));
  a->SetUseBroadcastSystem(false);
  b->SetUseBroadcastSystem(false);
  b->SetOwnsEntries(false);
  TDataEntry* root = AddOne(*a, nullptr, "root", {dstFolder});
  TDataEntry* left = AddOne(*a, root, "left", {dstFolder, dstUserCreated});
  TDataEntry* right = AddOne(*a, root, "right", {dstFolder, dstUserCreated});
  TDataEntry* shared = AddOne(*a, left, "shared", {dstUserCreated});
  TDataEntry* own = AddOne(*a, left, "own", {dstUserCreated});
  TListOfEntries in_b;
  for (TDataEntry* e : {root, left, right, shared}) {
    in_b.Add(e);
    registry->ShareEntry(*b, e);
    registry->ShareEntry(*a, e);
  }
  b->Add(&in_b);
  {
    ReadRegistration reader(*b);
    TListOfEntries one;
    one.Add(shared);
    EXPECT_EQ(a->Move(left, right, &one), -5);
    EXPECT_EQ(a->RenameEntry(shared, "renamed"), -5);
    EXPECT_EQ(shared->Parent(), left);
    EXPECT_EQ(shared->EntryName(), "shared");
    TListOfEntries mine;
    mine.Add(own);
    EXPECT_EQ(a->Move(left, right, &mine), 1);
  }
  TListOfEntries one;
  one.Add(shared);
  EXPECT_EQ(a->Move(left, right, &one), 1);
  EXPECT_EQ(a->RenameEntry(shared, "renamed"), 1);
  EXPECT_EQ(Walk(*b), (std::vector<TDataEntry*>{root, left, right, shared}));
  registry->FreeDataStore(b);
  for (TDataEntry* e : {root, left, right, shared}) registry->UnShareEntry(*a, e);
}

TEST(TDataStoreThreads, TwoStoresRestructureSharedEntries) {
  ManualClock clock;
  auto registry = ManualRegistry(clock);
  auto* a = dynamic_cast<TDataStore*>(registry->NewDataStore(TDataStore::StaticClass(), "a", ""));
  auto* b = dynamic_cast<TDataStore*>(registry->NewDataStore(TDataStore::StaticClass(), "b", ""));
  a->SetUseBroadcastSystem(false);
  b->SetUseBroadcastSystem(false);
  b->SetOwnsEntries(false);  // the first store owns the entries; the second refers to them

  TListOfEntries everything;
  auto root = MakeEntry(nullptr, "root", {dstFolder});
  std::vector<TDataEntry*> folders, files;
  everything.Add(root.get());
  std::vector<std::unique_ptr<TActualEntry>> made;
  for (int f = 0; f < 4; ++f) {
    made.push_back(
        MakeEntry(root.get(), "folder" + std::to_string(f), {dstFolder, dstUserCreated}));
    folders.push_back(made.back().get());
    for (int i = 0; i < 8; ++i) {
      made.push_back(MakeEntry(folders.back(), "file" + std::to_string(i), {dstUserCreated}));
      files.push_back(made.back().get());
    }
  }
  for (auto& e : made) everything.Add(e.get());
  a->Add(&everything);
  b->Add(&everything);
  root.release();
  for (auto& e : made) e.release();
  for (int32_t i = 0; i < everything.Count(); ++i) {
    registry->ShareEntry(*a, everything[i]);
    registry->ShareEntry(*b, everything[i]);
  }

  std::atomic<int> readers_left{2};
  std::vector<std::thread> threads;
  for (TDataStore* store : {a, b}) {
    threads.emplace_back([&, store] {  // a restructuring thread per store
      std::mt19937 random(store == a ? 1 : 2);
      for (int done = 0; done < 150;) {
        TDataEntry* file = files[random() % files.size()];
        int32_t result;
        if (random() % 3 == 0) {
          result = store->RenameEntry(file, "file" + std::to_string(random() % 100));
        } else {
          TListOfEntries one;
          one.Add(file);
          TDataEntry* to = folders[random() % folders.size()];
          result = store->Move(file->DataParent(), to, &one);
        }
        if (result >= 0) ++done;
        if (result == -5) std::this_thread::yield();  // a reader holds one of the stores
      }
    });
    threads.emplace_back([&, store] {
      for (int i = 0; i < 100; ++i) {
        // Names and parents are read while registered: nothing is renamed or moved then.
        ReadRegistration registration(*store);
        std::vector<TDataEntry*> walk;
        for (TDataEntry* e : store->ChildEnumerator(everything[0], true)) walk.push_back(e);
        ExpectTreeOrder(walk, everything[0]);
      }
      --readers_left;
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<TDataEntry*> in_a = Walk(*a);
  const std::vector<TDataEntry*> in_b = Walk(*b);
  ExpectTreeOrder(in_a, nullptr);
  EXPECT_EQ(in_a, in_b);
  EXPECT_EQ(in_a.size(), static_cast<size_t>(everything.Count()));
  registry->FreeDataStore(b);
  for (int32_t i = 0; i < everything.Count(); ++i) registry->UnShareEntry(*a, everything[i]);
}

}  // namespace
}  // namespace ds
