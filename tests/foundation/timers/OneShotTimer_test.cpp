#include "foundation/timers/OneShotTimer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"
#include "tests/support/ManualClock.h"
#include "tests/support/TraceEvents.h"
#include "tests/support/TraceListener.h"

namespace ds {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

// Long enough for any run the tests wait for, even on a loaded machine.
constexpr auto kEventually = 10s;

// Counts the runs of a handler and when, by the timer's clock, each began; the tests wait on
// it for "at least n runs".
class RunCounter {
 public:
  explicit RunCounter(TickClock& clock = SystemTickClock()) : FClock(clock) {}
  void Count() {
    const uint64_t now = FClock.NowMs();
    std::scoped_lock lock(FLock);
    ++FRuns;
    FStarts.push_back(now);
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
  std::vector<uint64_t> Starts() const {
    std::scoped_lock lock(FLock);
    return FStarts;
  }

 private:
  TickClock& FClock;
  mutable std::mutex FLock;
  std::condition_variable FChanged;
  int FRuns = 0;
  std::vector<uint64_t> FStarts;
};

TEST(TConsoleTimer, StartsDisabledWithTheDefaultIntervalAndNeverFiresUntilEnabled) {
  ManualClock clock;
  RunCounter counter;
  {
    TConsoleTimer timer({}, clock);
    EXPECT_FALSE(timer.Enabled());
    EXPECT_EQ(timer.Interval(), 1000u);
    timer.SetInterval(1);
    timer.SetOnTimer([&](TObject*) { counter.Count(); });
    ASSERT_TRUE(clock.WaitForWaits(1));
    clock.Advance(60000);
    // A wait that the time ended would be over now and, after a run, begun anew.
    ASSERT_TRUE(clock.WaitForWaits(1));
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
      std::string name = CurrentThreadName();
      {
        std::scoped_lock guard(lock);
        seen = std::move(name);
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
  ManualClock clock;
  const uint64_t start = clock.NowMs();
  RunCounter counter(clock);
  TConsoleTimer timer("Wait Test", clock);
  timer.SetInterval(60000);
  timer.SetOnTimer([&](TObject*) { counter.Count(); });
  timer.SetEnabled(true);
  EXPECT_TRUE(timer.Enabled());
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  clock.Advance(59999);
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  EXPECT_EQ(counter.Runs(), 0);  // one millisecond short of the interval
  clock.Advance(1);
  ASSERT_TRUE(counter.WaitForAtLeast(1));

  timer.EnableAndRun();  // already enabled: runs at once all the same
  ASSERT_TRUE(counter.WaitForAtLeast(2));
  EXPECT_EQ(counter.Starts(), (std::vector<uint64_t>{start + 60000, start + 60000}));

  RunCounter fresh_counter(clock);
  TConsoleTimer fresh("Fresh", clock);
  fresh.SetInterval(60000);
  fresh.SetOnTimer([&](TObject*) { fresh_counter.Count(); });
  fresh.EnableAndRun();
  ASSERT_TRUE(fresh_counter.WaitForAtLeast(1));
  EXPECT_EQ(fresh_counter.Starts(), std::vector<uint64_t>{start + 60000});
}

// The interval runs from the start of one run to the start of the next: a run that takes
// longer than the interval is followed at once, a shorter one by the rest of the interval.
TEST(TConsoleTimer, RunsStartOneIntervalApartOrAtOnceAfterALongRun) {
  ManualClock clock;
  const uint64_t start = clock.NowMs();
  RunCounter counter(clock);
  const uint64_t run_times[] = {400, 0, 100, 0};  // by the clock, run by run
  TConsoleTimer timer("Run Times", clock);
  timer.SetInterval(300);
  timer.SetOnTimer([&](TObject*) {
    counter.Count();
    const size_t run = static_cast<size_t>(counter.Runs()) - 1;
    if (run < std::size(run_times)) clock.Advance(run_times[run]);
  });
  timer.EnableAndRun();
  ASSERT_TRUE(counter.WaitForAtLeast(2));  // the second run needed no time to pass
  // The third run is 300 ms after the second's start, the fourth 300 ms after the third's
  // start although that run took 100 ms.
  for (const uint64_t rest : {300, 200}) {
    const int runs = counter.Runs();
    ASSERT_TRUE(clock.WaitForTimedWaits(1));
    clock.Advance(rest - 1);
    ASSERT_TRUE(clock.WaitForTimedWaits(1));
    EXPECT_EQ(counter.Runs(), runs);
    clock.Advance(1);
    ASSERT_TRUE(counter.WaitForAtLeast(runs + 1));
  }
  timer.SetEnabled(false);
  EXPECT_EQ(counter.Starts(),
            (std::vector<uint64_t>{start, start + 400, start + 700, start + 1000}));
}

TEST(TConsoleTimer, DisablingDuringAWaitStillRunsOnceThenStops) {
  ManualClock clock;
  RunCounter counter;
  TConsoleTimer timer("Disable Test", clock);
  timer.SetInterval(600);
  timer.SetOnTimer([&](TObject*) { counter.Count(); });
  timer.EnableAndRun();
  ASSERT_TRUE(counter.WaitForAtLeast(1));
  ASSERT_TRUE(clock.WaitForTimedWaits(1));  // the thread is now in its 600 ms wait
  timer.SetEnabled(false);
  EXPECT_FALSE(timer.Enabled());
  clock.Advance(600);
  ASSERT_TRUE(counter.WaitForAtLeast(2));  // the wait under way still ends in a run
  // Then the thread waits to be enabled again, however much time passes.
  ASSERT_TRUE(clock.WaitForWaits(1));
  clock.Advance(60000);
  ASSERT_TRUE(clock.WaitForWaits(1));
  EXPECT_EQ(counter.Runs(), 2);

  timer.SetInterval(1);
  timer.SetEnabled(true);  // enabled again, it fires again
  ASSERT_TRUE(clock.WaitForTimedWaits(1));
  clock.Advance(1);
  EXPECT_TRUE(counter.WaitForAtLeast(3));
}

TEST(TConsoleTimer, DestructionWaitsForARunningHandlerThatIsNotCalledAgain) {
  ManualClock clock;  // stands still: no second run comes due
  RunCounter counter;
  Event release;
  std::atomic<bool> handler_returned{false};
  auto timer = std::make_unique<TConsoleTimer>("Destroy Test", clock);
  timer->SetInterval(1);
  timer->SetOnTimer([&](TObject*) {
    counter.Count();
    release.Wait();
    handler_returned.store(true);
  });
  timer->EnableAndRun();
  ASSERT_TRUE(counter.WaitForAtLeast(1));
  auto destroyed = std::async(std::launch::async, [&] { timer.reset(); });
  EXPECT_EQ(destroyed.wait_for(50ms), std::future_status::timeout);  // held by the handler
  release.Set();
  destroyed.get();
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
