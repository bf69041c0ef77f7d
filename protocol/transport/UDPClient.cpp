#include "protocol/transport/UDPClient.h"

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
#include "protocol/crypto/SessionCrypto.h"

namespace ds {
namespace {

// Where a client's request ids start: anywhere in the 32 bits, from the cryptographic random
// source, so that a sender that does not see the client's requests cannot guess the id an
// answer must carry.
int32_t RandomFirstRequestId() {
  std::array<uint8_t, 4> bytes{};
  RandomBytes(bytes);
  uint32_t id = 0;
  for (const uint8_t b : bytes) id = id << 8 | b;
  return static_cast<int32_t>(id);
}

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" of a GUID in its in-memory form.
std::string GuidToText(const GuidBytes& g) {
  return fmt::format(
      "{{{:02X}{:02X}{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-{:02X}{:02X}-"
      "{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}}}",
      g[3], g[2], g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14],
      g[15]);
}

constexpr uint64_t SegmentBit(int32_t k) { return uint64_t{1} << (k - 1); }
constexpr uint64_t AllSegments(int32_t count) {
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

}  // namespace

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
  MutexLock lock(FLock);
  FBufferFilled = 0;
  FBufferHashed = 0;
  FHashValue = 0;
}

void TUDPClientThread::BufferFilled(int32_t filled) {
  {
    MutexLock lock(FLock);
    FBufferFilled = std::max(filled, 0);
  }
  FWaitEvent.Set();
}

int32_t TUDPClientThread::BufferHashed() const {
  MutexLock lock(FLock);
  return FBufferHashed;
}

uint32_t TUDPClientThread::HashValue() const {
  MutexLock lock(FLock);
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
  MutexLock state_lock(FUDPClient.FStateLock);
  MutexLock lock(FLock);
  const auto filled = static_cast<int32_t>(
      std::min<size_t>(static_cast<size_t>(FBufferFilled), FUDPClient.FRawData.size()));
  if (filled <= FBufferHashed) return;
  CRC32Update(FHashValue, FUDPClient.FRawData.data() + FBufferHashed,
              static_cast<size_t>(filled - FBufferHashed));
  FBufferHashed = filled;
}

// ---------------------------------------------------------------------------------------
// Client

TUDPClient::TUDPClient(UdpNetwork& network, UDPClientTiming timing, TickClock& clock)
    : FRawData(kClientBufferSize),
      FNetwork(network),
      FTiming(timing),
      FClock(clock),
      FNextReqId(static_cast<uint32_t>(RandomFirstRequestId())),
      FCompressedData(kClientBufferSize) {
  UdpSocketOptions options;
  options.receive_buffer_bytes = kClientReceiveBufferBytes;
  options.thread_name = "UDP Client";
  options.report_unreachable = true;
  FSocket = FNetwork.Open(options).socket;
  FHashThread = std::make_unique<TUDPClientThread>(*this);
  FHeartBeatTimer = std::make_unique<TConsoleTimer>("UDP Heartbeat", FClock);
  FHeartBeatTimer->SetInterval(FTiming.heartbeat_interval_ms);
  FHeartBeatTimer->SetOnTimer([this](TObject*) { HeartBeat(); });
}

