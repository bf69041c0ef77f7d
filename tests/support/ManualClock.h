#pragma once
// ManualClock: a TickClock that moves only when a test calls Advance, so that a timed wait ends
// at an event or when Advance reaches its deadline, never because the machine was slow. Safe
// from any thread. Wait until the code under test waits before each step of time:
//   ASSERT_TRUE(clock.WaitForTimedWaits(1));  // the timer waits for its first run
//   clock.Advance(500);                       // the run is due: the timer wakes
//   ASSERT_TRUE(clock.WaitForTimedWaits(1));  // the run is over, the next wait begun
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <vector>

#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"

namespace ds::testing {

class ManualClock final : public TickClock {
 public:
  explicit ManualClock(uint64_t start_ms = 1'000'000) : FNow(start_ms) {}
  ManualClock(const ManualClock&) = delete;
  ManualClock& operator=(const ManualClock&) = delete;

  uint64_t NowMs() override;
  int WaitForEither(Event& first, Event& second, uint32_t timeout_ms) override;

  // Moves the clock on by ms and ends every wait whose deadline it reaches; those waits
  // no longer count as under way once this returns.
  void Advance(uint64_t ms);
  // Block until at least count waits are under way: those with a deadline only, or any.
  // False only after a real-time limit no working test comes near.
  bool WaitForTimedWaits(size_t count);
  bool WaitForWaits(size_t count);

 private:
  struct Waiter {
    uint64_t deadline;  // kNoDeadline: waits for its events only
    Event reached;      // set by Advance at the deadline
  };
  static constexpr uint64_t kNoDeadline = ~uint64_t{0};

  template <typename Counted>
  bool WaitUntilCounted(size_t count, Counted counted);

  std::mutex FLock;  // guards FNow and FWaiters
  std::condition_variable FWaitersChanged;
  uint64_t FNow;
  std::vector<Waiter*> FWaiters;  // the waits under way; each lives on its waiter's stack
};

}  // namespace ds::testing
