#include "foundation/system/PLSyncObjs.h"

#include <mutex>

#include "foundation/core/Exceptions.h"
#include "foundation/system/Sync.h"

namespace ds {
namespace {

// The lock object lives for the whole process; start-up publishes it and shut-down
// withdraws it. A caller that races shut-down therefore meets a live monitor or
// "Error Lock", never a freed object.
Monitor GLockStorage;
std::atomic<Monitor*> GLock{nullptr};
std::mutex GStartupLock;  // guards GStartupCount
int GStartupCount = 0;

Monitor& CurrentLock() {
  Monitor* lock = GLock.load(std::memory_order_acquire);
  if (lock == nullptr) throw Exception(kErrorLockMessage);
  return *lock;
}

}  // namespace

void EnterGlobalLock() { CurrentLock().Enter(); }

void LeaveGlobalLock() { CurrentLock().Leave(); }

void InitPLSyncObjs() {
  std::scoped_lock guard(GStartupLock);
  if (GStartupCount++ == 0) GLock.store(&GLockStorage, std::memory_order_release);
}

void FinalizePLSyncObjs() {
  std::scoped_lock guard(GStartupLock);
  if (GStartupCount > 0 && --GStartupCount == 0) GLock.store(nullptr, std::memory_order_release);
}

void InitMemMgr() {}

}  // namespace ds
