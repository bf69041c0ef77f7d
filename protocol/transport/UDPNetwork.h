#pragma once
// UDPNetwork: the two ends of the UDP transport: TUDPServer (one listener thread, requests of
// 272 bytes, answers cut into datagrams), TUDPServerResponseThread (answers later, from its
// own thread) and TUDPClient (one request at a time to one server). Every length a datagram
// carries is checked first: a hostile peer can make a request fail, never a read or write
// outside the buffers.
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "foundation/core/ClassInfo.h"
#include "foundation/core/Mutex.h"
#include "foundation/system/FileVersion.h"
#include "foundation/system/Sync.h"
#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/AddressBudget.h"
#include "protocol/transport/PeerLogLimiter.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// ---------------------------------------------------------------------------------------
// Server

// The bind fallback: Port, Port + 10, ..., Port + 100.
inline constexpr uint32_t kServerPortStep = 10;
inline constexpr int kServerPortTries = 11;

// The statistics timing of a server, measured on its TickClock; the defaults are the system's.
struct UDPServerTiming {
  uint32_t timer_interval_ms = 500;  // period of the statistics timer
  uint32_t rate_window_ms = 1000;    // the rate is recomputed once this much time passed
  uint32_t idle_after_ms = 5000;     // no answer counted for this long: idle
};

// Where the listener sends a request it took (TUDPServer::IsDeferred).
enum class Deferral {
  kNo,             // handled on the listener, at once
  kDeferred,       // waits in the ordinary lane for the deferred-request thread
  kDeferredFirst,  // waits in the first lane, which that thread empties before the ordinary one
};

// Deferred requests waiting at once in each lane: on the whole server, and from one address
// (all its ports). A request beyond either is dropped; its sender asks again. The first lane
// has bounds of its own, so that a full ordinary lane never keeps its requests out.
inline constexpr size_t kMaxDeferredRequests = 256;
// The log's line of requests dropped from a full queue comes at most this often.
inline constexpr uint64_t kDroppedLineMs = 2000;
inline constexpr size_t kMaxDeferredPerAddress = 16;
inline constexpr size_t kMaxFirstDeferredRequests = 64;
inline constexpr size_t kMaxFirstDeferredPerAddress = 16;
// Refusals answered and logged for one address: this many at once, then this many a second.
inline constexpr int32_t kRefusalBurst = 16;
inline constexpr int32_t kRefusalsPerSecond = 10;

// The transport's per-address limits: rows of the server's table of limits.
struct TransportLimits {
  LimitRow refusals{.name = "refused requests",
                    .burst = kRefusalBurst,
                    .refill = 1,
                    .refill_ms = 1000 / kRefusalsPerSecond};
  PeerLogLimits log_lines;  // a peer's log lines: a few a window, then counted
};

// TUDPServer owns the server's socket: it binds the port (or a fallback port), drops every
// datagram that is not a 272-byte request, hands each request to the virtual ProcessRequest
// on its one listener thread, answers on the handler's behalf when the handler did not, cuts
// answers into datagrams and keeps a bytes-per-second figure with an idle state.
// TUDPServerResponseThread is the base of threads that answer a request later, from their
// own thread, to the peer that sent it.
//
// The listener thread runs UDPRead and ProcessRequest for every request but the deferred ones:
// a request the descendant marks slow and open to anyone (IsDeferred: the public-key work of a
// handshake) waits in a bounded queue for the deferred-request thread. The queue has two lanes:
// the first, for the requests the descendant trusts more (kDeferredFirst: those of peers it
// knows at work), which the thread always takes before any of the other; and the ordinary
// lane, for the rest (kDeferred). In each lane the thread takes the waiting addresses in turn,
// one request each, so that one sender cannot keep another's out, and a flood that fills the
// ordinary lane neither delays nor crowds out the first lane's requests. Every other request
// is served on the listener at once, never behind them; when a lane is full
// (kMaxDeferredRequests, kMaxDeferredPerAddress; kMaxFirstDeferredRequests,
// kMaxFirstDeferredPerAddress) the request is dropped and its sender asks again, and the
// statistics timer logs how many were dropped. A full ordinary lane still takes a request from
// an address with fewer waiting than the busiest address, whose newest request it drops, so a
// newcomer gets in while any address holds more than one place. Answers go out from the listener,
// the deferred-request thread or response threads; the statistics timer runs on its own thread.
// Every public operation is safe from any thread.
//
// Log lines written while a peer's request is handled (on any of those threads, and on the
// response threads of that peer) go through a PeerLogLimiter: a few a second of each kind for
// one peer address, then one line with the count of those left out ("... N similar lines from
// 10.0.0.7 suppressed"), so that no sender can grow the log by more than a few KB a second.
// The server's own lines (start, loading, address changes) are written as they come.
class TUDPServer : public TObject {
 public:
  // Port 0 binds a port the system chooses (tests use it). Nothing is bound before Init.
  // The statistics timer, the rate and the idle state follow clock, which must outlive the
  // server.
  explicit TUDPServer(uint16_t port, UdpNetwork& network = DefaultUdpNetwork(),
                      UDPServerTiming timing = {}, TickClock& clock = SystemTickClock(),
                      const TransportLimits& limits = {});
  // Shuts down. A derived class calls Shutdown first in its own destructor, so that no
  // request reaches its handler while its members are destroyed.
  ~TUDPServer() override;
  TUDPServer(const TUDPServer&) = delete;
  TUDPServer& operator=(const TUDPServer&) = delete;

