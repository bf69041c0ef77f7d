#pragma once
// PLSyncObjs: the process-wide lock through which modules create and free their process-wide
// singletons safely from any thread, and the lazy-singleton pattern built on it.
//   LazySingleton<TThing> GThing;                       // module state
//   TThing& Thing() { return GThing.Get(); }            // safe from any thread
//   void FinalizeThing() { GThing.Release(); }          // module shut-down
#include <atomic>
#include <memory>
#include <utility>

namespace ds {

// The lock exists between InitPLSyncObjs and FinalizePLSyncObjs (module start-up and
// shut-down, counted). EnterGlobalLock and LeaveGlobalLock raise ds::Exception("Error Lock")
// outside that span. The lock serialises only the creation and release of singletons, never
// their use:
//
// Enters the process-wide re-entrant lock, waiting without limit. A thread leaves it as often
// as it entered. Raises "Error Lock" when the lock does not exist.
void EnterGlobalLock();
// Leaves the process-wide lock once. Raises "Error Lock" when the lock does not exist.
void LeaveGlobalLock();

// Module start-up and shut-down, counted: the first start-up creates the lock, the matching
// last shut-down withdraws it, so that a late caller gets "Error Lock".
void InitPLSyncObjs();
void FinalizePLSyncObjs();

// Start-up step of the memory manager. The process uses the C library's allocator, which has
// no strategy to choose, so the step leaves it untouched; it has no shut-down step.
void InitMemMgr();

// Holds the process-wide lock for its scope.
class GlobalLockGuard {
 public:
  GlobalLockGuard() { EnterGlobalLock(); }
  ~GlobalLockGuard() { LeaveGlobalLock(); }
  GlobalLockGuard(const GlobalLockGuard&) = delete;
  GlobalLockGuard& operator=(const GlobalLockGuard&) = delete;
};

// A process-wide object created on first use under the global lock. Get is safe from any
// thread; the common path (object exists) takes no lock. Release frees the object under the
// lock; the next Get creates a new one.
template <typename T>
class LazySingleton {
 public:
  LazySingleton() = default;
  LazySingleton(const LazySingleton&) = delete;
  LazySingleton& operator=(const LazySingleton&) = delete;
  ~LazySingleton() { std::unique_ptr<T> left(FObject.exchange(nullptr)); }

  T& Get() {
    return Get([] { return std::make_unique<T>(); });
  }

  // make returns std::unique_ptr<T>. When it raises, the reference stays null, the lock is
  // released and the exception propagates; the next Get tries again.
  template <typename Make>
  T& Get(Make&& make) {
    // Acquire pairs with the release store below: a thread that sees the pointer also sees
    // the finished object.
    if (T* existing = FObject.load(std::memory_order_acquire)) return *existing;
    GlobalLockGuard guard;
    if (T* existing = FObject.load(std::memory_order_acquire)) return *existing;
    std::unique_ptr<T> created = std::forward<Make>(make)();
    T* object = created.release();
    FObject.store(object, std::memory_order_release);
    return *object;
  }

  // The object, or null when none exists now.
  T* Peek() const { return FObject.load(std::memory_order_acquire); }

  // Frees the object, if any, under the global lock.
  void Release() {
    GlobalLockGuard guard;
    std::unique_ptr<T> old(FObject.exchange(nullptr, std::memory_order_acq_rel));
  }

 private:
  std::atomic<T*> FObject{nullptr};  // written once per life, after construction finished
};

}  // namespace ds
