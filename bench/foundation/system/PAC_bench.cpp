#include <benchmark/benchmark.h>

#include <cstdint>
#include <limits>
#include <string>

#include "foundation/system/ProgramActivity.h"

namespace ds {
namespace {

// One progress object shared by every thread of a run, with an observer that does nothing,
// as workers of one task share their task's object.
TPAC& SharedPAC() {
  static TPAC* pac = [] {
    static TPAC object(1);
    object.SetOnNotify([](TPAC*, TProgressUpdateType, TLogType, const std::string&) {});
    return &object;
  }();
  return *pac;
}

void ReportRate(benchmark::State& state) {
  state.counters["updates/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Each thread moves the position on by one step (the compare-exchange loop). The maximum is
// large enough that no run reaches it; the position notifies when it moves on the
// 3600-step scale.
void BM_IncCurrentProgress(benchmark::State& state) {
  TPAC& pac = SharedPAC();
  if (state.thread_index() == 0) {
    pac.SetMax(std::numeric_limits<int64_t>::max() / 2);
    pac.SetCurrentPosition(0);
  }
  for (auto _ : state) pac.IncCurrentProgress(1);
  ReportRate(state);
}
BENCHMARK(BM_IncCurrentProgress)->Threads(1)->Threads(8)->UseRealTime();

// Each thread sets absolute positions of its own (the clamping compare-exchange).
void BM_SetCurrentPosition(benchmark::State& state) {
  TPAC& pac = SharedPAC();
  if (state.thread_index() == 0) pac.SetMax(1'000'000'000);
  int64_t position = state.thread_index();
  for (auto _ : state) {
    pac.SetCurrentPosition(position);
    position = (position + 8) % 1'000'000'000;
  }
  ReportRate(state);
}
BENCHMARK(BM_SetCurrentPosition)->Threads(1)->Threads(8)->UseRealTime();

// Each thread adds to one shared item counter; the notification is throttled.
void BM_IncItems(benchmark::State& state) {
  TPAC& pac = SharedPAC();
  for (auto _ : state) pac.IncItems(0, 1);
  ReportRate(state);
}
BENCHMARK(BM_IncItems)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
}  // namespace ds
