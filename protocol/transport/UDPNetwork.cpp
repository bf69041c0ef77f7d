#include "protocol/transport/UDPNetwork.h"

#include <array>
#include <limits>
#include <optional>

#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// "Peer IP: 10.0.0.5 Port: 50123": who sent a request, for log lines.
std::string PeerText(const UdpBinding& binding) {
  return Sprintf("Peer IP: %s Port: %d", IpToText(binding.peer.ip), binding.peer.port);
}

// The peer whose request the calling thread is handling now (null: none): its log lines are
// that peer's. Set by RequestPeerScope for the length of a request, and for the whole life of
// a response thread.
thread_local const UdpAddress* tRequestPeer = nullptr;

class RequestPeerScope {
 public:
  explicit RequestPeerScope(const UdpAddress& peer) : FPrevious(tRequestPeer) {
    tRequestPeer = &peer;
  }
  ~RequestPeerScope() { tRequestPeer = FPrevious; }
  RequestPeerScope(const RequestPeerScope&) = delete;
  RequestPeerScope& operator=(const RequestPeerScope&) = delete;

 private:
  const UdpAddress* FPrevious;
};

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

bool PortNotPermitted(const PortRefusal& refusal) {
  return refusal.status.code() == kErrorAccessDenied;
}

std::string PortMovedLine(uint16_t asked, uint16_t bound, std::span<const PortRefusal> refused) {
  const auto denied = std::count_if(refused.begin(), refused.end(), PortNotPermitted);
  std::string reason;
  if (denied == 0) {
    reason = "in use by another program";
  } else if (denied == static_cast<std::ptrdiff_t>(refused.size())) {
    reason = "not permitted (ports below 1024 need root or CAP_NET_BIND_SERVICE)";
  } else {
    reason = "in use or not permitted";
  }
  std::string others;
  for (size_t i = 1; i < refused.size(); ++i) {
    others += i == 1 ? " (so " + std::string(refused.size() > 2 ? "are " : "is ") : ", ";
    others += std::to_string(refused[i].port);
  }
  if (!others.empty()) others += ")";
  return Sprintf("Port Moved - UDP port %d was asked for, but it is %s%s; serving on port %d",
                 static_cast<int32_t>(asked), reason, others, static_cast<int32_t>(bound));
}

TUDPServer::TUDPServer(uint16_t port, UdpNetwork& network, UDPServerTiming timing, TickClock& clock,
                       const TransportLimits& limits)
    : FRequestedPort(port),
      FNetwork(network),
      FTiming(timing),
      FClock(clock),
      FLimits(limits),
      FLogLimiter(limits.peer_log),
      FRefusals(limits.refusals) {}

TUDPServer::~TUDPServer() { Shutdown(); }

const ClassInfo& TUDPServer::StaticClass() {
  static const ClassInfo info{"UDPNetwork.TUDPServer", "TUDPServer", &TObject::StaticClass(),
                              nullptr};
  return info;
}

void TUDPServer::Init() {
  FIsIdle = true;
  FBytesPerSecondTimeStamp = FClock.NowMs();
  FBytesPerSecondBytes = 0;
  FUpdateTimer = std::make_unique<TConsoleTimer>("UDP Stats Timer", FClock);
  FUpdateTimer->SetInterval(FTiming.timer_interval_ms);
  FUpdateTimer->SetOnTimer([this](TObject*) { UpdateStatistics(); });
  FUpdateTimer->SetEnabled(true);

  // Port 0 asks the system for a free port: one try is enough.
  const int tries = FRequestedPort == 0 ? 1 : kServerPortTries;
  for (int i = 0; i < tries && !FSocket; ++i) {
    const uint32_t port = FRequestedPort + kServerPortStep * static_cast<uint32_t>(i);
    if (port > std::numeric_limits<uint16_t>::max()) break;
    UdpSocketOptions options;
    options.port = static_cast<uint16_t>(port);
    options.thread_name = "UDP Server";
    UdpOpenResult opened = FNetwork.Open(options);
    if (!opened.socket) {
      Debugger().SendEvent("StreamServer", "Bind failed: %s", TraceArgs(opened.status.message()));
      FPortRefusals.push_back({options.port, opened.status});
    }
    FSocket = std::move(opened.socket);
  }
  if (!FSocket) {
    FPort = 0;
    return;
  }
  FPort = FSocket->Port();
  if (!FPortRefusals.empty())
    AddServerLogMessage(PortMovedLine(FRequestedPort, FPort, FPortRefusals));
  FDeferredRunner = std::thread([this] { DeferredThread(); });
  FSocket->Start(
      [this](const UdpBinding& binding, std::span<const uint8_t> d) { UDPRead(binding, d); });
}

