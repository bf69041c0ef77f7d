#include "server/stream/SpeedTestLimits.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "foundation/text/Format.h"
#include "platform/UdpSocket.h"

namespace ds {

SpeedTestLimits::Ticket::Ticket(Ticket&& other) noexcept
    : FOwner(std::exchange(other.FOwner, nullptr)),
      FAddress(other.FAddress),
      FAsked(other.FAsked),
      FStart(other.FStart) {}

SpeedTestLimits::Ticket::~Ticket() {
  if (FOwner != nullptr) FOwner->Give(*this);
}

void SpeedTestLimits::RefillLocked(uint64_t now) {
  for (auto b = FBudgets.begin(); b != FBudgets.end();) {
    Budget& budget = b->second;
    if (now > budget.at_ms) {
      // Whole milliseconds of budget, and the time they took to come: no fraction is lost.
      const uint64_t elapsed = std::min<uint64_t>(now - budget.at_ms, kSpeedTestBudgetWindowMs);
      const uint64_t gain = elapsed * kSpeedTestBudgetMs / kSpeedTestBudgetWindowMs;
      budget.left_ms += static_cast<int64_t>(gain);
      budget.at_ms += gain * kSpeedTestBudgetWindowMs / kSpeedTestBudgetMs;
      if (budget.left_ms >= kSpeedTestBudgetMs) {
        budget.left_ms = kSpeedTestBudgetMs;
        budget.at_ms = now;
      }
    }
    b = budget.left_ms >= kSpeedTestBudgetMs && !FRunningByAddress.contains(b->first)
            ? FBudgets.erase(b)
            : std::next(b);
  }
}

std::optional<SpeedTestLimits::Ticket> SpeedTestLimits::Take(uint32_t address, int32_t milliseconds,
                                                             std::string& why) {
  const int64_t asked = std::clamp(milliseconds, 0, kMaxSpeedTestMs);
  const uint64_t start = FClock.NowMs();
  std::scoped_lock lock(FLock);
  RefillLocked(start);
  const auto budget = FBudgets.find(address);
  const int64_t left = budget == FBudgets.end() ? kSpeedTestBudgetMs : budget->second.left_ms;
  const auto running = FRunningByAddress.find(address);
  if (running != FRunningByAddress.end() && running->second >= kMaxSpeedTestsPerAddress) {
    why = Sprintf("a speed test for %s is running already", IpToText(address));
    return std::nullopt;
  }
  if (left < asked) {
    why = Sprintf(
        "the tests of %s took their %d seconds of every %d: %d ms are left, the test asks %d",
        IpToText(address), kSpeedTestBudgetMs / 1000, kSpeedTestBudgetWindowMs / 1000,
        std::max<int64_t>(left, 0), asked);
    return std::nullopt;
  }
  if (FRunning >= kMaxSpeedTests) {
    why = Sprintf("%d speed tests are running already", kMaxSpeedTests);
    return std::nullopt;
  }
  ++FRunningByAddress[address];
  ++FRunning;
  // Taken now, so that the time is the address's however the test ends.
  FBudgets.try_emplace(address, Budget{.at_ms = start}).first->second.left_ms -= asked;
  return Ticket(*this, address, asked, start);
}

void SpeedTestLimits::Give(const Ticket& ticket) {
  const uint64_t now = FClock.NowMs();
  const int64_t took = static_cast<int64_t>(now > ticket.FStart ? now - ticket.FStart : 0);
  std::scoped_lock lock(FLock);
  --FRunning;
  const auto it = FRunningByAddress.find(ticket.FAddress);
  if (it != FRunningByAddress.end() && --it->second <= 0) FRunningByAddress.erase(it);
  // Ended early, the time it did not take is given back; ran over (its last read ended after
  // its time), the time over is charged too, so no address reads longer than its budget.
  const auto budget = FBudgets.find(ticket.FAddress);
  if (budget != FBudgets.end()) {
    budget->second.left_ms =
        std::min<int64_t>(kSpeedTestBudgetMs, budget->second.left_ms + ticket.FAsked - took);
  }
}

int32_t SpeedTestLimits::Running() const {
  std::scoped_lock lock(FLock);
  return FRunning;
}

}  // namespace ds
