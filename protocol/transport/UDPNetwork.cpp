#include "protocol/transport/UDPNetwork.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>

#include "foundation/streams/ByteReader.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"
#include "protocol/compression/SynLZ.h"

namespace ds {
namespace {

// Request ids: one counter for every client of the process. The first request gets 1; 0
// (the id of address-change datagrams) is skipped when the counter wraps.
std::atomic<int32_t> GRequestId{0};

int32_t NextRequestId() {
  for (;;) {
    const int32_t id = GRequestId.fetch_add(1) + 1;
    if (id != 0) return id;
  }
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a GUID in its in-memory form.
std::string GuidToText(const GuidBytes& g) {
  return fmt::format(
      "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
      g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
      g[15]);
}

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

constexpr uint64_t SegmentBit(int32_t k) { return uint64_t{1} << (k - 1); }
constexpr uint64_t AllSegments(int32_t count) {
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Server

TUDPServer::TUDPServer(uint16_t port, UdpNetwork& network, UDPServerTiming timing, TickClock& clock,
                       const TransportLimits& limits)
    : FRequestedPort(port),
      FNetwork(network),
      FTiming(timing),
      FClock(clock),
      FLogLimiter(limits.log_lines),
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
    FSocket = FNetwork.Open(options).socket;
  }
  if (!FSocket) {
    FPort = 0;
    return;
  }
  FPort = FSocket->Port();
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

void TUDPServer::SetOnLogMessage(TNotifyEvent value) {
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
  TNotifyEvent handler;
  {
    MutexLock lock(FLogEventsLock);
    FLogMessage = text;
    handler = FOnLogMessage;
  }
  if (handler) RunInMainThread([&] { handler(this); });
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
        dropped - FDroppedReported, kMaxDeferredRequests, kMaxDeferredPerAddress));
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
  FServer.SendResponsePackets(FBinding, packet_size, data, hdr, ok, req_id);
}

// ---------------------------------------------------------------------------------------
// Client's hash thread

TUDPClientThread::TUDPClientThread(TUDPClient& client) : FUDPClient(client) {
  FThread = std::jthread([this](std::stop_token stop) {
    NameCurrentThread("UDP Client Hash");
    Execute(stop);
  });
}

TUDPClientThread::~TUDPClientThread() {
  FThread.request_stop();
  FWaitEvent.Set();
  FThread.join();
}

const ClassInfo& TUDPClientThread::StaticClass() {
  static const ClassInfo info{"UDPNetwork.TUDPClientThread", "TUDPClientThread",
                              &TObject::StaticClass(), nullptr};
  return info;
}

void TUDPClientThread::Reset() {
  std::scoped_lock lock(FLock);
  FBufferFilled = 0;
  FBufferHashed = 0;
  FHashValue = 0;
}

void TUDPClientThread::BufferFilled(int32_t filled) {
  {
    std::scoped_lock lock(FLock);
    FBufferFilled = std::max(filled, 0);
  }
  FWaitEvent.Set();
}

int32_t TUDPClientThread::BufferHashed() const {
  std::scoped_lock lock(FLock);
  return FBufferHashed;
}

uint32_t TUDPClientThread::HashValue() const {
  std::scoped_lock lock(FLock);
  return FHashValue;
}

void TUDPClientThread::Execute(std::stop_token stop) {
  while (!stop.stop_requested()) {
    FWaitEvent.Wait();
    if (stop.stop_requested()) return;
    try {
      HashFilledPart();
    } catch (...) {
      // Nothing in hashing throws; the thread keeps waiting whatever happens.
    }
  }
}

void TUDPClientThread::HashFilledPart() {
  // The client's state lock keeps the answer buffer in place (restoring swaps buffers).
  std::scoped_lock lock(FUDPClient.FStateLock, FLock);
  const auto filled = static_cast<int32_t>(
      std::min<size_t>(static_cast<size_t>(FBufferFilled), FUDPClient.FRawData.size()));
  if (filled <= FBufferHashed) return;
  CRC32Update(FHashValue, FUDPClient.FRawData.data() + FBufferHashed,
              static_cast<size_t>(filled - FBufferHashed));
  FBufferHashed = filled;
}

// ---------------------------------------------------------------------------------------
// Client

TUDPClient::TUDPClient(UdpNetwork& network, UDPClientTiming timing,
                       LegacyAnswerDecoder legacy_decoder, TickClock& clock)
    : FRawData(kClientBufferSize),
      FNetwork(network),
      FTiming(timing),
      FLegacyDecoder(std::move(legacy_decoder)),
      FClock(clock),
      FCompressedData(kClientBufferSize) {
  UdpSocketOptions options;
  options.receive_buffer_bytes = kClientReceiveBufferBytes;
  options.thread_name = "UDP Client";
  FSocket = FNetwork.Open(options).socket;
  FHashThread = std::make_unique<TUDPClientThread>(*this);
  FHeartBeatTimer = std::make_unique<TConsoleTimer>("UDP Heartbeat", FClock);
  FHeartBeatTimer->SetInterval(FTiming.heartbeat_interval_ms);
  FHeartBeatTimer->SetOnTimer([this](TObject*) { HeartBeat(); });
}

TUDPClient::~TUDPClient() {
  FHeartBeatTimer.reset();
  if (IsConnected()) {
    try {
      SendMessage(rtDisconnect, nullptr, 0, static_cast<int32_t>(FTiming.disconnect_timeout_ms));
    } catch (...) {
      // Saying goodbye is a courtesy; the server keeps no state that needs it.
    }
  }
  if (FSocket) FSocket->Stop();
}

const ClassInfo& TUDPClient::StaticClass() {
  static const ClassInfo info{"UDPNetwork.TUDPClient", "TUDPClient", &TObject::StaticClass(),
                              nullptr};
  return info;
}

bool TUDPClient::Connect(const std::string& ip_address, uint16_t port) {
  const std::optional<uint32_t> ip = FNetwork.Resolve(ip_address);
  {
    std::scoped_lock lock(FServerLock);
    FIPAddr = ip_address;
    FServerAddress = {ip.value_or(0), port};
  }
  FPort = port;
  if (!ip || !FSocket) return false;
  FSocket->Start(
      [this](const UdpBinding& binding, std::span<const uint8_t> d) { UDPRead(binding, d); });
  if (ExchangeWithRetries(rtConnect, {}, FTiming.connect_timeout_ms, true).outcome !=
      RequestOutcome::kAnswered) {
    return false;
  }
  FConnected = true;
  FHeartBeatTimer->SetEnabled(true);
  return true;
}

bool TUDPClient::IsConnected() const { return FSocket && FSocket->Running() && FConnected; }

void TUDPClient::Assign(const TUDPClient& source) {
  try {
    FMaxPacketSize = source.MaxPacketSize();
    Connect(source.IPAddress(), source.ServerPort());
  } catch (...) {
    // A failed connect leaves this client disconnected; the caller sees it there.
  }
}

std::string TUDPClient::IPAddress() const {
  std::scoped_lock lock(FServerLock);
  return FIPAddr;
}

void TUDPClient::SetOnIPAddressChanged(TNotifyEvent value) {
  std::scoped_lock lock(FServerLock);
  FOnIPAddressChanged = std::move(value);
}

void TUDPClient::SetServerIdentity(const TFileVersion& version, const GuidBytes& instance) {
  FServerVersion = version;
  std::scoped_lock lock(FServerLock);
  FServerInstanceId = instance;
}

GuidBytes TUDPClient::ServerInstanceId() const {
  std::scoped_lock lock(FServerLock);
  return FServerInstanceId;
}

void TUDPClient::ServerAddressChanged(const std::string& address) {
  const std::optional<uint32_t> ip = FNetwork.Resolve(address);
  TNotifyEvent handler;
  {
    std::scoped_lock lock(FServerLock);
    FIPAddr = address;
    FServerAddress.ip = ip.value_or(0);
    handler = FOnIPAddressChanged;
  }
  if (handler) handler(this);
}

void TUDPClient::SetMaxPacketSize(uint32_t value) {
  // The reassembly buffers hold 32 datagrams of at most 48000 bytes: a larger size is never
  // asked for, whatever a server would accept.
  if (!IsValidPacketSize(value)) return;
  TRequest request;
  EncodeSetPacketSizeRequest(value, request);
  if (ExchangeWithRetries(rtSetPacketSize, request.Data(), FTiming.connect_timeout_ms, true)
          .outcome == RequestOutcome::kAnswered) {
    FMaxPacketSize = value;
  }
}

bool TUDPClient::SilentFor(uint32_t ms) const {
  // The clock first: a datagram taken meanwhile makes the last time the later one.
  const uint64_t now = FClock.NowMs();
  const uint64_t last = FLastResponseTime.load();
  return now >= last && now - last >= ms;
}

void TUDPClient::SetHeartbeatInstances(std::vector<int32_t> instances) {
  if (instances.size() > kMaxHeartbeatInstances) instances.resize(kMaxHeartbeatInstances);
  std::scoped_lock lock(FServerLock);
  FHeartbeatInstances = std::move(instances);
}

void TUDPClient::HeartBeat() {
  if (!IsConnected() || !SilentFor(FTiming.heartbeat_silence_ms)) return;
  // It names the instances the client holds open, so that the server keeps them for it.
  TRequest beat;
  {
    std::scoped_lock lock(FServerLock);
    EncodeHeartbeatRequest(FHeartbeatInstances, beat);
  }
  const std::span<const uint8_t> data = beat.Data();
  SendMessage(rtHeartbeat, data.data(), static_cast<int32_t>(data.size()),
              static_cast<int32_t>(FTiming.connect_timeout_ms));
}

// Takes the answer of the outstanding request on the caller's thread. Data datagrams are
// received straight into their place in the reassembly buffer; every other datagram goes
// through UDPRead as the listener would take it, except address-change notices, which the
// listener thread handles (their handler runs there). The wait ends when the answer is whole,
// a failure datagram stood alone through its grace, or the time is up; junk does neither.
//
// The server sends the final datagram last, but one that came while a data datagram had not
// says nothing of it: lost and overtaken (by the final, or by a pause of the sender after the
// final) look the same, so the try waits for its time-out and takes the rest when it comes.
// With a MissingPartAsk it also asks for the missing part of a plain answer once no datagram
// of it came for the ask's spell, and takes whichever copy of a datagram comes first.
class TUDPClient::AnswerReceiver final : public UdpCallerReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  AnswerReceiver(TUDPClient& client, const UdpAddress& server, std::span<const uint8_t> request,
                 uint64_t timeout_us, uint32_t failure_grace_us, const MissingPartAsk& ask)
      : FClient(client),
        FServer(server),
        FRequest(request),
        FFailureGrace(failure_grace_us),
        FAsk(ask),
        FAskAfter(ask.request && ask.after_us < timeout_us ? ask.after_us : 0) {
    FStart = Clock::now();
    FDeadline = FStart + std::chrono::microseconds(timeout_us);
    FLastHeard = FStart;
  }

