#include "foundation/system/Sync.h"

#include <gtest/gtest.h>

#include <thread>

namespace ds {
namespace {

TEST(Event, ManualResetStaysSetAutoResetReleasesOne) {
  Event manual(true);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  manual.Reset();
  EXPECT_EQ(manual.Wait(10), WaitResult::kTimeout);

  Event automatic(false, true);
  EXPECT_EQ(automatic.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(automatic.Wait(10), WaitResult::kTimeout);
}

TEST(Event, WaitForEitherReportsWhichAndTimesOut) {
  Event first(false), second(false);
  EXPECT_EQ(WaitForEither(first, second, 20), -1);
  second.Set();
  EXPECT_EQ(WaitForEither(first, second, 1000), 1);
  EXPECT_FALSE(second.IsSet());  // auto-reset taken
  first.Set();
  second.Set();
  EXPECT_EQ(WaitForEither(first, second, 1000), 0);  // the first wins
  std::jthread setter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    first.Set();
  });
  EXPECT_EQ(WaitForEither(first, second, kInfinite), 1);  // second still set from before
  EXPECT_EQ(WaitForEither(first, second, kInfinite), 0);
}

TEST(CountdownEvent, ReleasesWaitersAtZero) {
  CountdownEvent countdown(2);
  EXPECT_EQ(countdown.Wait(10), WaitResult::kTimeout);
  std::jthread worker([&] {
    EXPECT_FALSE(countdown.Signal());
    EXPECT_TRUE(countdown.Signal());
  });
  EXPECT_EQ(countdown.Wait(kInfinite), WaitResult::kSignaled);
  EXPECT_EQ(countdown.CurrentCount(), 0);
  EXPECT_FALSE(countdown.Signal());
}

TEST(Monitor, IsReentrant) {
  Monitor monitor;
  std::scoped_lock outer(monitor);
  std::scoped_lock inner(monitor);
  EXPECT_TRUE(monitor.TryEnter());
  monitor.Leave();
}

}  // namespace
}  // namespace ds
