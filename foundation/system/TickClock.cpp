/*
 * Supplies the monotonic millisecond count, an elapsed-time text built on it, and a shared system
 * clock that forwards to those free functions.
 */
#include "foundation/system/TickClock.h"

#include <chrono>

#include "foundation/system/Sync.h"
#include "foundation/text/Format.h"

namespace ds {

uint64_t GetTickCountMs() {
  // The steady clock's epoch is unspecified, so only differences between two values mean anything.
  const auto since_start = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_start).count());
}

std::string FormatElapsedTime(uint64_t start_ticks) {
  // Truncated whole seconds: 90,061,500 ms elapsed gives 1 day 01:01:01.
  const uint64_t s = (GetTickCountMs() - start_ticks) / 1000;
  const uint64_t seconds = s % 60;
  const uint64_t minutes = (s / 60) % 60;
  const uint64_t hours = (s / 3600) % 24;
  const uint64_t days = s / 86400;
  if (days == 0) return Sprintf("%2.2d:%2.2d:%2.2d", hours, minutes, seconds);
  return Sprintf("%2.2d days %2.2d:%2.2d:%2.2d", days, hours, minutes, seconds);
}

namespace {

class SystemClock final : public TickClock {
 public:
  uint64_t NowMs() override { return GetTickCountMs(); }
  int WaitForEither(Event& first, Event& second, uint32_t timeout_ms) override {
    return ds::WaitForEither(first, second, timeout_ms);
  }
};

}  // namespace

TickClock& SystemTickClock() {
  // Built once on first use, thread-safely, and shared by every caller.
  static SystemClock clock;
  return clock;
}

}  // namespace ds
