// The versioned store with one million files in a six-level tree (10 folders per folder over
// five levels, 10 files in each of the 100,000 deepest folders: 1,111,111 entries in all).
//   - AddPerFolder: every folder's children added as one list, as readers add them;
//   - AddOneList: the whole tree as one list already in tree order;
//   - FindByPath: full six-component paths looked up from the top;
//   - SnapshotReadWhileAdding: one thread walks every entry while another adds 100,000 more.
// Counters: seconds and entries per second, and the heap the store itself takes per entry
// (its trees and id index; the entries are made before counting starts). Aims: all added in
// under 2 s, under 300 bytes of store per entry. The trace channel is muted: with a viewer
// listening, every Add also sends one trace record.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/entries/HeapCounter.h"
#include "entries/data/NamedEntries.h"
#include "entries/store/DataStorage.h"
#include "entries/store/DataStores.h"
#include "foundation/system/PLSyncObjs.h"
#include "foundation/system/Sync.h"
#include "foundation/trace/UDebug.h"

namespace {

constexpr int kFanOut = 10;
constexpr int kFolderLevels = 5;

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

void AddPerFolder(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = MakeTree();
    auto store = NewStore();
    state.ResumeTiming();
    ds::bench::StartHeapCount();
    ds::Stopwatch watch;
    ds::TListOfEntries list;
    for (const auto& batch : tree->batches) {
      list.Clear();
      for (ds::TDataEntry* e : batch) list.Add(e);
      store->Add(&list);
    }
    const double seconds = double(watch.ElapsedMicroseconds()) / 1e6;
    const int64_t heap = ds::bench::HeapBytesCounted();
    const double count = double(tree->entries.size());
    state.counters["entries"] = count;
    state.counters["seconds"] = seconds;
    state.counters["entries_per_s"] = count / seconds;
    state.counters["store_bytes_per_entry"] = double(heap) / count;
    state.PauseTiming();
    Release(*tree);
    store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(AddPerFolder)->Iterations(1)->Unit(benchmark::kMillisecond);

void AddOneList(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto tree = MakeTree();
    auto store = NewStore();
    ds::TListOfEntries list;
    list.SetCapacity(int32_t(tree->entries.size()));
    for (const auto& e : tree->entries) list.Add(e.get());
    list.Sort(ds::TComparison<ds::TDataEntry*>(ds::CompareEntriesByName));
    state.ResumeTiming();
    ds::bench::StartHeapCount();
    ds::Stopwatch watch;
    store->Add(&list);
    const double seconds = double(watch.ElapsedMicroseconds()) / 1e6;
    const int64_t heap = ds::bench::HeapBytesCounted();
    const double count = double(tree->entries.size());
    state.counters["seconds"] = seconds;
    state.counters["entries_per_s"] = count / seconds;
    state.counters["store_bytes_per_entry"] = double(heap) / count;
    state.PauseTiming();
    Release(*tree);
    store.reset();
    state.ResumeTiming();
  }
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

void FindByPath(benchmark::State& state) {
  Loaded loaded = Load();
  std::mt19937 random(7);
  int64_t found = 0;
  for (auto _ : state) {
    std::string path;
    for (int level = 1; level <= kFolderLevels; ++level) {
      path += "dir_" + std::to_string(random() % kFanOut) + "\\";
    }
    path += "file_" + std::to_string(random() % kFanOut) + ".txt";
    found += loaded.store->FindByPath(loaded.tree->top, path) != nullptr ? 1 : 0;
  }
  state.counters["found"] = double(found);
  state.counters["lookups_per_s"] =
      benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(FindByPath)->Unit(benchmark::kMicrosecond);

void SnapshotReadWhileAdding(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Loaded loaded = Load();
    // 100,000 new files, 10 in each deepest folder of the first tenth of the tree.
    std::vector<std::unique_ptr<ds::TActualEntry>> more;
    std::vector<ds::TDataEntry*> deepest;
    for (const auto& batch : loaded.tree->batches) {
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
    state.ResumeTiming();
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
    const double total_seconds = double(watch.ElapsedMicroseconds()) / 1e6;
    state.counters["read_seconds"] = read_seconds;
    state.counters["entries_read"] = double(seen);
    state.counters["read_entries_per_s"] = double(seen) / read_seconds;
    state.counters["added_while_reading"] = double(more.size());
    state.counters["seconds_with_merge"] = total_seconds;
    state.PauseTiming();
    for (auto& e : more) e.release();
    loaded.store.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(SnapshotReadWhileAdding)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
