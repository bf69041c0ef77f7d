#pragma once
// RequestTries: the tries of one request of the client: how long each waits, and when they
// end (the request's budget, its counts of tries, refusals and bad answers, a server known to
// be gone, the host's "port unreachable", a stop asked from another thread), and what the
// request found of its server (ServerPresence). Reads, the other requests and the heartbeat
// all take their tries from it. Time is the injected clock's; one thread at a time.
//   RequestTries tries(clock, plan, client.Presence(), &stop);
//   tries.Run([&](uint64_t us) { ...one try of us...; return TryReport{TryVerdict::kLost, heard};
//   });
#include <atomic>
#include <cstdint>
#include <functional>

#include "foundation/system/TickClock.h"

namespace ds {

// Whether the client's server is there, as the requests found it: gone once a request's tries
// ran out with the server silent (RequestTries), or a try met the host's "port unreachable"
// and so did the probe that followed it; there again once a datagram of the server answers a
// request. While it is gone a request makes one short try (a probe) instead of its whole
// tries, so that a server that went away costs one request's tries, not every request's; and
// one probe goes out per probe's wait at most, from all requests together: a request between
// two ends at once without asking (a host that reports "port unreachable" at once would
// otherwise have every request of a caller that reads on regardless ask). Safe from any
// thread.
class ServerPresence {
 public:
  bool Gone() const { return FGone.load(); }
  // A request heard from the server: it is there, and the next time it is gone a probe may go
  // at once.
  void Heard() {
    FGone = false;
    FNextProbeMs = 0;
  }
  // A request found the server silent, or nothing listening where it was.
  void Silent() { FGone = true; }
  // Whether a probe may go out at now_ms (the requests' clock).
  bool ProbeDue(uint64_t now_ms) const { return now_ms >= FNextProbeMs.load(); }
  // A probe went out at now_ms: the next one not before every_ms passed.
  void Probed(uint64_t now_ms, uint64_t every_ms) { FNextProbeMs = now_ms + every_ms; }

 private:
  std::atomic<bool> FGone{false};
  std::atomic<uint64_t> FNextProbeMs{0};
};

// Why the tries of a request ended.
enum class TriesEnd {
  kGoing,       // not yet
  kAnswered,    // an answer passed its checks
  kBudget,      // the time of all tries together ran out
  kTries,       // the plan's most tries
  kRefusals,    // the server refused the plan's most refusals
  kBadAnswers,  // that many answers failed their checks
  kGone,        // the server is gone: a probe went unanswered, or met "port unreachable"
  kStopped,     // a stop was asked (a close, an abort)
};

// The longest a try of a doubling plan waits before the request asks again: a network that
// drops everything for a while (a link down, a partition) is asked through at least this
// often, so that a request whose server comes back within its budget is answered within about
// this long of the heal, not at the end of a try that began long before it.
inline constexpr uint64_t kLongestTryUs = 2'000'000;

// How the tries of a request wait.
enum class TryPacing {
  // The first try waits first_try_us; each lost try doubles the next one's wait, up to
  // longest_try_us.
  kDoubling,
  // Try i waits i tenths of the budget (1 + 2 + 3 + 4 tenths make the whole; max_tries, not
  // the clock, ends them).
  kTenths,
};

struct TryPlan {
  uint64_t budget_ms = 0;     // all tries together
  uint64_t first_try_us = 0;  // kDoubling: the first try's wait
  uint64_t probe_ms = 0;      // a probe's wait, at most
  int32_t max_tries = 1;
  int32_t max_refusals = 1;     // refusals that end the tries
  int32_t max_bad_answers = 1;  // answers failing their checks that end the tries
  TryPacing pacing = TryPacing::kDoubling;
  // kDoubling: no try waits longer than this or the first try, whichever is longer (0: the
  // budget). Tries that wait that long are ended by the budget, not by max_tries: each
  // spends that much of it.
  uint64_t longest_try_us = kLongestTryUs;
  // kDoubling: a try after which less would be left than it waited itself takes all that is
  // left, so that the tries never end on a sliver of the budget; when that is more than the
  // longest try, the last two share it.
  bool last_takes_rest = false;
  // Whether tries that ran out with the server silent make it gone. A lone try (a heartbeat,
  // a goodbye) is one datagram that a lossy network may drop: it says too little for every
  // later request to make do with a probe.
  bool silence_makes_gone = true;
};

// What one try of a request came to, as its caller judged it (RequestTries::Run).
enum class TryVerdict {
  kAnswered,     // an answer passed its checks: the tries end
  kRefused,      // the server refused the request
  kBadAnswer,    // an answer came and failed its checks
  kLost,         // no whole answer in time (TryReport::heard: a datagram of the server came)
  kUnreachable,  // the host said nothing listens at the server's address and port
  kUntold,       // says nothing of the server (a stop cut it short): the next Next decides
  kQuit,         // the tries end here and nothing is told (nothing was sent)
};
struct TryReport {
  TryVerdict verdict = TryVerdict::kLost;
  bool heard = false;  // kLost only
};

// While the server is gone (ServerPresence) the request makes one try, a probe of at most
// probe_ms, or none when another probe went out less than probe_ms before (kGone with no
// try). "Port unreachable" from the server's own address during a try (the only one that
// reaches it: UdpCallerReceiver::Unreachable) ends that try; the next one is a probe
// at once, and meeting the report again, or going unheard, ends the tries as kGone; heard
// (an answer, a refusal, part of an answer), the report was not the server's word and the
// request goes on with the rest of its tries. Tries that end (the budget, the most tries)
// while the server stayed silent through the last of them, and for at least half the time
// they took, make it gone; any later datagram of the server makes it there again (the
// transport marks it). A stop ends the tries before the next one and says nothing of the
// server.
//
// Time spent is the clock's, and never less than the lost tries' waits added up: a clock that
// stands still (a test's) still sees the budget run out.
class RequestTries {
 public:
  // stop may be null: nothing stops the tries.
  RequestTries(TickClock& clock, const TryPlan& plan, ServerPresence& presence,
               const std::atomic<int32_t>* stop = nullptr);

