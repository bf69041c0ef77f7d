#pragma once
// TickClock: the program's millisecond clock. Safe from any thread.
#include <cstdint>
#include <string>

namespace ds {

// Milliseconds since an arbitrary start (the monotonic clock); never goes backwards. The time
// base of every time-out, throttle and speed figure. Allocates nothing, one system call.
uint64_t GetTickCountMs();

// The time elapsed since a GetTickCountMs value: "hh:mm:ss", or "dd days hh:mm:ss" from one
// day on ("01 days 01:03:04").
std::string FormatElapsedTime(uint64_t start_ticks);

}  // namespace ds
