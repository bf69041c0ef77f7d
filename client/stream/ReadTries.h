#pragma once
// ReadTries: the plan of the tries of one read request (RequestTries runs them): how long
// each waits, and the counts that end them.
//   RequestTries tries(clock, ReadTryPlan(limits), client.Presence(), &stop);
#include <cstdint>

#include "protocol/transport/RequestTries.h"

namespace ds {

// Answers of one read request that may fail their checks (checksum, decryption,
// decompression), and refusals it may take, before the read gives up; the base time-out
// times 1 + 2 + 3 + 4 bounds the wait of all its tries together.
inline constexpr int32_t kReadTries = 4;
// Tries of one read request at most, but for those of the longest wait; their time-outs
// double from the first try's, within the budget of the four tries the base time-out gives
// (1 + 2 + 3 + 4 times it), and never less than that of the first base time-out
// (StreamClientTiming::read_start_ms).
inline constexpr int32_t kMaxReadTries = 24;

struct ReadTryLimits {
  uint64_t budget_ms = 0;       // all tries together
  uint64_t first_try_us = 0;    // the first try's time-out; each lost try doubles the next
  uint64_t probe_ms = 0;        // while the server is gone, or after "port unreachable": a try
  uint64_t longest_try_us = 0;  // no try waits longer, unless the first (0: the budget)
};

TryPlan ReadTryPlan(const ReadTryLimits& limits);

}  // namespace ds
