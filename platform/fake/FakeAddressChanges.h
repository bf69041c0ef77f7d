#pragma once
// FakeAddressChanges: an address-change watch the test drives. Notify queues one notice; a
// failing Open is set by open_status. Safe from any thread.
#include <condition_variable>
#include <mutex>

#include "platform/AddressChanges.h"

namespace ds {

class FakeAddressChangeWatch final : public AddressChangeWatch {
 public:
  Status Open() override { return open_status; }
  AddressChangeWait Wait() override;
  void Cancel() override;

  // Makes the next Wait (or the one in progress) return kChanged.
  void Notify();
  // How many Waits have begun; a test waits for a count to know the watcher waits again.
  int WaitsBegun() const;
  // Blocks until count Waits have begun.
  void AwaitWaits(int count) const;

  Status open_status;

 private:
  mutable std::mutex FLock;
  mutable std::condition_variable FChanged;
  int FPending = 0;
  int FWaits = 0;
  bool FCancelled = false;
};

}  // namespace ds