void TUDPServer::Shutdown() {
  if (FSocket) {
    // The listener may be waiting for the main thread to show a log line: keep the main
    // thread's queue moving until it has ended.
    FSocket->RequestStop();
    if (IsMainThread()) {
      while (FSocket->Running()) ProcessPendingMainThreadWork(10);
    }
    FSocket->Stop();
  }
  // The listener defers nothing more: the requests still waiting go unanswered.
  StopDeferredThread();
  FUpdateTimer.reset();
}

void TUDPServer::StopDeferredThread() {
  if (!FDeferredRunner.joinable()) return;
  {
    MutexLock lock(FDeferredLock);
    FDeferredStop = true;
  }
  FDeferredWake.notify_all();
  // A handshake may be waiting for the main thread to show a status: keep its queue moving.
  if (IsMainThread()) {
    while (!FDeferredEnded.load()) ProcessPendingMainThreadWork(10);
  }
  FDeferredRunner.join();
}

bool TUDPServer::Defer(DeferredLane& lane, const UdpBinding& binding, const TRequest& request) {
  {
    MutexLock lock(FDeferredLock);
    const auto found = lane.waiting.find(binding.peer.ip);
    const size_t own = found == lane.waiting.end() ? 0 : found->second.size();
    if (own >= lane.max_per_address) return false;
    if (lane.count >= lane.max_requests) {
      if (!lane.push_out_busiest || !PushOutBusiest(lane, own)) return false;
      ++FDeferredDropped;
    }
    auto [it, added] = lane.waiting.try_emplace(binding.peer.ip);
    it->second.push_back({binding, request});
    if (added) lane.turns.push_back(binding.peer.ip);
    ++lane.count;
  }
  FDeferredWake.notify_one();
  return true;
}

bool TUDPServer::PushOutBusiest(DeferredLane& lane, size_t own) {
  // One pass over the waiting addresses finds the one with the most (the first of equals).
  auto busiest = lane.waiting.end();
  for (auto it = lane.waiting.begin(); it != lane.waiting.end(); ++it) {
    if (busiest == lane.waiting.end() || it->second.size() > busiest->second.size()) busiest = it;
  }
  if (busiest == lane.waiting.end() || busiest->second.size() <= own) return false;
  busiest->second.pop_back();
  if (busiest->second.empty()) {
    std::erase(lane.turns, busiest->first);
    lane.waiting.erase(busiest);
  }
  --lane.count;
  return true;
}

TUDPServer::DeferredRequest TUDPServer::TakeDeferred(DeferredLane& lane) {
  // The address whose turn it is gives one request and, with more waiting, goes to the back of
  // the turns.
  const uint32_t address = lane.turns.front();
  lane.turns.pop_front();
  auto it = lane.waiting.find(address);
  DeferredRequest next = it->second.front();
  it->second.pop_front();
  if (it->second.empty()) {
    lane.waiting.erase(it);
  } else {
    lane.turns.push_back(address);
  }
  --lane.count;
  return next;
}

