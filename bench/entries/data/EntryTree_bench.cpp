// The memory of entries: the size of an empty extended entry, and one million of them in a tree
// beside a plain tree of the same names (the reference), built in 5 interleaved rounds.
// Reported as median, min and max: per_s, plain_per_s, vs_plain (the plain tree's time / ours),
// heap_bytes_per_entry and plain_heap_bytes_per_entry.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "bench/entries/HeapCounter.h"
#include "bench/support/Rounds.h"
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

// The plain tree's node.
struct PlainNode {
  std::string name;
  PlainNode* parent = nullptr;
  uint32_t status = 0;
  std::vector<PlainNode*> children;
};

// 1000 folders of 1000 files, each file named, children listed by their folders. The plain
// tree's node holds its name, parent, status and child list: what a tree of named entries
// takes at the least. per_s counts entries made and linked per second. heap_bytes_per_entry
// includes the entries' monitors, which cost nothing until an entry is first locked.
void MillionEntriesInATree(benchmark::State& state) {
  const double count = double(kFolders) * (kFilesPerFolder + 1);
  double heap_per_entry = 0, plain_heap_per_entry = 0, monitors = 0;
  const auto ours = [&] {
    ds::bench::StartHeapCount();
    std::vector<std::unique_ptr<ds::TExtendedDataEntry>> entries;
    std::unique_ptr<ds::TExtendedDataEntry> root;
    const double seconds = ds::bench::SecondsOf([&] {
      root = ds::NewActualEntry<ds::TExtendedDataEntry>(nullptr, "Disk 0");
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
    });
    heap_per_entry = double(ds::bench::HeapBytesCounted()) / double(entries.size());
    int64_t locked = 0;
    for (const auto& e : entries) locked += e->EntryMonitor().Allocated() ? 1 : 0;
    monitors = double(locked);
    entries.clear();
    root.reset();
    return seconds / count;
  };
  const auto plain = [&] {
    ds::bench::StartHeapCount();
    std::vector<std::unique_ptr<PlainNode>> nodes;
    const double seconds = ds::bench::SecondsOf([&] {
      auto root = std::make_unique<PlainNode>();
      root->name = "Disk 0";
      nodes.reserve(size_t{kFolders} * (kFilesPerFolder + 1) + 1);
      for (int f = 0; f < kFolders; ++f) {
        auto folder = std::make_unique<PlainNode>();
        folder->status = 1;
        folder->name = "Folder " + std::to_string(f);
        folder->parent = root.get();
        root->children.push_back(folder.get());
        for (int i = 0; i < kFilesPerFolder; ++i) {
          auto file = std::make_unique<PlainNode>();
          file->name = "document_" + std::to_string(i) + ".txt";
          file->parent = folder.get();
          folder->children.push_back(file.get());
          nodes.push_back(std::move(file));
        }
        nodes.push_back(std::move(folder));
      }
      nodes.push_back(std::move(root));
    });
    plain_heap_per_entry = double(ds::bench::HeapBytesCounted()) / count;
    return nodes.size() == size_t(count) + 1 ? seconds / count : -1;
  };
  ds::bench::CompareTimed(state, 1, ours, {{"plain", plain}}, "per_s", ds::bench::kRounds, 1);
  state.counters["entries"] = count;
  state.counters["heap_bytes_per_entry"] = heap_per_entry;
  state.counters["plain_heap_bytes_per_entry"] = plain_heap_per_entry;
  state.counters["total_MB"] = heap_per_entry * count / (1 << 20);
  state.counters["monitors_made"] = monitors;
}
BENCHMARK(MillionEntriesInATree)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
