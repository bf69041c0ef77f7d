#include "protocol/transport/RequestLoop.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>
#include <optional>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/transport/HashThread.h"

namespace ds {
namespace {

int32_t RandomFirstRequestId() {
  std::array<uint8_t, 4> bytes{};
  RandomBytes(bytes);
  uint32_t id = 0;
  for (const uint8_t b : bytes) id = id << 8 | b;
  return static_cast<int32_t>(id);
}

}  // namespace

TryReport TryReportOf(const RequestResult& result) {
  switch (result.outcome) {
    case RequestOutcome::kAnswered:
      return {TryVerdict::kAnswered};
    case RequestOutcome::kRefused:
      return {TryVerdict::kRefused};
    case RequestOutcome::kUnreachable:
      return {TryVerdict::kUnreachable};
    case RequestOutcome::kLost:
      break;
  }
  return {TryVerdict::kLost, result.heard};
}

UDPRequestLoop::UDPRequestLoop(UdpSocket* socket, UDPAnswerAssembly& answer,
                               const UDPServerNotices& notices, TUDPClientThread& hash_thread,
                               TickClock& clock, const UDPClientTiming& timing)
    : FSocket(socket),
      FAnswer(answer),
      FNotices(notices),
      FHashThread(hash_thread),
      FClock(clock),
      FTiming(timing),
      FNextReqId(static_cast<uint32_t>(RandomFirstRequestId())) {
  FHeartBeatTimer = std::make_unique<TConsoleTimer>("UDP Heartbeat", FClock);
  FHeartBeatTimer->SetInterval(FTiming.heartbeat_interval_ms);
  FHeartBeatTimer->SetOnTimer([this](TObject*) { HeartBeat(); });
}

bool UDPRequestLoop::Connected() const {
  return FSocket != nullptr && FSocket->Running() && FConnected;
}

void UDPRequestLoop::StartHeartbeat() {
  if (FHeartBeatTimer) FHeartBeatTimer->SetEnabled(true);
}

void UDPRequestLoop::StopHeartbeat() { FHeartBeatTimer.reset(); }

void UDPRequestLoop::HeartBeat() {
  if (!Connected() || !FAnswer.SilentFor(FTiming.heartbeat_silence_ms)) return;
  const TRequest beat = FNotices.HeartbeatRequest();
  const std::span<const uint8_t> data = beat.Data();
  // To a server known to be gone it is a probe (SendMessage decides under the request lock,
  // so a read that finds the server gone while the heartbeat waits for the lock counts): it
  // holds the requests up no longer than one.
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
class UDPRequestLoop::AnswerReceiver final : public UdpCallerReceiver {
 public:
  using Clock = std::chrono::steady_clock;

  AnswerReceiver(UDPRequestLoop& loop, const UdpAddress& server, std::span<const uint8_t> request,
                 uint64_t timeout_us, uint32_t failure_grace_us, const MissingPartAsk& ask,
                 const std::atomic<int32_t>* stop)
      : FLoop(loop),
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
    FSent = FLoop.FSocket->SendTo(FServer, 0, FRequest);
    return true;
  }
  size_t Plan(std::span<UdpReceivePlace> places) override {
    return FLoop.FAnswer.PlanSegments(places);
  }
  bool Placed(const UdpBinding& binding, size_t index, std::span<const uint8_t> head,
              size_t length) override {
    const bool taken = FLoop.FAnswer.PlacedSegment(binding, index, head, length);
    if (taken) Took();
    return taken;
  }
  bool Received(const UdpBinding& binding, std::span<const uint8_t> datagram) override {
    ByteReader r(datagram);
    if (r.LEI32(8) == ptAddressChanged && r.ok()) return false;
    try {
      if (FLoop.FAnswer.UDPRead(binding, datagram)) Took();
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
      if (!FLoop.FAnswer.IsOwnRequest(r.LEI32(0))) return;
    }
    FUnreachable = true;
  }
  // Called by the socket within Exchange, which holds the request lock.
  bool Done() override DS_REQUIRES(FLoop.FRequestLock) {
    if (FUnreachable || (FStop != nullptr && FStop->load() != 0)) return true;
    Clock::time_point now = Clock::now();
    if (!FSent && now < FDeadline && now - FLastSend >= std::chrono::microseconds(kSendAgainUs)) {
      FLastSend = now;
      FSent = FLoop.FSocket->SendTo(FServer, 0, FRequest);
      if (FSent) {
        FStart = now = Clock::now();
        FLastHeard = FStart;
      }
    }
    const bool ask_due =
        FAskAfter != 0 && now < End() && now - FLastHeard >= std::chrono::microseconds(FAskAfter);
    const UDPAnswerAssembly::WakeFinding found = FLoop.FAnswer.Wake(ask_due);
    if (found.over) return true;
    if (found.missing || found.again) {
      if (!FHeardBeforeAsk) {
        FHeardBeforeAsk = static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::microseconds>(FLastHeard - FStart).count());
      }
      FLastHeard = now;
    }
    if (found.missing) AskForMissing(*found.missing);
    if (found.again) FLoop.FSocket->SendTo(FServer, 0, FRequest);
    // At the time-out the socket may hold datagrams that came while this thread waited for a
    // processor: they are taken before the try ends.
    if (now >= End() && !FLastLook) {
      FLastLook = true;
      return false;
    }
    // A failure that stood alone through its grace ends the try (at its end, it stands).
    if (FLoop.FAnswer.FailureStands(now, FStart, FDeadline, FFailureGrace)) return true;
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
  void AskForMissing(const UDPAnswerAssembly::MissingRange& missing)
      DS_REQUIRES(FLoop.FRequestLock) {
    const std::vector<uint8_t> data = FAsk.request(missing.offset, missing.length);
    TRequest request = FLoop.FRequest;
    if (data.empty() || !SetReqData(request, data)) return;
    request.ReqId = FLoop.NextRequestId();
    FLoop.FAnswer.AddAsk({request.ReqId, missing.first, missing.count});
    const auto datagram = EncodeRequest(request);
    FLoop.FSocket->SendTo(FServer, 0, datagram);
  }

  UDPRequestLoop& FLoop;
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

int32_t UDPRequestLoop::SendMessage(int32_t rec_type, const void* data, int32_t size,
                                    int32_t timeout_ms, bool data_request) {
  // Data that does not fit the request is refused here rather than sent as stale bytes.
  if (size < 0 || size > static_cast<int32_t>(kMaxReqDataSize) || (size > 0 && !data)) return 0;
  // A heartbeat looks at the silence and goes out under one hold of the request lock: a
  // request answered in between would make the silence end, and its caller may still be
  // reading the answer that the heartbeat's own would replace.
  MutexLock request_lock(FRequestLock);
  if (rec_type == rtHeartbeat && !FAnswer.SilentFor(FTiming.heartbeat_silence_ms)) return 0;
  // One try, or one probe while the server is gone; a try that meets "port unreachable" is
  // followed by a probe. Whether the server is gone is looked at under the request lock. A
  // lone try that goes unanswered leaves the server as it was.
  const auto whole_ms = static_cast<uint64_t>(std::max(timeout_ms, 0));
  RequestTries tries(FClock,
                     {.budget_ms = whole_ms,
                      .first_try_us = whole_ms * 1000,
                      .probe_ms = FTiming.gone_probe_ms,
                      .max_tries = 1,
                      .longest_try_us = 0,  // the one try waits the whole time-out
                      .silence_makes_gone = false},
                     FPresence);
  const std::span<const uint8_t> bytes(static_cast<const uint8_t*>(data),
                                       static_cast<size_t>(size));
  const TryVerdict last = tries.Run([&](uint64_t us) DS_REQUIRES(FRequestLock) -> TryReport {
    const RequestResult result = ExchangeLocked(rec_type, bytes, us, 0, {}, {}, nullptr, nullptr);
    if (result.outcome != RequestOutcome::kAnswered && result.req_id == 0) {
      return {TryVerdict::kQuit};  // nothing was sent
    }
    return TryReportOf(result);
  });
  return last == TryVerdict::kAnswered ? 1 : 0;
}

RequestResult UDPRequestLoop::Exchange(int32_t rec_type, std::span<const uint8_t> data,
                                       uint64_t timeout_us, int32_t reuse_id, AnswerTarget target,
                                       const MissingPartAsk& ask, const std::atomic<int32_t>* stop,
                                       EarlierTries* earlier) {
  MutexLock request_lock(FRequestLock);
  return ExchangeLocked(rec_type, data, timeout_us, reuse_id, target, ask, stop, earlier);
}

RequestResult UDPRequestLoop::ExchangeLocked(int32_t rec_type, std::span<const uint8_t> data,
                                             uint64_t timeout_us, int32_t reuse_id,
                                             AnswerTarget target, const MissingPartAsk& ask,
                                             const std::atomic<int32_t>* stop,
                                             EarlierTries* earlier) {
  RequestResult result;
  if (data.size() > kMaxReqDataSize || rec_type < 0 ||
      rec_type > std::numeric_limits<uint16_t>::max() || !FSocket) {
    return result;
  }
  const UdpAddress server = FNotices.ServerAddress();
  if (server.ip == 0) return result;

  FHashThread.Reset();
  const uint32_t p = FMaxPacketSize.load();
  const int32_t req_id = reuse_id != 0 ? reuse_id : NextRequestId();
  result.req_id = req_id;
  FAnswer.Begin(req_id, p, target, earlier != nullptr ? *earlier : EarlierTries{});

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

  FAnswer.End(result, rec_type, timeout_ms, arrived, sent, receiver.ServerUnreachable());
  if (earlier != nullptr) earlier->Add(req_id);
  if (result.heard) FPresence.Heard();
  return result;
}

uint64_t RequestTryUs(uint64_t round_trip_us, uint64_t floor_us, uint32_t timeout_ms) {
  const uint64_t whole = uint64_t{timeout_ms} * 1000;
  const uint64_t first = round_trip_us == 0
                             ? kFirstRequestTryUs
                             : std::max(kRequestRoundTrips * round_trip_us, floor_us);
  return std::min(first, whole);
}

RequestResult UDPRequestLoop::ExchangeWithRetries(int32_t rec_type, std::span<const uint8_t> data,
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
  const TryVerdict last = tries.Run([&](uint64_t us) -> TryReport {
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
      return {TryVerdict::kAnswered};
    }
    // A socket that cannot send is no lost datagram: trying again does not help.
    if (result.req_id == 0) return {TryVerdict::kQuit};
    req_id = result.req_id;
    return TryReportOf(result);
  });
  if (last == TryVerdict::kAnswered || last == TryVerdict::kQuit) return result;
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

int32_t UDPRequestLoop::NextRequestId() {
  for (;;) {
    const auto id = static_cast<int32_t>(FNextReqId.fetch_add(1));
    if (id != 0) return id;
  }
}

}  // namespace ds
