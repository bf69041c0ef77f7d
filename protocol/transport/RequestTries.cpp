#include "protocol/transport/RequestTries.h"

#include <algorithm>

namespace ds {

RequestTries::RequestTries(TickClock& clock, const TryPlan& plan, ServerPresence& presence,
                           const std::atomic<int32_t>* stop)
    : FClock(clock),
      FPlan(plan),
      FPresence(presence),
      FStop(stop),
      FStartMs(clock.NowMs()),
      FTryUs(std::max<uint64_t>(plan.first_try_us, 1)),
      FProbing(presence.Gone()),
      FHeardAtMs(FStartMs) {}

uint64_t RequestTries::ClockSinceUs(uint64_t ms) const {
  const uint64_t now = FClock.NowMs();
  return now >= ms ? (now - ms) * 1000 : 0;
}

uint64_t RequestTries::SpentUs() const { return std::max(ClockSinceUs(FStartMs), FLostUs); }

uint64_t RequestTries::SpentMs() const { return SpentUs() / 1000; }

uint64_t RequestTries::LongestUs() const {
  const uint64_t budget_us = std::max<uint64_t>(FPlan.budget_ms * 1000, 1);
  if (FPlan.longest_try_us == 0) return budget_us;
  // A first try longer than that is what the caller expects an answer to take: the later
  // tries wait no less.
  return std::min(std::max(FPlan.longest_try_us, FPlan.first_try_us), budget_us);
}

void RequestTries::HeardNow() {
  FLastHeard = true;
  FHeardAtMs = FClock.NowMs();
  FLostSinceHeardUs = 0;
  if (FProbing) FProbeHeard = true;
}

void RequestTries::Finish(TriesEnd end) {
  if (FEnd != TriesEnd::kGoing) return;
  FEnd = end;
  if (end == TriesEnd::kGone) {
    FPresence.Silent();
    return;
  }
  // Tries that ran out with the server silent through the last of them, and for at least
  // half of their time: it is taken for gone until a datagram of it comes. A server heard
  // at the start of the tries (an answer the network then stopped halfway) is no less gone.
  // Refusals and bad answers are its word; a stop says nothing of it.
  if (FPlan.silence_makes_gone && (end == TriesEnd::kBudget || end == TriesEnd::kTries) &&
      FTries > 0 && !FLastHeard) {
    const uint64_t silent_us = std::max(ClockSinceUs(FHeardAtMs), FLostSinceHeardUs);
    if (silent_us * 2 >= SpentUs()) FPresence.Silent();
  }
}

uint64_t RequestTries::Next() {
  if (FEnd != TriesEnd::kGoing) return 0;
  if (FStop != nullptr && FStop->load() != 0) {
    Finish(TriesEnd::kStopped);
    return 0;
  }
  if (FRefusals >= FPlan.max_refusals) {
    Finish(TriesEnd::kRefusals);
    return 0;
  }
  if (FBadAnswers >= FPlan.max_bad_answers) {
    Finish(TriesEnd::kBadAnswers);
    return 0;
  }
  if (FProbing && FTries > 0) {
    // A probe that heard the server (a refusal, part of an answer): it is there, and the
    // request has the rest of its tries. Unheard, the server is gone.
    if (!FProbeHeard) {
      Finish(TriesEnd::kGone);
      return 0;
    }
    FProbing = false;
  }
  const uint64_t budget_us = FPlan.budget_ms * 1000;
  const uint64_t spent_us = SpentUs();
  // Tenths add up to the whole by their count: a try that a busy machine let run late cuts
  // none of them short.
  const bool tenths = FPlan.pacing == TryPacing::kTenths;
  if (spent_us >= budget_us && !tenths) {
    Finish(TriesEnd::kBudget);
    return 0;
  }
  const uint64_t left_us = tenths ? budget_us : budget_us - spent_us;
  if (FProbeNext) {
    // The try before met "port unreachable": asked again at once, briefly. One report ends
    // no request; a server that is gone reports again within a round trip.
    FProbeNext = false;
    FProbing = true;
    FProbeHeard = false;
    ++FTries;
    FLastWaitUs = std::min(FPlan.probe_ms * 1000, left_us);
    FPresence.Probed(FClock.NowMs(), FPlan.probe_ms);
    return FLastWaitUs;
  }
  // Tries of the longest wait are few for their budget: it ends them.
  const bool longest = !tenths && FPlan.longest_try_us != 0 && FTryUs >= LongestUs();
  if (FTries >= FPlan.max_tries && !longest) {
    Finish(TriesEnd::kTries);
    return 0;
  }
  if (FProbing) {
    // The server is gone, and a probe went out lately: this request asks nothing.
    const uint64_t now = FClock.NowMs();
    if (!FPresence.ProbeDue(now)) {
      Finish(TriesEnd::kGone);
      return 0;
    }
    FPresence.Probed(now, FPlan.probe_ms);
    ++FTries;
    FProbeHeard = false;
    FLastWaitUs = std::min(FPlan.probe_ms * 1000, left_us);
    return FLastWaitUs;
  }
  ++FTries;
  if (tenths) {
    ++FTenths;
    FLastWaitUs = budget_us * static_cast<uint64_t>(FTenths) / 10;
  } else {
    FLastWaitUs = std::min({FTryUs, LongestUs(), left_us});
    if (FPlan.last_takes_rest && left_us - FLastWaitUs < FLastWaitUs) {
      FLastWaitUs = left_us <= LongestUs() ? left_us : left_us / 2;
    }
  }
  return FLastWaitUs;
}

void RequestTries::Answered() {
  HeardNow();
  Finish(TriesEnd::kAnswered);
}

void RequestTries::Refused() {
  HeardNow();
  ++FRefusals;
}

void RequestTries::BadAnswer() {
  HeardNow();
  ++FBadAnswers;
}

void RequestTries::Lost(bool heard) {
  FLostUs += FLastWaitUs;
  if (heard) {
    HeardNow();
  } else {
    FLastHeard = false;
    FLostSinceHeardUs += FLastWaitUs;
  }
  // The request, the final datagram or the whole answer was lost, or the answer is slower
  // than the answers timed before it: the two look the same, so the next try waits longer. A
  // try that waited no longer than the last one would meet a slow answer the same way until
  // the tries run out. But never longer than the longest try: a network that lost everything
  // for a while is asked again soon after it heals. A probe's wait is its own.
  if (!FProbing) FTryUs = std::min(FTryUs * 2, LongestUs());
}

void RequestTries::Unreachable() {
  FLastHeard = false;
  if (FProbing) {
    Finish(TriesEnd::kGone);
    return;
  }
  FProbeNext = true;
}

void RequestTries::Tell(const TryReport& report) {
  switch (report.verdict) {
    case TryVerdict::kAnswered:
      Answered();
      break;
    case TryVerdict::kRefused:
      Refused();
      break;
    case TryVerdict::kBadAnswer:
      BadAnswer();
      break;
    case TryVerdict::kLost:
      Lost(report.heard);
      break;
    case TryVerdict::kUnreachable:
      Unreachable();
      break;
    case TryVerdict::kUntold:
    case TryVerdict::kQuit:
      break;
  }
}

TryVerdict RequestTries::Run(const std::function<TryReport(uint64_t try_us)>& one_try,
                             const std::function<bool(TryVerdict verdict)>& after) {
  TryVerdict last = TryVerdict::kUntold;
  for (uint64_t us; (us = Next()) != 0;) {
    const TryReport report = one_try(us);
    last = report.verdict;
    if (last == TryVerdict::kQuit) break;
    Tell(report);
    if (last == TryVerdict::kAnswered) break;
    if (after && !after(last)) break;
  }
  return last;
}

}  // namespace ds
