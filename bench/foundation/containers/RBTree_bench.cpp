// Insert, find and erase of one million 64-bit keys in random order, and a load of sorted keys
// with hints: TRBTree beside std::set (the reference) in 5 interleaved rounds, each round one
// pass of a million keys on each. Reported, each as median, min and max: Mops (million keys
// per second), std_set_Mops and vs_std_set (std::set's time / ours). Building the container
// for find and erase, and freeing it after insert, are outside the time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <set>
#include <vector>

#include "bench/support/Rounds.h"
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

using ds::bench::SecondsOf;
using Tree = ds::TRBTree<int64_t>;

double TreeInsert() {
  Tree tree(CompareInt);
  const double s = SecondsOf([&] {
    for (int64_t k : ShuffledKeys()) tree.Add(k);
  });
  return tree.Count() == kKeys ? s : -1;
}

double SetInsert() {
  std::set<int64_t> set;
  const double s = SecondsOf([&] {
    for (int64_t k : ShuffledKeys()) set.insert(k);
  });
  return static_cast<int64_t>(set.size()) == kKeys ? s : -1;
}

double TreeFind(const Tree& tree) {
  int64_t found = 0;
  const double s = SecondsOf([&] {
    for (int64_t k : OtherOrder()) found += tree.Find(k) != nullptr;
  });
  return found == kKeys ? s : -1;
}

double SetFind(const std::set<int64_t>& set) {
  int64_t found = 0;
  const double s = SecondsOf([&] {
    for (int64_t k : OtherOrder()) found += set.find(k) != set.end();
  });
  return found == kKeys ? s : -1;
}

double TreeErase() {
  Tree tree(CompareInt);
  for (int64_t k : ShuffledKeys()) tree.Add(k);
  const double s = SecondsOf([&] {
    for (int64_t k : OtherOrder()) tree.Delete(k);
  });
  return tree.Count() == 0 ? s : -1;
}

double SetErase() {
  std::set<int64_t> set(ShuffledKeys().begin(), ShuffledKeys().end());
  const double s = SecondsOf([&] {
    for (int64_t k : OtherOrder()) set.erase(k);
  });
  return set.empty() ? s : -1;
}

// Sorted keys with the previous node as hint, against std::set's end() hint.
double TreeHintedAppend() {
  Tree tree(CompareInt);
  const double s = SecondsOf([&] {
    Tree::PRBNode previous = nullptr;
    for (int64_t k = 0; k < kKeys; ++k) previous = tree.Add(k, previous);
  });
  return tree.Count() == kKeys ? s : -1;
}

double SetHintedAppend() {
  std::set<int64_t> set;
  const double s = SecondsOf([&] {
    for (int64_t k = 0; k < kKeys; ++k) set.insert(set.end(), k);
  });
  return static_cast<int64_t>(set.size()) == kKeys ? s : -1;
}

void Run(benchmark::State& state, double (*ours)(), double (*theirs)()) {
  ds::bench::CompareTimed(state, kKeys, ours, {{"std_set", theirs}}, "Mops");
}

void RBTreeInsert(benchmark::State& state) { Run(state, TreeInsert, SetInsert); }
void RBTreeErase(benchmark::State& state) { Run(state, TreeErase, SetErase); }
void RBTreeHintedAppend(benchmark::State& state) { Run(state, TreeHintedAppend, SetHintedAppend); }
void RBTreeFind(benchmark::State& state) {
  Tree tree(CompareInt);
  for (int64_t k : ShuffledKeys()) tree.Add(k);
  const std::set<int64_t> set(ShuffledKeys().begin(), ShuffledKeys().end());
  ds::bench::CompareTimed(
      state, kKeys, [&] { return TreeFind(tree); }, {{"std_set", [&] { return SetFind(set); }}},
      "Mops");
}

BENCHMARK(RBTreeInsert)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RBTreeFind)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RBTreeErase)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(RBTreeHintedAppend)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
