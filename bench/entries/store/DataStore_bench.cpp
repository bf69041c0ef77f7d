// The versioned store with one million files in a six-level tree (1,111,111 entries), beside
// a plain index of the same entries (the reference: a std::map from (parent, name) to the
// entry, filled in the same order, looked up component by component), in 5 interleaved rounds.
// Reported as median, min and max: per_s (entries added, paths found or entries read per
// second), index_per_s, vs_index (the index's time / ours) and store_bytes_per_entry.
// Aims: all added in under 2 s, under 300 bytes of store per entry.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/entries/HeapCounter.h"
#include "bench/support/Rounds.h"
#include "entries/data/NamedEntries.h"
#include "entries/store/DataStorage.h"
#include "entries/store/DataStores.h"
#include "foundation/system/PLSyncObjs.h"
#include "foundation/system/Sync.h"
#include "foundation/trace/UDebug.h"

namespace {

constexpr int kFanOut = 10;
constexpr int kFolderLevels = 5;

// 10 folders per folder over five levels, 10 files in each of the 100,000 deepest folders.
// The tree's entries, parents before children, each folder's children in name order; and the
// child lists per folder in the same order.
struct Tree {
  std::vector<std::unique_ptr<ds::TActualEntry>> entries;
  std::vector<std::vector<ds::TDataEntry*>> batches;  // the top alone, then each folder's children
  ds::TDataEntry* top = nullptr;
};

void Fill(Tree& tree, ds::TDataEntry* parent, int level) {
  std::vector<ds::TDataEntry*> children;
  for (int i = 0; i < kFanOut; ++i) {
    const bool folder = level <= kFolderLevels;
    auto e = ds::NewActualEntry<ds::TActualEntry>(
        parent, folder ? "dir_" + std::to_string(i) : "file_" + std::to_string(i) + ".txt");
    if (folder) e->ds::TBaseEntry::SetStatus({ds::dstFolder});
    children.push_back(e.get());
    tree.entries.push_back(std::move(e));
  }
  tree.batches.push_back(children);
  if (level <= kFolderLevels) {
    for (ds::TDataEntry* child : children) Fill(tree, child, level + 1);
  }
}

std::unique_ptr<Tree> MakeTree() {
  auto tree = std::make_unique<Tree>();
  auto top = ds::NewActualEntry<ds::TActualEntry>(nullptr, "Disk");
  top->ds::TBaseEntry::SetStatus({ds::dstFolder});
  tree->top = top.get();
  tree->batches.push_back({top.get()});
  tree->entries.push_back(std::move(top));
  Fill(*tree, tree->top, 1);
  return tree;
}

std::unique_ptr<ds::TDataStore> NewStore() {
  // The process-wide lock (the trace channel is made under it), and a registry of the
  // benchmark's own without a delivery thread: nothing is left running when the program ends.
  // The trace channel is muted: with a viewer listening, every Add also sends one trace record.
  static const bool locked = (ds::InitPLSyncObjs(), ds::DebuggerMuted = true, true);
  (void)locked;
  static ds::TDataStores registry(ds::TDataStores::Options{.clock = nullptr, .start_timer = false});
  auto store = ds::NewDataStore<ds::TDataStore>("bench", "", &registry);
  store->SetUseBroadcastSystem(false);  // nobody listens: events cost nothing here
  return store;
}

// Hands the tree's entries to the store (which frees them).
void Release(Tree& tree) {
  for (auto& e : tree.entries) e.release();
}

// The plain index: (parent, name) to entry.
using Index = std::map<std::pair<const ds::TDataEntry*, std::string>, ds::TDataEntry*>;

// The index filled from the tree in the order the store gets it; the seconds it took.
double FillIndex(const Tree& tree, Index& index) {
  return ds::bench::SecondsOf([&] {
    for (const auto& batch : tree.batches) {
      for (ds::TDataEntry* e : batch) index.emplace(std::pair{e->DataParent(), e->EntryName()}, e);
    }
  });
}

double IndexRun() {
  auto tree = MakeTree();
  Index index;
  const double seconds = FillIndex(*tree, index);
  return index.size() == tree->entries.size() ? seconds : -1;
}

// Every folder's children added as one list, as readers add them. store_bytes_per_entry is the
// heap the store itself takes (its trees and id index; the entries are made before counting).
void AddPerFolder(benchmark::State& state) {
  double bytes_per_entry = 0;
  double count = 0;
  ds::bench::CompareTimed(
      state, 1,
      [&] {
        auto tree = MakeTree();
        auto store = NewStore();
        ds::bench::StartHeapCount();
        ds::TListOfEntries list;
        const double seconds = ds::bench::SecondsOf([&] {
          for (const auto& batch : tree->batches) {
            list.Clear();
            for (ds::TDataEntry* e : batch) list.Add(e);
            store->Add(&list);
          }
        });
        const int64_t heap = ds::bench::HeapBytesCounted();
        count = double(tree->entries.size());
        bytes_per_entry = double(heap) / count;
        Release(*tree);
        return seconds / count;
      },
      {{"index", [&] { return IndexRun() / count; }}}, "per_s", ds::bench::kRounds, 1);
  state.counters["entries"] = count;
  state.counters["store_bytes_per_entry"] = bytes_per_entry;
}
BENCHMARK(AddPerFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole tree as one list already in tree order.
void AddOneList(benchmark::State& state) {
  double bytes_per_entry = 0;
  double count = 0;
  ds::bench::CompareTimed(
      state, 1,
      [&] {
        auto tree = MakeTree();
        auto store = NewStore();
        ds::TListOfEntries list;
        list.SetCapacity(int32_t(tree->entries.size()));
        for (const auto& e : tree->entries) list.Add(e.get());
        list.Sort(ds::TComparison<ds::TDataEntry*>(ds::CompareEntriesByName));
        ds::bench::StartHeapCount();
        const double seconds = ds::bench::SecondsOf([&] { store->Add(&list); });
        const int64_t heap = ds::bench::HeapBytesCounted();
        count = double(tree->entries.size());
        bytes_per_entry = double(heap) / count;
        Release(*tree);
        return seconds / count;
      },
      {{"index", [&] { return IndexRun() / count; }}}, "per_s", ds::bench::kRounds, 1);
  state.counters["entries"] = count;
  state.counters["store_bytes_per_entry"] = bytes_per_entry;
}
BENCHMARK(AddOneList)->Iterations(1)->Unit(benchmark::kMillisecond);

struct Loaded {
  std::unique_ptr<Tree> tree;
  std::unique_ptr<ds::TDataStore> store;
};

Loaded Load() {
  Loaded loaded{MakeTree(), NewStore()};
  ds::TListOfEntries list;
  for (const auto& batch : loaded.tree->batches) {
    list.Clear();
    for (ds::TDataEntry* e : batch) list.Add(e);
    loaded.store->Add(&list);
  }
  Release(*loaded.tree);
  return loaded;
}

constexpr int kLookups = 100'000;

// The random paths every round looks up, as text and as components.
std::vector<std::string> RandomPaths() {
  std::mt19937 random(7);
  std::vector<std::string> paths;
  for (int i = 0; i < kLookups; ++i) {
    std::string path;
    for (int level = 1; level <= kFolderLevels; ++level) {
      path += "dir_" + std::to_string(random() % kFanOut) + "\\";
    }
    path += "file_" + std::to_string(random() % kFanOut) + ".txt";
    paths.push_back(std::move(path));
  }
  return paths;
}

// Full six-component paths looked up from the top.
void FindByPath(benchmark::State& state) {
  Loaded loaded = Load();
  Index index;
  for (const auto& batch : loaded.tree->batches) {
    for (ds::TDataEntry* e : batch) index.emplace(std::pair{e->DataParent(), e->EntryName()}, e);
  }
  const std::vector<std::string> paths = RandomPaths();
  ds::bench::Compare(
      state, kLookups,
      [&] {
        int64_t found = 0;
        for (const std::string& path : paths) {
          found += loaded.store->FindByPath(loaded.tree->top, path) != nullptr ? 1 : 0;
        }
        return found == kLookups;
      },
      {{"index",
        [&] {
          int64_t found = 0;
          for (const std::string& path : paths) {
            const ds::TDataEntry* at = loaded.tree->top;
            for (size_t from = 0; at != nullptr && from <= path.size();) {
              size_t to = path.find('\\', from);
              if (to == std::string::npos) to = path.size();
              const auto it = index.find(std::pair{at, path.substr(from, to - from)});
              at = it == index.end() ? nullptr : it->second;
              from = to + 1;
            }
            found += at != nullptr ? 1 : 0;
          }
          return found == kLookups;
        }}},
      "per_s", ds::bench::kRounds, 1);
}
BENCHMARK(FindByPath)->Iterations(1)->Unit(benchmark::kMillisecond);

// A path of many "**" over a chain of 30 folders that reaches nothing, **\**\**\**\*\none,
// beside the same search with one "**" (**\*\none) as the reference. Each (entry,
// component) pair is walked once, so the four-"**" search stays within a small factor of the
// one-"**" search (aim: vs_one_star above 0.1) instead of growing tenfold per "**".
void FindByPathManyStars(benchmark::State& state) {
  std::unique_ptr<ds::TDataStore> store = NewStore();
  ds::TDataEntry* top = nullptr;
  ds::TDataEntry* parent = nullptr;
  for (int i = 0; i <= 30; ++i) {
    auto e = ds::NewActualEntry<ds::TActualEntry>(parent, "d" + std::to_string(i));
    e->ds::TBaseEntry::SetStatus({ds::dstFolder});
    parent = e.get();
    if (top == nullptr) top = parent;
    ds::TListOfEntries list;
    list.Add(e.release());
    store->Add(&list);
  }
  constexpr int kSearches = 100;
  const auto searches = [&](const char* path) {
    return [&store, top, path] {
      int found = 0;
      for (int i = 0; i < kSearches; ++i) found += store->FindByPath(top, path) != nullptr ? 1 : 0;
      return found == 0;
    };
  };
  ds::bench::Compare(state, kSearches, searches("**\\**\\**\\**\\*\\none"),
                     {{"one_star", searches("**\\*\\none")}}, "per_s", ds::bench::kRounds, 1);
}
BENCHMARK(FindByPathManyStars)->Iterations(1)->Unit(benchmark::kMillisecond);

// 100,000 new files, 10 in each deepest folder of the first tenth of the tree.
std::vector<std::unique_ptr<ds::TActualEntry>> MoreFiles(const Tree& tree) {
  std::vector<std::unique_ptr<ds::TActualEntry>> more;
  std::vector<ds::TDataEntry*> deepest;
  for (const auto& batch : tree.batches) {
    if (!batch.empty() && batch[0]->EntryName().starts_with("file_")) {
      deepest.push_back(batch[0]->DataParent());
    }
  }
  for (size_t f = 0; f < deepest.size() / 10; ++f) {
    for (int i = 0; i < kFanOut; ++i) {
      more.push_back(
          ds::NewActualEntry<ds::TActualEntry>(deepest[f], "new_" + std::to_string(i) + ".txt"));
    }
  }
  return more;
}

// One thread walks every entry while another adds 100,000 more; the index is read under a
// std::shared_mutex while the writer adds under it.
void SnapshotReadWhileAdding(benchmark::State& state) {
  double seen_count = 0, added = 0, merge_seconds = 0;
  const auto ours = [&] {
    Loaded loaded = Load();
    std::vector<std::unique_ptr<ds::TActualEntry>> more = MoreFiles(*loaded.tree);
    std::thread writer([&] {
      ds::TListOfEntries list;
      for (size_t i = 0; i < more.size(); i += kFanOut) {
        list.Clear();
        for (size_t j = i; j < i + kFanOut; ++j) list.Add(more[j].get());
        loaded.store->Add(&list);
      }
    });
    ds::Stopwatch watch;
    int64_t seen = 0;
    {
      auto enumerator = loaded.store->GetEnumerator();
      while (enumerator->MoveNext()) ++seen;
    }  // the last reader leaves: what was added meanwhile is merged
    const double read_seconds = double(watch.ElapsedMicroseconds()) / 1e6;
    writer.join();
    merge_seconds = double(watch.ElapsedMicroseconds()) / 1e6;
    seen_count = double(seen);
    added = double(more.size());
    for (auto& e : more) e.release();
    return read_seconds / double(seen);
  };
  const auto reference = [&] {
    auto tree = MakeTree();
    Index index;
    FillIndex(*tree, index);
    std::vector<std::unique_ptr<ds::TActualEntry>> more = MoreFiles(*tree);
    std::shared_mutex lock;
    std::thread writer([&] {
      for (size_t i = 0; i < more.size(); i += kFanOut) {
        std::unique_lock exclusive(lock);
        for (size_t j = i; j < i + kFanOut; ++j) {
          index.emplace(std::pair{more[j]->DataParent(), more[j]->EntryName()}, more[j].get());
        }
      }
    });
    int64_t seen = 0;
    const double read_seconds = ds::bench::SecondsOf([&] {
      std::shared_lock shared(lock);
      for (const auto& item : index) seen += item.second != nullptr ? 1 : 0;
    });
    writer.join();
    return read_seconds / double(seen);
  };
  ds::bench::CompareTimed(state, 1, ours, {{"index", reference}}, "per_s", ds::bench::kRounds, 1);
  state.counters["entries_read"] = seen_count;
  state.counters["added_while_reading"] = added;
  state.counters["seconds_with_merge"] = merge_seconds;
}
BENCHMARK(SnapshotReadWhileAdding)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