TUDPClient::~TUDPClient() {
  FHeartBeatTimer.reset();
  // A server known to be gone is not kept waiting for.
  if (IsConnected() && !FPresence.Gone()) {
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

bool TUDPClient::Connect(const std::string& ip_address, uint16_t port, RequestOutcome* outcome) {
  const std::optional<uint32_t> ip = FNetwork.Resolve(ip_address);
  {
    MutexLock lock(FServerLock);
    FIPAddr = ip_address;
    FServerAddress = {ip.value_or(0), port};
  }
  FPort = port;
  if (!ip || !FSocket) return false;
  FSocket->Start(
      [this](const UdpBinding& binding, std::span<const uint8_t> d) { UDPRead(binding, d); });
  const RequestOutcome got =
      ExchangeWithRetries(rtConnect, {}, FTiming.connect_timeout_ms, true).outcome;
  if (outcome != nullptr) *outcome = got;
  if (got != RequestOutcome::kAnswered) return false;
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
  MutexLock lock(FServerLock);
  return FIPAddr;
}

void TUDPClient::SetOnIPAddressChanged(TNotifyEvent value) {
  MutexLock lock(FServerLock);
  FOnIPAddressChanged = std::move(value);
}

void TUDPClient::SetServerIdentity(const GuidBytes& instance) {
  MutexLock lock(FServerLock);
  if (FServerInstanceId != instance) {
    // Another server instance orders its notices afresh.
    FNoticeOrder = 0;
    FNoticesOrdered = false;
  }
  FServerInstanceId = instance;
}

GuidBytes TUDPClient::ServerInstanceId() const {
  MutexLock lock(FServerLock);
  return FServerInstanceId;
}

TResponseDataHdr TUDPClient::OkHdr() const {
  MutexLock lock(FStateLock);
  return FFlight.FOkHdr;
}

void TUDPClient::SetNoticeSecret(const std::string& secret, bool starts_session) {
  MutexLock lock(FServerLock);
  if (starts_session) {
    FNoticeSecrets[0] = secret;
    return;
  }
  if (FNoticeSecrets[1] == secret) return;
  FNoticeSecrets[2] = std::move(FNoticeSecrets[1]);
  FNoticeSecrets[1] = secret;
}

void TUDPClient::SetNoticeInstanceKey(int32_t instance, std::vector<uint8_t> key) {
  MutexLock lock(FServerLock);
  FNoticeInstance = instance;
  FNoticeInstanceKey = std::move(key);
}

int32_t TUDPClient::NextRequestId() {
  for (;;) {
    const auto id = static_cast<int32_t>(FNextReqId.fetch_add(1));
    if (id != 0) return id;
  }
}

bool TUDPClient::TakeDropLine(DropKind kind) {
  static constexpr std::array<const char*, static_cast<size_t>(DropKind::kCount)> kNames = {
      "from another peer", "bad packet", "address notice"};
  const uint64_t second = FClock.NowMs() / 1000;
  int64_t told = 0;
  bool take = false;
  {
    MutexLock lock(FDropLock);
    DropLines& lines = FDropLines[static_cast<size_t>(kind)];
    if (lines.second != second) {
      told = std::exchange(lines.left_out, 0);
      lines.second = second;
      lines.written = 0;
    }
    take = lines.written < kDropLinesPerSecond;
    if (take) {
      ++lines.written;
    } else {
      ++lines.left_out;
    }
  }
  if (told > 0) {
    Debugger().SendEvent("UDPRead", "Datagrams Dropped [%s: %d more not traced]",
                         TraceArgs(std::string(kNames[static_cast<size_t>(kind)]), told));
  }
  return take;
}

void TUDPClient::ServerAddressChanged(const std::string& address) {
  const std::optional<uint32_t> ip = FNetwork.Resolve(address);
  TNotifyEvent handler;
  {
    MutexLock lock(FServerLock);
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
  MutexLock lock(FServerLock);
  FHeartbeatInstances = std::move(instances);
}

TRequest TUDPClient::HeartbeatRequest() const {
  // It names the instances the client holds open, so that the server keeps them for it.
  TRequest beat;
  beat.ReqType = rtHeartbeat;
  MutexLock lock(FServerLock);
  EncodeHeartbeatRequest(FHeartbeatInstances, beat);
  return beat;
}

void TUDPClient::HeartBeat() {
  if (!IsConnected() || !SilentFor(FTiming.heartbeat_silence_ms)) return;
  const TRequest beat = HeartbeatRequest();
  const std::span<const uint8_t> data = beat.Data();
  // To a server known to be gone it is a probe (SendMessage decides under the request lock,
  // so a read that finds the server gone while the heartbeat waits for the lock counts): it
  // holds the requests up no longer than one.
  SendMessage(rtHeartbeat, data.data(), static_cast<int32_t>(data.size()),
              static_cast<int32_t>(FTiming.connect_timeout_ms));
}

UDPRequestInFlight::UDPRequestInFlight(int32_t req_id, uint32_t packet_size, AnswerTarget target)
    : FLastReqId(req_id),
      FRequestPacketSize(packet_size),
      FRequestMaxBytes(ResponseMaxBytesFor(packet_size)),
      FTarget(target),
      // Only whole datagrams' payloads are received into the target: a place never runs past
      // it.
      FTargetSplit(target.receive ? target.bytes.size() / (packet_size - kSegmentHdrSize) *
                                        (packet_size - kSegmentHdrSize)
                                  : 0) {}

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
                 uint64_t timeout_us, uint32_t failure_grace_us, const MissingPartAsk& ask,
                 const std::atomic<int32_t>* stop)
      : FClient(client),
        FServer(server),
        FRequest(request),
        FFailureGrace(failure_grace_us),
        FAsk(ask),
        FAskAfter(ask.request && ask.after_us < timeout_us ? ask.after_us : 0),
        FStop(stop) {
    FStart = Clock::now();
    FDeadline = FStart + std::chrono::microseconds(timeout_us);
    FLatest = FStart + std::chrono::microseconds(timeout_us * kAnswerInFlowTries);
    FFlowQuiet = std::chrono::microseconds(timeout_us / kAnswerInFlowQuietParts);
    FLastHeard = FStart;
    FLastTaken = FStart;
  }

  bool Sent() const { return FSent; }
  bool ServerUnreachable() const { return FUnreachable; }
  // From the start to the last datagram taken before the first ask; nullopt: no ask went out.
  std::optional<uint64_t> HeardBeforeAskUs() const { return FHeardBeforeAsk; }
  uint64_t ElapsedUs() const {
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - FStart).count());
  }

  // A request the host would not send (no route while a link is down, a full queue, a
  // firewall's refusal) is a datagram lost on the way, not the server's word: the try waits its
  // time all the same and sends it again every kSendAgainUs until the host takes it, so that a
  // link back within the try is used at once. The answer's time is measured from the send the
  // host took; the try ends at its time-out from the first send all the same.
  bool Begin() override {
    FStart = Clock::now();
    FLastHeard = FStart;
    FLastSend = FStart;
    FSent = FClient.FSocket->SendTo(FServer, 0, FRequest);
    return true;
  }
  size_t Plan(std::span<UdpReceivePlace> places) override { return FClient.PlanSegments(places); }
  bool Placed(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
              size_t length) override {
    const bool taken = FClient.PlacedSegment(binding, index, head, length);
    if (taken) Took();
    return taken;
  }
  bool Received(const UdpBinding& binding, std::span<const uint8_t> datagram) override {
    ByteReader r(datagram);
    if (r.LEI32(8) == ptAddressChanged && r.ok()) return false;
    try {
      if (FClient.UDPRead(binding, datagram)) Took();
    } catch (...) {
      // As on the listener thread: a datagram that cannot be handled is dropped.
    }
    return true;
  }
  // A report that quotes the start of its datagram counts only when that is this request (or
  // an ask of it): one about a datagram sent long before (a queue of reports from while the
  // server was away) says nothing of the server now. One that quotes nothing counts.
  void Unreachable(const UdpAddress& peer, std::span<const uint8_t> quoted) override {
    if (peer != FServer) return;
    if (quoted.size() >= sizeof(int32_t)) {
      ByteReader r(quoted);
      const int32_t id = r.LEI32(0);
      MutexLock lock(FClient.FStateLock);
      if (id != FClient.FFlight.FLastReqId && FClient.FindAsk(id) == nullptr) return;
    }
    FUnreachable = true;
  }
  // Called by the socket within Exchange, which holds the request lock.
  bool Done() override DS_REQUIRES(FClient.FRequestLock) {
    if (FUnreachable || (FStop != nullptr && FStop->load() != 0)) return true;
    Clock::time_point now = Clock::now();
    if (!FSent && now < FDeadline && now - FLastSend >= std::chrono::microseconds(kSendAgainUs)) {
      FLastSend = now;
      FSent = FClient.FSocket->SendTo(FServer, 0, FRequest);
      if (FSent) {
        FStart = now = Clock::now();
        FLastHeard = FStart;
      }
    }
    std::optional<MissingRange> missing;
    bool again = false;
    {
      MutexLock lock(FClient.FStateLock);
      if (FClient.FFlight.FResponseComplete || FClient.FFlight.FRefused) return true;
      if (FAskAfter != 0 && FClient.FFlight.FAskCount < kMaxMissingAsks && now < End() &&
          now - FLastHeard >= std::chrono::microseconds(FAskAfter)) {
        if (FClient.FFlight.FOkPktReceived) {
          missing = FClient.MissingPart();
        } else if (FClient.FFlight.FSegmentsReceived > 0 && !FClient.FEncrypted) {
          // Data came and the final datagram did not: the request goes again under its id,
          // and whichever copy of a datagram comes first is taken (an encrypted answer is
          // sealed anew each time: its datagrams never mix).
          again = true;
          FClient.FFlight.FAsks[static_cast<size_t>(FClient.FFlight.FAskCount++)] = {
              FClient.FFlight.FLastReqId, 1, FClient.FFlight.FPacketCount};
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
      MutexLock lock(FClient.FStateLock);
      // At the time-out the socket may hold datagrams that came while this thread waited for
      // a processor: they are taken before the try ends.
      if (now >= End() && !FLastLook) {
        FLastLook = true;
        return false;
      }
      // A failure datagram is the server's word only when no answer comes beside it: it
      // ends the try once no datagram of one came for a grace as long again as the failure
      // took to come, and a little more.
      // At the try's end a failure that stood alone stands.
      if (FClient.FFlight.FFailureSeen && FClient.FFlight.FSegmentsReceived == 0 &&
          (now >= FDeadline || now - FClient.FFlight.FFailureAt >=
                                   (FClient.FFlight.FFailureAt - FStart) + FFailureGrace)) {
        FClient.FFlight.FRefused = true;
        return true;
      }
    }
    return now >= End();
  }
  uint32_t WakeAfterUs() override {
    // Short enough to see the deadline, the end of a failure's grace and of an ask's spell in
    // time.
    const auto left =
        std::chrono::duration_cast<std::chrono::microseconds>(End() - Clock::now()).count();
    int64_t step = static_cast<int64_t>(FFailureGrace.count()) / 4 + 50;
    if (FAskAfter != 0) step = std::min<int64_t>(step, static_cast<int64_t>(FAskAfter / 4) + 50);
    if (!FSent) step = std::min<int64_t>(step, static_cast<int64_t>(kSendAgainUs));
    return static_cast<uint32_t>(std::clamp<int64_t>(std::min<int64_t>(left, step), 1,
                                                     std::numeric_limits<uint32_t>::max()));
  }

 private:
  // A datagram was taken into the answer: it is still coming.
  void Took() {
    FLastHeard = FLastTaken = Clock::now();
    FLastLook = false;
  }
  // When the try ends without its whole answer: at its time-out, or while the answer is still
  // coming (a datagram of it taken within the last quarter of the time-out), once it stopped
  // coming for that long, and never later than kAnswerInFlowTries time-outs from the start. A
  // busy machine delivers an answer in spurts: one that is coming is not lost, and a try that
  // ended in its midst would have the next one ask for it all again.
  Clock::time_point End() const {
    return std::min(FLatest, std::max(FDeadline, FLastTaken + FFlowQuiet));
  }

  // Sends the ask for the missing part under an id of its own; its answer's datagrams are
  // known by it from now on. The spell starts again.
  void AskForMissing(const MissingRange& missing) DS_REQUIRES(FClient.FRequestLock) {
    const std::vector<uint8_t> data = FAsk.request(missing.offset, missing.length);
    TRequest request = FClient.FRequest;
    if (data.empty() || !SetReqData(request, data)) return;
    request.ReqId = FClient.NextRequestId();
    {
      MutexLock lock(FClient.FStateLock);
      FClient.FFlight.FAsks[static_cast<size_t>(FClient.FFlight.FAskCount++)] = {
          request.ReqId, missing.first, missing.count};
    }
    const auto datagram = EncodeRequest(request);
    FClient.FSocket->SendTo(FServer, 0, datagram);
  }

  TUDPClient& FClient;
  const UdpAddress FServer;
  const std::span<const uint8_t> FRequest;
  const std::chrono::microseconds FFailureGrace;
  const MissingPartAsk& FAsk;
  const uint64_t FAskAfter;                 // the ask's spell; 0: no ask
  const std::atomic<int32_t>* const FStop;  // null: the wait is not stopped
  bool FUnreachable = false;                // the host said nothing listens at FServer
  Clock::time_point FStart, FDeadline;
  Clock::time_point FLatest;               // End() at the latest
  std::chrono::microseconds FFlowQuiet{};  // a quarter of the time-out
  Clock::time_point FLastHeard;  // a datagram was last taken into the answer, or an ask went out
  Clock::time_point FLastTaken;  // a datagram was last taken into the answer
  std::optional<uint64_t> FHeardBeforeAsk;
  bool FSent = false;
  Clock::time_point FLastSend;  // the request was last handed to the host
  bool FLastLook = false;       // the time was up and the socket had its last look
};

size_t TUDPClient::PlanSegments(std::span<UdpReceivePlace> places) {
  MutexLock lock(FStateLock);
  if (FFlight.FLastReqId == 0 || FFlight.FResponseComplete) return 0;
  const size_t e = FFlight.FRequestPacketSize - kSegmentHdrSize;
  // Data datagrams are 1 .. PacketCount - 1; before the first one arrived, up to 32.
  const int32_t last = FFlight.FPacketCount != 0 ? FFlight.FPacketCount - 1 : kMaxAnswerPackets - 1;
  const size_t room = std::min(places.size(), FFlight.FPlanned.size());
  size_t n = 0;
  // They mostly come in order: plan those after the last one placed first.
  for (int32_t step = 0; step < last && n < room; ++step) {
    const int32_t k = (FFlight.FLastSegment + step) % last + 1;
    const size_t offset = static_cast<size_t>(k - 1) * e;
    if ((FFlight.FSegmentBitmap & SegmentBit(k)) != 0 || offset + e > FCompressedData.size())
      continue;
    FFlight.FPlanned[n] = k;
    places[n] = {kSegmentHdrSize, {PayloadPlace(offset), e}};
    ++n;
  }
  return n;
}

bool TUDPClient::PlacedSegment(const UdpBinding& binding, size_t index,
                               std::span<const uint8_t> head, size_t length) {
  UdpAddress server;
  {
    MutexLock lock(FServerLock);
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
  MutexLock lock(FStateLock);
  if (index >= FFlight.FPlanned.size() || FFlight.FLastReqId == 0 || FFlight.FResponseComplete)
    return false;
  if (req_id != FFlight.FLastReqId) {
    // A datagram of an ask that carries the very datagram planned here.
    const PartAsk* ask = FindAsk(req_id);
    if (ask == nullptr || AskedSegment(*ask, count, k, length) != FFlight.FPlanned[index])
      return false;
    FLastResponseTime = FClock.NowMs();
    TakeDataSegment(FFlight.FPacketCount, FFlight.FPlanned[index]);
    CountSegment();
    return true;
  }
  if (k != FFlight.FPlanned[index] || CheckDataSegment(count, k, length) != SegmentCheck::kTake) {
    return false;
  }
  FLastResponseTime = FClock.NowMs();
  TakeDataSegment(count, k);
  CountSegment();
  return true;
}

const TUDPClient::PartAsk* TUDPClient::FindAsk(int32_t req_id) const {
  for (int32_t i = 0; i < FFlight.FAskCount; ++i) {
    if (FFlight.FAsks[static_cast<size_t>(i)].req_id == req_id)
      return &FFlight.FAsks[static_cast<size_t>(i)];
  }
  return nullptr;
}

int32_t TUDPClient::AskedSegment(const PartAsk& ask, int32_t count, int32_t j,
                                 size_t length) const {
  // Data datagrams of the ask's answer are P bytes, numbered below its count, which is the
  // one the cut of the asked bytes gives; each carries the answer's datagram first + j - 1.
  if (count != ask.count || j < 1 || j >= count || length != FFlight.FRequestPacketSize) return 0;
  const int32_t k = ask.first + j - 1;
  const size_t e = FFlight.FRequestPacketSize - kSegmentHdrSize;
  if (k >= FFlight.FPacketCount || (FFlight.FSegmentBitmap & SegmentBit(k)) != 0 ||
      static_cast<size_t>(k) * e > FCompressedData.size()) {
    return 0;
  }
  return k;
}

std::optional<TUDPClient::MissingRange> TUDPClient::MissingPart() const {
  const TResponseDataHdr& h = FFlight.FOkHdr;
  if (!FFlight.FOkPktReceived || FEncrypted || h.CompressedTotalDataSize != 0 ||
      FFlight.FResponseComplete) {
    return std::nullopt;
  }
  int32_t first = 0;
  int32_t last = 0;
  for (int32_t k = 1; k < FFlight.FPacketCount; ++k) {
    if ((FFlight.FSegmentBitmap & SegmentBit(k)) != 0) continue;
    if (first == 0) first = k;
    last = k;
  }
  if (first == 0) return std::nullopt;
  // Data datagrams carry P - 14 bytes each, the last of them perhaps fewer: the asked bytes
  // end where the answer's datagram `last` ends, and their own cut puts datagram k of the
  // answer into the ask's datagram k - first + 1.
  const size_t e = FFlight.FRequestPacketSize - kSegmentHdrSize;
  const size_t offset = static_cast<size_t>(first - 1) * e;
  if (offset >= h.TotalDataSize) return std::nullopt;
  const size_t length =
      std::min(static_cast<size_t>(last - first + 1) * e, h.TotalDataSize - offset);
  const std::optional<AnswerCut> cut =
      AnswerCut::Make(FFlight.FRequestPacketSize, static_cast<uint32_t>(length));
  if (!cut || cut->PacketCount() - 1 != last - first + 1) return std::nullopt;
  return MissingRange{offset, length, first, cut->PacketCount()};
}

int32_t TUDPClient::SendMessage(int32_t rec_type, const void* data, int32_t size,
                                int32_t timeout_ms, bool data_request) {
  // Data that does not fit the request is refused here rather than sent as stale bytes.
  if (size < 0 || size > static_cast<int32_t>(kMaxReqDataSize) || (size > 0 && !data)) return 0;
  // A heartbeat looks at the silence and goes out under one hold of the request lock: a
  // request answered in between would make the silence end, and its caller may still be
  // reading the answer that the heartbeat's own would replace.
  MutexLock request_lock(FRequestLock);
  if (rec_type == rtHeartbeat && !SilentFor(FTiming.heartbeat_silence_ms)) return 0;
  // One try, or one probe while the server is gone; a try that meets "port unreachable" is
  // followed by a probe. Whether the server is gone is looked at under the request lock. A
  // lone try that goes unanswered leaves the server as it was.
  const auto whole_ms = static_cast<uint64_t>(std::max(timeout_ms, 0));
  RequestTries tries(FClock,
                     {.budget_ms = whole_ms,
                      .first_try_us = whole_ms * 1000,
                      .probe_ms = FTiming.gone_probe_ms,
                      .max_tries = 1,
                      .silence_makes_gone = false},
                     FPresence);
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data),
                                       static_cast<size_t>(size));
  for (uint64_t us; (us = tries.Next()) != 0;) {
    const RequestResult result = ExchangeLocked(rec_type, bytes, us, 0, {}, {}, nullptr);
    if (result.outcome == RequestOutcome::kAnswered) {
      tries.Answered();
      return 1;
    }
    if (result.req_id == 0) return 0;  // nothing was sent
    TellTries(tries, result);
  }
  return 0;
}