  bool Sent() const { return FSent; }
  // From the start to the last datagram taken before the first ask; nullopt: no ask went out.
  std::optional<uint64_t> HeardBeforeAskUs() const { return FHeardBeforeAsk; }
  uint64_t ElapsedUs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - FStart).count());
  }

  bool Begin() override {
    FStart = Clock::now();
    FLastHeard = FStart;
    FSent = FClient.FSocket->SendTo(FServer, 0, FRequest);
    return FSent;
  }
  size_t Plan(std::span<UdpReceivePlace> places) override { return FClient.PlanSegments(places); }
  bool Placed(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
              size_t length) override {
    const bool taken = FClient.PlacedSegment(binding, index, head, length);
    if (taken) FLastHeard = Clock::now();
    return taken;
  }
  bool Received(const UdpBinding& binding, std::span<const uint8_t> datagram) override {
    ByteReader r(datagram);
    if (r.LEI32(8) == ptAddressChanged && r.ok()) return false;
    try {
      if (FClient.UDPRead(binding, datagram)) FLastHeard = Clock::now();
    } catch (...) {
      // As on the listener thread: a datagram that cannot be handled is dropped.
    }
    return true;
  }
  bool Done() override {
    const Clock::time_point now = Clock::now();
    std::optional<MissingRange> missing;
    bool again = false;
    {
      std::scoped_lock lock(FClient.FStateLock);
      if (FClient.FResponseComplete || FClient.FRefused) return true;
      if (FAskAfter != 0 && FClient.FAskCount < kMaxMissingAsks && now < FDeadline &&
          now - FLastHeard >= std::chrono::microseconds(FAskAfter)) {
        if (FClient.FOkPktReceived) {
          missing = FClient.MissingPart();
        } else if (FClient.FSegmentsReceived > 0 && !FClient.FEncrypted) {
          // Data came and the final datagram did not: the request goes again under its id,
          // and whichever copy of a datagram comes first is taken (an encrypted answer is
          // sealed anew each time: its datagrams never mix).
          again = true;
          FClient.FAsks[static_cast<size_t>(FClient.FAskCount++)] = {FClient.FLastReqId, 1,
                                                                     FClient.FPacketCount};
        }
      }
    }
    if (missing || again) {
      if (!FHeardBeforeAsk) {
        FHeardBeforeAsk = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(FLastHeard - FStart).count());
      }
      FLastHeard = now;
    }
    if (missing) AskForMissing(*missing);
    if (again) FClient.FSocket->SendTo(FServer, 0, FRequest);
    {
      std::scoped_lock lock(FClient.FStateLock);
      // At the time-out the socket may hold datagrams that came while this thread waited for
      // a processor: they are taken before the try ends.
      if (now >= FDeadline && !FLastLook) {
        FLastLook = true;
        return false;
      }
      // A failure datagram is the server's word only when no answer comes beside it: it
      // ends the try once no datagram of one came for a grace as long again as the failure
      // took to come, and a little more.
      // At the try's end a failure that stood alone stands.
      if (FClient.FFailureSeen && FClient.FSegmentsReceived == 0 &&
          (now >= FDeadline ||
           now - FClient.FFailureAt >= (FClient.FFailureAt - FStart) + FFailureGrace)) {
        FClient.FRefused = true;
        return true;
      }
    }
    return now >= FDeadline;
  }
  uint32_t WakeAfterUs() override {
    // Short enough to see the deadline, the end of a failure's grace and of an ask's spell in
    // time.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(FDeadline - Clock::now()).count();
    int64_t step = static_cast<int64_t>(FFailureGrace.count()) / 4 + 50;
    if (FAskAfter != 0) step = std::min<int64_t>(step, static_cast<int64_t>(FAskAfter / 4) + 50);
    return static_cast<uint32_t>(std::clamp<int64_t>(std::min<int64_t>(left, step), 1,
                                                     std::numeric_limits<uint32_t>::max()));
  }

 private:
  // Sends the ask for the missing part under an id of its own; its answer's datagrams are
  // known by it from now on. The spell starts again.
  void AskForMissing(const MissingRange& missing) {
    const std::vector<uint8_t> data = FAsk.request(missing.offset, missing.length);
    TRequest request = FClient.FRequest;
    if (data.empty() || !SetReqData(request, data)) return;
    request.ReqId = NextRequestId();
    {
      std::scoped_lock lock(FClient.FStateLock);
      FClient.FAsks[static_cast<size_t>(FClient.FAskCount++)] = {request.ReqId, missing.first,
                                                                 missing.count};
    }
    const auto datagram = EncodeRequest(request);
    FClient.FSocket->SendTo(FServer, 0, datagram);
  }

  TUDPClient& FClient;
  const UdpAddress FServer;
  const std::span<const uint8_t> FRequest;
  const std::chrono::microseconds FFailureGrace;
  const MissingPartAsk& FAsk;
  const uint64_t FAskAfter;  // the ask's spell; 0: no ask
  Clock::time_point FStart, FDeadline;
  Clock::time_point FLastHeard;  // a datagram was last taken into the answer, or an ask went out
  std::optional<uint64_t> FHeardBeforeAsk;
  bool FSent = false;
  bool FLastLook = false;  // the time was up and the socket had its last look
};

