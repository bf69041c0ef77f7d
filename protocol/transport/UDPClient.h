#pragma once
// UDPClient: the client end of the UDP transport: TUDPClient (one request at a time to one
// server) and its hash thread. Every length a datagram carries is checked first: a hostile
// server can make a request fail, never a read or write outside the buffers.
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/RequestTries.h"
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

// What became of one request (TUDPClient::Exchange).
enum class RequestOutcome {
  kAnswered,  // the whole answer arrived: RawData holds it (with in_target, the target part)
  kRefused,   // a failure datagram came, and no datagram of an answer beside it
  kLost,      // no whole answer in time, the request could not be sent, or an answer other
              // than a read's came compressed in the clear (no form its reader knows)
  // The host said that nothing listens at the server's address and port ("port
  // unreachable"). Anyone can send such a report: RequestTries probes before it believes it.
  kUnreachable,
};

struct RequestResult {
  RequestOutcome outcome = RequestOutcome::kLost;
  int32_t req_id = 0;  // the id the request went under
  // Lost only: the final datagram came and a data datagram did not, within the time-out.
  bool final_seen = false;
  // Lost only: the bytes of a plain answer without checksum (neither compressed nor encrypted,
  // Hash 0) that arrived whole from its start, before the first missing datagram: the first
  // in_target of them in the target, RawData the rest. 0 otherwise.
  size_t plain_prefix = 0;
  // The leading bytes of the answer (of its plain prefix when lost) that lie at the start of
  // the target (AnswerTarget); RawData holds the bytes after them. 0 without a target.
  size_t in_target = 0;
  uint64_t elapsed_us = 0;  // from sending the request to the end of the wait
  // A datagram of the server for this request came (part of an answer, or a failure).
  bool heard = false;
  int32_t asks = 0;  // asks for a missing part the try sent (MissingPartAsk)
  // From sending the request to the last datagram taken before the first ask: how long the
  // answer took to come as far as it came by itself. elapsed_us when no ask went out.
  uint64_t heard_us = 0;
};

// Where the caller wants an answer's plain bytes (Exchange): a buffer that the answer fills
// from its start, so that its bytes need no copy out of the client's buffers. With receive,
// every data datagram whose payload lies wholly within bytes is received straight into its
// place there (datagram k's payload at (k - 1) x (P - 14)), and a plain answer (neither
// compressed nor encrypted) stays where it arrived; the final datagram's few bytes are copied
// there when they fit. Without receive nothing goes there. A compressed or encrypted answer
// goes through RawData whole, as without a target: the answer codec decodes it from there
// (a compressed one straight into the caller's buffer, ReadAnswerDecoder). The bytes of the
// buffer beyond what RequestResult::in_target names hold nothing of use after the request: a
// datagram of any answer may have landed there.
struct AnswerTarget {
  std::span<uint8_t> bytes;
  bool receive = false;
};

// How a try asks again for what is missing of an answer that the server gives the same each
// time it is asked (a read in the clear, Exchange). When after_us pass without a datagram of
// the answer, and as long again after each ask, the try asks: once the final datagram is in
// and the answer is plain (neither compressed nor encrypted), for the payload bytes from its
// first missing data datagram through its last, with a request of the same type whose data
// request gives for those length bytes from offset on (a read from further on), whose data
// datagrams fill the gaps they cover; when data datagrams came and the final did not, with
// the request itself again under its id. The answer's own datagrams are still taken when they
// come later. At most kMaxMissingAsks asks a try; after_us 0 asks never.
struct MissingPartAsk {
  uint64_t after_us = 0;
  std::function<std::vector<uint8_t>(size_t offset, size_t length)> request;
};
inline constexpr int32_t kMaxMissingAsks = 4;

// Tries of a request that is not a read, unpaced: try i waits i tenths of the request's
// time-out. Paced, the refusals a request takes before it fails.
inline constexpr int32_t kRequestTries = 4;
// A paced request that is not a read: its first try waits kRequestRoundTrips times the
// shortest round trip the client measured, at least the floor (UDPClientTiming), and before any
// round trip was measured kFirstRequestTryUs; each later try twice the one before, all of them
// together within the request's time-out, at most kMaxRequestTries. So a lost datagram costs
// a few round trips, and a server that does not answer is still given up after the whole
// time-out.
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

// Trace lines of one kind of dropped datagram a second at most (TUDPClient::TakeDropLine).
inline constexpr int32_t kDropLinesPerSecond = 4;
// The reassembly and answer buffers: 32 datagrams of the largest packet size.
inline constexpr size_t kClientBufferSize = 32 * size_t{kMaxPacketSize};
// The receive buffer asked of the kernel: room for more than one whole answer in flight.
inline constexpr int32_t kClientReceiveBufferBytes = 4 << 20;
class TUDPClient;

