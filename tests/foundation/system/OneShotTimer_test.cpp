#include "foundation/system/OneShotTimer.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/trace/UDebug.h"
#include "tests/support/TraceEvents.h"
#include "tests/support/TraceListener.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Long enough for any run the tests wait for, even on a loaded machine.
constexpr auto kEventually = 10s;

// Counts the runs of a handler; the tests wait on it for "at least n runs".
class RunCounter {
 public:
  void Count() {
    std::scoped_lock lock(FLock);
    ++FRuns;
    FStarts.push_back(Clock::now());
    FChanged.notify_all();
  }
  bool WaitForAtLeast(int runs) {
    std::unique_lock lock(FLock);
    return FChanged.wait_for(lock, kEventually, [&] { return FRuns >= runs; });
  }
  int Runs() const {
    std::scoped_lock lock(FLock);
    return FRuns;
  }
  Clock::time_point Start(size_t run) const {
    std::scoped_lock lock(FLock);
    return FStarts.at(run);
  }

 private:
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  int FRuns = 0;
  std::vector<Clock::time_point> FStarts;
};

TEST(TConsoleTimer, StartsDisabledWithTheDefaultIntervalAndNeverFiresUntilEnabled) {
  RunCounter counter;
  {
    TConsoleTimer timer;
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 1000u);
    timer.SetInterval(1);
    timer.SetOnTimer([&](TObject*) { counter.Count(); });
    std::this_thread::sleep_for(30ms);
  }  // destruction of a timer that never ran returns without waiting for any interval
  EXPECT_EQ(counter.Runs(), 0);
}

TEST(TConsoleTimer, ThreadIsNamedAfterTheTimerOrItsClassCutTo15Bytes) {
  struct Case {
    const char* asked;
    const char* full;
    const char* kernel;
  };
  for (const Case c :
       {Case{"", "TConsoleTimer", "TConsoleTimer"}, Case{"Stats", "Stats", "Stats"},
        Case{"DataStore BroadCast Timer", "DataStore BroadCast Timer", "DataStore Broad"}}) {
    SCOPED_TRACE(c.asked);
    std::mutex lock;
    std::string seen;
    RunCounter counter;
    TConsoleTimer timer(c.asked);
    EXPECT_EQ(timer.ThreadName(), c.full);
    timer.SetOnTimer([&](TObject* sender) {
      EXPECT_EQ(sender, &timer);
      char name[16] = {};
      pthread_getname_np(pthread_self(), name, sizeof name);
      {
        std::scoped_lock guard(lock);
        seen = name;
      }
      counter.Count();
    });
    timer.EnableAndRun();
    ASSERT_TRUE(counter.WaitForAtLeast(1));
    std::scoped_lock guard(lock);
    EXPECT_EQ(seen, c.kernel);
  }
}

TEST(TConsoleTimer, EnabledTimerWaitsOneIntervalEnableAndRunFiresAtOnce) {
  RunCounter counter;
  TConsoleTimer timer("Wait Test");
  timer.SetInterval(60000);
  timer.SetOnTimer([&](TObject*) { counter.Count(); });
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(counter.Runs(), 0);  // the first run is a minute away

  timer.EnableAndRun();  // already enabled: runs at once all the same
  ASSERT_TRUE(counter.WaitForAtLeast(1));

  TConsoleTimer fresh("Fresh");
  RunCounter fresh_counter;
  fresh.SetInterval(60000);
  fresh.SetOnTimer([&](TObject*) { fresh_counter.Count(); });
  fresh.EnableAndRun();
  EXPECT_TRUE(fresh_counter.WaitForAtLeast(1));
}

TEST(TConsoleTimer, KeepsFiringWhileEnabled) {
  RunCounter counter;
  TConsoleTimer timer("Repeat");
  timer.SetInterval(2);
  timer.SetOnTimer([&](TObject*) { counter.Count(); });
  timer.SetEnabled(true);
  EXPECT_TRUE(counter.WaitForAtLeast(5));
}

