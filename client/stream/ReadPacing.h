#pragma once
// ReadPacing: how the stream client's reads meet loss and delay: the base read time-out and
// its adaptation (ReadTimeOut), the pacing of read requests (ReadPacing) and what they cost
// (ReadTally).
#include <cstdint>

#include "foundation/system/TickClock.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// The base read time-out of a new client, in milliseconds.
inline constexpr uint32_t kStartReadTimeOut = 4096;

// The adaptation of the base read time-out. After a minute without a failed try each
// successful read halves it while it is above 500 ms (4096, 2048, ..., 256); 100 failed
// tries, each within 10 s of the one before, double it while it is below 5000 ms. Time is
// the clock's; the caller serialises the calls.
class ReadTimeOut {
 public:
  explicit ReadTimeOut(TickClock& clock = SystemTickClock(), uint32_t start_ms = kStartReadTimeOut)
      : FClock(clock), FTimeOut(start_ms) {}

  uint32_t TimeOut() const { return FTimeOut; }
  int64_t RetryCount() const { return FRetryCount; }
  // A drive was opened: the failure count and the time of the last failed try start at 0
  // (time 0 of the clock, so a clock running for more than a minute halves at once).
  void Reset();
  // A try succeeded; true when the time-out was halved.
  bool Succeeded();
  // A try failed; true when the time-out was doubled.
  bool Failed();

 private:
  TickClock& FClock;
  uint32_t FTimeOut;
  int64_t FRetryCount = 0;
  uint64_t FLastRetry = 0;  // clock time of the last failed try
};

// How the reads of a client meet datagram loss: how many datagrams a read request's answer
// may span, how long the first try of a request waits, and when a try asks again for what is
// missing of its answer. After a lost try a request asks for half as many datagrams (at least
// one), after an answered one for twice as many (at most a whole answer), so that under loss
// most answers still arrive whole. The first try waits a few times the answer time seen lately
// (RTO: smoothed time plus four times its spread, at least kMinReadTryUs). Before any answer
// it waits kFirstTryRoundTrips times the round trip of the requests before the reads (the
// shorter of the handshake's and the open's), at least kFirstReadTryFloorUs: the first answer
// is the largest and its time is not known yet. Without a round trip, and never beyond it, the
// base read time-out. A try whose final datagram came while data datagrams did not asks for
// the missing part once kMissingAskRoundTrips round trips passed without a datagram, at least
// kMinMissingAskUs (MissingPartAsk). One thread at a time.
inline constexpr uint64_t kMinReadTryUs = 1000;
inline constexpr uint64_t kFirstReadTryFloorUs = 200'000;
inline constexpr uint64_t kFirstTryRoundTrips = 4;
inline constexpr uint64_t kMissingAskRoundTrips = 3;
inline constexpr uint64_t kMinMissingAskUs = 500;

class ReadPacing {
 public:
  // The datagrams of a whole answer; the window starts there.
  static constexpr int32_t kMaxDatagrams = kMaxAnswerPackets - 1;

  int32_t Datagrams() const { return FDatagrams; }
  // The bytes an answer of Datagrams() datagrams of packet_size bytes carries.
  uint32_t WindowBytes(uint32_t packet_size) const;
  // The time-out of a request's first try, in microseconds, at most cap_ms and, within
  // that, at least floor_us (before any answer, at least kFirstReadTryFloorUs too).
  uint64_t FirstTryUs(uint32_t cap_ms, uint64_t floor_us = kMinReadTryUs) const;
  // The spell without a datagram after which a try asks for the missing part of its answer,
  // at least floor_us; 0 (never) while no round trip is known.
  uint64_t MissingAskUs(uint64_t floor_us = kMinMissingAskUs) const;
  // A request before the reads was answered after elapsed_us: the shortest is the round trip.
  void RoundTrip(uint64_t elapsed_us);
  uint64_t RoundTripUs() const { return FRoundTripUs; }
  // A try was answered after elapsed_us (of an answer completed by an ask for its missing
  // part, the time it came by itself, without the spell and the ask).
  void Answered(uint64_t elapsed_us);
  // A try was lost.
  void Lost();

 private:
  int32_t FDatagrams = kMaxDatagrams;
  int64_t FSmoothedUs = -1;  // -1: no answer seen yet
  int64_t FSpreadUs = 0;
  uint64_t FRoundTripUs = 0;  // 0: none measured
};

// What the read requests of a client cost so far (TUDPClient_StreamCollector::Tally), for the
// checks and benchmarks that hold loss handling to account.
struct ReadTally {
  int64_t tries = 0;          // tries sent (probes included)
  int64_t asks = 0;           // asks for a missing part within them
  int64_t answered = 0;       // tries that delivered
  uint64_t answer_us = 0;     // the time those answers took to come by themselves, added up
  int64_t lost = 0;           // tries that ended without an answer
  uint64_t lost_wait_us = 0;  // the time-outs those tries were given, added up
};

}  // namespace ds
