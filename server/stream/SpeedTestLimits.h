#pragma once
// SpeedTestLimits: how many speed tests run at once (for one client address and on the
// server) and how much test time each address may take. Safe from any thread (one lock).
//   std::string why;
//   if (auto ticket = limits.Take(address, ms, why)) RunTest(...);   // given back at its end
#include <cstdint>
#include <map>
#include <optional>
#include <stop_token>
#include <string>

#include "foundation/core/Mutex.h"
#include "foundation/system/TickClock.h"
#include "protocol/transport/AddressBudget.h"
#include "server/stream/ServerLimits.h"
#include "server/stream/ServerPhysicalDevice.h"

namespace ds {

// A test is started only when the time it asks for (capped at kMaxSpeedTestMs) is left to its
// address, and is charged that time at once; one that ends early gives back what it did not
// take, and one that ends late is charged the time over. Addresses whose budget is full again
// are forgotten. FLock guards the counts of running tests; the budget's own lock is taken
// under it, and nothing else is held or taken under either.
class SpeedTestLimits {
 public:
  // limits: the test time of one address (the speed_test_time row) and the tests at once.
  explicit SpeedTestLimits(TickClock& clock, const ServerLimits& limits = {})
      : FClock(clock),
        FTime(limits.speed_test_time),
        FMaxRunning(limits.max_speed_tests),
        FMaxAddressRunning(limits.max_address_speed_tests) {}

  // A running test's place: given back, with the time it did not take, when it goes.
  class Ticket {
   public:
    Ticket(Ticket&& other) noexcept;
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket();
    // The clock's time when the place was taken: the test's time, charged from then, runs
    // from then.
    uint64_t Start() const { return FStart; }

   private:
    friend class SpeedTestLimits;
    Ticket(SpeedTestLimits& owner, uint32_t address, int64_t asked, uint64_t start)
        : FOwner(&owner), FAddress(address), FAsked(asked), FStart(start) {}
    SpeedTestLimits* FOwner;  // null: moved from
    uint32_t FAddress;
    int64_t FAsked;
    uint64_t FStart;
  };

  // A place for a test of milliseconds from address; nullopt, with why set ("a speed test for
  // 10.0.0.1 is running already", ...), when address or the server runs as many tests as
  // allowed, or address's test time left is less than the test asks.
  std::optional<Ticket> Take(uint32_t address, int32_t milliseconds, std::string& why);
  // The tests running now.
  int32_t Running() const;

 private:
  void Give(const Ticket& ticket);

  TickClock& FClock;
  AddressBudget FTime;               // the test time left to each client IP
  const int32_t FMaxRunning;         // tests at once on the server
  const int32_t FMaxAddressRunning;  // and of one client IP
  mutable Mutex FLock;               // taken before FTime's own
  int32_t FRunning DS_GUARDED_BY(FLock) = 0;
  std::map<uint32_t, int32_t> FRunningByAddress DS_GUARDED_BY(FLock);  // by client IP; never 0
};

// The test's body: reads device from 0 in blocks of block bytes until milliseconds passed
// since start_ms on clock (at least one block, at most kMaxSpeedTestMs), the end of the device
// is reached, a read gives nothing, or stop is requested; the bytes read, never more than the
// device holds. It reads only inside the drive, from its start towards its end, and ends early
// at the end (or at a read that gives nothing) rather than going on without reading.
int64_t ReadForSpeedTest(TServerPhysicalDevice& device, uint32_t block, TickClock& clock,
                         int32_t milliseconds, std::stop_token stop, uint64_t start_ms);

}  // namespace ds