  // Binds Port, Port + 10, ..., Port + 100 (a port that cannot be bound for any reason moves
  // on to the next; ports beyond 65535 are not tried), starts the statistics timer and then
  // the listener. When no port could be bound Port() is 0 and nothing listens; no error is
  // raised. Called once, after construction.
  void Init();
  // Stops the listener and the timer and waits for them: once it returns no handler runs.
  // Safe to call twice; not from the listener or timer thread.
  void Shutdown();

  // The bound port; 0 when binding failed (or before Init).
  uint16_t Port() const { return FPort.load(); }
  // The packet size peer set with rtSetPacketSize, kDefaultPacketSize until it set one: it
  // limits what the descendant says it limits for that peer, never another's. The descendant
  // that serves rtSetPacketSize keeps the sizes (KeepPacketSize); the base keeps none.
  virtual uint32_t MaxPacketSize(const UdpAddress& peer) const { return kDefaultPacketSize; }
  // Bytes per second over the last rate window; 0 while the server is idle.
  int32_t BytesPerSecond() const { return FBytesPerSecond.load(); }
  bool IsIdle() const { return FIsIdle.load(); }
  std::string LastLogMessage() const;
  void SetOnLogMessage(TNotifyEvent value);
  void SetOnBytesPerSecondChanged(TNotifyEvent value);

  // Stores the text as LastLogMessage and runs OnLogMessage on the main thread, waiting
  // until it has run. While the calling thread handles a peer's request, the line is that
  // peer's and passes its PeerLogLimiter first: it may be left out and counted.
  void AddLogMessage(const std::string& text);
  // A line of the server's own state (a key file that changed), whichever request brought it
  // to light: written as AddLogMessage writes it, but never left out.
  void AddServerLogMessage(const std::string& text);
  // A line of peer's, written on a thread that handles no request of its (a job that answers
  // it later): limited as that peer's lines are.
  void AddPeerLogMessage(const UdpAddress& peer, const std::string& text);
  // Adds an answer's plain byte count to the rate.
  void AddBytesSent(int64_t count);
  // Whether a refusal may be answered and logged for address now: a few at once, then
  // kRefusalsPerSecond (AddressBudget). A refusal past that is dropped unanswered and unlogged,
  // so that junk from one sender costs the server no more than reading its header.
  bool TakeRefusal(uint32_t address);

