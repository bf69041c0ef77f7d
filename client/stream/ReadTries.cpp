#include "client/stream/ReadTries.h"

#include <algorithm>

namespace ds {

ReadTries::ReadTries(TickClock& clock, const ReadTryLimits& limits, ServerPresence& presence,
                     const std::atomic<int32_t>& stop)
    : FClock(clock),
      FLimits(limits),
      FPresence(presence),
      FStop(stop),
      FStartMs(clock.NowMs()),
      FTryUs(std::max<uint64_t>(limits.first_try_us, 1)),
      FProbing(presence.Gone()) {}

uint64_t ReadTries::SpentMs() const {
  const uint64_t now = FClock.NowMs();
  return now >= FStartMs ? now - FStartMs : 0;
}

void ReadTries::Finish(TriesEnd end) {
  if (FEnd != TriesEnd::kGoing) return;
  FEnd = end;
  // Tries that all went unheard: the server is taken for gone until a datagram of it comes.
  // A stop says nothing of the server.
  if (end != TriesEnd::kStopped && end != TriesEnd::kAnswered && FTries > 0 && !FHeard) {
    FPresence.Silent();
  }
}

uint64_t ReadTries::Next() {
  if (FEnd != TriesEnd::kGoing) return 0;
  if (FStop.load() != 0) {
    Finish(TriesEnd::kStopped);
    return 0;
  }
  if (FRefusals >= kReadTries) {
    Finish(TriesEnd::kRefusals);
    return 0;
  }
  if (FBadAnswers >= kReadTries) {
    Finish(TriesEnd::kBadAnswers);
    return 0;
  }
  if (FProbing && FTries > 0) {
    // A probe that heard the server (a refusal, part of an answer): it is there, and the
    // request has the rest of its tries.
    if (!FHeard) {
      Finish(TriesEnd::kGone);
      return 0;
    }
    FProbing = false;
  }
  if (FTries >= kMaxReadTries) {
    Finish(TriesEnd::kTries);
    return 0;
  }
  const uint64_t budget_us = FLimits.budget_ms * 1000;
  const uint64_t spent_us = SpentMs() * 1000;
  if (spent_us >= budget_us) {
    Finish(TriesEnd::kBudget);
    return 0;
  }
  ++FTries;
  const uint64_t left_us = budget_us - spent_us;
  if (FProbing) return std::min(FLimits.probe_ms * 1000, left_us);
  return std::min(FTryUs, left_us);
}

void ReadTries::Answered() {
  FHeard = true;
  Finish(TriesEnd::kAnswered);
}

void ReadTries::Refused() {
  FHeard = true;
  ++FRefusals;
}

void ReadTries::BadAnswer() {
  FHeard = true;
  ++FBadAnswers;
}

void ReadTries::Lost(bool heard) {
  FHeard = FHeard || heard;
  // The request, the final datagram or the whole answer was lost, or the answer is slower
  // than the answers timed before it: the two look the same, so the next try waits longer. A
  // try that waited no longer than the last one would meet a slow answer the same way until
  // the tries run out.
  FTryUs = std::min(FTryUs * 2, FLimits.budget_ms * 1000);
}

void ReadTries::Unreachable() { Finish(TriesEnd::kGone); }

}  // namespace ds
