#include "foundation/system/LazyMonitor.h"

#include <gtest/gtest.h>

#include <latch>
#include <thread>
#include <vector>

namespace ds {
namespace {

TEST(LazyMonitor, CostsOnePointerUntilFirstLocked) {
  static_assert(sizeof(LazyMonitor) == sizeof(void*));
  LazyMonitor monitor;
  EXPECT_FALSE(monitor.Allocated());
  {
    std::scoped_lock lock(monitor);
    EXPECT_TRUE(monitor.Allocated());
    // Re-entrant: the holder may enter again.
    EXPECT_TRUE(monitor.TryEnter());
    monitor.Leave();
  }
  EXPECT_TRUE(monitor.Allocated());
}

// The threads of a round start together and race for the first lock, which makes the mutex;
// a few locks each then show that they all got the same one. (Many locks per round only
// measured how a loaded machine schedules threads that yield while holding a lock.)
TEST(LazyMonitor, ThreadsRacingForTheFirstLockShareOneMutex) {
  for (int round = 0; round < 50; ++round) {
    LazyMonitor monitor;
    int64_t counter = 0;  // guarded by monitor
    constexpr int kThreads = 8, kEach = 10;
    std::latch start(kThreads);
    {
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&] {
          start.arrive_and_wait();
          for (int i = 0; i < kEach; ++i) {
            std::scoped_lock lock(monitor);
            const int64_t seen = counter;
            std::this_thread::yield();
            counter = seen + 1;
          }
        });
      }
    }
    ASSERT_EQ(counter, kThreads * kEach);
  }
}

TEST(LazyMonitor, TryEnterFailsWhileAnotherThreadHoldsIt) {
  LazyMonitor monitor;
  monitor.Enter();
  bool got = true;
  std::thread([&] { got = monitor.TryEnter(); }).join();
  EXPECT_FALSE(got);
  monitor.Leave();
  std::thread([&] {
    got = monitor.TryEnter();
    if (got) monitor.Leave();
  }).join();
  EXPECT_TRUE(got);
}

}  // namespace
}  // namespace ds