  // Answers the peer of binding: Ok sends data (the payload, AnswerPayloadSize(hdr) bytes,
  // of which data must hold at least that many) cut into datagrams of packet_size bytes with
  // hdr in the final one; not Ok sends the 12-byte failure. An answer that cannot be cut
  // (packet size out of range, more than 33 datagrams, data shorter than the header says)
  // goes out as a failure. Send errors are swallowed: the client's time-out covers them.
  void SendResponse(const UdpBinding& binding, int32_t req_id, uint32_t packet_size,
                    std::span<const uint8_t> data, const TResponseDataHdr& hdr, bool ok);
  // The same for any sender (response threads). The datagrams are gathered from their
  // headers and the caller's data and handed to the kernel in one batch: no datagram buffer.
  void SendResponsePackets(const UdpBinding& binding, uint32_t packet_size,
                           std::span<const uint8_t> data, const TResponseDataHdr& hdr, bool ok,
                           int32_t req_id);

  // Requests the listener deferred so far (both lanes), queued or dropped, and those of them
  // dropped because their lane was full.
  int64_t DeferredReceived() const { return FDeferredReceived.load(); }
  int64_t DeferredDropped() const { return FDeferredDropped.load(); }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // Whether the request waits for the deferred-request thread instead of being handled on the
  // listener, and in which lane: deferred for requests whose handling is slow and that peers
  // the server does not know may send; first for those of them that must not wait behind such
  // peers' requests. Called on the listener thread for every request after its lengths were
  // bounded; the base defers nothing.
  virtual Deferral IsDeferred(const UdpBinding& binding, const TRequest& request) {
    return Deferral::kNo;
  }
  // Called with true when the server turns idle (timer thread) and false when a request
  // ends the idle state (listener thread).
  virtual void IdleChanged(bool idle) {}
  // Handles a request on the listener thread (or, for a request IsDeferred names, on the
  // deferred-request thread). A handler that answered itself sets sent;
  // otherwise its result gives the default answer: true an empty ptOk (with hdr as the
  // handler left it), false a ptFailed. The request's lengths are already bounded
  // (BoundRequest). The base refuses every request; a descendant routes the transport's own
  // three (connect, disconnect, packet size) to the Serve... members below where it serves
  // them.
  virtual bool ProcessRequest(const UdpBinding& binding, const TRequest& request, bool& sent,
                              TResponseDataHdr& hdr) {
    return false;
  }
  // rtConnect: logs "New Connection - Peer IP: %s Port: %d"; true.
  bool ServeConnect(const UdpBinding& binding);
  // rtDisconnect: logs "Connection Removed - Peer IP: %s Port: %d"; true.
  bool ServeDisconnect(const UdpBinding& binding);
  // rtSetPacketSize: the uint32 at the start of ReqData becomes the packet size of binding's
  // peer (KeepPacketSize) when it lies in 1500..48000 ("PacketSize Set: %d"); otherwise, or
  // when the peer has no place for it, the refusal is logged and the result is false.
  bool ServeSetPacketSize(const UdpBinding& binding, const TRequest& request);
  // Keeps value as peer's packet size (MaxPacketSize); false when it cannot (the base keeps
  // none).
  virtual bool KeepPacketSize(const UdpAddress& peer, uint32_t value) { return false; }

 private:
  struct DeferredRequest {
    UdpBinding binding;
    TRequest request;
  };
  // One lane of the deferred queue.
  struct DeferredLane {
    DeferredLane(size_t most, size_t most_per_address, bool push_out)
        : max_requests(most), max_per_address(most_per_address), push_out_busiest(push_out) {}
    const size_t max_requests;
    const size_t max_per_address;
    // When full, an arrival from an address with fewer waiting than the busiest address takes
    // the place of that address's newest request instead of being dropped.
    const bool push_out_busiest;
    std::map<uint32_t, std::deque<DeferredRequest>> waiting;  // by peer address; never empty
    std::deque<uint32_t> turns;  // the addresses of waiting, in the order served
    size_t count = 0;            // requests in waiting
  };