void TUDPServer::DeferredThread() {
  NameCurrentThread("UDP Deferred");
  for (;;) {
    DeferredRequest next;
    {
      MutexLock lock(FDeferredLock);
      lock.Wait(FDeferredWake, [this]() DS_REQUIRES(FDeferredLock) {
        return FDeferredStop || FDeferredFirst.count > 0 || FDeferred.count > 0;
      });
      if (FDeferredStop) break;
      // The first lane is emptied before the ordinary one is served.
      next = TakeDeferred(FDeferredFirst.count > 0 ? FDeferredFirst : FDeferred);
    }
    HandleRequest(next.binding, next.request);
  }
  FDeferredEnded = true;
}

std::string TUDPServer::LastLogMessage() const {
  MutexLock lock(FLogEventsLock);
  return FLogMessage;
}

void TUDPServer::SetOnLogMessage(TLogMessageEvent value) {
  MutexLock lock(FLogEventsLock);
  FOnLogMessage = std::move(value);
}

void TUDPServer::SetOnBytesPerSecondChanged(TNotifyEvent value) {
  MutexLock lock(FLogEventsLock);
  FOnBytesPerSecondChanged = std::move(value);
}

void TUDPServer::AddLogMessage(const std::string& text) {
  if (tRequestPeer == nullptr) return WriteLogLine(text);
  for (const std::string& line : FLogLimiter.Admit(tRequestPeer->ip, text, FClock.NowMs()))
    WriteLogLine(line);
}

void TUDPServer::AddServerLogMessage(const std::string& text) { WriteLogLine(text); }

void TUDPServer::AddPeerLogMessage(const UdpAddress& peer, const std::string& text) {
  const RequestPeerScope scope(peer);
  AddLogMessage(text);
}

void TUDPServer::WriteLogLine(const std::string& text) {
  TLogMessageEvent handler;
  {
    MutexLock lock(FLogEventsLock);
    FLogMessage = text;
    handler = FOnLogMessage;
  }
  // The line goes with its event: by the time the main thread runs it, another thread may
  // have stored its own line as the last one.
  if (handler) RunInMainThread([&] { handler(this, text); });
}

void TUDPServer::AddBytesSent(int64_t count) {
  FBytesPerSecondBytes.fetch_add(count);
  uint64_t stamp = FBytesPerSecondTimeStamp.load();
  const uint64_t now = FClock.NowMs();
  if (now <= stamp + FTiming.rate_window_ms) return;
  // One thread computes the rate; the others have added their bytes to the next window.
  if (!FBytesPerSecondTimeStamp.compare_exchange_strong(stamp, now)) return;
  const int64_t bytes = FBytesPerSecondBytes.exchange(0);
  const int64_t rate = bytes * 1000 / static_cast<int64_t>(now - stamp);
  FBytesPerSecond = static_cast<int32_t>(std::clamp<int64_t>(rate, 0, INT32_MAX));
}

bool TUDPServer::TakeRefusal(uint32_t address) {
  return FRefusals.Take(address, FClock.NowMs()).taken;
}

void TUDPServer::UpdateStatistics() {
  // The counts of lines left out for peers that went quiet, and of requests dropped.
  const uint64_t now = FClock.NowMs();
  for (const std::string& line : FLogLimiter.Flush(now)) WriteLogLine(line);
  // The dropped requests' line comes at most every kDroppedLineMs: with one address's 860
  // bytes a second and the suppressed lines' count, a flood from one address stays under a
  // kilobyte of log a second.
  const int64_t dropped = FDeferredDropped.load();
  if (dropped != FDroppedReported && now >= FDroppedNextMs) {
    FDroppedNextMs = now + kDroppedLineMs;
    WriteLogLine(Sprintf(
        "Requests Dropped - %d slow requests found their queue full (%d at most, %d from one "
        "address)",
        dropped - FDroppedReported, FLimits.max_deferred, FLimits.max_address_deferred));
    FDroppedReported = dropped;
  }
  if (FIsIdle.load()) {
    // An answer's bytes are counted after its send, so a slow answer can be counted after
    // the server turned idle and leave a rate behind: an idle server reports none.
    FBytesPerSecond = 0;
    return;
  }
  if (FClock.NowMs() <= FBytesPerSecondTimeStamp.load() + FTiming.idle_after_ms) {
    TNotifyEvent handler;
    {
      MutexLock lock(FLogEventsLock);
      handler = FOnBytesPerSecondChanged;
    }
    if (handler) handler(this);
    return;
  }
  FBytesPerSecond = 0;
  if (!FIsIdle.exchange(true)) IdleChanged(true);
}

