#pragma once
// TickClock: the program's millisecond clock and the clock object that timers, idle states and
// rates read. Classes that keep time take a clock in their constructor (the system's by
// default); a test passes one that moves only when told. Safe from any thread.
//   TConsoleTimer timer("Stats Timer", clock);  // its waits and run times follow `clock`
#include <cstdint>
#include <string>

namespace ds {

class Event;

// Milliseconds since an arbitrary start (the monotonic clock); never goes backwards. The time
// base of every time-out, throttle and speed figure. Allocates nothing, one system call.
uint64_t GetTickCountMs();

// The time elapsed since a GetTickCountMs value: "hh:mm:ss", or "dd days hh:mm:ss" from one
// day on ("01 days 01:03:04").
std::string FormatElapsedTime(uint64_t start_ticks);

class TickClock {
 public:
  virtual ~TickClock() = default;
  // Milliseconds since an arbitrary start; never goes backwards.
  virtual uint64_t NowMs() = 0;
  // As WaitForEither, with timeout_ms measured on this clock: 0 when first is set, 1 when
  // second is (the first wins when both are), -1 once timeout_ms passed; kInfinite waits
  // without limit.
  virtual int WaitForEither(Event& first, Event& second, uint32_t timeout_ms) = 0;
};

// GetTickCountMs and the steady clock's waits; holds no state.
TickClock& SystemTickClock();

}  // namespace ds