void TUDPClient::TellTries(RequestTries& tries, const RequestResult& result) {
  switch (result.outcome) {
    case RequestOutcome::kAnswered:
      tries.Answered();
      break;
    case RequestOutcome::kRefused:
      tries.Refused();
      break;
    case RequestOutcome::kLost:
      tries.Lost(result.heard);
      break;
    case RequestOutcome::kUnreachable:
      tries.Unreachable();
      break;
  }
}

uint8_t* TUDPClient::PayloadPlace(size_t offset) {
  return offset < FFlight.FTargetSplit ? FFlight.FTarget.bytes.data() + offset
                                       : FCompressedData.data() + offset;
}

void TUDPClient::GatherPayload(size_t payload_size) {
  const size_t n = std::min(FFlight.FTargetSplit, payload_size);
  if (n > 0) std::memcpy(FCompressedData.data(), FFlight.FTarget.bytes.data(), n);
}

RequestResult TUDPClient::Exchange(int32_t rec_type, std::span<const uint8_t> data,
                                   uint64_t timeout_us, int32_t reuse_id, AnswerTarget target,
                                   const MissingPartAsk& ask, const std::atomic<int32_t>* stop) {
  MutexLock request_lock(FRequestLock);
  return ExchangeLocked(rec_type, data, timeout_us, reuse_id, target, ask, stop);
}

