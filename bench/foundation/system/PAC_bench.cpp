// The progress object's hot calls, from one thread and from eight sharing one object (as the
// workers of one task share their task's), beside the same work on a bare std::atomic (the
// reference: what the call costs at the least), in 5 interleaved rounds of 2 million calls per
// thread. Reported, each as median, min and max: Mops (million calls per second, all threads
// together), atomic_Mops and vs_atomic (the atomic's time / ours).
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/Rounds.h"
#include "foundation/system/ProgramActivity.h"

namespace ds {
namespace {

constexpr int64_t kCalls = 2'000'000;

// One progress object shared by every thread of a run, with an observer that does nothing.
TPAC& SharedPAC() {
  static TPAC* pac = [] {
    static TPAC object(1);
    object.SetOnNotify([](TPAC*, TProgressUpdateType, TLogType, const std::string&) {});
    return &object;
  }();
  return *pac;
}

// body(thread) on each of `threads` threads at once.
std::function<bool()> OnThreads(int threads, const std::function<void(int)>& body) {
  return [threads, body] {
    std::vector<std::thread> all;
    for (int t = 0; t < threads; ++t) all.emplace_back(body, t);
    for (std::thread& t : all) t.join();
    return true;
  };
}

void Run(benchmark::State& state, const std::function<void(int)>& ours,
         const std::function<void(int)>& reference) {
  const int threads = static_cast<int>(state.range(0));
  bench::Compare(state, static_cast<double>(kCalls * threads), OnThreads(threads, ours),
                 {{"atomic", OnThreads(threads, reference)}}, "Mops");
}

std::atomic<int64_t> g_position{0};

// Each thread moves the position on by one step (the compare-exchange loop). The maximum is
// large enough that no run reaches it; the position notifies when it moves on the 3600-step
// scale.
void BM_IncCurrentProgress(benchmark::State& state) {
  TPAC& pac = SharedPAC();
  pac.SetMax(std::numeric_limits<int64_t>::max() / 2);
  pac.SetCurrentPosition(0);
  Run(
      state,
      [&](int) {
        for (int64_t i = 0; i < kCalls; ++i) pac.IncCurrentProgress(1);
      },
      [](int) {
        for (int64_t i = 0; i < kCalls; ++i) g_position.fetch_add(1);
      });
}
BENCHMARK(BM_IncCurrentProgress)->Arg(1)->Arg(8)->ArgName("threads")->Iterations(1);

// Each thread sets absolute positions of its own (the clamping compare-exchange).
void BM_SetCurrentPosition(benchmark::State& state) {
  TPAC& pac = SharedPAC();
  pac.SetMax(1'000'000'000);
  Run(
      state,
      [&](int t) {
        int64_t position = t;
        for (int64_t i = 0; i < kCalls; ++i) {
          pac.SetCurrentPosition(position);
          position = (position + 8) % 1'000'000'000;
        }
      },
      [](int t) {
        int64_t position = t;
        for (int64_t i = 0; i < kCalls; ++i) {
          g_position.store(position);
          position = (position + 8) % 1'000'000'000;
        }
      });
}
BENCHMARK(BM_SetCurrentPosition)->Arg(1)->Arg(8)->ArgName("threads")->Iterations(1);

// Each thread adds to one shared item counter; the notification is throttled.
void BM_IncItems(benchmark::State& state) {
  TPAC& pac = SharedPAC();
  Run(
      state,
      [&](int) {
        for (int64_t i = 0; i < kCalls; ++i) pac.IncItems(0, 1);
      },
      [](int) {
        for (int64_t i = 0; i < kCalls; ++i) g_position.fetch_add(1);
      });
}
BENCHMARK(BM_IncItems)->Arg(1)->Arg(8)->ArgName("threads")->Iterations(1);

}  // namespace
}  // namespace ds