  void UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram);
  // ProcessRequest and the default answer: on the listener or the deferred-request thread.
  void HandleRequest(const UdpBinding& binding, const TRequest& request);
  // False when the address's share of the lane is full, or the lane is and the request may
  // not push out another (counted in FDeferredDropped when it does).
  bool Defer(DeferredLane& lane, const UdpBinding& binding, const TRequest& request);
  // Drops the newest request of the address with the most waiting in the lane when that is
  // more than own; false when no address has more. Holds FDeferredLock.
  static bool PushOutBusiest(DeferredLane& lane, size_t own);
  // The next request of a lane that holds one: from the address whose turn it is. Holds
  // FDeferredLock.
  static DeferredRequest TakeDeferred(DeferredLane& lane);
  void DeferredThread();
  void StopDeferredThread();
  void WriteLogLine(const std::string& text);
  void UpdateStatistics();

  const uint16_t FRequestedPort;
  UdpNetwork& FNetwork;
  const UDPServerTiming FTiming;
  TickClock& FClock;  // not owned
  std::atomic<uint16_t> FPort{0};
  std::atomic<bool> FIsIdle{true};
  std::atomic<uint64_t> FBytesPerSecondTimeStamp{0};
  std::atomic<int64_t> FBytesPerSecondBytes{0};
  std::atomic<int32_t> FBytesPerSecond{0};
  mutable Mutex FLogEventsLock;  // the log's and the rate's events and the last log line
  TNotifyEvent FOnBytesPerSecondChanged DS_GUARDED_BY(FLogEventsLock);
  TNotifyEvent FOnLogMessage DS_GUARDED_BY(FLogEventsLock);
  std::string FLogMessage DS_GUARDED_BY(FLogEventsLock);
  PeerLogLimiter FLogLimiter;
  AddressBudget FRefusals;
  std::unique_ptr<TConsoleTimer> FUpdateTimer;
  std::unique_ptr<UdpSocket> FSocket;  // null when nothing could be bound

  Mutex FDeferredLock;
  std::condition_variable FDeferredWake;  // signalled when a request waits or the thread is to end
  DeferredLane FDeferredFirst DS_GUARDED_BY(FDeferredLock){kMaxFirstDeferredRequests,
                                                           kMaxFirstDeferredPerAddress, false};
  DeferredLane FDeferred DS_GUARDED_BY(FDeferredLock){kMaxDeferredRequests, kMaxDeferredPerAddress,
                                                      true};
  bool FDeferredStop DS_GUARDED_BY(FDeferredLock) = false;
  std::atomic<bool> FDeferredEnded{false};  // the thread has left its loop
  std::atomic<int64_t> FDeferredReceived{0};
  std::atomic<int64_t> FDeferredDropped{0};
  int64_t FDroppedReported = 0;  // of FDeferredDropped, logged; the statistics timer's
  uint64_t FDroppedNextMs = 0;   // the next dropped line's earliest time; the timer's
  std::thread FDeferredRunner;   // the deferred-request thread; joined by Shutdown
};

// The base of a thread that answers a request later to the peer that sent it. The derived
// class puts its work in Execute, starts the thread with Start once it is constructed, and
// calls Stop in its own destructor. The server must outlive the thread.
class TUDPServerResponseThread : public TObject {
 public:
  TUDPServerResponseThread(TUDPServer& server, const UdpBinding& binding);
  ~TUDPServerResponseThread() override;
  TUDPServerResponseThread(const TUDPServerResponseThread&) = delete;
  TUDPServerResponseThread& operator=(const TUDPServerResponseThread&) = delete;

  // Starts the thread running Execute (once).
  void Start();
  // Asks the thread to end and waits for it. Not from the thread itself.
  void Stop();

  const std::string& PeerIp() const { return FPeerIp; }
  uint16_t PeerPort() const { return FPeerPort; }
  const std::string& PeerLocalIp() const { return FPeerLocalIp; }

  // Answers the recorded peer through the recorded binding.
  void SendResponse(int32_t req_id, bool ok, uint32_t packet_size, std::span<const uint8_t> data,
                    const TResponseDataHdr& hdr);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The thread's body; it returns when stop is requested.
  virtual void Execute(std::stop_token stop) = 0;

  TUDPServer& FServer;
  const UdpBinding FBinding;
  const std::string FPeerIp;
  const uint16_t FPeerPort;
  const std::string FPeerLocalIp;
  std::string FPeerLocalMAC;  // not filled

 private:
  std::jthread FThread;
};

// ---------------------------------------------------------------------------------------
// Client

// The client's timing; the defaults are the system's, tests shorten them. The heartbeat's
// interval and silence are measured on the client's TickClock, the time-outs of requests on
// the system's clock.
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
};