RequestResult TUDPClient::ExchangeLocked(int32_t rec_type, std::span<const uint8_t> data,
                                         uint64_t timeout_us, int32_t reuse_id, AnswerTarget target,
                                         const MissingPartAsk& ask,
                                         const std::atomic<int32_t>* stop) {
  RequestResult result;
  if (data.size() > kMaxReqDataSize || rec_type < 0 ||
      rec_type > std::numeric_limits<uint16_t>::max() || !FSocket) {
    return result;
  }
  UdpAddress server;
  {
    MutexLock lock(FServerLock);
    server = FServerAddress;
  }
  if (server.ip == 0) return result;

  FHashThread->Reset();
  const uint32_t p = FMaxPacketSize.load();
  const int32_t req_id = reuse_id != 0 ? reuse_id : NextRequestId();
  result.req_id = req_id;
  {
    MutexLock lock(FStateLock);
    FFlight = UDPRequestInFlight(req_id, p, target);
  }
  FRawDataOffset = 0;
  FRawDataSize = 0;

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
  AnswerReceiver receiver(*this, server, datagram, timeout_us, FTiming.failure_grace_us, ask, stop);
  const uint64_t timeout_ms = (timeout_us + 999) / 1000;
  // The receiver ends the wait; the socket's limit is the latest it may.
  const bool arrived = FSocket->ReceiveOnCaller(
      receiver,
      static_cast<uint32_t>(std::min<uint64_t>(timeout_ms * kAnswerInFlowTries + 1, INT32_MAX)));
  const bool sent = receiver.Sent();
  result.elapsed_us = receiver.ElapsedUs();
  result.heard_us = receiver.HeardBeforeAskUs().value_or(result.elapsed_us);

  MutexLock lock(FStateLock);
  FFlight.FLastReqId = 0;  // late datagrams of this request are dropped from now on
  result.asks = FFlight.FAskCount;
  result.heard = FFlight.FSegmentsReceived > 0 || FFlight.FFailureSeen;
  if (result.heard) FPresence.Heard();
  // Nothing is placed in the caller's buffer once the request ends, however it ends.
  try {
    FinishRequest(result, rec_type, timeout_ms, arrived, sent, receiver.ServerUnreachable());
  } catch (...) {
    EndTarget();
    throw;
  }
  EndTarget();
  return result;
}

