#pragma once
// AddressChanges: the operating system's notice that an address of this machine changed. The
// Linux implementation listens on an rtnetlink socket for IPv4 address and link events and
// wakes up only when one arrives or when it is cancelled: no polling. Several events that
// arrive together count as one notice.
//
// Wait belongs to one thread (the watcher's); Cancel is safe from any thread.
#include <memory>

#include "platform/Status.h"

namespace ds {

enum class AddressChangeWait {
  kChanged,    // an address (or a link) changed
  kCancelled,  // Cancel was called; every later Wait returns this at once
  kFailed,     // the notice cannot be waited for (see Open's status)
};

class AddressChangeWatch {
 public:
  virtual ~AddressChangeWatch() = default;
  // Subscribes to the notices; a failure gives the system's reason. Called once, before Wait.
  virtual Status Open() = 0;
  // Blocks until the next notice or Cancel.
  virtual AddressChangeWait Wait() = 0;
  // Ends a Wait in progress and every later one.
  virtual void Cancel() = 0;
};

// The Linux watch (rtnetlink and an eventfd for Cancel).
std::unique_ptr<AddressChangeWatch> NewAddressChangeWatch();

}  // namespace ds
