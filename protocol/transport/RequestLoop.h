#pragma once
// RequestLoop: the requests of the transport client, one at a time (UDPRequestLoop): the
// request datagram, its tries (RequestTries), the wait for its answer on the caller's thread
// (the answer's datagrams go to the answer assembly) and the round trips it measures.
#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

#include "foundation/core/Mutex.h"
#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/AnswerAssembly.h"
#include "protocol/transport/RequestTries.h"
#include "protocol/transport/ServerNotices.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// The client's timing; the defaults are the system's, tests shorten them. The heartbeat's
// interval and silence are measured on the client's TickClock, and so is the budget of a
// request's tries (RequestTries); the wait of each try on the system's clock (the socket's).
struct UDPClientTiming {
  uint32_t heartbeat_interval_ms = 5000;  // period of the heartbeat timer
  uint32_t heartbeat_silence_ms = 60000;  // a heartbeat goes out after this long without data
  uint32_t connect_timeout_ms = 5000;     // rtConnect, rtSetPacketSize, rtHeartbeat
  uint32_t disconnect_timeout_ms = 5000;  // rtDisconnect when the client is destroyed
  // A failure datagram ends a try only when no datagram of a valid answer came before it and
  // none follows within this many microseconds plus the time the failure took to come: a
  // failure beside a real answer is not the server's word.
  uint32_t failure_grace_us = 5000;
  // The shortest first try of a paced request (RequestTryUs). Tests that count a server's
  // requests raise it, so that a busy machine's late answer is not a lost try there.
  uint64_t request_try_floor_us = 20'000;
  // While the server is gone (ServerPresence), and at once after a try met "port
  // unreachable", a request makes one try of this long at most: a probe, whose answer ends
  // the gone state and clears the report (RequestTries).
  uint32_t gone_probe_ms = 1000;
};

// Tries of a request that is not a read, unpaced: try i waits i tenths of the request's
// time-out. Paced, the refusals a request takes before it fails.
inline constexpr int32_t kRequestTries = 4;
// A paced request that is not a read: its first try waits kRequestRoundTrips times the
// shortest round trip the client measured, at least the floor (UDPClientTiming), and before any
// round trip was measured kFirstRequestTryUs; each later try twice the one before, up to
// kLongestTryUs (its tries share an id: an answer slower than that still counts), all of them
// together within the request's time-out, at most kMaxRequestTries of the shorter ones
// (RequestTries). So a lost datagram costs a few round trips, a server back within the
// time-out is asked again soon after, and a server that does not answer is still given up
// after the whole time-out.
inline constexpr uint64_t kRequestRoundTrips = 4;
inline constexpr uint64_t kFirstRequestTryUs = 100'000;
inline constexpr int32_t kMaxRequestTries = 16;
// The time-out of a paced request's first try, in microseconds, for a request of timeout_ms
// (round_trip_us 0: none measured).
uint64_t RequestTryUs(uint64_t round_trip_us, uint64_t floor_us, uint32_t timeout_ms);

// A try whose answer is still coming when its time-out passes goes on while a datagram of it
// comes within every 1 / kAnswerInFlowQuietParts of the time-out, up to kAnswerInFlowTries
// times the time-out in all.
inline constexpr uint64_t kAnswerInFlowQuietParts = 4;
inline constexpr uint64_t kAnswerInFlowTries = 3;

// A request the host would not send (a link down, a full queue) is sent again this often
// within its try, in microseconds.
inline constexpr uint64_t kSendAgainUs = 20'000;

// What a try's result tells its RequestTries.
TryReport TryReportOf(const RequestResult& result);

// Requests go one at a time through its lock; callers on any thread share it. While a request
// is outstanding its caller takes the answer's datagrams itself (AnswerReceiver), data
// datagrams straight into their place in the answer assembly's buffers. Its lock is taken
// first: under it the server notices' (let go at once), the answer assembly's and, under that,
// the drop lines' and the hash thread's; the hash thread's is also taken under it alone (a
// reset at each request).
class UDPRequestLoop {
 public:
  // Everything given outlives it; socket may be null (nothing is ever sent then).
  UDPRequestLoop(UdpSocket* socket, UDPAnswerAssembly& answer, const UDPServerNotices& notices,
                 TUDPClientThread& hash_thread, TickClock& clock, const UDPClientTiming& timing);

