#pragma once
// UDPNetwork: the server end of the UDP transport: TUDPServer (one listener thread, requests
// of 272 bytes, answers cut into datagrams) and TUDPServerResponseThread (answers later, from
// its own thread). Every length a datagram carries is checked first: a hostile peer can make a
// request fail, never a read or write outside the buffers. The client end is UDPClient.
#include <array>
#include <atomic>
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
#include "foundation/system/TickClock.h"
#include "foundation/timers/OneShotTimer.h"
#include "platform/UdpSocket.h"
#include "protocol/transport/AddressBudget.h"
#include "protocol/transport/PeerLogLimiter.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// ---------------------------------------------------------------------------------------
// Server

// The log event: runs on the main thread with the line it shows. Each line comes with its own
// event, so a line another thread logs meanwhile neither takes its place nor is shown twice.
using TLogMessageEvent = std::function<void(TObject* sender, const std::string& line)>;

// The bind fallback: Port, Port + 10, ..., Port + 100.
inline constexpr uint32_t kServerPortStep = 10;
inline constexpr int kServerPortTries = 11;

// A port the bind fallback could not bind, with the system's reason.
struct PortRefusal {
  uint16_t port = 0;
  Status status;
};
// True when the system refused the port to this process (a port below 1024 without the right
// to bind it), rather than another program holding it.
bool PortNotPermitted(const PortRefusal& refusal);
// The log line of a server that serves on another port than the one asked for:
// "Port Moved - UDP port 8443 was asked for, but it is in use by another program; serving on
// port 8453". refused: the ports passed over, in order, the asked one first.
std::string PortMovedLine(uint16_t asked, uint16_t bound, std::span<const PortRefusal> refused);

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

// The transport's limits: rows of the server's table of limits, and its queue's caps.
struct TransportLimits {
  LimitRow refusals{.name = "refused requests",
                    .burst = kRefusalBurst,
                    .refill = 1,
                    .refill_ms = 1000 / kRefusalsPerSecond};
  PeerLogLimits peer_log;  // a peer's log lines: a few at once, then a few a second, counted
  // The deferred queue's lanes: requests waiting at once, and from one address.
  size_t max_deferred = kMaxDeferredRequests;
  size_t max_address_deferred = kMaxDeferredPerAddress;
  size_t max_first_deferred = kMaxFirstDeferredRequests;
  size_t max_address_first_deferred = kMaxFirstDeferredPerAddress;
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
// (TransportLimits; by default kMaxDeferredRequests, kMaxDeferredPerAddress;
// kMaxFirstDeferredRequests, kMaxFirstDeferredPerAddress) the request is dropped and its
// sender asks again, and the statistics timer logs how many were dropped. A full ordinary
// lane still takes a request from an address with fewer waiting than the busiest address,
// whose newest request it drops, so a newcomer gets in while any address holds more than one
// place. Answers go out from the listener, the deferred-request thread or response threads;
// the statistics timer runs on its own thread.
// Every public operation is safe from any thread.
//
// Log lines written while a peer's request is handled (on any of those threads, and on the
// response threads of that peer) go through a PeerLogLimiter: a few at once and then a few a
// second of each kind for one peer address, then one line with the count of those left out
// ("... N similar lines from 10.0.0.7 suppressed"), so that no sender can grow the log by more
// than a few KB a second.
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
  // raised. A port other than the one asked for is logged (PortMovedLine). Called once, after
  // construction.
  void Init();
  // Stops the listener and the timer and waits for them: once it returns no handler runs.
  // Safe to call twice; not from the listener or timer thread.
  void Shutdown();

  // The bound port; 0 when binding failed (or before Init).
  uint16_t Port() const { return FPort.load(); }
  // The port asked for.
  uint16_t RequestedPort() const { return FRequestedPort; }
  // The ports Init tried and could not bind, in order, with the system's reasons: those before
  // the bound port, or every port tried when none could be. Read after Init, on its thread.
  const std::vector<PortRefusal>& PortRefusals() const { return FPortRefusals; }
  // The packet size peer set with rtSetPacketSize, kDefaultPacketSize until it set one: it
  // limits what the descendant says it limits for that peer, never another's. The descendant
  // that serves rtSetPacketSize keeps the sizes (KeepPacketSize); the base keeps none.
  virtual uint32_t MaxPacketSize(const UdpAddress& peer) const { return kDefaultPacketSize; }
  // Bytes per second over the last rate window; 0 while the server is idle.
  int32_t BytesPerSecond() const { return FBytesPerSecond.load(); }
  bool IsIdle() const { return FIsIdle.load(); }
  // The line logged last. The log event's handler shows the line it is given: another thread
  // may have logged since that line was stored.
  std::string LastLogMessage() const;
  void SetOnLogMessage(TLogMessageEvent value);
  void SetOnBytesPerSecondChanged(TNotifyEvent value);

  // Stores the text as LastLogMessage and runs OnLogMessage with it on the main thread,
  // waiting until it has run. While the calling thread handles a peer's request, the line is that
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
  const TransportLimits FLimits;
  std::atomic<uint16_t> FPort{0};
  std::atomic<bool> FIsIdle{true};
  std::atomic<uint64_t> FBytesPerSecondTimeStamp{0};
  std::atomic<int64_t> FBytesPerSecondBytes{0};
  std::atomic<int32_t> FBytesPerSecond{0};
  mutable Mutex FLogEventsLock;  // the log's and the rate's events and the last log line
  TNotifyEvent FOnBytesPerSecondChanged DS_GUARDED_BY(FLogEventsLock);
  TLogMessageEvent FOnLogMessage DS_GUARDED_BY(FLogEventsLock);
  std::string FLogMessage DS_GUARDED_BY(FLogEventsLock);
  PeerLogLimiter FLogLimiter;
  AddressBudget FRefusals;
  std::unique_ptr<TConsoleTimer> FUpdateTimer;
  std::unique_ptr<UdpSocket> FSocket;      // null when nothing could be bound
  std::vector<PortRefusal> FPortRefusals;  // written by Init only

  Mutex FDeferredLock;
  std::condition_variable FDeferredWake;  // signalled when a request waits or the thread is to end
  DeferredLane FDeferredFirst DS_GUARDED_BY(FDeferredLock){
      FLimits.max_first_deferred, FLimits.max_address_first_deferred, false};
  DeferredLane FDeferred DS_GUARDED_BY(FDeferredLock){FLimits.max_deferred,
                                                      FLimits.max_address_deferred, true};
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

  // Answers the recorded peer through the recorded binding, from the local address the
  // peer's latest request reached (SetAnswerFrom).
  void SendResponse(int32_t req_id, bool ok, uint32_t packet_size, std::span<const uint8_t> data,
                    const TResponseDataHdr& hdr);

  static const ClassInfo& StaticClass();
  const ClassInfo& ClassType() const override { return StaticClass(); }

 protected:
  // The thread's body; it returns when stop is requested.
  virtual void Execute(std::stop_token stop) = 0;
  // Answers go out from local_ip from now on (0: the one of the recorded binding): the
  // address the peer's latest request reached, which is the server's address now when the
  // machine's address changed under the peer. Only on the thread that sends.
  void SetAnswerFrom(uint32_t local_ip) { FAnswerFrom = local_ip; }

  TUDPServer& FServer;
  const UdpBinding FBinding;
  const std::string FPeerIp;
  const uint16_t FPeerPort;
  const std::string FPeerLocalIp;
  std::string FPeerLocalMAC;  // not filled

 private:
  uint32_t FAnswerFrom = 0;  // SetAnswerFrom
  std::jthread FThread;
};

}  // namespace ds
