#pragma once
// ReadTries: the tries of one read request: how long each waits, and when they end (the
// request's budget, its counts of refusals and bad answers, a server known to be gone, a stop
// asked from another thread). Time is the injected clock's; one thread at a time.
//   ReadTries tries(clock, limits, client.Presence(), stop);
//   for (uint64_t us; (us = tries.Next()) != 0;) { ...one try of us... tries.Lost(heard); }
#include <atomic>
#include <cstdint>

#include "foundation/system/TickClock.h"
#include "protocol/transport/UDPClient.h"

namespace ds {

// Answers of one read request that may fail their checks (checksum, decryption,
// decompression), and refusals it may take, before the read gives up; the base time-out
// times 1 + 2 + 3 + 4 bounds the wait of all its tries together.
inline constexpr int32_t kReadTries = 4;
// Tries of one read request at most; their time-outs double from the first try's, within
// the budget of the four tries the base time-out gives (1 + 2 + 3 + 4 times it), and never
// less than that of the first base time-out (StreamClientTiming::read_start_ms).
inline constexpr int32_t kMaxReadTries = 24;

// Why the tries of a request ended.
enum class TriesEnd {
  kGoing,       // not yet
  kAnswered,    // an answer passed its checks
  kBudget,      // the time of all tries together ran out
  kTries,       // kMaxReadTries tries
  kRefusals,    // the server refused kReadTries tries
  kBadAnswers,  // kReadTries answers failed their checks
  kGone,        // the server is gone: "port unreachable", or a probe went unanswered
  kStopped,     // a stop was asked (a close, an abort)
};

struct ReadTryLimits {
  uint64_t budget_ms = 0;     // all tries together
  uint64_t first_try_us = 0;  // the first try's time-out; each lost try doubles the next
  uint64_t probe_ms = 0;      // while the server is gone: the one try, at most
};

// While the server is gone (ServerPresence) the request makes one try, a probe of at most
// probe_ms; tries that end without a datagram of the server (all of them lost unheard, or
// unreachable) make it gone, and any try that heard it, whatever became of it, leaves it
// there (the transport marks it). A stop ends the tries before the next one, and the
// transport's wait within a try (Exchange's stop).
class ReadTries {
 public:
  ReadTries(TickClock& clock, const ReadTryLimits& limits, ServerPresence& presence,
            const std::atomic<int32_t>& stop);

  // The time-out of the next try in microseconds, within what is left of the budget; 0 when
  // the tries are over (End says why).
  uint64_t Next();
  // What became of the try Next gave.
  void Answered();
  void Refused();
  void BadAnswer();
  // No whole answer in time; heard: a datagram of the server came for it.
  void Lost(bool heard);
  // The host said nothing listens at the server's address.
  void Unreachable();

  TriesEnd End() const { return FEnd; }
  int32_t Tries() const { return FTries; }
  int32_t Refusals() const { return FRefusals; }
  int32_t BadAnswers() const { return FBadAnswers; }
  bool Probing() const { return FProbing; }
  // Milliseconds since the first try, on the clock.
  uint64_t SpentMs() const;

 private:
  void Finish(TriesEnd end);

  TickClock& FClock;
  const ReadTryLimits FLimits;
  ServerPresence& FPresence;
  const std::atomic<int32_t>& FStop;
  const uint64_t FStartMs;
  uint64_t FTryUs;
  bool FProbing;
  bool FHeard = false;
  int32_t FTries = 0;
  int32_t FRefusals = 0;
  int32_t FBadAnswers = 0;
  TriesEnd FEnd = TriesEnd::kGoing;
};

}  // namespace ds