void TUDPClient::EndTarget() {
  FFlight.FTarget = {};
  FFlight.FTargetSplit = 0;
}

void TUDPClient::FinishRequest(RequestResult& result, int32_t rec_type, uint64_t timeout_ms,
                               bool arrived, bool sent, bool unreachable) {
  if (FFlight.FRefused) {
    result.outcome = RequestOutcome::kRefused;
    return;
  }
  if (unreachable && !FFlight.FResponseComplete) {
    Debugger().SendEvent("SendMessage", "Server Unreachable [RecType: %d ReqId: %d]",
                         TraceArgs(rec_type, result.req_id));
    result.outcome = RequestOutcome::kUnreachable;
    return;
  }
  if (!arrived || !FFlight.FResponseComplete) {
    if (sent) {
      Debugger().SendEvent(
          "SendMessage",
          "Receive TimeOut [RecType: %d ReqId: %d TimeOut: %d Bytes: %d/%d Segments: %d/%d]",
          TraceArgs(rec_type, result.req_id, static_cast<int32_t>(timeout_ms),
                    FFlight.FTotalBytesReceived, FFlight.FRequestMaxBytes,
                    FFlight.FSegmentsReceived, 32));
    } else {
      Debugger().SendEvent("SendMessage",
                           "Not Sent - the host kept the request back through the try [RecType: "
                           "%d ReqId: %d TimeOut: %d]",
                           TraceArgs(rec_type, result.req_id, static_cast<int32_t>(timeout_ms)));
    }
    result.final_seen = FFlight.FOkPktReceived;
    TakePlainPrefix(result);
    return;
  }
  // Only read answers come compressed, and only the answer codec restores them. Any other
  // answer in the clear that says it is compressed is in no form its reader knows: its bytes
  // are not taken for plain ones, and the try counts as lost, as one that cannot be restored.
  if (rec_type != rtReadData && FFlight.FOkHdr.CompressedTotalDataSize != 0 && !FEncrypted) {
    Debugger().SendEvent("SendMessage", "Bad Answer - compressed [RecType: %d ReqId: %d]",
                         TraceArgs(rec_type, result.req_id));
    return;
  }
  RestoreAnswer(result);
  result.outcome = RequestOutcome::kAnswered;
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
  RequestResult result;
  int32_t req_id = 0;
  // Tries under ids of their own never take an answer slower than themselves: paced, an
  // answer the server takes longer than a few round trips to give would never count, and each
  // try would have the server give it once more.
  paced = paced && same_id;
  RequestTries tries(
      FClock,
      {.budget_ms = timeout_ms,
       .first_try_us = RequestTryUs(FRoundTripUs.load(), FTiming.request_try_floor_us, timeout_ms),
       .probe_ms = FTiming.gone_probe_ms,
       .max_tries = paced ? kMaxRequestTries : kRequestTries,
       .max_refusals = kRequestTries,
       .max_bad_answers = 1,
       .pacing = paced ? TryPacing::kDoubling : TryPacing::kTenths,
       // The last try takes what is left, as much as a try of its own would.
       .last_takes_rest = true},
      FPresence);
  for (uint64_t us; (us = tries.Next()) != 0;) {
    const bool first = tries.Tries() == 1 && !tries.Probing();
    result = Exchange(rec_type, data, us, same_id ? req_id : 0);
    if (result.outcome == RequestOutcome::kAnswered) {
      // Only a first try's answer is surely its own: a later try's may answer an earlier one.
      if (paced && first) {
        const uint64_t sample = std::max<uint64_t>(result.elapsed_us, 1);
        uint64_t known = FRoundTripUs.load();
        while ((known == 0 || sample < known) &&
               !FRoundTripUs.compare_exchange_weak(known, sample)) {
        }
      }
      tries.Answered();
      return result;
    }
    // A socket that cannot send is no lost datagram: trying again does not help.
    if (result.req_id == 0) return result;
    req_id = result.req_id;
    TellTries(tries, result);
  }
  const TraceArgs args(rec_type, req_id, tries.Tries(), tries.Refusals(),
                       static_cast<int32_t>(timeout_ms));
  switch (tries.End()) {
    case TriesEnd::kRefusals:
      Debugger().SendEvent("SendMessage",
                           "Request Failed - tries used up, refused on each [RecType: %d ReqId: "
                           "%d Tries: %d Refused: %d TimeOut: %d]",
                           args);
      break;
    case TriesEnd::kGone:
      Debugger().SendEvent("SendMessage",
                           "Request Failed - server gone [RecType: %d ReqId: %d Tries: %d "
                           "Refused: %d TimeOut: %d]",
                           args);
      break;
    default:
      Debugger().SendEvent("SendMessage",
                           "Request Failed - time-out [RecType: %d ReqId: %d Tries: %d Refused: "
                           "%d TimeOut: %d]",
                           args);
      break;
  }
  return result;
}

