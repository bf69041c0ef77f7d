// The memory of entries: the size of an empty extended entry, and the heap that one million
// of them take in a tree (1000 folders of 1000 files, each file named, children listed by
// their folders). Counters: bytes per entry (object and heap), and the entries' monitors,
// which cost nothing until an entry is first locked.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/entries/HeapCounter.h"
#include "entries/data/NamedEntries.h"

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;

void EmptyExtendedEntry(benchmark::State& state) {
  for (auto _ : state) {
    ds::bench::StartHeapCount();
    auto entry = ds::NewEntry<ds::TExtendedDataEntry>();
    const int64_t heap = ds::bench::HeapBytesCounted();
    benchmark::DoNotOptimize(entry.get());
    state.counters["object_bytes"] = double(sizeof(ds::TExtendedDataEntry));
    state.counters["heap_bytes"] = double(heap);
  }
  state.counters["actual_entry_bytes"] = double(sizeof(ds::TActualEntry));
  state.counters["data_entry_bytes"] = double(sizeof(ds::TDataEntry));
}
BENCHMARK(EmptyExtendedEntry)->Iterations(1);

void MillionEntriesInATree(benchmark::State& state) {
  for (auto _ : state) {
    ds::bench::StartHeapCount();
    auto root = ds::NewActualEntry<ds::TExtendedDataEntry>(nullptr, "Disk 0");
    std::vector<std::unique_ptr<ds::TExtendedDataEntry>> entries;
    entries.reserve(size_t{kFolders} * (kFilesPerFolder + 1));
    for (int f = 0; f < kFolders; ++f) {
      auto folder = ds::NewEntry<ds::TExtendedDataEntry>();
      folder->ds::TBaseEntry::SetStatus({ds::dstFolder});
      folder->SetEntryName("Folder " + std::to_string(f));
      root->AddChild(folder.get());
      for (int i = 0; i < kFilesPerFolder; ++i) {
        auto file = ds::NewActualEntry<ds::TExtendedDataEntry>(
            nullptr, "document_" + std::to_string(i) + ".txt");
        folder->AddChild(file.get());
        entries.push_back(std::move(file));
      }
      entries.push_back(std::move(folder));
    }
    const int64_t heap = ds::bench::HeapBytesCounted();
    const double count = double(entries.size());
    state.counters["entries"] = count;
    state.counters["heap_bytes_per_entry"] = double(heap) / count;
    state.counters["total_MB"] = double(heap) / (1 << 20);
    int64_t locked = 0;
    for (const auto& e : entries) locked += e->EntryMonitor().Allocated() ? 1 : 0;
    state.counters["monitors_made"] = double(locked);
    state.PauseTiming();
    entries.clear();
    root.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(MillionEntriesInATree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
