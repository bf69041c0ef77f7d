/*
 * Keeps a mutex-guarded count of queued notices: Notify adds one, each Wait consumes one, and
 * Cancel makes the current Wait and every later one return kCancelled.
 */
#include "platform/fake/FakeAddressChanges.h"

namespace ds {

AddressChangeWait FakeAddressChangeWatch::Wait() {
  std::unique_lock lock(FLock);
  // Counting and broadcasting before sleeping lets AwaitWaits see that this Wait has begun.
  ++FWaits;
  FChanged.notify_all();
  FChanged.wait(lock, [&] { return FCancelled || FPending > 0; });
  // Cancellation wins over queued notices, which stay queued.
  if (FCancelled) return AddressChangeWait::kCancelled;
  --FPending;
  return AddressChangeWait::kChanged;
}

void FakeAddressChangeWatch::Cancel() {
  std::scoped_lock lock(FLock);
  FCancelled = true;
  FChanged.notify_all();
}

void FakeAddressChangeWatch::Notify() {
  std::scoped_lock lock(FLock);
  ++FPending;
  FChanged.notify_all();
}

int FakeAddressChangeWatch::WaitsBegun() const {
  std::scoped_lock lock(FLock);
  return FWaits;
}

void FakeAddressChangeWatch::AwaitWaits(int count) const {
  std::unique_lock lock(FLock);
  FChanged.wait(lock, [&] { return FWaits >= count; });
}

}  // namespace ds
