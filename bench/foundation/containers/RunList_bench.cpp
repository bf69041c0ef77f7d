// Logical position search over a run list of one million runs of random lengths, at random
// positions: TRunList.FindAbsoluteOffset, and std::upper_bound over a full array of run
// starts as the plain alternative. The time per iteration is the cost of one search.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "foundation/containers/RunLists.h"

namespace {

constexpr int32_t kRuns = 1'000'000;
constexpr size_t kLookups = 1 << 16;

struct Fixture {
  Fixture() {
    std::mt19937_64 random(42);
    std::uniform_int_distribution<int64_t> length(1, 4096);
    int64_t offset = 0;
    int64_t total = 0;
    for (int32_t i = 0; i < kRuns; ++i) {
      const int64_t n = length(random);
      list.Add(i % 10 == 9 ? ds::kSparseOffset : offset, n);  // every tenth run a hole
      starts.push_back(total);
      offset += n + length(random);
      total += n;
    }
    std::uniform_int_distribution<int64_t> position(0, total - 1);
    for (size_t i = 0; i < kLookups; ++i) values.push_back(position(random));
  }

  ds::TRunList list;
  std::vector<int64_t> starts;  // the start of every run, for the plain search
  std::vector<int64_t> values;  // positions to look up
};

const Fixture& Shared() {
  static const Fixture fixture;
  return fixture;
}

void RunListFindAbsoluteOffset(benchmark::State& state) {
  const Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    int32_t index;
    int64_t start;
    const bool found = f.list.FindAbsoluteOffset(f.values[i++ & (kLookups - 1)], index, start);
    benchmark::DoNotOptimize(found);
    benchmark::DoNotOptimize(index);
    benchmark::DoNotOptimize(start);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(RunListFindAbsoluteOffset);

void PrefixSumUpperBound(benchmark::State& state) {
  const Fixture& f = Shared();
  size_t i = 0;
  for (auto _ : state) {
    const int64_t value = f.values[i++ & (kLookups - 1)];
    const auto at = std::upper_bound(f.starts.begin(), f.starts.end(), value) - 1;
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(PrefixSumUpperBound);

}  // namespace
