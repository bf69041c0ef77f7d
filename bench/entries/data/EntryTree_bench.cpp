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

#include "entries/data/NamedEntries.h"

namespace {

// Every heap byte the program asks for while counting is on.
std::atomic<int64_t> g_heap_bytes{0};
std::atomic<bool> g_counting{false};

}  // namespace

// The replacements pair operator new with free on purpose: both sides are malloc's.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t size) {
  if (g_counting.load(std::memory_order_relaxed)) g_heap_bytes.fetch_add(int64_t(size));
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

constexpr int kFolders = 1000;
constexpr int kFilesPerFolder = 1000;

void EmptyExtendedEntry(benchmark::State& state) {
  for (auto _ : state) {
    g_heap_bytes = 0;
    g_counting = true;
    auto entry = ds::NewEntry<ds::TExtendedDataEntry>();
    g_counting = false;
    benchmark::DoNotOptimize(entry.get());
    state.counters["object_bytes"] = double(sizeof(ds::TExtendedDataEntry));
    state.counters["heap_bytes"] = double(g_heap_bytes.load());
  }
  state.counters["actual_entry_bytes"] = double(sizeof(ds::TActualEntry));
  state.counters["data_entry_bytes"] = double(sizeof(ds::TDataEntry));
}
BENCHMARK(EmptyExtendedEntry)->Iterations(1);

void MillionEntriesInATree(benchmark::State& state) {
  for (auto _ : state) {
    g_heap_bytes = 0;
    g_counting = true;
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
    g_counting = false;
    const double count = double(entries.size());
    state.counters["entries"] = count;
    state.counters["heap_bytes_per_entry"] = double(g_heap_bytes.load()) / count;
    state.counters["total_MB"] = double(g_heap_bytes.load()) / (1 << 20);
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
