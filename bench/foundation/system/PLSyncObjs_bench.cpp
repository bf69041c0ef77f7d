#include "foundation/system/PLSyncObjs.h"

#include <benchmark/benchmark.h>

namespace ds {
namespace {

// The common path of a singleton getter: the object exists, no lock is taken.
void BM_LazySingletonExisting(benchmark::State& state) {
  InitPLSyncObjs();
  static LazySingleton<int> singleton;
  singleton.Get();
  for (auto _ : state) benchmark::DoNotOptimize(&singleton.Get());
  FinalizePLSyncObjs();
}
BENCHMARK(BM_LazySingletonExisting)->ThreadRange(1, 4);

// Entering and leaving the global lock once, uncontended.
void BM_GlobalLockEnterLeave(benchmark::State& state) {
  InitPLSyncObjs();
  for (auto _ : state) {
    EnterGlobalLock();
    LeaveGlobalLock();
  }
  FinalizePLSyncObjs();
}
BENCHMARK(BM_GlobalLockEnterLeave);

}  // namespace
}  // namespace ds