size_t TUDPClient::PlanSegments(std::span<UdpReceivePlace> places) {
  std::scoped_lock lock(FStateLock);
  if (FLastReqId == 0 || FResponseComplete) return 0;
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  // Data datagrams are 1 .. PacketCount - 1; before the first one arrived, up to 32.
  const int32_t last = FPacketCount != 0 ? FPacketCount - 1 : kMaxAnswerPackets - 1;
  const size_t room = std::min(places.size(), FPlanned.size());
  size_t n = 0;
  // They mostly come in order: plan those after the last one placed first.
  for (int32_t step = 0; step < last && n < room; ++step) {
    const int32_t k = (FLastSegment + step) % last + 1;
    const size_t offset = static_cast<size_t>(k - 1) * e;
    if ((FSegmentBitmap & SegmentBit(k)) != 0 || offset + e > FCompressedData.size()) continue;
    FPlanned[n] = k;
    places[n] = {kSegmentHdrSize, {PayloadPlace(offset), e}};
    ++n;
  }
  return n;
}

bool TUDPClient::PlacedSegment(const UdpBinding& binding, size_t index,
                               std::span<const uint8_t> head, size_t length) {
  UdpAddress server;
  {
    std::scoped_lock lock(FServerLock);
    server = FServerAddress;
  }
  ByteReader r(head);
  const int32_t req_id = r.LEI32(0);
  const int32_t count = r.LEI32(4);
  const int32_t type = r.LEI32(8);
  const int32_t k = r.LE16(12);
  // Anything but a data datagram of this request from the server, for this very place, is
  // left to UDPRead, which reports it.
  if (!r.ok() || type != ptData || binding.peer != server) return false;
  std::scoped_lock lock(FStateLock);
  if (index >= FPlanned.size() || FLastReqId == 0 || FResponseComplete) return false;
  if (req_id != FLastReqId) {
    // A datagram of an ask that carries the very datagram planned here.
    const PartAsk* ask = FindAsk(req_id);
    if (ask == nullptr || AskedSegment(*ask, count, k, length) != FPlanned[index]) return false;
    FLastResponseTime = FClock.NowMs();
    TakeDataSegment(FPacketCount, FPlanned[index]);
    CountSegment();
    return true;
  }
  if (k != FPlanned[index] || CheckDataSegment(count, k, length) != SegmentCheck::kTake) {
    return false;
  }
  FLastResponseTime = FClock.NowMs();
  TakeDataSegment(count, k);
  CountSegment();
  return true;
}

