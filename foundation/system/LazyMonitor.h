#pragma once
// LazyMonitor: the re-entrant monitor of objects that exist by the million (entries): one
// pointer, the mutex made on the first lock, so an object never locked pays 8 bytes. Safe from
// any thread; not copyable or movable (a held lock refers to it).
//   LazyMonitor FLock;
//   std::scoped_lock lock(FLock);   // the first lock makes the mutex
#include <atomic>
#include <memory>
#include <mutex>

namespace ds {

class LazyMonitor {
 public:
  LazyMonitor() = default;
  ~LazyMonitor() { std::unique_ptr<std::recursive_mutex> release(FMutex.load()); }
  LazyMonitor(const LazyMonitor&) = delete;
  LazyMonitor& operator=(const LazyMonitor&) = delete;

  void Enter() { Mutex().lock(); }
  bool TryEnter() { return Mutex().try_lock(); }
  void Leave() { Mutex().unlock(); }
  // BasicLockable, so std::scoped_lock works on it.
  void lock() { Enter(); }
  bool try_lock() { return TryEnter(); }
  void unlock() { Leave(); }

  // True once the mutex has been made (the monitor was locked at least once).
  bool Allocated() const { return FMutex.load(std::memory_order_acquire) != nullptr; }

 private:
  std::recursive_mutex& Mutex() {
    std::recursive_mutex* mutex = FMutex.load(std::memory_order_acquire);
    if (mutex != nullptr) return *mutex;
    auto made = std::make_unique<std::recursive_mutex>();
    // The loser of a race frees its own mutex and takes the winner's.
    if (FMutex.compare_exchange_strong(mutex, made.get(), std::memory_order_acq_rel,
                                       std::memory_order_acquire)) {
      return *made.release();
    }
    return *mutex;
  }

  std::atomic<std::recursive_mutex*> FMutex{nullptr};  // owned; made on first use
};

}  // namespace ds