// What became of one request (TUDPClient::Exchange).
enum class RequestOutcome {
  kAnswered,  // the whole answer arrived and was restored: RawData holds it
  kRefused,   // a failure datagram came, and no datagram of an answer beside it
  kLost,      // no whole answer in time, or it could not be sent or restored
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
  int32_t asks = 0;         // asks for a missing part the try sent (MissingPartAsk)
  // From sending the request to the last datagram taken before the first ask: how long the
  // answer took to come as far as it came by itself. elapsed_us when no ask went out.
  uint64_t heard_us = 0;
};

// Where the caller wants an answer's plain bytes (Exchange): a buffer that the answer fills
// from its start, so that its bytes need no copy out of the client's buffers. With receive,
// every data datagram whose payload lies wholly within bytes is received straight into its
// place there (datagram k's payload at (k - 1) x (P - 14)), and a plain answer (neither
// compressed nor encrypted) stays where it arrived; the final datagram's few bytes are copied
// there when they fit. A compressed answer that is not encrypted is decompressed into bytes
// when its plain size fits. Everything else goes through RawData as without a target. The
// bytes of the buffer beyond what RequestResult::in_target names hold nothing of use after
// the request: a datagram of any answer may have landed there.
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

// The reassembly and answer buffers: 32 datagrams of the largest packet size.
inline constexpr size_t kClientBufferSize = 32 * size_t{kMaxPacketSize};
// The receive buffer asked of the kernel: room for more than one whole answer in flight.
inline constexpr int32_t kClientReceiveBufferBytes = 4 << 20;
// Servers older than this compress read answers with Snappy instead of SynLZ.
inline constexpr TFileVersion kFirstSynLZServerVersion = {4, 0, 0, 120};

// Restores the compressed answer of a server older than kFirstSynLZServerVersion: true when
// block decodes to exactly out.size() bytes, written to out. The protocol brings none; the
// client library supplies one, and a transport without one refuses such answers.
using LegacyAnswerDecoder =
    std::function<bool(std::span<const uint8_t> block, std::span<uint8_t> out)>;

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

  TUDPClient& FUDPClient;     // the client it serves, which owns it
  Event FWaitEvent{false};    // auto-reset: set when more of the answer was filled
  mutable std::mutex FLock;   // guards the three fields below; taken after the client's state lock
  int32_t FBufferFilled = 0;  // bytes of the answer filled so far
  int32_t FBufferHashed = 0;  // bytes of it hashed so far
  uint32_t FHashValue = 0;    // running CRC-32 of the hashed bytes
  std::jthread FThread;
};

// TUDPClient sends one request at a time to one server, reassembles the answer's datagrams
// in whatever order they arrive, restores compressed answers, sends a heartbeat after a
// long silence and follows the server to a new address when the server announces one.
// TUDPClientThread is its hash thread.
//
// Requests go one at a time through the client's lock; callers on any thread share it.
// While a request is outstanding its caller takes the answer's datagrams itself, data
// datagrams straight into their place in the reassembly buffer; between requests the
// listener thread takes what comes (address changes, late datagrams). The heartbeat runs on
// the timer's thread.
class TUDPClient : public TObject {
 public:
  // The clock must outlive the client.
  explicit TUDPClient(UdpNetwork& network = DefaultUdpNetwork(), UDPClientTiming timing = {},
                      LegacyAnswerDecoder legacy_decoder = {},
                      TickClock& clock = SystemTickClock());
  // Stops the heartbeat, says goodbye with rtDisconnect when connected (errors ignored) and
  // closes the socket.
  ~TUDPClient() override;
  TUDPClient(const TUDPClient&) = delete;
  TUDPClient& operator=(const TUDPClient&) = delete;

  // Remembers the server, opens the socket (once; later connects reuse it) and sends
  // rtConnect; on success the client is connected and the heartbeat runs. A host name is
  // resolved once, here. False when the server could not be resolved, the socket could not
  // be opened or rtConnect failed.
  bool Connect(const std::string& ip_address, uint16_t port);
  bool IsConnected() const;
  // Takes the source's packet size, then connects to its server; errors are swallowed.
  virtual void Assign(const TUDPClient& source);

