// The process-wide synchronisation objects on their common paths, beside what the standard
// library gives for the same (the reference), in 5 interleaved rounds of 20 million calls
// per thread: a singleton getter whose object exists (beside a function-local static), from
// 1 and 4 threads; the global lock entered and left uncontended (beside a std::mutex).
// Reported, each as median, min and max: Mops (million calls per second, all threads
// together), <reference>_Mops and vs_<reference> (its time / ours).
#include "foundation/system/PLSyncObjs.h"

#include <benchmark/benchmark.h>

#include <mutex>
#include <thread>
#include <vector>

#include "bench/support/Rounds.h"

namespace ds {
namespace {

constexpr int64_t kCalls = 20'000'000;

std::function<bool()> OnThreads(int threads, const std::function<void()>& body) {
  return [threads, body] {
    std::vector<std::thread> all;
    for (int t = 0; t < threads; ++t) all.emplace_back(body);
    for (std::thread& t : all) t.join();
    return true;
  };
}

int& LocalStatic() {
  static int value = 0;
  return value;
}

void BM_LazySingletonExisting(benchmark::State& state) {
  InitPLSyncObjs();
  static LazySingleton<int> singleton;
  singleton.Get();
  const int threads = static_cast<int>(state.range(0));
  bench::Compare(state, static_cast<double>(kCalls * threads),
                 OnThreads(threads,
                           [] {
                             for (int64_t i = 0; i < kCalls; ++i)
                               benchmark::DoNotOptimize(&singleton.Get());
                           }),
                 {{"local_static", OnThreads(threads,
                                             [] {
                                               for (int64_t i = 0; i < kCalls; ++i)
                                                 benchmark::DoNotOptimize(&LocalStatic());
                                             })}},
                 "Mops");
  FinalizePLSyncObjs();
}
BENCHMARK(BM_LazySingletonExisting)->Arg(1)->Arg(4)->ArgName("threads")->Iterations(1);

void BM_GlobalLockEnterLeave(benchmark::State& state) {
  InitPLSyncObjs();
  std::mutex mutex;
  bench::Compare(
      state, static_cast<double>(kCalls),
      [] {
        for (int64_t i = 0; i < kCalls; ++i) {
          EnterGlobalLock();
          LeaveGlobalLock();
        }
        return true;
      },
      {{"mutex",
        [&] {
          for (int64_t i = 0; i < kCalls; ++i) {
            mutex.lock();
            benchmark::ClobberMemory();
            mutex.unlock();
          }
          return true;
        }}},
      "Mops");
  FinalizePLSyncObjs();
}
BENCHMARK(BM_GlobalLockEnterLeave)->Iterations(1);

}  // namespace
}  // namespace ds