void TUDPClient::TakePlainPrefix(RequestResult& result) {
  const TResponseDataHdr& h = FFlight.FOkHdr;
  if (!FFlight.FOkPktReceived || FEncrypted || h.CompressedTotalDataSize != 0 || h.Hash != 0)
    return;
  // Data datagrams 1 .. k - 1 are in; datagram k is the first missing one.
  int32_t k = 1;
  while (k < FFlight.FPacketCount && (FFlight.FSegmentBitmap & SegmentBit(k)) != 0) ++k;
  const size_t e = FFlight.FRequestPacketSize - kSegmentHdrSize;
  const size_t prefix = std::min<size_t>(static_cast<size_t>(k - 1) * e, h.TotalDataSize);
  if (prefix == 0) return;
  result.plain_prefix = prefix;
  result.in_target = std::min(prefix, FFlight.FTargetSplit);
  std::swap(FRawData, FCompressedData);
  FRawDataOffset = result.in_target;
  FRawDataSize = prefix - result.in_target;
}

void TUDPClient::RestoreAnswer(RequestResult& result) {
  const TResponseDataHdr& h = FFlight.FOkHdr;
  if (h.CompressedTotalDataSize != 0) {
    // Decompressing and decrypting are the answer codec's business: the payload is handed on as
    // it came. Whatever was received into the target joins the rest of it.
    const uint32_t d = AnswerPayloadSize(h);  // within the buffer: checked when placed
    GatherPayload(d);
    std::swap(FRawData, FCompressedData);
    FRawDataSize = d;
    return;
  }
  // A plain answer is its payload: what lies in the target stays there, and the buffers are
  // traded for the rest instead of copying.
  result.in_target = std::min<size_t>(FFlight.FTargetSplit, h.TotalDataSize);
  std::swap(FRawData, FCompressedData);
  FRawDataOffset = result.in_target;
  FRawDataSize = h.TotalDataSize - result.in_target;
}