  // Sends one request and waits up to timeout_ms for its whole answer: 1 when it arrived and
  // was restored (RawData holds it), 0 on time-out, a failed send, data that does not fit
  // the request (more than 255 bytes) or an answer that cannot be restored (among them a
  // compressed answer of an old server when the client was made without a legacy decoder). A
  // heartbeat is skipped (0) while datagrams keep coming. data_request is not used.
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
  RequestResult Exchange(int32_t rec_type, std::span<const uint8_t> data, uint64_t timeout_us,
                         int32_t req_id = 0, AnswerTarget target = {},
                         const MissingPartAsk& ask = {});
  // A request that is not a read, tried within timeout_ms in all, so that a server that does
  // not answer is given up after the whole. Paced, the tries wait as kRequestRoundTrips says
  // (a lost datagram costs a few round trips), and an answer to the first try is a round trip
  // (RoundTripUs); unpaced, for a request whose repeat the server may take for a new one or
  // that keeps the server at work for a while, up to kRequestTries tries, try i waiting i
  // tenths of it. A refused try is tried again as a lost one is: the request fails when
  // kRequestTries tries were refused or its time-out ran out, and the debug trace says which.
  // With same_id every try goes under the first try's id (see Exchange), so a slow answer to
  // an earlier try still counts; without, a try takes only its own answer, and the tries are
  // unpaced whatever paced says.
  RequestResult ExchangeWithRetries(int32_t rec_type, std::span<const uint8_t> data,
                                    uint32_t timeout_ms, bool same_id, bool paced = true);
  // The shortest time an answer to the first try of a paced request took; 0: none yet.
  uint64_t RoundTripUs() const { return FRoundTripUs.load(); }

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
  void SetOnIPAddressChanged(TNotifyEvent value);

  // The answer of the last successful SendMessage: the plain data, or with an encrypted
  // session the encrypted block as it came (RawCompressed: it holds SynLZ data). After an
  // Exchange with a target, the part of the answer that is not in the target.
  std::span<const uint8_t> RawData() const {
    return {FRawData.data() + FRawDataOffset, FRawDataSize};
  }
  bool RawCompressed() const { return FRawCompressed; }
  const TResponseDataHdr& OkHdr() const { return FOkHdr; }

  // Set by the handshake of the stream client.
  void SetServerIdentity(const TFileVersion& version, const GuidBytes& instance);
  GuidBytes ServerInstanceId() const;
  void SetEncrypted(bool value) { FEncrypted = value; }
  bool Encrypted() const { return FEncrypted; }
  TUDPClientThread& HashThread() { return *FHashThread; }

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // A connected client forgets that it is: the destructor says no goodbye (a server that did
  // not answer the last request will not answer that either).
  void ForgetConnection() { FConnected = false; }

  // Fields for descendants, guarded by FRequestLock.
  bool FEncrypted = false;
  std::vector<uint8_t> FRawData;
  size_t FRawDataOffset = 0;  // where RawData starts in FRawData
  size_t FRawDataSize = 0;
  bool FRawCompressed = false;
  TFileVersion FServerVersion;  // from the handshake; decides Snappy or SynLZ
  bool FHashCheck = false;      // the client does not verify Hash; nothing turns this on

 private:
  class AnswerReceiver;  // takes an answer on the caller's thread
  friend class TUDPClientThread;

  // An ask for the missing part of the outstanding answer: its request id, the answer's data
  // datagram its first data datagram stands for, and its own datagram count.
  struct PartAsk {
    int32_t req_id = 0;
    int32_t first = 0;
    int32_t count = 0;
  };