  // Sends one request and waits up to timeout_ms for its whole answer (one try; a probe while
  // the server is gone or once a try met "port unreachable", RequestTries): 1 when it arrived
  // (RawData holds it), 0 on time-out, a failed send, data that does not fit the request
  // (more than 255 bytes) or an answer to anything but a read that comes compressed in the
  // clear. A heartbeat is skipped (0) while datagrams keep coming.
  // data_request is not used.
  int32_t SendMessage(int32_t rec_type, const void* data, int32_t size, int32_t timeout_ms,
                      bool data_request = false);
  // The same request, told apart by how it ended (a failure datagram ends the wait after a
  // short grace in which no datagram of a valid answer came).
  // req_id 0 takes a fresh id; another value sends the request again under that id, so that
  // the answer to an earlier try of it counts as well: only for requests whose every answer
  // is the same, or fits in one datagram, so that datagrams of two answers never mix.
  // With earlier, the tries of a request that go under ids of their own: the answer to any of
  // them counts too, the datagrams of one id alone making it (RequestResult::req_id says
  // whose it is), and this try's id joins them.
  // With a target the answer's bytes go there as far as AnswerTarget allows
  // (RequestResult::in_target).
  // With ask, what is missing of a plain answer whose final datagram came is asked again
  // within the try (MissingPartAsk).
  // With stop, the wait ends (lost) within a moment of *stop turning non-zero. The host's
  // "port unreachable" for the server ends it at once (kUnreachable) when it is about this
  // request (one that quotes nothing of its datagram counts too). One try: the caller's
  // RequestTries decides what the outcome says of the server. A request the host refuses to
  // send is sent again every kSendAgainUs within the try; an answer still coming at the
  // time-out is waited for as kAnswerInFlowTries says.
  RequestResult Exchange(int32_t rec_type, std::span<const uint8_t> data, uint64_t timeout_us,
                         int32_t req_id = 0, AnswerTarget target = {},
                         const MissingPartAsk& ask = {}, const std::atomic<int32_t>* stop = nullptr,
                         EarlierTries* earlier = nullptr);
  // A request that is not a read, tried within timeout_ms in all, so that a server that does
  // not answer is given up after the whole. Paced, the tries wait as kRequestRoundTrips says
  // (a lost datagram costs a few round trips), and an answer to the first try is a round trip
  // (RoundTripUs); unpaced, for a request whose repeat the server may take for a new one or
  // that keeps the server at work for a while, up to kRequestTries tries, try i waiting i
  // tenths of it. A refused try is tried again as a lost one is: the request fails when
  // kRequestTries tries were refused or its time-out ran out, and the debug trace says which.
  // With same_id every try goes under the first try's id (see Exchange), so a slow answer to
  // an earlier try still counts; without, a try takes only its own answer, and the tries are
  // unpaced whatever paced says. The tries are RequestTries', on the client's clock: while
  // the server is gone (Presence) the request makes one try of at most
  // UDPClientTiming::gone_probe_ms, and a try that meets "port unreachable" is followed at
  // once by such a probe; the request fails as gone when the probe meets it too.
  RequestResult ExchangeWithRetries(int32_t rec_type, std::span<const uint8_t> data,
                                    uint32_t timeout_ms, bool same_id, bool paced = true);
  // The shortest time an answer to the first try of a paced request took; 0: none yet.
  uint64_t RoundTripUs() const { return FRoundTripUs.load(); }
  ServerPresence& Presence() { return FPresence; }
  const ServerPresence& Presence() const { return FPresence; }
  uint32_t MaxPacketSize() const { return FMaxPacketSize.load(); }
  void SetMaxPacketSizeValue(uint32_t value) { FMaxPacketSize = value; }

  // Connected: the socket runs and rtConnect was answered (SetConnected), until forgotten.
  bool Connected() const;
  void SetConnected(bool value) { FConnected = value; }
  // The heartbeat: every heartbeat_interval_ms its timer's thread looks; while connected and
  // after heartbeat_silence_ms without a datagram of the server, a heartbeat naming the
  // notices' instances goes out (SendMessage, a probe to a server known to be gone). Started
  // by a connect; stopped (waiting for a beat under way) before the client says goodbye.
  void StartHeartbeat();
  void StopHeartbeat();

 private:
  class AnswerReceiver;  // takes an answer on the caller's thread

  // The next request id: the client's ids run on from a random start, 0 (the id of
  // address-change notices) skipped.
  int32_t NextRequestId();
  void HeartBeat();
  // Exchange's body, the request lock held.
  RequestResult ExchangeLocked(int32_t rec_type, std::span<const uint8_t> data, uint64_t timeout_us,
                               int32_t reuse_id, AnswerTarget target, const MissingPartAsk& ask,
                               const std::atomic<int32_t>* stop, EarlierTries* earlier)
      DS_REQUIRES(FRequestLock);

  UdpSocket* const FSocket;  // not owned; null: nothing is sent
  UDPAnswerAssembly& FAnswer;
  const UDPServerNotices& FNotices;
  TUDPClientThread& FHashThread;
  TickClock& FClock;  // not owned
  const UDPClientTiming FTiming;
  Mutex FRequestLock;                             // one request at a time; taken first
  TRequest FRequest DS_GUARDED_BY(FRequestLock);  // the request datagram, reused
  std::atomic<uint32_t> FMaxPacketSize{kDefaultPacketSize};
  std::atomic<uint64_t> FRoundTripUs{0};  // RoundTripUs
  ServerPresence FPresence;
  std::atomic<uint32_t> FNextReqId;  // NextRequestId
  std::atomic<bool> FConnected{false};
  std::unique_ptr<TConsoleTimer> FHeartBeatTimer;  // its thread beats (HeartBeat)
};

}  // namespace ds