void TUDPServer::UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram) {
  std::optional<TRequest> request = DecodeRequest(datagram);
  if (!request) return;  // not 272 bytes: no answer at all
  if (FIsIdle.exchange(false)) {
    // The idle time is no part of the next rate, and the server stays awake at least as
    // long as it takes to turn idle.
    FBytesPerSecondTimeStamp = FClock.NowMs();
    IdleChanged(false);
  }
  const int32_t req_id = request->ReqId;
  const RequestPeerScope scope(binding.peer);
  // A packet size outside 1500..48000 cannot be answered as asked: refuse the request.
  if (!BoundRequest(*request)) {
    if (!TakeRefusal(binding.peer.ip)) return;
    AddLogMessage(Sprintf("Request Refused - ResponcePacketSize: %u, allowed %u..%u [ReqId: %d %s]",
                          request->ResponcePacketSize, kMinPacketSize, kMaxPacketSize, req_id,
                          PeerText(binding)));
    SendResponsePackets(binding, 0, {}, {}, false, req_id);
    return;
  }
  const Deferral deferral = IsDeferred(binding, *request);
  if (deferral == Deferral::kNo) return HandleRequest(binding, *request);
  // A flood is dropped here at the least cost: counted, and logged by the statistics timer.
  DeferredLane& lane = deferral == Deferral::kDeferredFirst ? FDeferredFirst : FDeferred;
  if (!Defer(lane, binding, *request)) ++FDeferredDropped;
  ++FDeferredReceived;
}

void TUDPServer::HandleRequest(const UdpBinding& binding, const TRequest& request) {
  const RequestPeerScope scope(binding.peer);
  const int32_t req_id = request.ReqId;
  TResponseDataHdr hdr;
  bool sent = false;
  bool ok = false;
  try {
    ok = ProcessRequest(binding, request, sent, hdr);
  } catch (const std::exception& e) {
    Debugger().SendError("UDPRead", 0, &e);
    ok = sent = false;
  } catch (...) {
    Debugger().SendError("UDPRead", 0, nullptr);
    ok = sent = false;
  }
  if (!sent) {
    SendResponsePackets(binding, request.ResponcePacketSize, {}, hdr, ok, req_id);
  }
}

bool TUDPServer::ServeConnect(const UdpBinding& binding) {
  AddLogMessage(Sprintf("New Connection - Peer IP: %s Port: %d", IpToText(binding.peer.ip),
                        binding.peer.port));
  return true;
}

bool TUDPServer::ServeDisconnect(const UdpBinding& binding) {
  AddLogMessage(Sprintf("Connection Removed - Peer IP: %s Port: %d", IpToText(binding.peer.ip),
                        binding.peer.port));
  return true;
}

bool TUDPServer::ServeSetPacketSize(const UdpBinding& binding, const TRequest& request) {
  const uint32_t value = static_cast<uint32_t>(ReqDataI32(request, 0));
  if (!IsValidPacketSize(value)) {
    AddLogMessage(Sprintf("PacketSize Refused - PacketSize: %u, allowed %u..%u [%s]", value,
                          kMinPacketSize, kMaxPacketSize, PeerText(binding)));
    return false;
  }
  if (!KeepPacketSize(binding.peer, value)) {
    AddLogMessage(Sprintf("PacketSize Refused - PacketSize: %u, no place for this peer's [%s]",
                          value, PeerText(binding)));
    return false;
  }
  AddLogMessage(Sprintf("PacketSize Set: %d", value));
  return true;
}