// The client's hash thread: made and ended with its client. It waits on its event and, when
// woken, continues a CRC-32 over the part of the client's answer (RawData's buffer) filled
// since it last ran. The client zeroes it at every request; nothing else wakes it while the
// client's hash checking stays off, as it does: the client does not verify Hash. Safe from
// any thread.
class TUDPClientThread : public TObject {
 public:
  explicit TUDPClientThread(TUDPClient& client);
  // Ends the thread and waits for it.
  ~TUDPClientThread() override;
  TUDPClientThread(const TUDPClientThread&) = delete;
  TUDPClientThread& operator=(const TUDPClientThread&) = delete;

  // Zeroes both byte counts and the running CRC-32.
  void Reset();
  // The answer buffer holds filled bytes now (a count beyond the buffer is held at its size):
  // wakes the thread to hash up to there.
  void BufferFilled(int32_t filled);
  int32_t BufferHashed() const;
  // The CRC-32 of the first BufferHashed() bytes of the answer.
  uint32_t HashValue() const;

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 private:
  void Execute(std::stop_token stop);
  void HashFilledPart();

  TUDPClient& FUDPClient;   // the client it serves, which owns it
  Event FWaitEvent{false};  // auto-reset: set when more of the answer was filled
  // Taken last: alone, under the client's FRequestLock (Reset) or its FStateLock (hashing).
  mutable Mutex FLock;
  int32_t FBufferFilled DS_GUARDED_BY(FLock) = 0;  // bytes of the answer filled so far
  int32_t FBufferHashed DS_GUARDED_BY(FLock) = 0;  // bytes of it hashed so far
  uint32_t FHashValue DS_GUARDED_BY(FLock) = 0;    // running CRC-32 of the hashed bytes
  std::jthread FThread;
};

// The state of the request in flight of a TUDPClient, shared by its caller and its listener
// under the client's state lock (TUDPClient::FFlight): a new request starts it afresh with one
// assignment, so that nothing of the request before it is left over.
struct UDPRequestInFlight {
  UDPRequestInFlight() = default;
  // A request under req_id whose answer comes in datagrams of packet_size bytes, into target.
  UDPRequestInFlight(int32_t req_id, uint32_t packet_size, AnswerTarget target);

  // An ask for the missing part of the outstanding answer: its request id, the answer's data
  // datagram its first data datagram stands for, and its own datagram count.
  struct PartAsk {
    int32_t req_id = 0;
    int32_t first = 0;
    int32_t count = 0;
  };

  int32_t FLastReqId = 0;                            // 0: no request outstanding
  uint32_t FRequestPacketSize = kDefaultPacketSize;  // P of the outstanding request
  uint32_t FRequestMaxBytes = 0;
  int32_t FTotalBytesReceived = 0;
  int32_t FSegmentsReceived = 0;
  int32_t FPacketCount = 0;     // from the first datagram of the answer; 0 before it
  uint64_t FSegmentBitmap = 0;  // bit k - 1: datagram k placed
  bool FOkPktReceived = false;
  bool FResponseComplete = false;
  bool FRefused = false;      // the failure datagram stood alone through its grace
  bool FFailureSeen = false;  // a failure datagram of the request came
  std::array<PartAsk, kMaxMissingAsks> FAsks{};  // the asks sent for its missing part
  int32_t FAskCount = 0;
  std::chrono::steady_clock::time_point FFailureAt;  // when it came
  TResponseDataHdr FOkHdr;
  int32_t FLastSegment = 0;  // the data datagram placed last; planning goes on after it
  std::array<int32_t, kMaxAnswerPackets> FPlanned{};  // the datagram each place is for
  // The target of the outstanding request; datagrams whose payload lies below FTargetSplit (a
  // multiple of P - 14, 0 unless received there) go into it.
  AnswerTarget FTarget;
  size_t FTargetSplit = 0;
};

