/*
 * Enforces the speed-test limits and runs the test body. Take checks, under one lock, the
 * address's running count, its time budget and the server-wide count, then charges the asked time
 * and returns a Ticket. The Ticket's destructor calls Give, which lowers the counts and settles
 * the budget with the time the test actually took. ReadForSpeedTest reads the device in blocks
 * until its time runs out, the device ends, a read fails, or a stop is requested.
 */
#include "server/stream/SpeedTestLimits.h"

#include <algorithm>
#include <iterator>
#include <utility>
#include <vector>

#include "foundation/text/Format.h"
#include "platform/UdpSocket.h"

namespace ds {

// The moved-from ticket gets a null owner, so only the new ticket gives the place back and each
// Take is matched by a single Give.
SpeedTestLimits::Ticket::Ticket(Ticket&& other) noexcept
    : FOwner(std::exchange(other.FOwner, nullptr)),
      FAddress(other.FAddress),
      FAsked(other.FAsked),
      FStart(other.FStart) {}

SpeedTestLimits::Ticket::~Ticket() {
  if (FOwner != nullptr) FOwner->Give(*this);
}

std::optional<SpeedTestLimits::Ticket> SpeedTestLimits::Take(uint32_t address, int32_t milliseconds,
                                                             std::string& why) {
  // A negative ask counts as 0, and an ask above kMaxSpeedTestMs is charged only the cap.
  const int64_t asked = std::clamp(milliseconds, 0, kMaxSpeedTestMs);
  const uint64_t start = FClock.NowMs();
  MutexLock lock(FLock);
  const int64_t left = FTime.Left(address, start);
  const auto running = FRunningByAddress.find(address);
  const int32_t own = running == FRunningByAddress.end() ? 0 : running->second;
  if (own >= FMaxAddressRunning) {
    // When FMaxAddressRunning is 0 or less, own is 0 here, so the message says that no test may
    // run at all.
    why = own > 0 ? Sprintf("a speed test for %s is running already", IpToText(address))
                  : Sprintf("no speed test may run for %s", IpToText(address));
    return std::nullopt;
  }
  // The address count is checked first, then the address's time, then the server count; the first
  // check that fails sets why.
  if (left < asked) {
    why = Sprintf(
        "the tests of %s took their %d seconds of every %d: %d ms are left, the test asks %d",
        IpToText(address), FTime.Row().burst / 1000, FTime.Row().refill_ms / 1000,
        std::max<int64_t>(left, 0), asked);
    return std::nullopt;
  }
  if (FRunning >= FMaxRunning) {
    why = FMaxRunning > 0 ? Sprintf("%d speed tests are running already", FMaxRunning)
                          : std::string("no speed test may run on this server");
    return std::nullopt;
  }
  // Taken now, so that the time is the address's however the test ends.
  if (!FTime.Take(address, start, asked)) {
    why = Sprintf("the tests of %s cannot be followed now", IpToText(address));
    return std::nullopt;
  }
  ++FRunningByAddress[address];
  ++FRunning;
  return Ticket(*this, address, asked, start);
}

void SpeedTestLimits::Give(const Ticket& ticket) {
  const uint64_t now = FClock.NowMs();
  // A clock reading at or before the start counts as 0 ms taken, so the whole asked time is given
  // back.
  const int64_t took = static_cast<int64_t>(now > ticket.FStart ? now - ticket.FStart : 0);
  MutexLock lock(FLock);
  --FRunning;
  const auto it = FRunningByAddress.find(ticket.FAddress);
  // The entry is erased when its count reaches 0, so the map holds only addresses with running
  // tests.
  if (it != FRunningByAddress.end() && --it->second <= 0) FRunningByAddress.erase(it);
  // Ended early, the time it did not take is given back; ran over (its last read ended after
  // its time), the time over is charged too, so no address reads longer than its budget.
  FTime.Give(ticket.FAddress, ticket.FAsked - took, now);
}

int64_t ReadForSpeedTest(TServerPhysicalDevice& device, uint32_t block, TickClock& clock,
                         int32_t milliseconds, std::stop_token stop, uint64_t start_ms) {
  std::vector<uint8_t> buffer(block);
  const auto limit = static_cast<uint64_t>(std::clamp(milliseconds, 0, kMaxSpeedTestMs));
  const int64_t size = device.Size();
  int64_t total = 0;
  while (total < size) {
    // The last block is cut to what is left of the device, so the read never passes its end.
    const auto count = static_cast<int32_t>(std::min<int64_t>(block, size - total));
    const std::optional<int32_t> got = device.ReadAt(total, buffer.data(), count);
    if (!got || *got <= 0) break;
    total += *got;
    // The time is checked after each read, so at least one block is read; a 0 ms test reads one
    // block and stops.
    if (clock.NowMs() - start_ms >= limit || stop.stop_requested()) break;
  }
  return total;
}

int32_t SpeedTestLimits::Running() const {
  MutexLock lock(FLock);
  return FRunning;
}

}  // namespace ds
