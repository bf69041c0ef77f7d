/*
 * Checks the global reentrant lock and LazySingleton. InitPLSyncObjs and FinalizePLSyncObjs are
 * counted, and the lock exists only while there have been more start-ups than shutdowns; without
 * it, entering, leaving and LazySingleton::Get throw an Exception whose message is "Error Lock".
 * The LazySingleton tests check four things: racing threads end up with one shared object, a
 * getter may call another singleton's Get from inside its own factory, a throwing factory leaves
 * null and frees the lock, and Release lets the next Get build a new object.
 */
#include "foundation/system/PLSyncObjs.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "foundation/core/Exceptions.h"

namespace ds {
namespace {

// Adds one to the shared atomic for each construction, so a test can count how many objects were
// built.
struct Counted {
  explicit Counted(std::atomic<int>& constructed) { ++constructed; }
};

// True when another thread can take the global lock within a generous time.
bool LockIsFree() {
  // The attempt runs on another thread because the lock is reentrant: the calling thread could
  // always enter a lock it already holds.
  auto taken = std::async(std::launch::async, [] {
    EnterGlobalLock();
    LeaveGlobalLock();
  });
  return taken.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

void ExpectErrorLock(void (*operation)()) {
  try {
    operation();
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Error Lock");
  }
}

TEST(PLSyncObjs, LockIsAbsentAfterTheLastShutdownAndBackAfterStartup) {
  InitPLSyncObjs();  // counted: one more start-up than the test runner's
  FinalizePLSyncObjs();
  EXPECT_NO_THROW(EnterGlobalLock());
  EXPECT_NO_THROW(LeaveGlobalLock());

  // The first Finalize above only matched the extra Init, so this one drops the count to zero.
  FinalizePLSyncObjs();  // the runner's start-up is undone: the lock is gone
  ExpectErrorLock(EnterGlobalLock);
  ExpectErrorLock(LeaveGlobalLock);
  LazySingleton<int> absent;
  EXPECT_THROW(absent.Get(), Exception);
  EXPECT_EQ(absent.Peek(), nullptr);

  // Puts back the runner's start-up, so the tests that follow still have the lock.
  InitPLSyncObjs();
  EXPECT_NO_THROW(absent.Get());
}

TEST(PLSyncObjs, LockIsReentrantAndHeldUntilLeftAsOftenAsEntered) {
  EnterGlobalLock();
  EnterGlobalLock();
  LeaveGlobalLock();
  auto other = std::async(std::launch::async, [] {
    EnterGlobalLock();
    LeaveGlobalLock();
  });
  // After two entries and one leave the lock is still held, so the other thread waits past 50 ms.
  EXPECT_EQ(other.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  LeaveGlobalLock();
  EXPECT_EQ(other.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

TEST(LazySingleton, RacingGettersShareOneObject) {
  constexpr int kThreads = 8;
  std::atomic<int> constructed{0};
  std::atomic<int> getting{0};
  LazySingleton<Counted> singleton;
  std::latch start(kThreads);
  std::vector<Counted*> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        ++getting;
        seen[i] = &singleton.Get([&] {
          // The creation lasts until every thread has called Get: a second creator would
          // slip in now.
          while (getting.load() < kThreads) std::this_thread::yield();
          return std::make_unique<Counted>(constructed);
        });
      });
    }
  }
  EXPECT_EQ(constructed.load(), 1);
  for (Counted* object : seen) EXPECT_EQ(object, singleton.Peek());
}

TEST(LazySingleton, NestedGetterOnTheSameThreadDoesNotDeadlock) {
  LazySingleton<int> inner;
  LazySingleton<int> outer;
  auto done = std::async(std::launch::async, [&] {
    return outer.Get([&] { return std::make_unique<int>(inner.Get() + 1); });
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  // The inner Get without a factory yields 0, so the outer value is 1.
  EXPECT_EQ(done.get(), 1);
  EXPECT_NE(inner.Peek(), nullptr);
}

TEST(LazySingleton, FailedConstructionLeavesNullAndTheLockFree) {
  LazySingleton<int> singleton;
  EXPECT_THROW(singleton.Get([]() -> std::unique_ptr<int> { throw std::runtime_error("no"); }),
               std::runtime_error);
  EXPECT_EQ(singleton.Peek(), nullptr);
  // A thrown factory must not leave the lock held, or any later Get on another thread would hang.
  EXPECT_TRUE(LockIsFree());
  EXPECT_EQ(singleton.Get([] { return std::make_unique<int>(7); }), 7);  // tried again
}

TEST(LazySingleton, ReleaseFreesAndTheNextGetCreatesAnew) {
  std::atomic<int> constructed{0};
  LazySingleton<Counted> singleton;
  auto make = [&] { return std::make_unique<Counted>(constructed); };
  Counted* first = &singleton.Get(make);
  EXPECT_EQ(&singleton.Get(make), first);
  singleton.Release();
  EXPECT_EQ(singleton.Peek(), nullptr);
  // Releasing an empty singleton is allowed and changes nothing.
  singleton.Release();  // nothing to free
  singleton.Get(make);
  EXPECT_EQ(constructed.load(), 2);
}

}  // namespace
}  // namespace ds
