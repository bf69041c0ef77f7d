#include "foundation/system/Sync.h"

#include <new>

namespace ds {
namespace {

// Built in place and never destroyed: a thread still waiting when the program exits (a timer
// thread nobody stopped) must not meet a destroyed variable, and destroying a condition
// variable that has waiters blocks the exiting thread for good.
template <typename T>
T& Immortal() {
  alignas(T) static unsigned char storage[sizeof(T)];
  static T* const object = ::new (static_cast<void*>(storage)) T();
  return *object;
}

// Waiters on several events at once sleep on this one variable; every Set wakes them. The lock
// order is EitherLock() first, then an event's own lock.
std::mutex& EitherLock() { return Immortal<std::mutex>(); }
std::condition_variable& EitherChanged() { return Immortal<std::condition_variable>(); }

template <typename Clock>
auto Deadline(uint32_t timeout_ms) {
  return Clock::now() + std::chrono::milliseconds(timeout_ms);
}

}  // namespace

void Event::Set() {
  {
    std::scoped_lock lock(FLock);
    FSet = true;
  }
  if (FManualReset) {
    FChanged.notify_all();
  } else {
    FChanged.notify_one();
  }
  // Taking the lock orders this wake-up after a waiter's check of the event.
  std::scoped_lock either(EitherLock());
  EitherChanged().notify_all();
}

void Event::Reset() {
  std::scoped_lock lock(FLock);
  FSet = false;
}

bool Event::IsSet() const {
  std::scoped_lock lock(FLock);
  return FSet;
}

bool Event::TakeLocked() {
  if (!FSet) return false;
  if (!FManualReset) FSet = false;
  return true;
}

WaitResult Event::Wait(uint32_t timeout_ms) {
  std::unique_lock lock(FLock);
  if (timeout_ms == kInfinite) {
    FChanged.wait(lock, [this] { return FSet; });
  } else if (!FChanged.wait_until(lock, Deadline<std::chrono::steady_clock>(timeout_ms),
                                  [this] { return FSet; })) {
    return WaitResult::kTimeout;
  }
  TakeLocked();
  return WaitResult::kSignaled;
}

int WaitForEither(Event& first, Event& second, uint32_t timeout_ms) {
  Event* const events[] = {&first, &second};
  return WaitForAny(events, timeout_ms);
}

int WaitForAny(std::span<Event* const> events, uint32_t timeout_ms) {
  const auto deadline = Deadline<std::chrono::steady_clock>(timeout_ms);
  const auto take_first_set = [&]() -> int {
    for (size_t i = 0; i < events.size(); ++i) {
      std::scoped_lock lock(events[i]->FLock);
      if (events[i]->TakeLocked()) return static_cast<int>(i);
    }
    return -1;
  };
  std::unique_lock either(EitherLock());
  for (;;) {
    if (const int taken = take_first_set(); taken >= 0) return taken;
    if (timeout_ms == kInfinite) {
      EitherChanged().wait(either);
    } else if (EitherChanged().wait_until(either, deadline) == std::cv_status::timeout) {
      return take_first_set();
    }
  }
}

void CountdownEvent::AddCount(int32_t count) {
  std::scoped_lock lock(FLock);
  FCount += count;
}

bool CountdownEvent::Signal(int32_t count) {
  bool reached_zero = false;
  {
    std::scoped_lock lock(FLock);
    if (FCount <= 0) return false;
    FCount = count >= FCount ? 0 : FCount - count;
    reached_zero = FCount == 0;
  }
  if (reached_zero) FZero.notify_all();
  return reached_zero;
}

int32_t CountdownEvent::CurrentCount() const {
  std::scoped_lock lock(FLock);
  return FCount;
}

WaitResult CountdownEvent::Wait(uint32_t timeout_ms) {
  std::unique_lock lock(FLock);
  auto zero = [this] { return FCount <= 0; };
  if (timeout_ms == kInfinite) {
    FZero.wait(lock, zero);
    return WaitResult::kSignaled;
  }
  return FZero.wait_until(lock, Deadline<std::chrono::steady_clock>(timeout_ms), zero)
             ? WaitResult::kSignaled
             : WaitResult::kTimeout;
}

int64_t Stopwatch::ElapsedMilliseconds() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               FStart)
      .count();
}

int64_t Stopwatch::ElapsedMicroseconds() const {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() -
                                                               FStart)
      .count();
}

}  // namespace ds
