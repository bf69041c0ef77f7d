#include "platform/WakeSignal.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ds {
namespace {

TEST(WakeSignal, AWaitAfterANotifyReturnsAtOnce) {
  WakeSignal wake;
  const uint32_t ticket = wake.Ticket();
  wake.Notify();  // nobody sleeps: no wake-up is needed, the count still moves
  wake.Wait(ticket);
  std::mutex mutex;
  std::unique_lock lock(mutex);
  int looks = 0;
  wake.Wait(lock, [&] { return ++looks > 0; });  // ready at once: no sleep
  EXPECT_EQ(looks, 1);
  EXPECT_TRUE(lock.owns_lock());
}

// Two threads hand a turn back and forth many times, each sleeping until its turn: a
// notification lost between a look at the state and the sleep would leave both asleep.
TEST(WakeSignal, NoTurnIsLostBetweenTwoThreads) {
  constexpr int kTurns = 20000;
  WakeSignal wake;
  std::mutex mutex;
  int turn = 0;  // even: the first thread's, odd: the second's
  auto play = [&](int parity) {
    for (int i = 0; i < kTurns; ++i) {
      std::unique_lock lock(mutex);
      wake.Wait(lock, [&] { return turn % 2 == parity; });
      ++turn;
      lock.unlock();
      wake.Notify();
    }
  };
  std::thread second(play, 1);
  play(0);
  second.join();
  EXPECT_EQ(turn, 2 * kTurns);
}

// Every sleeper wakes: one notification reaches all of them.
TEST(WakeSignal, ANotifyWakesEverySleeper) {
  WakeSignal wake;
  std::mutex mutex;
  bool open = false;
  int asleep = 0, woken = 0;
  std::vector<std::thread> sleepers;
  for (int i = 0; i < 4; ++i) {
    sleepers.emplace_back([&] {
      std::unique_lock lock(mutex);
      ++asleep;
      lock.unlock();
      wake.Notify();  // tells the main thread one more is about to sleep
      lock.lock();
      wake.Wait(lock, [&] { return open; });
      ++woken;
    });
  }
  {
    std::unique_lock lock(mutex);
    wake.Wait(lock, [&] { return asleep == 4; });
    open = true;
  }
  wake.Notify();
  for (auto& t : sleepers) t.join();
  EXPECT_EQ(woken, 4);
}

}  // namespace
}  // namespace ds
