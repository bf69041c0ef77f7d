#pragma once
// Mutex: a mutex whose holders Clang's thread-safety analysis checks (-Wthread-safety): a
// member declared DS_GUARDED_BY(FLock) is read or written only with FLock held, a function
// declared DS_REQUIRES(FLock) is called only so, and a lock taken DS_ACQUIRED_AFTER another is
// never taken before it. Other compilers see plain mutexes.
//   mutable Mutex FLock;
//   int FCount DS_GUARDED_BY(FLock) = 0;
//   void Add() { MutexLock lock(FLock); ++FCount; }
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define DS_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define DS_THREAD_ATTRIBUTE(x)
#endif

#define DS_CAPABILITY(x) DS_THREAD_ATTRIBUTE(capability(x))
#define DS_SCOPED_CAPABILITY DS_THREAD_ATTRIBUTE(scoped_lockable)
#define DS_GUARDED_BY(x) DS_THREAD_ATTRIBUTE(guarded_by(x))
#define DS_PT_GUARDED_BY(x) DS_THREAD_ATTRIBUTE(pt_guarded_by(x))
#define DS_ACQUIRED_AFTER(...) DS_THREAD_ATTRIBUTE(acquired_after(__VA_ARGS__))
#define DS_ACQUIRED_BEFORE(...) DS_THREAD_ATTRIBUTE(acquired_before(__VA_ARGS__))
#define DS_REQUIRES(...) DS_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define DS_EXCLUDES(...) DS_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define DS_ACQUIRE(...) DS_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define DS_RELEASE(...) DS_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
#define DS_TRY_ACQUIRE(...) DS_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define DS_NO_THREAD_SAFETY_ANALYSIS DS_THREAD_ATTRIBUTE(no_thread_safety_analysis)

namespace ds {

class DS_CAPABILITY("mutex") Mutex {
 public:
  void lock() DS_ACQUIRE() { FMutex.lock(); }
  void unlock() DS_RELEASE() { FMutex.unlock(); }
  bool try_lock() DS_TRY_ACQUIRE(true) { return FMutex.try_lock(); }

 private:
  friend class MutexLock;
  std::mutex FMutex;
};

// Holds a Mutex for its scope; Unlock and Lock let go of it and take it again inside the scope
// (a wait). Waits on a condition variable as std::unique_lock does.
class DS_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) DS_ACQUIRE(mutex) : FLock(mutex.FMutex) {}
  ~MutexLock() DS_RELEASE() = default;
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() DS_RELEASE() { FLock.unlock(); }
  void Lock() DS_ACQUIRE() { FLock.lock(); }
  // Waits on cv until ready() holds; the mutex is let go while waiting and held again when ready
  // is called and when this returns.
  template <class Ready>
  void Wait(std::condition_variable& cv, Ready ready) {
    cv.wait(FLock, ready);
  }
  // Waits on signal (a WakeSignal: Ticket, then Wait(ticket)) until ready() holds, the same
  // way. ready is called with the mutex held, which the analysis cannot follow in here.
  template <class Signal, class Ready>
  void WaitOn(Signal& signal, Ready ready) DS_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      const auto ticket = signal.Ticket();
      FLock.unlock();
      signal.Wait(ticket);
      FLock.lock();
    }
  }
  template <class Duration, class Ready>
  bool WaitFor(std::condition_variable& cv, const Duration& timeout, Ready ready) {
    return cv.wait_for(FLock, timeout, ready);
  }

 private:
  std::unique_lock<std::mutex> FLock;
};

}  // namespace ds