const TUDPClient::PartAsk* TUDPClient::FindAsk(int32_t req_id) const {
  for (int32_t i = 0; i < FAskCount; ++i) {
    if (FAsks[static_cast<size_t>(i)].req_id == req_id) return &FAsks[static_cast<size_t>(i)];
  }
  return nullptr;
}

int32_t TUDPClient::AskedSegment(const PartAsk& ask, int32_t count, int32_t j,
                                 size_t length) const {
  // Data datagrams of the ask's answer are P bytes, numbered below its count, which is the
  // one the cut of the asked bytes gives; each carries the answer's datagram first + j - 1.
  if (count != ask.count || j < 1 || j >= count || length != FRequestPacketSize) return 0;
  const int32_t k = ask.first + j - 1;
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  if (k >= FPacketCount || (FSegmentBitmap & SegmentBit(k)) != 0 ||
      static_cast<size_t>(k) * e > FCompressedData.size()) {
    return 0;
  }
  return k;
}

std::optional<TUDPClient::MissingRange> TUDPClient::MissingPart() const {
  const TResponseDataHdr& h = FOkHdr;
  if (!FOkPktReceived || FEncrypted || h.CompressedTotalDataSize != 0 || FResponseComplete) {
    return std::nullopt;
  }
  int32_t first = 0;
  int32_t last = 0;
  for (int32_t k = 1; k < FPacketCount; ++k) {
    if ((FSegmentBitmap & SegmentBit(k)) != 0) continue;
    if (first == 0) first = k;
    last = k;
  }
  if (first == 0) return std::nullopt;
  // Data datagrams carry P - 14 bytes each, the last of them perhaps fewer: the asked bytes
  // end where the answer's datagram `last` ends, and their own cut puts datagram k of the
  // answer into the ask's datagram k - first + 1.
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  const size_t offset = static_cast<size_t>(first - 1) * e;
  if (offset >= h.TotalDataSize) return std::nullopt;
  const size_t length =
      std::min(static_cast<size_t>(last - first + 1) * e, h.TotalDataSize - offset);
  const std::optional<AnswerCut> cut =
      AnswerCut::Make(FRequestPacketSize, static_cast<uint32_t>(length));
  if (!cut || cut->PacketCount() - 1 != last - first + 1) return std::nullopt;
  return MissingRange{offset, length, first, cut->PacketCount()};
}

