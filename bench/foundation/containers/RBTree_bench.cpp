// Insert, find and erase of one million 64-bit keys in random order: TRBTree against
// std::set. Compare the per-item times of the pairs RBTree* / StdSet*.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "foundation/containers/rbtreeGeneric.h"

namespace {

constexpr int64_t kKeys = 1'000'000;

int32_t CompareInt(const int64_t& a, const int64_t& b) { return a < b ? -1 : (a > b ? 1 : 0); }

const std::vector<int64_t>& ShuffledKeys() {
  static const std::vector<int64_t> keys = [] {
    std::vector<int64_t> k(kKeys);
    std::iota(k.begin(), k.end(), 0);
    std::shuffle(k.begin(), k.end(), std::mt19937_64(42));
    return k;
  }();
  return keys;
}

// The same keys in another random order, for lookups and removal.
const std::vector<int64_t>& OtherOrder() {
  static const std::vector<int64_t> keys = [] {
    std::vector<int64_t> k = ShuffledKeys();
    std::shuffle(k.begin(), k.end(), std::mt19937_64(7));
    return k;
  }();
  return keys;
}

void RBTreeInsert(benchmark::State& state) {
  for (auto _ : state) {
    ds::TRBTree<int64_t> tree(CompareInt);
    for (int64_t k : ShuffledKeys()) tree.Add(k);
    benchmark::DoNotOptimize(tree.Count());
    state.PauseTiming();  // destruction is not insertion
    tree.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void StdSetInsert(benchmark::State& state) {
  for (auto _ : state) {
    std::set<int64_t> set;
    for (int64_t k : ShuffledKeys()) set.insert(k);
    benchmark::DoNotOptimize(set.size());
    state.PauseTiming();
    set.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void RBTreeFind(benchmark::State& state) {
  ds::TRBTree<int64_t> tree(CompareInt);
  for (int64_t k : ShuffledKeys()) tree.Add(k);
  for (auto _ : state) {
    int64_t found = 0;
    for (int64_t k : OtherOrder()) found += tree.Find(k) != nullptr;
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void StdSetFind(benchmark::State& state) {
  std::set<int64_t> set(ShuffledKeys().begin(), ShuffledKeys().end());
  for (auto _ : state) {
    int64_t found = 0;
    for (int64_t k : OtherOrder()) found += set.find(k) != set.end();
    benchmark::DoNotOptimize(found);
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void RBTreeErase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    ds::TRBTree<int64_t> tree(CompareInt);
    for (int64_t k : ShuffledKeys()) tree.Add(k);
    state.ResumeTiming();
    for (int64_t k : OtherOrder()) tree.Delete(k);
    benchmark::DoNotOptimize(tree.Count());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void StdSetErase(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    std::set<int64_t> set(ShuffledKeys().begin(), ShuffledKeys().end());
    state.ResumeTiming();
    for (int64_t k : OtherOrder()) set.erase(k);
    benchmark::DoNotOptimize(set.size());
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

// Loading sorted keys with the previous node as hint, against std::set's end() hint.
void RBTreeHintedAppend(benchmark::State& state) {
  for (auto _ : state) {
    ds::TRBTree<int64_t> tree(CompareInt);
    ds::TRBTree<int64_t>::PRBNode previous = nullptr;
    for (int64_t k = 0; k < kKeys; ++k) previous = tree.Add(k, previous);
    benchmark::DoNotOptimize(tree.Count());
    state.PauseTiming();
    tree.Clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

void StdSetHintedAppend(benchmark::State& state) {
  for (auto _ : state) {
    std::set<int64_t> set;
    for (int64_t k = 0; k < kKeys; ++k) set.insert(set.end(), k);
    benchmark::DoNotOptimize(set.size());
    state.PauseTiming();
    set.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}

BENCHMARK(RBTreeInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(StdSetInsert)->Unit(benchmark::kMillisecond);
BENCHMARK(RBTreeFind)->Unit(benchmark::kMillisecond);
BENCHMARK(StdSetFind)->Unit(benchmark::kMillisecond);
BENCHMARK(RBTreeErase)->Unit(benchmark::kMillisecond);
BENCHMARK(StdSetErase)->Unit(benchmark::kMillisecond);
BENCHMARK(RBTreeHintedAppend)->Unit(benchmark::kMillisecond);
BENCHMARK(StdSetHintedAppend)->Unit(benchmark::kMillisecond);

}  // namespace
