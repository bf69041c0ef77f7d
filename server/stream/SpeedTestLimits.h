#pragma once
// SpeedTestLimits: how many speed tests run at once (for one client address and on the
// server) and how much test time each address may take. Safe from any thread (one lock).
//   std::string why;
//   if (auto ticket = limits.Take(address, ms, why)) RunTest(...);   // given back at its end
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/system/TickClock.h"

namespace ds {

inline constexpr int32_t kMaxSpeedTestMs = 10000;
// Speed tests running at once: for one client address (its IP address, any port), and on the
// whole server. A test keeps a core reading, so these bound what clients can take.
inline constexpr int32_t kMaxSpeedTestsPerAddress = 1;
inline constexpr int32_t kMaxSpeedTests = 2;
// Test time one client address may take: kSpeedTestBudgetMs in every kSpeedTestBudgetWindowMs,
// refilled evenly, so that a few addresses cannot keep the server's tests to themselves.
inline constexpr int32_t kSpeedTestBudgetMs = 10000;
inline constexpr uint64_t kSpeedTestBudgetWindowMs = 60 * 1000;

// A test is started only when the time it asks for (capped at kMaxSpeedTestMs) is left to its
// address, and is charged that time at once; one that ends early gives back what it did not
// take, and one that ends late is charged the time over. Addresses whose budget is full again
// are forgotten. FLock guards everything; it is
// taken alone (no other lock is held or taken under it).
class SpeedTestLimits {
 public:
  explicit SpeedTestLimits(TickClock& clock) : FClock(clock) {}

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
  // The test time left to a client IP as of at_ms; an address without an entry has all of it.
  struct Budget {
    int64_t left_ms = kSpeedTestBudgetMs;
    uint64_t at_ms = 0;
  };
  void Give(const Ticket& ticket);
  // Refills every budget to now; drops those full again of addresses with no test running.
  void RefillLocked(uint64_t now);

  TickClock& FClock;
  mutable std::mutex FLock;  // guards the three below
  int32_t FRunning = 0;
  std::map<uint32_t, int32_t> FRunningByAddress;  // by client IP; never 0
  std::map<uint32_t, Budget> FBudgets;
};

}  // namespace ds
