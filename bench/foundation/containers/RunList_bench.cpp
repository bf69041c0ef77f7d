// Logical position search over a run list of one million runs of random lengths, at random
// positions: TRunList.FindAbsoluteOffset beside std::upper_bound over a full array of run
// starts (the plain alternative, the reference), in 5 interleaved rounds of 4 million
// searches each. Reported, each as median, min and max: Mops (million searches per second),
// upper_bound_Mops and vs_upper_bound (its time / ours).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "bench/support/Rounds.h"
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

constexpr size_t kSearches = size_t{4} << 20;

void RunListFindAbsoluteOffset(benchmark::State& state) {
  const Fixture& f = Shared();
  ds::bench::Compare(
      state, kSearches,
      [&] {
        int64_t sum = 0;
        for (size_t i = 0; i < kSearches; ++i) {
          int32_t index = 0;
          int64_t start = 0;
          if (!f.list.FindAbsoluteOffset(f.values[i & (kLookups - 1)], index, start)) return false;
          sum += index + start;
        }
        benchmark::DoNotOptimize(sum);
        return true;
      },
      {{"upper_bound",
        [&] {
          int64_t sum = 0;
          for (size_t i = 0; i < kSearches; ++i) {
            const int64_t value = f.values[i & (kLookups - 1)];
            const auto at = std::upper_bound(f.starts.begin(), f.starts.end(), value) - 1;
            sum += at - f.starts.begin() + *at;
          }
          benchmark::DoNotOptimize(sum);
          return true;
        }}},
      "Mops");
}
BENCHMARK(RunListFindAbsoluteOffset)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