  // The wait of the next try in microseconds, within what is left of the budget; 0 when the
  // tries are over (End says why).
  uint64_t Next();
  // What became of the try Next gave.
  void Answered();
  void Refused();
  void BadAnswer();
  // No whole answer in time; heard: a datagram of the server came for it.
  void Lost(bool heard);
  // The host said nothing listens at the server's address and port.
  void Unreachable();
  // Tells what became of the try Next gave (kUntold and kQuit tell nothing).
  void Tell(const TryReport& report);

  // The loop of a request's tries, the one every request of the client goes through: for
  // each wait Next gives, one_try makes a try of that long and reports what came of it; Run
  // tells it, then after (when given) sees the verdict and may end the tries (false). The
  // tries end at an answer, at kQuit, at after's false, or when Next gives 0 (End says why).
  // Returns the last try's verdict; kUntold when no try was made.
  TryVerdict Run(const std::function<TryReport(uint64_t try_us)>& one_try,
                 const std::function<bool(TryVerdict verdict)>& after = {});

  TriesEnd End() const { return FEnd; }
  int32_t Tries() const { return FTries; }
  int32_t Refusals() const { return FRefusals; }
  int32_t BadAnswers() const { return FBadAnswers; }
  // The try Next gave last is a probe.
  bool Probing() const { return FProbing; }
  // Milliseconds spent since the first try.
  uint64_t SpentMs() const;

 private:
  uint64_t SpentUs() const;
  uint64_t ClockSinceUs(uint64_t ms) const;
  // kDoubling: the longest a try waits.
  uint64_t LongestUs() const;
  void HeardNow();
  void Finish(TriesEnd end);

  TickClock& FClock;
  const TryPlan FPlan;
  ServerPresence& FPresence;
  const std::atomic<int32_t>* const FStop;
  const uint64_t FStartMs;
  uint64_t FTryUs;
  uint64_t FLastWaitUs = 0;        // the wait the last try was given
  bool FProbing;                   // the current try is a probe
  bool FProbeNext = false;         // a report came: the next try is a probe
  bool FProbeHeard = false;        // the probe heard the server
  bool FLastHeard = false;         // the last try heard the server
  uint64_t FHeardAtMs;             // the clock when the server was last heard (the start: never)
  uint64_t FLostUs = 0;            // the waits of the lost tries added up
  uint64_t FLostSinceHeardUs = 0;  // of those since the server was last heard
  int32_t FTries = 0;
  int32_t FTenths = 0;  // kTenths: the tries that were not probes
  int32_t FRefusals = 0;
  int32_t FBadAnswers = 0;
  TriesEnd FEnd = TriesEnd::kGoing;
};

}  // namespace ds