void TUDPServer::SendResponse(const UdpBinding& binding, int32_t req_id, uint32_t packet_size,
                              std::span<const uint8_t> data, const TResponseDataHdr& hdr, bool ok) {
  SendResponsePackets(binding, packet_size, data, hdr, ok, req_id);
}

void TUDPServer::SendResponsePackets(const UdpBinding& binding, uint32_t packet_size,
                                     std::span<const uint8_t> data, const TResponseDataHdr& hdr,
                                     bool ok, int32_t req_id) {
  if (binding.socket == nullptr) return;
  // What follows the payload in a data datagram that is not full.
  static const std::array<uint8_t, kMaxPacketSize> kFiller{};
  try {
    const uint32_t d = AnswerPayloadSize(hdr);
    const std::optional<AnswerCut> cut =
        ok && data.size() >= d ? AnswerCut::Make(packet_size, d) : std::nullopt;
    if (!cut) {
      binding.Send(EncodeFailedAnswer(req_id));
      return;
    }
    const std::span<const uint8_t> payload = data.first(d);
    const int32_t count = cut->PacketCount();
    std::array<std::array<uint8_t, kFinalHdrSize>, kMaxAnswerPackets> headers;
    std::array<UdpGather, kMaxAnswerPackets> datagrams;
    for (int32_t k = 1; k <= count; ++k) {
      const size_t header = cut->WriteHeader(k, req_id, hdr, headers[k - 1]);
      const size_t bytes = cut->PayloadBytes(k);
      const size_t filler = cut->DatagramSize(k) - header - bytes;
      datagrams[k - 1] =
          UdpGather({headers[k - 1].data(), header}, payload.subspan(cut->PayloadOffset(k), bytes),
                    std::span(kFiller).first(filler));
    }
    const std::span<const UdpGather> all(datagrams.data(), static_cast<size_t>(count));
    // A partly sent answer is as useless as none: the client times out and asks again.
    if (binding.socket->SendManyTo(binding.peer, binding.local_ip, all) != all.size()) return;
    AddBytesSent(hdr.TotalDataSize);
  } catch (...) {
    // Building or sending failed: the request goes unanswered and the client asks again.
  }
}

// ---------------------------------------------------------------------------------------
// Response threads

TUDPServerResponseThread::TUDPServerResponseThread(TUDPServer& server, const UdpBinding& binding)
    : FServer(server),
      FBinding(binding),
      FPeerIp(IpToText(binding.peer.ip)),
      FPeerPort(binding.peer.port),
      FPeerLocalIp(IpToText(binding.local_ip)) {}

TUDPServerResponseThread::~TUDPServerResponseThread() { Stop(); }

const ClassInfo& TUDPServerResponseThread::StaticClass() {
  static const ClassInfo info{"UDPNetwork.TUDPServerResponseThread", "TUDPServerResponseThread",
                              &TObject::StaticClass(), nullptr};
  return info;
}

void TUDPServerResponseThread::Start() {
  if (FThread.joinable()) return;
  FThread = std::jthread([this](std::stop_token stop) {
    NameCurrentThread("UDP Response");
    // Whatever the thread logs, it logs for its peer.
    const RequestPeerScope scope(FBinding.peer);
    try {
      Execute(stop);
    } catch (const std::exception& e) {
      Debugger().SendError("TUDPServerResponseThread", 0, &e);
    } catch (...) {
      Debugger().SendError("TUDPServerResponseThread", 0, nullptr);
    }
  });
}

void TUDPServerResponseThread::Stop() {
  if (!FThread.joinable()) return;
  FThread.request_stop();
  FThread.join();
}

void TUDPServerResponseThread::SendResponse(int32_t req_id, bool ok, uint32_t packet_size,
                                            std::span<const uint8_t> data,
                                            const TResponseDataHdr& hdr) {
  UdpBinding to = FBinding;
  if (FAnswerFrom != 0) to.local_ip = FAnswerFrom;
  FServer.SendResponsePackets(to, packet_size, data, hdr, ok, req_id);
}

}  // namespace ds