TEST(TConsoleTimer, AHandlerLongerThanTheIntervalIsFollowedAtOnce) {
  // Each run takes 400 ms on a 300 ms interval: the next starts as the previous returns,
  // not 300 ms later.
  RunCounter counter;
  TConsoleTimer timer("Slow Handler");
  timer.SetInterval(300);
  timer.SetOnTimer([&](TObject*) {
    counter.Count();
    std::this_thread::sleep_for(400ms);
  });
  timer.EnableAndRun();
  ASSERT_TRUE(counter.WaitForAtLeast(2));
  const auto gap = counter.Start(1) - counter.Start(0);
  EXPECT_GE(gap, 400ms);
  EXPECT_LT(gap, 400ms + 250ms);  // well below another full interval
  timer.SetEnabled(false);
}

TEST(TConsoleTimer, DisablingDuringAWaitStillRunsOnceThenStops) {
  RunCounter counter;
  TConsoleTimer timer("Disable Test");
  timer.SetInterval(600);
  timer.SetOnTimer([&](TObject*) { counter.Count(); });
  timer.EnableAndRun();
  ASSERT_TRUE(counter.WaitForAtLeast(1));
  std::this_thread::sleep_for(150ms);  // the thread is now in its 600 ms wait
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  ASSERT_TRUE(counter.WaitForAtLeast(2));  // the wait under way still ends in a run
  std::this_thread::sleep_for(700ms);
  EXPECT_EQ(counter.Runs(), 2);

  timer.SetInterval(1);
  timer.SetEnabled(true);  // enabled again, it fires again
  EXPECT_TRUE(counter.WaitForAtLeast(3));
}

TEST(TConsoleTimer, DestructionWaitsForARunningHandlerThatIsNotCalledAgain) {
  RunCounter counter;
  std::atomic<bool> handler_returned{false};
  auto timer = std::make_unique<TConsoleTimer>("Destroy Test");
  timer->SetInterval(1);
  timer->SetOnTimer([&](TObject*) {
    counter.Count();
    std::this_thread::sleep_for(100ms);
    handler_returned.store(true);
  });
  timer->EnableAndRun();
  ASSERT_TRUE(counter.WaitForAtLeast(1));
  timer.reset();
  EXPECT_TRUE(handler_returned.load());
  EXPECT_EQ(counter.Runs(), 1);
}

TEST(TConsoleTimer, AHandlerThatRaisesIsTracedAndTheTimerKeepsRunning) {
  testing::ScopedRuntimeDir runtime;
  testing::TraceListener listener(runtime.path());
  const bool was_muted = DebuggerMuted.exchange(false);
  RunCounter counter;
  {
    TConsoleTimer timer("Raising");
    timer.SetInterval(1);
    timer.SetOnTimer([&](TObject*) {
      counter.Count();
      if (counter.Runs() % 2 == 1) throw std::runtime_error("statistics failed");
      throw 42;  // not even a std::exception
    });
    timer.EnableAndRun();
    EXPECT_TRUE(counter.WaitForAtLeast(6));
  }
  DebuggerMuted = was_muted;
  // Both kinds are looked for among what arrived, not at fixed places: the trace drops a
  // record when the viewer it knew from an earlier test has gone.
  const auto events = testing::TraceEvents(listener.WaitForMessages(4, kEventually));
  bool raised = false;
  bool unknown = false;
  for (const testing::TraceEvent& e : events) {
    EXPECT_EQ(e.event, "Exception");
    raised = raised || e.detail == "statistics failed";
    unknown = unknown || e.detail == "Unknown";
  }
  EXPECT_TRUE(raised);
  EXPECT_TRUE(unknown);
}

TEST(TTimerEventList, ClearFreesEveryPendingRecordWithItsProcedure) {
  TTimerEventList* list = TimerEvents();
  ASSERT_NE(list, nullptr);
  auto captured = std::make_shared<int>(7);
  for (uint64_t id : {1u, 2u}) {
    auto record = std::make_unique<TTimerEvent>();
    record->ID = id;
    record->Proc = [captured] {};
    list->Add(std::move(record));
  }
  EXPECT_EQ(list->Count(), 2);
  EXPECT_EQ(captured.use_count(), 3);
  list->Clear();
  EXPECT_EQ(list->Count(), 0);
  EXPECT_EQ(captured.use_count(), 1);
}

}  // namespace
}  // namespace ds