bool TUDPClient::UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram) {
  if (datagram.empty()) return false;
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
    MutexLock lock(FServerLock);
    server = FServerAddress;
  }
  if (binding.peer != server) {
    if (TakeDropLine(DropKind::kStranger)) {
      Debugger().SendEvent("UDPRead", "Unexpected Peer Port [ReqId: %d Host: %s Port: %d]",
                           TraceArgs(req_id, IpToText(binding.peer.ip), binding.peer.port));
    }
    return false;
  }
  // Only the server's datagrams end the silence that the heartbeat waits for: a stranger's
  // would keep the client quiet while the server forgets it.
  FLastResponseTime = FClock.NowMs();
  MutexLock lock(FStateLock);
  // A failure is one 12-byte datagram of count 1, and only the whole word of the server when
  // no part of an answer came: the receiver ends the try once a grace passed without one.
  if (packet && packet_type == ptFailed && packet->hdr.PacketCount == 1 &&
      req_id == FFlight.FLastReqId && FFlight.FLastReqId != 0 && !FFlight.FResponseComplete &&
      FFlight.FSegmentsReceived == 0) {
    if (!FFlight.FFailureSeen) {
      Debugger().SendEvent("UDPRead", "Request Failed [ReqId: %d]", TraceArgs(req_id));
      FFlight.FFailureSeen = true;
      FFlight.FFailureAt = std::chrono::steady_clock::now();
    }
    return false;
  }
  if (packet && req_id != FFlight.FLastReqId && FFlight.FLastReqId != 0 &&
      !FFlight.FResponseComplete) {
    if (const PartAsk* ask = FindAsk(req_id)) return ReceiveAskedPacket(*ask, *packet, datagram);
  }
  if (!packet || datagram.size() > FFlight.FRequestPacketSize || req_id != FFlight.FLastReqId ||
      FFlight.FLastReqId == 0 || packet_type == ptFailed || FFlight.FResponseComplete) {
    // A forged answer that guessed neither the id nor the time costs the trace no line of
    // its own.
    if (TakeDropLine(DropKind::kBadPacket)) {
      Debugger().SendEvent("UDPRead", "Bad Packet [ReqId: %d Expecting: %d]",
                           TraceArgs(req_id, FFlight.FLastReqId));
    }
    return false;
  }
  return ReceivePacket(*packet, datagram);
}