int32_t TUDPClient::SendMessage(int32_t rec_type, const void* data, int32_t size,
                                int32_t timeout_ms, bool data_request) {
  // Data that does not fit the request is refused here rather than sent as stale bytes.
  if (size < 0 || size > static_cast<int32_t>(kMaxReqDataSize) || (size > 0 && !data)) return 0;
  if (rec_type == rtHeartbeat) {
    std::scoped_lock request_lock(FRequestLock);
    if (!SilentFor(FTiming.heartbeat_silence_ms)) return 0;
  }
  const RequestResult result =
      Exchange(rec_type, {static_cast<const uint8_t*>(data), static_cast<size_t>(size)},
               static_cast<uint64_t>(std::max(timeout_ms, 0)) * 1000);
  return result.outcome == RequestOutcome::kAnswered ? 1 : 0;
}

uint8_t* TUDPClient::PayloadPlace(size_t offset) {
  return offset < FTargetSplit ? FTarget.bytes.data() + offset : FCompressedData.data() + offset;
}

void TUDPClient::GatherPayload(size_t payload_size) {
  const size_t n = std::min(FTargetSplit, payload_size);
  if (n > 0) std::memcpy(FCompressedData.data(), FTarget.bytes.data(), n);
}

RequestResult TUDPClient::Exchange(int32_t rec_type, std::span<const uint8_t> data,
                                   uint64_t timeout_us, int32_t reuse_id, AnswerTarget target,
                                   const MissingPartAsk& ask) {
  RequestResult result;
  std::scoped_lock request_lock(FRequestLock);
  if (data.size() > kMaxReqDataSize || rec_type < 0 ||
      rec_type > std::numeric_limits<uint16_t>::max() || !FSocket) {
    return result;
  }
  UdpAddress server;
  {
    std::scoped_lock lock(FServerLock);
    server = FServerAddress;
  }
  if (server.ip == 0) return result;

  FHashThread->Reset();
  const uint32_t p = FMaxPacketSize.load();
  const int32_t req_id = reuse_id != 0 ? reuse_id : NextRequestId();
  result.req_id = req_id;
  {
    std::scoped_lock lock(FStateLock);
    FLastReqId = req_id;
    FRequestPacketSize = p;
    FRequestMaxBytes = ResponseMaxBytesFor(p);
    FSegmentBitmap = 0;
    FSegmentsReceived = 0;
    FTotalBytesReceived = 0;
    FPacketCount = 0;
    FOkPktReceived = false;
    FOkHdr = {};
    FLastSegment = 0;
    FResponseComplete = false;
    FRefused = false;
    FFailureSeen = false;
    FAskCount = 0;
    // Only whole datagrams' payloads are received into the target: a place never runs past it.
    const size_t e = p - kSegmentHdrSize;
    FTarget = target;
    FTargetSplit = target.receive ? target.bytes.size() / e * e : 0;
  }
  FRawDataOffset = 0;
  FRawDataSize = 0;
  FRawCompressed = false;

  FRequest.ReqId = req_id;
  FRequest.ReqType = static_cast<uint16_t>(rec_type);
  FRequest.ResponcePacketSize = p;
  FRequest.ResponceMaxBytes = ResponseMaxBytesFor(p);
  if (!data.empty()) {
    if (!SetReqData(FRequest, data)) return result;
  } else {
    // Without data ReqData keeps what the previous request left: a heartbeat carries the
    // drive instance of the last read there.
    FRequest.ReqDataSize = 0;
  }
  const auto datagram = EncodeRequest(FRequest);
  AnswerReceiver receiver(*this, server, datagram, timeout_us, FTiming.failure_grace_us, ask);
  const uint64_t timeout_ms = (timeout_us + 999) / 1000;
  const bool arrived = FSocket->ReceiveOnCaller(
      receiver, static_cast<uint32_t>(std::min<uint64_t>(timeout_ms, INT32_MAX)));
  const bool sent = receiver.Sent();
  result.elapsed_us = receiver.ElapsedUs();
  result.heard_us = receiver.HeardBeforeAskUs().value_or(result.elapsed_us);

  std::scoped_lock lock(FStateLock);
  FLastReqId = 0;  // late datagrams of this request are dropped from now on
  result.asks = FAskCount;
  struct TargetEnd {  // nothing is placed in the caller's buffer once the request ends
    TUDPClient& client;
    ~TargetEnd() {
      client.FTarget = {};
      client.FTargetSplit = 0;
    }
  } target_end{*this};
  if (FRefused) {
    result.outcome = RequestOutcome::kRefused;
    return result;
  }
  if (!arrived || !FResponseComplete) {
    if (sent) {
      Debugger().SendEvent(
          "SendMessage",
          "Receive TimeOut [RecType: %d ReqId: %d TimeOut: %d Bytes: %d/%d Segments: %d/%d]",
          TraceArgs(rec_type, req_id, static_cast<int32_t>(timeout_ms), FTotalBytesReceived,
                    FRequestMaxBytes, FSegmentsReceived, 32));
    }
    result.final_seen = FOkPktReceived;
    TakePlainPrefix(result);
    return result;
  }
  if (RestoreAnswer(result)) result.outcome = RequestOutcome::kAnswered;
  return result;
}