// TUDPClient sends one request at a time to one server, reassembles the answer's datagrams
// in whatever order they arrive (a compressed or encrypted one handed on as it came: the
// answer codec decodes it), sends a heartbeat after a
// long silence and follows the server to a new address when the server announces one.
// TUDPClientThread is its hash thread.
//
// Requests go one at a time through the client's lock; callers on any thread share it.
// While a request is outstanding its caller takes the answer's datagrams itself, data
// datagrams straight into their place in the reassembly buffer; between requests the
// listener thread takes what comes (address changes, late datagrams). The heartbeat runs on
// the timer's thread. Locks, in the order they are taken: FRequestLock (a request) first;
// under it FServerLock (the server's address, let go at once) and FStateLock (the request in
// flight); under FStateLock FDropLock (a dropped datagram's trace line); the hash thread's lock
// last of all. FServerLock is otherwise taken alone, and nothing is taken under it or FDropLock.
class TUDPClient : public TObject {
 public:
  // The clock must outlive the client.
  explicit TUDPClient(UdpNetwork& network = DefaultUdpNetwork(), UDPClientTiming timing = {},
                      TickClock& clock = SystemTickClock());
  // Stops the heartbeat, says goodbye with rtDisconnect when connected and the server is not
  // known to be gone (errors ignored) and closes the socket.
  ~TUDPClient() override;
  TUDPClient(const TUDPClient&) = delete;
  TUDPClient& operator=(const TUDPClient&) = delete;