bool TUDPClient::ReceivePacket(const AnswerDatagram& packet, std::span<const uint8_t> datagram) {
  const uint32_t p = FFlight.FRequestPacketSize;
  const size_t e = p - kSegmentHdrSize;
  const int32_t count = packet.hdr.PacketCount;
  const int32_t expecting = FFlight.FLastReqId;
  const auto bad = [&] {
    if (TakeDropLine(DropKind::kBadPacket))
      Debugger().SendEvent("PacketReceived", "Bad Packet [ReqId: %d Expecting: %d]",
                           TraceArgs(packet.hdr.ReqId, expecting));
  };
  if (packet.hdr.PacketType == ptData) {
    const int32_t k = packet.segment_no;
    switch (CheckDataSegment(count, k, datagram.size())) {
      case SegmentCheck::kBeyondMax:
        if (TakeDropLine(DropKind::kBadPacket))
          Debugger().SendEvent("PacketReceived", "> Max Segments [ReqId: %d Segment: %d/%d]",
                               TraceArgs(packet.hdr.ReqId, k, count));
        return false;
      case SegmentCheck::kBad:
        bad();
        return false;
      case SegmentCheck::kDuplicate:
        if (TakeDropLine(DropKind::kBadPacket))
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
      if (TakeDropLine(DropKind::kBadPacket))
        Debugger().SendEvent("PacketReceived", "> Max Segments [ReqId: %d Segment: %d/%d",
                             TraceArgs(packet.hdr.ReqId, k, count));
      return false;
    }
    if (k < 1 || (FFlight.FPacketCount != 0 && k != FFlight.FPacketCount)) {
      bad();
      return false;
    }
    if ((FFlight.FSegmentBitmap & SegmentBit(k)) != 0) {
      if (TakeDropLine(DropKind::kBadPacket))
        Debugger().SendEvent("PacketReceived", "Duplicate Ok Packet %d/%d", TraceArgs(k, count));
      return false;
    }
    // The final datagram must agree with the cutting rule for the payload it announces,
    // and that payload must fit what the request allowed (plus an encrypted answer's
    // initialisation vector and padding).
    const TResponseDataHdr& h = packet.data_hdr;
    const uint32_t d = AnswerPayloadSize(h);
    const std::optional<AnswerCut> cut =
        d <= FFlight.FRequestMaxBytes + 32 ? AnswerCut::Make(p, d) : std::nullopt;
    const size_t offset = static_cast<size_t>(k - 1) * e;
    if (datagram.size() != kFinalHdrSize + h.DataSize || !cut || cut->PacketCount() != k ||
        cut->FinalDataSize() != h.DataSize || offset + h.DataSize > FCompressedData.size()) {
      bad();
      return false;
    }
    FFlight.FSegmentBitmap |= SegmentBit(k);
    FFlight.FPacketCount = k;
    FFlight.FOkHdr = h;
    FFlight.FOkPktReceived = true;
    // A final datagram's payload is shorter than a data datagram's: where a data datagram
    // at its offset would fit the target, it does too.
    if (h.DataSize > 0) std::memcpy(PayloadPlace(offset), packet.payload.data(), h.DataSize);
    FFlight.FTotalBytesReceived += static_cast<int32_t>(h.DataSize);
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
  const size_t e = FFlight.FRequestPacketSize - kSegmentHdrSize;
  std::memcpy(PayloadPlace(static_cast<size_t>(k - 1) * e), packet.payload.data(), e);
  TakeDataSegment(FFlight.FPacketCount, k);
  CountSegment();
  return true;
}

TUDPClient::SegmentCheck TUDPClient::CheckDataSegment(int32_t count, int32_t k,
                                                      size_t length) const {
  if (k > kMaxAnswerPackets) return SegmentCheck::kBeyondMax;
  // A data datagram is always P bytes and never the last of its answer.
  if (k < 1 || length != FFlight.FRequestPacketSize || count > kMaxAnswerPackets || k >= count ||
      (FFlight.FPacketCount != 0 && count != FFlight.FPacketCount)) {
    return SegmentCheck::kBad;
  }
  if ((FFlight.FSegmentBitmap & SegmentBit(k)) != 0) return SegmentCheck::kDuplicate;
  const size_t e = FFlight.FRequestPacketSize - kSegmentHdrSize;
  if (static_cast<size_t>(k) * e > FCompressedData.size()) return SegmentCheck::kBad;
  return SegmentCheck::kTake;
}

void TUDPClient::TakeDataSegment(int32_t count, int32_t k) {
  FFlight.FSegmentBitmap |= SegmentBit(k);
  FFlight.FPacketCount = count;
  FFlight.FLastSegment = k;
  FFlight.FTotalBytesReceived += static_cast<int32_t>(FFlight.FRequestPacketSize - kSegmentHdrSize);
}

void TUDPClient::CountSegment() {
  ++FFlight.FSegmentsReceived;
  if (FFlight.FOkPktReceived && FFlight.FSegmentBitmap == AllSegments(FFlight.FPacketCount))
    FFlight.FResponseComplete = true;
}

void TUDPClient::AddressChangedPacket(const UdpBinding& binding, const AnswerDatagram& packet) {
  const std::string address(packet.payload.begin(), packet.payload.end());
  const std::string host = IpToText(binding.peer.ip);
  GuidBytes known;
  uint16_t server_port;
  std::array<std::string, 3> secrets;
  int32_t instance = 0;
  std::vector<uint8_t> instance_key;
  {
    MutexLock lock(FServerLock);
    known = FServerInstanceId;
    server_port = FServerAddress.port;
    secrets = FNoticeSecrets;
    instance = FNoticeInstance;
    instance_key = FNoticeInstanceKey;
  }
  // Before a handshake named the server instance nothing is known to match: an all-zero
  // GUID proves nothing.
  if (known == GuidBytes{} || packet.instance != known) {
    if (TakeDropLine(DropKind::kNotice)) {
      Debugger().SendEvent("UDPRead",
                           "Server New IP Address - Instance Mismatch!! %s [Host: %s Port: %d]",
                           TraceArgs(GuidToText(packet.instance), host, binding.peer.port));
    }
    return;
  }
  // The server sends the notice from its own port; an empty or non-numeric address (an
  // adapter that lost its address) is no place to go.
  if (binding.peer.port != server_port) {
    if (TakeDropLine(DropKind::kStranger)) {
      Debugger().SendEvent("UDPRead", "Unexpected Peer Port [ReqId: %d Host: %s Port: %d]",
                           TraceArgs(packet.hdr.ReqId, host, binding.peer.port));
    }
    return;
  }
  // The GUID is no secret (every handshake answer carries it): the notice must be sealed under
  // the secret of this client's own handshake, which no one but its server holds, for this
  // very address. Without it, anyone who ever hand-shook with the server could send the
  // client elsewhere.
  // With a keyed instance open, the seal under its key as well, which only the server that
  // opened it can make. A server that orders its notices seals the order too: the seals that
  // cover it are the ones checked then, and a server that once sent them must always.
  const std::optional<NoticeSeals> seals = DecodeNoticeSeals(packet.seal);
  const std::optional<uint64_t> order = seals ? seals->order : std::nullopt;
  const auto sealed_by = [&](std::span<const uint8_t> secret, std::span<const uint8_t> seal) {
    return AddressNoticeSealed(secret, known, address, seal, order);
  };
  const auto tag_sealed = [&](std::span<const uint8_t> seal) {
    return std::any_of(secrets.begin(), secrets.end(), [&](const std::string& s) {
      return !s.empty() &&
             sealed_by(std::span(reinterpret_cast<const uint8_t*>(s.data()), s.size()), seal);
    });
  };
  bool sealed = false;
  if (seals && order) {
    sealed = std::any_of(seals->ordered_tag_seals.begin(), seals->ordered_tag_seals.end(),
                         [&](const auto& seal) { return tag_sealed(seal); });
  } else if (seals) {
    sealed = tag_sealed(seals->tag_seal);
  }
  if (sealed && !instance_key.empty()) {
    const auto& records = order ? seals->ordered_instances : seals->instances;
    sealed = std::any_of(records.begin(), records.end(), [&](const auto& i) {
      return i.instance == instance && sealed_by(instance_key, i.seal);
    });
  }
  if (!sealed) {
    if (TakeDropLine(DropKind::kNotice)) {
      Debugger().SendEvent("UDPRead",
                           "Server New IP Address - Not Sealed by the Server!! %s [Host: %s "
                           "Port: %d]",
                           TraceArgs(address, host, binding.peer.port));
    }
    return;
  }
  if (!IpFromText(address)) return;
  // A notice sent again later (recorded on the path) is not newer than the last one taken: it
  // would send the client back where the server was.
  bool newer = false;
  {
    MutexLock lock(FServerLock);
    if (FServerInstanceId == known) {
      if (order) {
        newer = *order > FNoticeOrder;
        if (newer) {
          FNoticeOrder = *order;
          FNoticesOrdered = true;
        }
      } else {
        newer = !FNoticesOrdered;
      }
    }
  }
  if (!newer) {
    if (TakeDropLine(DropKind::kNotice)) {
      Debugger().SendEvent(
          "UDPRead",
          "Server New IP Address - Not Newer Than the Last Notice Taken!! %s "
          "[Host: %s Port: %d Order: %d]",
          TraceArgs(address, host, binding.peer.port, static_cast<int64_t>(order.value_or(0))));
    }
    return;
  }
  Debugger().SendEvent("UDPRead", "Server New IP Address %s [Host: %s Port: %d]",
                       TraceArgs(address, host, binding.peer.port));
  ServerAddressChanged(address);
}

}  // namespace ds