uint64_t RequestTryUs(uint64_t round_trip_us, uint64_t floor_us, uint32_t timeout_ms) {
  const uint64_t whole = uint64_t{timeout_ms} * 1000;
  const uint64_t first = round_trip_us == 0
                             ? kFirstRequestTryUs
                             : std::max(kRequestRoundTrips * round_trip_us, floor_us);
  return std::min(first, whole);
}

RequestResult TUDPClient::ExchangeWithRetries(int32_t rec_type, std::span<const uint8_t> data,
                                              uint32_t timeout_ms, bool same_id, bool paced) {
  using Clock = std::chrono::steady_clock;
  RequestResult result;
  int32_t req_id = 0;
  int32_t tries = 0;
  int32_t refused = 0;
  const uint64_t whole_us = uint64_t{timeout_ms} * 1000;
  const Clock::time_point start = Clock::now();
  uint64_t try_us = RequestTryUs(FRoundTripUs.load(), FTiming.request_try_floor_us, timeout_ms);
  // Tries under ids of their own never take an answer slower than themselves: paced, an
  // answer the server takes longer than a few round trips to give would never count, and each
  // try would have the server give it once more.
  paced = paced && same_id;
  const int32_t most = paced ? kMaxRequestTries : kRequestTries;
  for (int32_t i = 1; i <= most && refused < kRequestTries; ++i) {
    uint64_t wait_us = 0;
    if (paced) {
      const auto spent = static_cast<uint64_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
      if (spent >= whole_us) break;
      // The last try takes what is left, as much as a try of its own would.
      wait_us = std::min(try_us, whole_us - spent);
      if (whole_us - spent - wait_us < try_us) wait_us = whole_us - spent;
      try_us *= 2;
    } else {
      wait_us = whole_us * static_cast<uint64_t>(i) / 10;
    }
    result = Exchange(rec_type, data, wait_us, same_id ? req_id : 0);
    if (result.outcome == RequestOutcome::kAnswered) {
      // Only a first try's answer is surely its own: a later try's may answer an earlier one.
      if (paced && i == 1) {
        const uint64_t sample = std::max<uint64_t>(result.elapsed_us, 1);
        uint64_t known = FRoundTripUs.load();
        while ((known == 0 || sample < known) &&
               !FRoundTripUs.compare_exchange_weak(known, sample)) {
        }
      }
      return result;
    }
    req_id = result.req_id;
    // A socket that cannot send is no lost datagram: trying again does not help.
    if (req_id == 0) return result;
    ++tries;
    if (result.outcome == RequestOutcome::kRefused) ++refused;
  }
  // Refused on every try: the server's word stands. Otherwise the time ran out.
  const TraceArgs args(rec_type, req_id, tries, refused, static_cast<int32_t>(timeout_ms));
  if (refused == tries) {
    Debugger().SendEvent("SendMessage",
                         "Request Failed - tries used up, refused on each [RecType: %d ReqId: %d "
                         "Tries: %d Refused: %d TimeOut: %d]",
                         args);
  } else {
    Debugger().SendEvent("SendMessage",
                         "Request Failed - time-out [RecType: %d ReqId: %d Tries: %d Refused: %d "
                         "TimeOut: %d]",
                         args);
  }
  return result;
}

void TUDPClient::TakePlainPrefix(RequestResult& result) {
  const TResponseDataHdr& h = FOkHdr;
  if (!FOkPktReceived || FEncrypted || h.CompressedTotalDataSize != 0 || h.Hash != 0) return;
  // Data datagrams 1 .. k - 1 are in; datagram k is the first missing one.
  int32_t k = 1;
  while (k < FPacketCount && (FSegmentBitmap & SegmentBit(k)) != 0) ++k;
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  const size_t prefix = std::min<size_t>(static_cast<size_t>(k - 1) * e, h.TotalDataSize);
  if (prefix == 0) return;
  result.plain_prefix = prefix;
  result.in_target = std::min(prefix, FTargetSplit);
  std::swap(FRawData, FCompressedData);
  FRawDataOffset = result.in_target;
  FRawDataSize = prefix - result.in_target;
}

