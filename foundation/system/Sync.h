#pragma once
// Synchronisation primitives the framework builds on: the per-object Monitor, events
// (manual and auto reset), waiting for the first of several events, a countdown event, a plain
// critical section and a stopwatch. All are safe from any thread.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>

namespace ds {

// Time-out value meaning "wait without limit".
constexpr uint32_t kInfinite = 0xFFFFFFFF;

// The re-entrant monitor of a lockable object: a member of the classes that are locked.
class Monitor {
 public:
  void Enter() { FMutex.lock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Leave() { FMutex.unlock(); }
  // BasicLockable, so std::scoped_lock works on it.
  void lock() { FMutex.lock(); }
  bool try_lock() { return FMutex.try_lock(); }
  void unlock() { FMutex.unlock(); }

 private:
  std::recursive_mutex FMutex;
};

// A plain, non-re-entrant critical section.
class TFixedCriticalSection {
 public:
  void Enter() { FMutex.lock(); }
  bool TryEnter() { return FMutex.try_lock(); }
  void Leave() { FMutex.unlock(); }
  void lock() { FMutex.lock(); }
  bool try_lock() { return FMutex.try_lock(); }
  void unlock() { FMutex.unlock(); }

 private:
  std::mutex FMutex;
};

enum class WaitResult { kSignaled, kTimeout };

// An event. A manual-reset event stays set until Reset; an auto-reset event releases one
// waiter and resets itself.
class Event {
 public:
  explicit Event(bool manual_reset = true, bool initially_set = false)
      : FManualReset(manual_reset), FSet(initially_set) {}
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;
  // Waits up to timeout_ms milliseconds (kInfinite: no limit).
  WaitResult Wait(uint32_t timeout_ms = kInfinite);

 private:
  friend int WaitForAny(std::span<Event* const> events, uint32_t timeout_ms);
  bool TakeLocked();  // FLock held: true when set, resetting an auto-reset event

  const bool FManualReset;
  mutable std::mutex FLock;  // guards FSet; taken after the either-waiters' lock
  std::condition_variable FChanged;
  bool FSet;
};

// Waits until either event is set: returns 0 for the first, 1 for the second (the first
// wins when both are set) or -1 on time-out.
int WaitForEither(Event& first, Event& second, uint32_t timeout_ms);
// The same for any number of events: the index of the first one set (the lowest index wins
// when several are), or -1 on time-out. An auto-reset event is reset only when its index is
// returned.
int WaitForAny(std::span<Event* const> events, uint32_t timeout_ms);

// Counts down from an initial count; waiters are released when it reaches zero.
class CountdownEvent {
 public:
  explicit CountdownEvent(int32_t count = 0) : FCount(count) {}
  void AddCount(int32_t count = 1);
  // Returns true when this call brought the count to zero.
  bool Signal(int32_t count = 1);
  int32_t CurrentCount() const;
  WaitResult Wait(uint32_t timeout_ms = kInfinite);

 private:
  mutable std::mutex FLock;  // guards FCount
  std::condition_variable FZero;
  int32_t FCount;
};

// Measures elapsed time on the monotonic clock.
class Stopwatch {
 public:
  Stopwatch() : FStart(std::chrono::steady_clock::now()) {}
  void Restart() { FStart = std::chrono::steady_clock::now(); }
  int64_t ElapsedMilliseconds() const;
  int64_t ElapsedMicroseconds() const;

 private:
  std::chrono::steady_clock::time_point FStart;
};

}  // namespace ds
