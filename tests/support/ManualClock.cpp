#include "tests/support/ManualClock.h"

#include <algorithm>
#include <chrono>

namespace ds::testing {
namespace {

// Longest real time WaitForTimedWaits and WaitForWaits wait: only a broken test reaches it.
constexpr auto kPatience = std::chrono::seconds(30);

}  // namespace

uint64_t ManualClock::NowMs() {
  std::scoped_lock lock(FLock);
  return FNow;
}

int ManualClock::WaitForEither(Event& first, Event& second, uint32_t timeout_ms) {
  // An event already set, or a wait of no time, ends at once without counting as a wait.
  if (const int taken = ds::WaitForEither(first, second, 0); taken >= 0 || timeout_ms == 0) {
    return taken;
  }
  Waiter waiter{kNoDeadline, Event(true)};
  {
    std::scoped_lock lock(FLock);
    if (timeout_ms != kInfinite) waiter.deadline = FNow + timeout_ms;
    FWaiters.push_back(&waiter);
  }
  FWaitersChanged.notify_all();
  Event* const events[] = {&first, &second, &waiter.reached};
  const int taken = WaitForAny(events, kInfinite);
  {
    std::scoped_lock lock(FLock);
    std::erase(FWaiters, &waiter);  // already gone when Advance ended the wait
  }
  FWaitersChanged.notify_all();
  return taken == 2 ? -1 : taken;
}

void ManualClock::Advance(uint64_t ms) {
  {
    std::scoped_lock lock(FLock);
    FNow += ms;
    std::erase_if(FWaiters, [&](Waiter* waiter) {
      if (waiter->deadline > FNow) return false;
      waiter->reached.Set();
      return true;
    });
  }
  FWaitersChanged.notify_all();
}

template <typename Counted>
bool ManualClock::WaitUntilCounted(size_t count, Counted counted) {
  std::unique_lock lock(FLock);
  return FWaitersChanged.wait_for(lock, kPatience, [&] {
    return static_cast<size_t>(std::count_if(FWaiters.begin(), FWaiters.end(), counted)) >= count;
  });
}

bool ManualClock::WaitForTimedWaits(size_t count) {
  return WaitUntilCounted(count, [](const Waiter* w) { return w->deadline != kNoDeadline; });
}

bool ManualClock::WaitForWaits(size_t count) {
  return WaitUntilCounted(count, [](const Waiter*) { return true; });
}

}  // namespace ds::testing