bool TUDPClient::RestoreAnswer(RequestResult& result) {
  const TResponseDataHdr& h = FOkHdr;
  const uint32_t d = AnswerPayloadSize(h);  // within the buffer: checked when placed
  FRawCompressed = false;
  if (h.CompressedTotalDataSize != 0) {
    // Whatever was received into the target joins the rest of the payload.
    GatherPayload(d);
  } else {
    // A plain answer is its payload: what lies in the target stays there, and the buffers
    // are traded for the rest instead of copying.
    result.in_target = std::min<size_t>(FTargetSplit, h.TotalDataSize);
    std::swap(FRawData, FCompressedData);
    FRawDataOffset = result.in_target;
    FRawDataSize = h.TotalDataSize - result.in_target;
    return true;
  }
  if (FEncrypted) {
    // Decrypting is the stream client's business: hand the block on as it came.
    std::swap(FRawData, FCompressedData);
    FRawDataSize = d;
    FRawCompressed = (h.CompressedTotalDataSize & kCompressedBeforeEncryption) != 0;
    return true;
  }
  if (h.TotalDataSize > FRawData.size()) return false;
  // Decompressed straight into the target when it holds the plain bytes.
  const bool into_target = h.TotalDataSize <= FTarget.bytes.size();
  const std::span<uint8_t> out = into_target ? FTarget.bytes.first(h.TotalDataSize)
                                             : std::span<uint8_t>(FRawData).first(h.TotalDataSize);
  const std::span<const uint8_t> block(FCompressedData.data(), d);
  if (CompareVersions(FServerVersion, kFirstSynLZServerVersion) < 0) {
    if (!FLegacyDecoder || !FLegacyDecoder(block, out)) return false;
  } else {
    const std::optional<size_t> length = SynLZDecompress(block, out);
    if (!length || *length != h.TotalDataSize) return false;
  }
  if (into_target) {
    result.in_target = h.TotalDataSize;
  } else {
    FRawDataSize = h.TotalDataSize;
  }
  return true;
}

bool TUDPClient::UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram) {
  if (datagram.empty()) return false;
  FLastResponseTime = FClock.NowMs();
  ByteReader r(datagram);
  const int32_t req_id = r.LEI32(0);
  const int32_t packet_type = r.LEI32(8);
  if (!r.ok()) return false;  // shorter than a header: nothing to say about it
  const std::optional<AnswerDatagram> packet = DecodeAnswerDatagram(datagram);

  if (packet_type == ptAddressChanged) {
    if (packet) AddressChangedPacket(binding, *packet);
    return false;
  }
  UdpAddress server;
  {
    std::scoped_lock lock(FServerLock);
    server = FServerAddress;
  }
  if (binding.peer != server) {
    Debugger().SendEvent("UDPRead", "Unexpected Peer Port [ReqId: %d Host: %s Port: %d]",
                         TraceArgs(req_id, IpToText(binding.peer.ip), binding.peer.port));
    return false;
  }
  std::scoped_lock lock(FStateLock);
  // A failure is one 12-byte datagram of count 1, and only the whole word of the server when
  // no part of an answer came: the receiver ends the try once a grace passed without one.
  if (packet && packet_type == ptFailed && packet->hdr.PacketCount == 1 && req_id == FLastReqId &&
      FLastReqId != 0 && !FResponseComplete && FSegmentsReceived == 0) {
    if (!FFailureSeen) {
      Debugger().SendEvent("UDPRead", "Request Failed [ReqId: %d]", TraceArgs(req_id));
      FFailureSeen = true;
      FFailureAt = std::chrono::steady_clock::now();
    }
    return false;
  }
  if (packet && req_id != FLastReqId && FLastReqId != 0 && !FResponseComplete) {
    if (const PartAsk* ask = FindAsk(req_id)) return ReceiveAskedPacket(*ask, *packet, datagram);
  }
  if (!packet || datagram.size() > FRequestPacketSize || req_id != FLastReqId || FLastReqId == 0 ||
      packet_type == ptFailed || FResponseComplete) {
    Debugger().SendEvent("UDPRead", "Bad Packet [ReqId: %d Expecting: %d]",
                         TraceArgs(req_id, FLastReqId));
    return false;
  }
  return ReceivePacket(*packet, datagram);
}

