/*
 * Checks Event, in its manual- and auto-reset forms, waiting on two or several events,
 * CountdownEvent and the reentrant Monitor. Timeouts of 0 to 20 ms keep the negative checks short,
 * and jthread setters join when they go out of scope.
 */
#include "foundation/system/Sync.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ds {
namespace {

TEST(Event, ManualResetStaysSetAutoResetReleasesOne) {
  Event manual(true);
  manual.Set();
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(manual.Wait(0), WaitResult::kSignaled);
  manual.Reset();
  EXPECT_EQ(manual.Wait(10), WaitResult::kTimeout);

  // Event(false, true) is auto-reset and starts set, so the first wait takes the signal.
  Event automatic(false, true);
  EXPECT_EQ(automatic.Wait(0), WaitResult::kSignaled);
  EXPECT_EQ(automatic.Wait(10), WaitResult::kTimeout);
}

// WaitForEither returns 0 or 1 for the event it took and -1 on timeout. When both events are set
// it prefers the first and takes only that one.
TEST(Event, WaitForEitherReportsWhichAndTimesOut) {
  Event first(false), second(false);
  EXPECT_EQ(WaitForEither(first, second, 20), -1);
  second.Set();
  EXPECT_EQ(WaitForEither(first, second, 1000), 1);
  EXPECT_FALSE(second.IsSet());  // auto-reset taken
  first.Set();
  second.Set();
  EXPECT_EQ(WaitForEither(first, second, 1000), 0);       // the first wins
  EXPECT_EQ(WaitForEither(first, second, kInfinite), 1);  // second still set from before
  std::jthread setter([&] { first.Set(); });
  EXPECT_EQ(WaitForEither(first, second, kInfinite), 0);  // set by another thread
}

TEST(Event, WaitForAnyTakesTheLowestSetIndexOnly) {
  struct Case {
    std::vector<int> set;
    int expected;
  };
  for (const Case& c : {Case{{}, -1}, Case{{2}, 2}, Case{{1, 2}, 1}, Case{{0, 1, 2}, 0}}) {
    SCOPED_TRACE(c.expected);
    Event automatic0(false), automatic1(false), manual2(true);
    Event* const events[] = {&automatic0, &automatic1, &manual2};
    for (const int i : c.set) events[i]->Set();
    EXPECT_EQ(WaitForAny(events, 10), c.expected);
    for (const int i : c.set) {
      // Only the event returned is taken; a manual-reset one stays set all the same.
      EXPECT_EQ(events[i]->IsSet(), i != c.expected || i == 2) << i;
    }
  }
  Event only(false);
  Event* const one[] = {&only};
  std::jthread setter([&] { only.Set(); });
  EXPECT_EQ(WaitForAny(one, kInfinite), 0);
}

// Signal returns true only for the call that reaches zero; a further Signal returns false.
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

// The thread holding the monitor may enter it again through scoped_lock or TryEnter; Leave undoes
// only the TryEnter.
TEST(Monitor, IsReentrant) {
  Monitor monitor;
  std::scoped_lock outer(monitor);
  std::scoped_lock inner(monitor);
  EXPECT_TRUE(monitor.TryEnter());
  monitor.Leave();
}

}  // namespace
}  // namespace ds