  // Remembers the server, opens the socket (once; later connects reuse it) and sends
  // rtConnect; on success the client is connected and the heartbeat runs. A host name is
  // resolved once, here. False when the server could not be resolved, the socket could not
  // be opened or rtConnect failed.
  // outcome, when given, gets how rtConnect ended (kUnreachable: nothing listens there).
  bool Connect(const std::string& ip_address, uint16_t port, RequestOutcome* outcome = nullptr);
  bool IsConnected() const;
  // Takes the source's packet size, then connects to its server; errors are swallowed.
  virtual void Assign(const TUDPClient& source);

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
                         const MissingPartAsk& ask = {},
                         const std::atomic<int32_t>* stop = nullptr);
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

  // Whether the server is there, as this client's requests found it.
  ServerPresence& Presence() { return FPresence; }
  const ServerPresence& Presence() const { return FPresence; }

  uint32_t MaxPacketSize() const { return FMaxPacketSize.load(); }
  // Asks the server with rtSetPacketSize and takes the value only when it accepted it.
  void SetMaxPacketSize(uint32_t value);
  std::string IPAddress() const;
  uint16_t ServerPort() const { return FPort.load(); }
  // The drive instances every heartbeat names from now on (at most kMaxHeartbeatInstances,
  // the first of them): the server counts them as used by their opener. None: the heartbeat
  // carries no data.
  void SetHeartbeatInstances(std::vector<int32_t> instances);
  // FIPAddr := address (resolved anew), then OnIPAddressChanged.
  void ServerAddressChanged(const std::string& address);
  // The secret of a handshake this client's server answered (its client tag), which only this
  // client and its server know: an address-change notice is followed only when it is sealed
  // under one of them (SealAddressNotice). starts_session: the handshake started the client's
  // session on the server (it knew no session of this client before), whose notices are sealed
  // under its tag for as long as the session lasts; otherwise the secret joins the one given
  // before, which stays good too, for the notice of a server that has not yet seen the newer
  // handshake or seals it under the tag it took last. A handshake that was not answered gives
  // none: a secret is never pushed out by one the server may not know.
  void SetNoticeSecret(const std::string& secret, bool starts_session = false);
  // The drive instance this client reads and its own key (none: the instance has no key, or
  // none is open). While it has a key, a notice must also carry the seal under that key for
  // that instance: the key travelled RSA-encrypted, so not even a sender who saw the handshake
  // can make that seal.
  void SetNoticeInstanceKey(int32_t instance, std::vector<uint8_t> key);
  void SetOnIPAddressChanged(TNotifyEvent value);

  // The answer of the last successful SendMessage: the plain data, or the payload of a
  // compressed or encrypted answer as it came (OkHdr's CompressedTotalDataSize says which;
  // the answer codec decodes it). After an Exchange with a target, the part of the answer
  // that is not in the target.
  std::span<const uint8_t> RawData() const {
    return {FRawData.data() + FRawDataOffset, FRawDataSize};
  }
  // The header of the last answer's final datagram.
  TResponseDataHdr OkHdr() const DS_EXCLUDES(FStateLock);

  // Set by the handshake of the stream client.
  void SetServerIdentity(const GuidBytes& instance);
  GuidBytes ServerInstanceId() const;
  void SetEncrypted(bool value) { FEncrypted = value; }
  bool Encrypted() const { return FEncrypted; }
  TUDPClientThread& HashThread() { return *FHashThread; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  const UDPClientTiming& Timing() const { return FTiming; }
  // A connected client forgets that it is: the destructor says no goodbye (a server that did
  // not answer the last request will not answer that either).
  void ForgetConnection() { FConnected = false; }
  // The heartbeat, naming the instances SetHeartbeatInstances last gave: the timer's and any
  // a descendant sends itself are the same request.
  TRequest HeartbeatRequest() const DS_EXCLUDES(FServerLock);

  // Fields for descendants. The answer (FRawData, its offset and size) is
  // written by a request, under FRequestLock and FStateLock (the hash thread reads FRawData
  // under FStateLock), and belongs to that request's caller until the next request: a caller
  // that shares the client with other threads keeps its own lock around the request and the
  // reading of its answer, as the stream client does. FEncrypted is atomic: the handshake sets
  // it while a heartbeat may be in flight.
  std::atomic<bool> FEncrypted{false};
  std::vector<uint8_t> FRawData;
  size_t FRawDataOffset = 0;  // where RawData starts in FRawData
  size_t FRawDataSize = 0;
  bool FHashCheck = false;  // the client does not verify Hash; nothing turns this on

 private:
  class AnswerReceiver;  // takes an answer on the caller's thread
  friend class TUDPClientThread;

  using PartAsk = UDPRequestInFlight::PartAsk;

  // What becomes of a data datagram of the outstanding request.
  enum class SegmentCheck { kTake, kBad, kBeyondMax, kDuplicate };
  SegmentCheck CheckDataSegment(int32_t count, int32_t k, size_t length) const
      DS_REQUIRES(FStateLock);
  // The ask that req_id went under, or null.
  const PartAsk* FindAsk(int32_t req_id) const DS_REQUIRES(FStateLock);
  // The answer's data datagram that data datagram j of ask's answer (count datagrams, length
  // bytes) carries when it is still missing; 0 when it is not to be taken.
  int32_t AskedSegment(const PartAsk& ask, int32_t count, int32_t j, size_t length) const
      DS_REQUIRES(FStateLock);
  // The missing part of a plain answer whose final datagram came: payload bytes from offset,
  // length of them, which its data datagrams first .. first + count - 2 carry (count: the
  // datagrams of an answer of length bytes).
  struct MissingRange {
    size_t offset = 0;
    size_t length = 0;
    int32_t first = 0;
    int32_t count = 0;
  };
  // nullopt when nothing is missing or the answer is not plain.
  std::optional<MissingRange> MissingPart() const DS_REQUIRES(FStateLock);
  // Books data datagram k, whose payload is in place, and the completion.
  void TakeDataSegment(int32_t count, int32_t k) DS_REQUIRES(FStateLock);
  void CountSegment() DS_REQUIRES(FStateLock);
  // Places in the reassembly buffer for the data datagrams still missing, and the check of a
  // datagram taken into one (caller's thread).
  size_t PlanSegments(std::span<UdpReceivePlace> places) DS_EXCLUDES(FStateLock);
  bool PlacedSegment(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
                     size_t length) DS_EXCLUDES(FStateLock);
  // True when no datagram arrived for at least ms milliseconds.
  bool SilentFor(uint32_t ms) const;

  // The next request id: the client's ids run on from a random start, 0 (the id of
  // address-change notices) skipped.
  int32_t NextRequestId();
  // Kinds of dropped datagrams whose trace lines are bounded (TakeDropLine).
  enum class DropKind { kStranger, kBadPacket, kNotice, kCount };
  // Whether a dropped datagram of kind may have its trace line now: kDropLinesPerSecond a
  // second of each kind; the lines left out are counted and told in one line when the next
  // second begins, so that a flood of junk costs the trace a few lines a second.
  bool TakeDropLine(DropKind kind);
  // True when the datagram was taken into the outstanding answer.
  bool UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram);
  bool ReceivePacket(const AnswerDatagram& packet, std::span<const uint8_t> datagram)
      DS_REQUIRES(FStateLock);
  // A datagram of an ask for the missing part: true when it filled a gap.
  bool ReceiveAskedPacket(const PartAsk& ask, const AnswerDatagram& packet,
                          std::span<const uint8_t> datagram) DS_REQUIRES(FStateLock);
  void AddressChangedPacket(const UdpBinding& binding, const AnswerDatagram& packet);
  void HeartBeat();
  // Tells tries what became of the try that result ended.
  static void TellTries(RequestTries& tries, const RequestResult& result);
  // Exchange's body, the request lock held.
  RequestResult ExchangeLocked(int32_t rec_type, std::span<const uint8_t> data, uint64_t timeout_us,
                               int32_t reuse_id, AnswerTarget target, const MissingPartAsk& ask,
                               const std::atomic<int32_t>* stop) DS_REQUIRES(FRequestLock);
  // The outcome of the request whose wait ended (Exchange): arrived as the socket said, sent
  // as the receiver did, unreachable as the host said.
  void FinishRequest(RequestResult& result, int32_t rec_type, uint64_t timeout_ms, bool arrived,
                     bool sent, bool unreachable) DS_REQUIRES(FRequestLock, FStateLock);
  // Forgets the target of the request that ended: nothing is placed there any more.
  void EndTarget() DS_REQUIRES(FStateLock);
  // The whole answer, handed over: a plain one in the target and RawData, a compressed or
  // encrypted one in RawData as it came.
  void RestoreAnswer(RequestResult& result) DS_REQUIRES(FRequestLock, FStateLock);
  // After a lost try: the plain prefix (see RequestResult), left in the target and moved to
  // RawData.
  void TakePlainPrefix(RequestResult& result) DS_REQUIRES(FRequestLock, FStateLock);
  // Where the payload of the datagram at offset goes: the target for a datagram that fits it
  // whole (offset below FTargetSplit), otherwise FCompressedData.
  uint8_t* PayloadPlace(size_t offset) DS_REQUIRES(FStateLock);
  // Copies the part of the payload that was received into the target back to the start of
  // FCompressedData, so that the whole payload lies there (caller's thread, after the wait).
  void GatherPayload(size_t payload_size) DS_REQUIRES(FStateLock);

  UdpNetwork& FNetwork;
  const UDPClientTiming FTiming;
  TickClock& FClock;                              // not owned
  Mutex FRequestLock;                             // one request at a time; taken first
  TRequest FRequest DS_GUARDED_BY(FRequestLock);  // the request datagram, reused
  std::atomic<uint32_t> FMaxPacketSize{kDefaultPacketSize};
  std::atomic<uint64_t> FLastResponseTime{0};
  std::atomic<uint64_t> FRoundTripUs{0};  // RoundTripUs
  std::atomic<bool> FConnected{false};
  std::atomic<uint16_t> FPort{0};
  ServerPresence FPresence;
  std::atomic<uint32_t> FNextReqId;  // NextRequestId

  struct DropLines {
    uint64_t second = 0;   // the second (of the client's clock) its count is of
    int32_t written = 0;   // lines written in it
    int64_t left_out = 0;  // lines left out in it
  };
  Mutex FDropLock;  // taken last: alone, or under FStateLock
  std::array<DropLines, static_cast<size_t>(DropKind::kCount)> FDropLines
      DS_GUARDED_BY(FDropLock){};

  // The server's address, its port and the instance it announced; what the listener checks.
  // Taken alone or under FRequestLock, and nothing under it; the handler runs outside it.
  mutable Mutex FServerLock;
  std::vector<int32_t> FHeartbeatInstances DS_GUARDED_BY(FServerLock);
  std::string FIPAddr DS_GUARDED_BY(FServerLock);
  UdpAddress FServerAddress DS_GUARDED_BY(FServerLock);
  // All zero until a handshake named it.
  GuidBytes FServerInstanceId DS_GUARDED_BY(FServerLock){};
  // SetNoticeSecret: the session's, then the newest, then the one before; empty: none.
  std::array<std::string, 3> FNoticeSecrets DS_GUARDED_BY(FServerLock);
  // The order of the last notice taken (0: none), and whether one that carried an order was
  // taken: from then on a notice without one, or not newer, is refused. Both start again when a
  // handshake names another server instance.
  uint64_t FNoticeOrder DS_GUARDED_BY(FServerLock) = 0;
  bool FNoticesOrdered DS_GUARDED_BY(FServerLock) = false;
  int32_t FNoticeInstance DS_GUARDED_BY(FServerLock) = 0;              // SetNoticeInstanceKey
  std::vector<uint8_t> FNoticeInstanceKey DS_GUARDED_BY(FServerLock);  // empty: no instance key
  TNotifyEvent FOnIPAddressChanged DS_GUARDED_BY(FServerLock);

  // Reassembly of the outstanding answer, shared by the caller and the listener.
  // Taken alone or under FRequestLock; FDropLock and the hash thread's lock under it.
  mutable Mutex FStateLock;
  UDPRequestInFlight FFlight DS_GUARDED_BY(FStateLock);
  // The payload as it arrives (the part beyond FTargetSplit). While its caller receives,
  // places in it and in the target are handed to the kernel: only that caller's thread
  // touches them then.
  std::vector<uint8_t> FCompressedData DS_GUARDED_BY(FStateLock);

  // Reads FRawData under FStateLock, so it ends before the buffers go.
  std::unique_ptr<TUDPClientThread> FHashThread;
  std::unique_ptr<TConsoleTimer> FHeartBeatTimer;
  std::unique_ptr<UdpSocket> FSocket;  // opened by the first Connect
};

}  // namespace ds