bool TUDPClient::ReceivePacket(const AnswerDatagram& packet, std::span<const uint8_t> datagram) {
  const uint32_t p = FRequestPacketSize;
  const size_t e = p - kSegmentHdrSize;
  const int32_t count = packet.hdr.PacketCount;
  const auto bad = [&] {
    Debugger().SendEvent("PacketReceived", "Bad Packet [ReqId: %d Expecting: %d]",
                         TraceArgs(packet.hdr.ReqId, FLastReqId));
  };
  if (packet.hdr.PacketType == ptData) {
    const int32_t k = packet.segment_no;
    switch (CheckDataSegment(count, k, datagram.size())) {
      case SegmentCheck::kBeyondMax:
        Debugger().SendEvent("PacketReceived", "> Max Segments [ReqId: %d Segment: %d/%d]",
                             TraceArgs(packet.hdr.ReqId, k, count));
        return false;
      case SegmentCheck::kBad:
        bad();
        return false;
      case SegmentCheck::kDuplicate:
        Debugger().SendEvent("PacketReceived", "Duplicate Packet [ReqId: %d %d/%d]",
                             TraceArgs(packet.hdr.ReqId, k, count));
        return false;
      case SegmentCheck::kTake:
        break;
    }
    std::memcpy(PayloadPlace(static_cast<size_t>(k - 1) * e), packet.payload.data(), e);
    TakeDataSegment(count, k);
  } else if (packet.hdr.PacketType == ptOk) {
    const int32_t k = count;
    if (k > kMaxAnswerPackets) {
      Debugger().SendEvent("PacketReceived", "> Max Segments [ReqId: %d Segment: %d/%d",
                           TraceArgs(packet.hdr.ReqId, k, count));
      return false;
    }
    if (k < 1 || (FPacketCount != 0 && k != FPacketCount)) {
      bad();
      return false;
    }
    if ((FSegmentBitmap & SegmentBit(k)) != 0) {
      Debugger().SendEvent("PacketReceived", "Duplicate Ok Packet %d/%d", TraceArgs(k, count));
      return false;
    }
    // The final datagram must agree with the cutting rule for the payload it announces,
    // and that payload must fit what the request allowed (plus an encrypted answer's
    // initialisation vector and padding).
    const TResponseDataHdr& h = packet.data_hdr;
    const uint32_t d = AnswerPayloadSize(h);
    const std::optional<AnswerCut> cut =
        d <= FRequestMaxBytes + 32 ? AnswerCut::Make(p, d) : std::nullopt;
    const size_t offset = static_cast<size_t>(k - 1) * e;
    if (datagram.size() != kFinalHdrSize + h.DataSize || !cut || cut->PacketCount() != k ||
        cut->FinalDataSize() != h.DataSize || offset + h.DataSize > FCompressedData.size()) {
      bad();
      return false;
    }
    FSegmentBitmap |= SegmentBit(k);
    FPacketCount = k;
    FOkHdr = h;
    FOkPktReceived = true;
    // A final datagram's payload is shorter than a data datagram's: where a data datagram
    // at its offset would fit the target, it does too.
    if (h.DataSize > 0) std::memcpy(PayloadPlace(offset), packet.payload.data(), h.DataSize);
    FTotalBytesReceived += static_cast<int32_t>(h.DataSize);
  } else {
    bad();
    return false;
  }
  CountSegment();
  return true;
}

bool TUDPClient::ReceiveAskedPacket(const PartAsk& ask, const AnswerDatagram& packet,
                                    std::span<const uint8_t> datagram) {
  // Only data datagrams carry what is missing: the ask's final datagram (no payload, or the
  // few bytes the answer's own final brought already) and a failure are let go.
  if (packet.hdr.PacketType != ptData) return false;
  const int32_t k = AskedSegment(ask, packet.hdr.PacketCount, packet.segment_no, datagram.size());
  if (k == 0) return false;
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  std::memcpy(PayloadPlace(static_cast<size_t>(k - 1) * e), packet.payload.data(), e);
  TakeDataSegment(FPacketCount, k);
  CountSegment();
  return true;
}

TUDPClient::SegmentCheck TUDPClient::CheckDataSegment(int32_t count, int32_t k,
                                                      size_t length) const {
  if (k > kMaxAnswerPackets) return SegmentCheck::kBeyondMax;
  // A data datagram is always P bytes and never the last of its answer.
  if (k < 1 || length != FRequestPacketSize || count > kMaxAnswerPackets || k >= count ||
      (FPacketCount != 0 && count != FPacketCount)) {
    return SegmentCheck::kBad;
  }
  if ((FSegmentBitmap & SegmentBit(k)) != 0) return SegmentCheck::kDuplicate;
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  if (static_cast<size_t>(k) * e > FCompressedData.size()) return SegmentCheck::kBad;
  return SegmentCheck::kTake;
}

void TUDPClient::TakeDataSegment(int32_t count, int32_t k) {
  FSegmentBitmap |= SegmentBit(k);
  FPacketCount = count;
  FLastSegment = k;
  FTotalBytesReceived += static_cast<int32_t>(FRequestPacketSize - kSegmentHdrSize);
}

void TUDPClient::CountSegment() {
  ++FSegmentsReceived;
  if (FOkPktReceived && FSegmentBitmap == AllSegments(FPacketCount)) FResponseComplete = true;
}

void TUDPClient::AddressChangedPacket(const UdpBinding& binding, const AnswerDatagram& packet) {
  const std::string address(packet.payload.begin(), packet.payload.end());
  const std::string host = IpToText(binding.peer.ip);
  GuidBytes known;
  uint16_t server_port;
  {
    std::scoped_lock lock(FServerLock);
    known = FServerInstanceId;
    server_port = FServerAddress.port;
  }
  // Before a handshake named the server instance nothing is known to match: an all-zero
  // GUID proves nothing.
  if (known == GuidBytes{} || packet.instance != known) {
    Debugger().SendEvent("UDPRead",
                         "Server New IP Address - Instance Mismatch!! %s [Host: %s Port: %d]",
                         TraceArgs(GuidToText(packet.instance), host, binding.peer.port));
    return;
  }
  // The server sends the notice from its own port; an empty or non-numeric address (an
  // adapter that lost its address) is no place to go.
  if (binding.peer.port != server_port) {
    Debugger().SendEvent("UDPRead", "Unexpected Peer Port [ReqId: %d Host: %s Port: %d]",
                         TraceArgs(packet.hdr.ReqId, host, binding.peer.port));
    return;
  }
  if (!IpFromText(address)) return;
  Debugger().SendEvent("UDPRead", "Server New IP Address %s [Host: %s Port: %d]",
                       TraceArgs(address, host, binding.peer.port));
  ServerAddressChanged(address);
}

}  // namespace ds