  // What becomes of a data datagram of the outstanding request (FStateLock held).
  enum class SegmentCheck { kTake, kBad, kBeyondMax, kDuplicate };
  SegmentCheck CheckDataSegment(int32_t count, int32_t k, size_t length) const;
  // The ask that req_id went under, or null (FStateLock held).
  const PartAsk* FindAsk(int32_t req_id) const;
  // The answer's data datagram that data datagram j of ask's answer (count datagrams, length
  // bytes) carries when it is still missing; 0 when it is not to be taken (FStateLock held).
  int32_t AskedSegment(const PartAsk& ask, int32_t count, int32_t j, size_t length) const;
  // The missing part of a plain answer whose final datagram came: payload bytes from offset,
  // length of them, which its data datagrams first .. first + count - 2 carry (count: the
  // datagrams of an answer of length bytes).
  struct MissingRange {
    size_t offset = 0;
    size_t length = 0;
    int32_t first = 0;
    int32_t count = 0;
  };
  // nullopt when nothing is missing or the answer is not plain (FStateLock held).
  std::optional<MissingRange> MissingPart() const;
  // Books data datagram k, whose payload is in place, and the completion (FStateLock held).
  void TakeDataSegment(int32_t count, int32_t k);
  void CountSegment();
  // Places in the reassembly buffer for the data datagrams still missing, and the check of a
  // datagram taken into one (caller's thread).
  size_t PlanSegments(std::span<UdpReceivePlace> places);
  bool PlacedSegment(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
                     size_t length);
  // True when no datagram arrived for at least ms milliseconds.
  bool SilentFor(uint32_t ms) const;

  // True when the datagram was taken into the outstanding answer.
  bool UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram);
  bool ReceivePacket(const AnswerDatagram& packet, std::span<const uint8_t> datagram);
  // A datagram of an ask for the missing part: true when it filled a gap.
  bool ReceiveAskedPacket(const PartAsk& ask, const AnswerDatagram& packet,
                          std::span<const uint8_t> datagram);
  void AddressChangedPacket(const UdpBinding& binding, const AnswerDatagram& packet);
  void HeartBeat();
  // The answer, restored into the target or RawData; false when it cannot be restored.
  bool RestoreAnswer(RequestResult& result);
  // After a lost try: the plain prefix (see RequestResult), left in the target and moved to
  // RawData.
  void TakePlainPrefix(RequestResult& result);
  // Where the payload of the datagram at offset goes: the target for a datagram that fits it
  // whole (offset below FTargetSplit), otherwise FCompressedData (FStateLock held).
  uint8_t* PayloadPlace(size_t offset);
  // Copies the part of the payload that was received into the target back to the start of
  // FCompressedData, so that the whole payload lies there (caller's thread, after the wait).
  void GatherPayload(size_t payload_size);
  bool EnsureSocket();

  UdpNetwork& FNetwork;
  const UDPClientTiming FTiming;
  const LegacyAnswerDecoder FLegacyDecoder;  // empty: old servers' compressed answers refused
  TickClock& FClock;                         // not owned
  std::mutex FRequestLock;                   // one request at a time; taken before FStateLock
  TRequest FRequest;  // the request datagram, reused (guarded by FRequestLock)
  std::atomic<uint32_t> FMaxPacketSize{kDefaultPacketSize};
  std::atomic<uint64_t> FLastResponseTime{0};
  std::atomic<uint64_t> FRoundTripUs{0};  // RoundTripUs
  std::atomic<bool> FConnected{false};
  std::atomic<uint16_t> FPort{0};

  // The server's address, its port and the instance it announced; what the listener checks.
  mutable std::mutex FServerLock;  // guards the five fields below
  std::vector<int32_t> FHeartbeatInstances;
  std::string FIPAddr;
  UdpAddress FServerAddress;
  GuidBytes FServerInstanceId{};  // all zero until a handshake named it
  TNotifyEvent FOnIPAddressChanged;

  // Reassembly of the outstanding answer, shared by the caller and the listener.
  std::mutex FStateLock;                             // guards everything down to FCompressedData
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
  // The payload as it arrives (the part beyond FTargetSplit). While its caller receives,
  // places in it and in the target are handed to the kernel: only that caller's thread
  // touches them then.
  std::vector<uint8_t> FCompressedData;

  // Reads FRawData under FStateLock, so it ends before the buffers go.
  std::unique_ptr<TUDPClientThread> FHashThread;
  std::unique_ptr<TConsoleTimer> FHeartBeatTimer;
  std::unique_ptr<UdpSocket> FSocket;  // opened by the first Connect
};

}  // namespace ds
