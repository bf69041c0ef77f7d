/*
 * Tests the system helpers: parsing of a meminfo-style table of "Name: value [kB]" lines, memory
 * and processor figures from the live machine and from a FakeMachine, the affinity-mask rule,
 * thread CPU time, committed stack size, the main-thread work queue, TSafeQueueThread and a few
 * small helpers. The queue tests depend on MainThreadLoopScope. While a loop is active on the main
 * thread, work queued from a worker waits until ProcessPendingMainThreadWork, or the end of the
 * loop, runs it on the main thread. Without a loop, a worker runs its own work at once. DrainUntil
 * lets the main thread pump the queue while a worker blocks in RunInMainThread.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "foundation/system/Utils.h"
#include "platform/fake/FakeMachine.h"

namespace ds {
namespace {

using namespace std::chrono_literals;

// Upper bound for every wait in these tests, so a queue that never delivers fails the test instead
// of hanging it.
constexpr uint32_t kTestTimeoutMs = 5000;

// Drains the main-thread queue until done() holds or the test's time-out passes.
template <typename Done>
bool DrainUntil(Done done) {
  // The deadline is fixed once on the steady clock, so changes to the wall clock cannot stretch or
  // shorten it.
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kTestTimeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Each pass waits up to 10 ms for work, so the loop does not spin and still re-checks done()
    // at short intervals.
    ProcessPendingMainThreadWork(10);
  }
  return true;
}

TEST(UtilsSystem, ParseMemInfoBytes) {
  // Besides valid lines, the table holds a value with a stray letter, values at and beyond the
  // 64-bit limit, and a unit other than kB.
  const std::string meminfo =
      "MemTotal:       16318480 kB\n"
      "MemFree:         1234567 kB\n"
      "MemAvailable:   10000000 kB\n"
      "HugePages_Total:       4\n"
      "Huge:   12x kB\n"
      "Big: 18446744073709551615 kB\n"
      "Bigger: 99999999999999999999 kB\n"
      "Odd: 5 MB\n";
  struct Case {
    const char* name;
    std::optional<uint64_t> expected;
  };
  // A kB value is multiplied by 1024, so MemTotal gives 16318480 * 1024 = 16710123520 bytes, and a
  // line with no unit gives its bare count (4). Only a whole name matches: "Mem" and "MemTotal:"
  // fail. "12x" is rejected. "Big" fits in 64 bits as kB but overflows once multiplied by 1024.
  // "Bigger" does not fit at all. An "MB" unit is not accepted.
  for (const Case c :
       {Case{"MemTotal", uint64_t{16318480} * 1024},
        Case{"MemAvailable", uint64_t{10000000} * 1024}, Case{"HugePages_Total", 4},
        Case{"Mem", std::nullopt}, Case{"MemTotal:", std::nullopt}, Case{"Missing", std::nullopt},
        Case{"Huge", std::nullopt}, Case{"Big", std::nullopt}, Case{"Bigger", std::nullopt},
        Case{"Odd", std::nullopt}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseMemInfoBytes(meminfo, c.name), c.expected);
  }
  EXPECT_EQ(ParseMemInfoBytes("", "MemTotal"), std::nullopt);
}

TEST(UtilsSystem, MemoryAndProcessorFigures) {
  const uint64_t total = GetTotalPhysicalMemory();
  const uint64_t available = GetAvailablePhysicalMemory();
  EXPECT_GT(total, uint64_t{1} << 20);
  EXPECT_LE(available, total);
  // The figures come from kB values, so they are whole multiples of 1024.
  EXPECT_EQ(total % 1024, 0u);
  EXPECT_EQ(GetActiveProcessorGroupCount(), 1);
  // The processor count must agree with the online processors that sysconf reports.
  EXPECT_EQ(GetTotalProcessorCount(), sysconf(_SC_NPROCESSORS_ONLN));
}

TEST(UtilsSystem, MemoryFiguresComeFromTheMachinesTable) {
  FakeMachine machine;
  // The FakeMachine supplies the table, so the results follow from these lines alone: 8 kB
  // available gives 8192 bytes.
  machine.memory_status = "MemTotal:       16318412 kB\nMemFree:  100 kB\nMemAvailable:   8 kB\n";
  EXPECT_EQ(GetTotalPhysicalMemory(machine), uint64_t{16318412} * 1024);
  EXPECT_EQ(GetAvailablePhysicalMemory(machine), uint64_t{8} * 1024);

  // A table without the figure and a table that cannot be read both raise, with a reason.
  machine.memory_status = "MemTotal: 1 kB\n";
  try {
    GetAvailablePhysicalMemory(machine);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    // When a figure is missing from the table, the error code is EINVAL.
    EXPECT_EQ(e.code().value(), EINVAL);
  }
  machine.memory_status.reset();
  // With no table and a read error set, the machine's own errno comes back in the system_error.
  machine.memory_error = EACCES;
  try {
    GetTotalPhysicalMemory(machine);
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EACCES);
  }
}

TEST(UtilsSystem, NonGUIAffinityMaskRule) {
  struct Case {
    int64_t count;
    uint32_t main;
    uint64_t process_mask, expected;
  };
  const uint64_t all = ~uint64_t{0};
  // Up to two processors give 0. With fewer than 64 processors and a process mask of 0, the mask
  // is the low count bits minus the main thread's bit: 8 processors with main on 3 give 0xFF
  // without bit 3 = 0b11110111. A main index past the count or past bit 63 clears nothing. From 64
  // processors on, the process mask is the starting point: all bits minus bit 5, 0xF0F0 kept as
  // is, and 0 staying 0.
  for (const Case c :
       {Case{1, 0, all, 0}, Case{2, 1, all, 0}, Case{3, 0, 0, 0b110}, Case{8, 3, 0, 0b11110111},
        Case{8, 0, 0, 0b11111110}, Case{8, 9, 0, 0b11111111},
        Case{63, 62, 0, (uint64_t{1} << 62) - 1}, Case{64, 5, all, all & ~(uint64_t{1} << 5)},
        Case{128, 63, 0xF0F0, 0xF0F0}, Case{128, 70, all, all}, Case{64, 0, 0, 0}}) {
    SCOPED_TRACE(testing::Message() << c.count << " processors, main on " << c.main);
    EXPECT_EQ(NonGUIAffinityMask(c.count, c.main, c.process_mask), c.expected);
  }
}

TEST(UtilsSystem, NonGUIAffinityMaskOfThisMachine) {
  const int64_t count = GetTotalProcessorCount();
  const uint64_t mask = GetNonGUIAffinityMask();
  if (count <= 2) {
    EXPECT_EQ(mask, 0u);
  } else if (count < 64) {
    // Every processor but the main thread's.
    EXPECT_EQ(std::popcount(mask), count - 1);
    // No bit at or above the processor count may be set.
    EXPECT_EQ(mask >> count, 0u);
  } else {
    EXPECT_NE(mask, 0u);
  }
  // A second call must give the same mask.
  EXPECT_EQ(GetNonGUIAffinityMask(), mask);
}

TEST(UtilsSystem, ThreadCPUTimeAndSamples) {
  const uint64_t start = GetThreadCPUTime(pthread_self());
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  // The volatile sink keeps the busy loop from being optimized away, so it really uses CPU time.
  volatile uint64_t sink = 0;
  // The thread spins until its CPU time has advanced by 20 units, bounded by the 3 s deadline so a
  // stuck clock fails the check below instead of hanging.
  while (GetThreadCPUTime(pthread_self()) < start + 20 &&
         std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 100000; ++i) sink = sink + i;
  }
  EXPECT_GE(GetThreadCPUTime(pthread_self()), start + 20);

  ThreadCPUSample sample;
  sample.thread = pthread_self();
  sample.normal_state = 1;
  // A nonzero state is stored as given, together with a fresh CPU time.
  SampleThreadCPUTime(&sample, 7);
  EXPECT_EQ(sample.state.load(), 7);
  EXPECT_GE(sample.cpu_time.load(), start + 20);
  // A state of 0 stores the sample's normal_state (1) instead.
  SampleThreadCPUTime(&sample, 0);
  EXPECT_EQ(sample.state.load(), 1);
  // A null sample is accepted.
  SampleThreadCPUTime(nullptr, 5);
}

uint64_t StackAtDepth(int depth) {
  // Each frame holds 512 volatile bytes, and their values feed the result, so every level of the
  // recursion really occupies stack.
  volatile char frame[512] = {};
  if (depth == 0) return GetCommittedStackSize() + frame[0];
  return StackAtDepth(depth - 1) + frame[1];
}

TEST(UtilsSystem, CommittedStackGrowsWithDepth) {
  const uint64_t page = static_cast<uint64_t>(sysconf(_SC_PAGESIZE));
  const uint64_t shallow = GetCommittedStackSize();
  const uint64_t deep = StackAtDepth(64);
  EXPECT_GT(shallow, 0u);
  EXPECT_EQ(shallow % page, 0u);
  EXPECT_EQ(deep % page, 0u);
  // 64 frames of at least 512 bytes lie at least 32768 bytes deeper. One page is allowed as slack
  // because the shallow figure may already cover part of that depth. With 4096-byte pages, deep
  // must be at least shallow + 28672.
  EXPECT_GE(deep, shallow + 64 * 512 - page);
  uint64_t on_worker = 0;
  // A worker thread also reports a committed stack of its own.
  std::thread([&] { on_worker = GetCommittedStackSize(); }).join();
  EXPECT_GT(on_worker, 0u);
}

// ---- The main-thread queue --------------------------------------------------------------

TEST(MainThreadQueue, OnTheMainThreadWorkRunsAtOnce) {
  // Every queue test below assumes that gtest runs it on the thread the library treats as main.
  ASSERT_TRUE(IsMainThread());
  // On the main thread, work runs inline with or without a loop, so ran is already updated when
  // each call returns.
  for (const bool loop : {false, true}) {
    SCOPED_TRACE(loop);
    std::optional<MainThreadLoopScope> scope;
    if (loop) scope.emplace();
    int ran = 0;
    QueueInMainThread([&] { ++ran; });
    EXPECT_EQ(ran, 1);
    RunInMainThread([&] { ++ran; });
    EXPECT_EQ(ran, 2);
    // Empty callables are ignored; the queue then holds nothing, so the drain returns false.
    QueueInMainThread({});  // nothing to run
    RunInMainThread({});
    EXPECT_FALSE(ProcessPendingMainThreadWork(0));
  }
}

TEST(MainThreadQueue, WithoutALoopWorkersRunTheirOwnWork) {
  // No loop drains the queue: waiting for the main thread would never end.
  std::thread::id ran_on_run, ran_on_queue, worker;
  // Without a loop both calls run inline on the worker; waiting for the main thread here would
  // block forever.
  std::thread thread([&] {
    worker = std::this_thread::get_id();
    EXPECT_FALSE(IsMainThread());
    RunInMainThread([&] { ran_on_run = std::this_thread::get_id(); });
    QueueInMainThread([&] { ran_on_queue = std::this_thread::get_id(); });
  });
  thread.join();
  EXPECT_EQ(ran_on_run, worker);
  EXPECT_EQ(ran_on_queue, worker);
}

TEST(MainThreadQueue, QueuedWorkWaitsForTheLoop) {
  MainThreadLoopScope loop;
  std::vector<int> order;
  std::thread::id ran_on;
  std::thread([&] {
    QueueInMainThread([&] {
      order.push_back(1);
      ran_on = std::this_thread::get_id();
    });
    QueueInMainThread([&] { order.push_back(2); });
  }).join();  // the worker did not wait for its work
  EXPECT_TRUE(order.empty());
  // A drain returns true when it ran something. The items run in queue order, on the main thread,
  // and the next drain finds nothing.
  EXPECT_TRUE(ProcessPendingMainThreadWork(0));
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_FALSE(ProcessPendingMainThreadWork(0));
}

TEST(MainThreadQueue, RunInMainThreadWaitsAndPassesExceptionsBack) {
  MainThreadLoopScope loop;
  std::atomic<bool> done{false};
  std::thread::id ran_on;
  std::string error;
  // RunInMainThread blocks the worker until the main thread has run the callable, and rethrows its
  // exception on the worker.
  std::thread worker([&] {
    RunInMainThread([&] { ran_on = std::this_thread::get_id(); });
    try {
      RunInMainThread([] { throw std::runtime_error("from the main thread"); });
    } catch (const std::runtime_error& e) {
      error = e.what();
    }
    done = true;
  });
  // The main thread must keep pumping, or the worker's RunInMainThread would never return.
  EXPECT_TRUE(DrainUntil([&] { return done.load(); }));
  worker.join();
  EXPECT_EQ(ran_on, std::this_thread::get_id());
  EXPECT_EQ(error, "from the main thread");
}

TEST(MainThreadQueue, WaitingForWorkWakesWhenItArrives) {
  MainThreadLoopScope loop;
  std::atomic<bool> ran{false};
  Event waiting;
  std::thread worker([&] {
    waiting.Wait();
    QueueInMainThread([&] { ran = true; });
  });
  // Whether the worker queues before or after the main thread starts waiting, the wait must return
  // true once the item arrives, well before the long time-out.
  waiting.Set();  // the main thread is about to wait for work
  EXPECT_TRUE(ProcessPendingMainThreadWork(kTestTimeoutMs));
  EXPECT_TRUE(ran);
  worker.join();
}

TEST(MainThreadQueue, TheEndOfTheLoopRunsWhatIsLeft) {
  std::vector<int> order;
  {
    MainThreadLoopScope outer;
    {
      // The inner scope ends before anything is queued; the check below shows that the outer loop
      // is still active and holding the work.
      MainThreadLoopScope inner;  // loops nest: the outer one still drains
    }
    std::thread([&] {
      QueueInMainThread([&] { order.push_back(1); });
      QueueInMainThread([&] { throw std::runtime_error("ignored at the end of the loop"); });
      QueueInMainThread([&] { order.push_back(3); });
    }).join();
    EXPECT_TRUE(order.empty());
  }
  // When the last scope ends, leftover items run in order and a throwing item is skipped, so 1 and
  // 3 both run.
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(MainThreadQueue, AFailingItemLeavesTheRestQueued) {
  MainThreadLoopScope loop;
  std::vector<int> order;
  std::thread([&] {
    QueueInMainThread([&] { order.push_back(1); });
    QueueInMainThread([] { throw std::runtime_error("queued failure"); });
    QueueInMainThread([&] { order.push_back(3); });
  }).join();
  // A drain stops at the first exception and rethrows it, leaving item 3 queued for the next
  // drain.
  EXPECT_THROW(ProcessPendingMainThreadWork(0), std::runtime_error);
  EXPECT_EQ(order, (std::vector<int>{1}));
  EXPECT_TRUE(ProcessPendingMainThreadWork(0));
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST(MainThreadQueue, OnlyTheMainThreadDrainsOrStartsALoop) {
  MainThreadLoopScope loop;
  int ran = 0;
  std::thread([&] {
    QueueInMainThread([&] { ++ran; });
    // A drain from a worker runs nothing, even its own item, which stays queued for the main
    // thread.
    EXPECT_FALSE(ProcessPendingMainThreadWork(0));  // not the main thread: runs nothing
  }).join();
  EXPECT_EQ(ran, 0);
  EXPECT_TRUE(ProcessPendingMainThreadWork(0));
  EXPECT_EQ(ran, 1);
}

TEST(MainThreadQueue, ALoopScopeOnAWorkerDoesNothing) {
  std::thread::id ran_on, worker;
  std::thread([&] {
    worker = std::this_thread::get_id();
    // A scope created on a worker does not start a loop, so the worker's queued work still runs
    // inline.
    MainThreadLoopScope not_main;
    QueueInMainThread([&] { ran_on = std::this_thread::get_id(); });
  }).join();
  EXPECT_EQ(ran_on, worker);
}

// ---- TSafeQueueThread -------------------------------------------------------------------

TEST(TSafeQueueThread, EndsOnlyAfterItsQueuedMethodRan) {
  MainThreadLoopScope loop;
  Event body_done;
  std::atomic<bool> method_ran{false};
  std::atomic<bool> finished_when_run{false};
  std::thread::id ran_on;
  std::unique_ptr<TSafeQueueThread> thread;
  // CreateAnonymousThread returns a thread that has not started yet, so Finished() is false until
  // Start() and the body has ended.
  thread = TSafeQueueThread::CreateAnonymousThread([&] {
    QueueInMainThread([&] {
      // The body is over, but the thread waits for this method before it ends.
      finished_when_run = thread->Finished();
      ran_on = std::this_thread::get_id();
      method_ran = true;
    });
    body_done.Set();
  });
  EXPECT_FALSE(thread->Finished());
  thread->Start();
  ASSERT_EQ(body_done.Wait(kTestTimeoutMs), WaitResult::kSignaled);
  EXPECT_FALSE(thread->Finished());
  EXPECT_FALSE(method_ran);
  // WaitFor on the main thread pumps the queue while it waits; the queued method therefore runs
  // before the thread counts as finished.
  thread->WaitFor();  // drains the queue meanwhile
  EXPECT_TRUE(method_ran);
  EXPECT_FALSE(finished_when_run);
  EXPECT_TRUE(thread->Finished());
  EXPECT_EQ(ran_on, std::this_thread::get_id());
}

TEST(TSafeQueueThread, SafeQueueCountsForTheThread) {
  MainThreadLoopScope loop;
  Event body_may_end;
  Event body_started;
  std::atomic<int> ran{0};
  auto thread = TSafeQueueThread::CreateAnonymousThread([&] {
    body_started.Set();
    body_may_end.Wait(kTestTimeoutMs);
  });
  thread->Start();
  ASSERT_EQ(body_started.Wait(kTestTimeoutMs), WaitResult::kSignaled);
  // Another thread queues on the thread's behalf.
  std::thread([&] {
    // SafeQueue queues work on behalf of the given thread, and a null thread is accepted too; both
    // items have run by the time WaitFor returns.
    TSafeQueueThread::SafeQueue(thread.get(), [&] { ++ran; });
    TSafeQueueThread::SafeQueue(nullptr, [&] { ++ran; });
  }).join();
  body_may_end.Set();
  thread->WaitFor();
  EXPECT_EQ(ran, 2);
  EXPECT_TRUE(thread->Finished());
}

TEST(TSafeQueueThread, WithoutALoopQueuedWorkRunsOnTheThread) {
  std::thread::id ran_on, thread_id;
  auto thread = TSafeQueueThread::CreateAnonymousThread([&] {
    thread_id = std::this_thread::get_id();
    // Without a loop, work queued from the thread runs on that thread itself.
    QueueInMainThread([&] { ran_on = std::this_thread::get_id(); });
  });
  thread->Start();
  thread->WaitFor();
  EXPECT_EQ(ran_on, thread_id);
}

class CountingThread : public TSafeQueueThread {
 public:
  // Asking the thread to stop and waiting for it before the members are destroyed means destroying
  // a running CountingThread cannot leave Execute reading freed fields.
  ~CountingThread() override {
    Terminate();
    WaitFor();
  }
  std::atomic<int> FLoops{0};
  std::atomic<bool> FSawItself{false};
  Event FLooping;  // set once the loop runs

 protected:
  // Records whether Current() reports this object, then counts loop passes until Terminate() is
  // called; FLooping tells the test the loop is running.
  void Execute() override {
    FSawItself = Current() == this;
    while (!Terminated()) {
      ++FLoops;
      FLooping.Set();
      std::this_thread::yield();
    }
  }
};

TEST(TSafeQueueThread, DerivedThreadRunsUntilTerminated) {
  // The test thread is not a TSafeQueueThread, so Current() is null here.
  EXPECT_EQ(TSafeQueueThread::Current(), nullptr);
  // Create<CountingThread>() starts the thread at once; Create<CountingThread>(true) below leaves
  // it suspended.
  auto thread = TSafeQueueThread::Create<CountingThread>();
  ASSERT_EQ(thread->FLooping.Wait(kTestTimeoutMs), WaitResult::kSignaled);
  EXPECT_FALSE(thread->Finished());
  thread->Terminate();
  thread->WaitFor();
  EXPECT_TRUE(thread->Finished());
  EXPECT_TRUE(thread->FSawItself);
  thread->WaitFor();  // a second wait returns at once
  // Once the thread has ended, Start() does not run it again, so it stays finished.
  thread->Start();    // an ended thread does not start again
  EXPECT_TRUE(thread->Finished());

  // The destructor of a running thread asks it to stop and waits.
  auto running = TSafeQueueThread::Create<CountingThread>();
  // Destroying the running thread goes through ~CountingThread, which stops it and waits.
  running.reset();
  // A suspended thread that never started is simply freed.
  auto suspended = TSafeQueueThread::Create<CountingThread>(true);
  EXPECT_FALSE(suspended->Finished());
}

TEST(TSafeQueueThread, TerminateHandlerRunsOnTheMainThreadAndFailuresAreKept) {
  MainThreadLoopScope loop;
  std::thread::id handler_on;
  // The exception thrown by the body is kept as FatalException instead of escaping the thread.
  auto thread = TSafeQueueThread::CreateAnonymousThread([] { throw std::runtime_error("body"); });
  // With a loop active, the terminate handler runs on the main thread while WaitFor pumps the
  // queue.
  thread->SetOnTerminate([&] { handler_on = std::this_thread::get_id(); });
  thread->Start();
  thread->WaitFor();
  EXPECT_EQ(handler_on, std::this_thread::get_id());
  ASSERT_TRUE(thread->FatalException());
  EXPECT_THROW(std::rethrow_exception(thread->FatalException()), std::runtime_error);
}

// ---- Small helpers ----------------------------------------------------------------------

TEST(UtilsSystem, CompareUInt64Ref) {
  const uint64_t zero = 0, one = 1, big = uint64_t{1} << 32, max = ~uint64_t{0};
  struct Case {
    const uint64_t *a, *b;
    int32_t expected;
  };
  // A null pointer sorts before any value and two nulls are equal. Values compare as full unsigned
  // 64-bit numbers, so max beats 1, and the result is always -1, 0 or 1.
  for (const Case c : {Case{nullptr, nullptr, 0}, Case{nullptr, &zero, -1}, Case{&zero, nullptr, 1},
                       Case{&one, &big, -1}, Case{&big, &one, 1}, Case{&big, &big, 0},
                       Case{&max, &one, 1}, Case{&zero, &max, -1}}) {
    EXPECT_EQ(CompareUInt64Ref(c.a, c.b), c.expected);
  }
}

TEST(UtilsSystem, SmallHelpers) {
  EXPECT_EQ(GetConsoleFontName(), "Consolas");
  EXPECT_STREQ(kErrorLoadingDialogMessage, "Error loading dialog.  Please try again.");
  TObject object;
  // ExecuteDialog returns false both for an object and for null.
  EXPECT_FALSE(ExecuteDialog(&object, 0));
  EXPECT_FALSE(ExecuteDialog(nullptr, 0));
  EXPECT_EQ(ValidObjectOrNil(&object), &object);
  EXPECT_EQ(ValidObjectOrNil(nullptr), nullptr);

  TObject* reference = &object;
  // ExtractAndNil hands back the pointer and clears the source, for raw pointers and for
  // unique_ptr alike.
  EXPECT_EQ(ExtractAndNil(reference), &object);
  EXPECT_EQ(reference, nullptr);
  auto owned = std::make_unique<TObject>();
  TObject* const raw = owned.get();
  const auto taken = ExtractAndNil(owned);
  EXPECT_EQ(taken.get(), raw);
  EXPECT_EQ(owned, nullptr);

  // A false condition never traps; a true one traps only when a debugger is attached.
  DebugBreakIf(false);
  DebugBreakIf(true);  // no debugger attached: nothing happens
  FakeMachine attached;
  attached.debugger_attached = true;
  DebugBreakIf(false, attached);  // no condition: no trap, even with a debugger
}

}  // namespace
}  // namespace ds
