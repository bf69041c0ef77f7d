#include "protocol/transport/AnswerAssembly.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "foundation/streams/ByteReader.h"
#include "foundation/system/Utils.h"
#include "foundation/text/Format.h"
#include "foundation/trace/UDebug.h"

namespace ds {
namespace {

constexpr uint64_t SegmentBit(int32_t k) { return uint64_t{1} << (k - 1); }
constexpr uint64_t AllSegments(int32_t count) {
  return count >= 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Answer assembly

UDPAnswerAssembly::UDPAnswerAssembly(TickClock& clock, UDPDropLines& drops,
                                     UDPServerNotices& notices)
    : FClock(clock),
      FDrops(drops),
      FNotices(notices),
      FRawData(kClientBufferSize),
      FCompressedData(kClientBufferSize) {}

void UDPAnswerAssembly::HeardNow() { FLastResponseTime = FClock.NowMs(); }

bool UDPAnswerAssembly::SilentFor(uint32_t ms) const {
  // The clock first: a datagram taken meanwhile makes the last time the later one.
  const uint64_t now = FClock.NowMs();
  const uint64_t last = FLastResponseTime.load();
  return now >= last && now - last >= ms;
}

TResponseDataHdr UDPAnswerAssembly::OkHdr() const {
  MutexLock lock(FStateLock);
  return FFlight.FOkHdr;
}

void EarlierTries::Add(int32_t req_id) {
  if (FCount == FIds.size()) {
    // The first stays: a busy server answers the request it heard first.
    std::move(FIds.begin() + 2, FIds.end(), FIds.begin() + 1);
    --FCount;
  }
  FIds[FCount++] = req_id;
}

bool EarlierTries::Holds(int32_t req_id) const {
  const std::span<const int32_t> ids = Ids();
  return std::find(ids.begin(), ids.end(), req_id) != ids.end();
}

void UDPAnswerAssembly::Begin(int32_t req_id, uint32_t packet_size, AnswerTarget target,
                              const EarlierTries& earlier) {
  {
    MutexLock lock(FStateLock);
    FFlight = UDPRequestInFlight(req_id, packet_size, target, earlier);
  }
  FRawDataOffset = 0;
  FRawDataSize = 0;
}

UDPAnswerAssembly::WakeFinding UDPAnswerAssembly::Wake(bool ask_due) {
  WakeFinding found;
  MutexLock lock(FStateLock);
  if (FFlight.FResponseComplete || FFlight.FRefused) {
    found.over = true;
    return found;
  }
  // Asks fill an answer to the request's own id: one to an earlier try is left as it comes.
  const bool own = FFlight.FAnswerId == 0 || FFlight.FAnswerId == FFlight.FLastReqId;
  if (ask_due && own && FFlight.FAskCount < kMaxMissingAsks) {
    if (FFlight.FOkPktReceived) {
      found.missing = FFlight.MissingPart(FEncrypted);
    } else if (FFlight.FSegmentsReceived > 0 && !FEncrypted) {
      // Data came and the final datagram did not: the request goes again under its id,
      // and whichever copy of a datagram comes first is taken (an encrypted answer is
      // sealed anew each time: its datagrams never mix).
      found.again = true;
      FFlight.FAsks[static_cast<size_t>(FFlight.FAskCount++)] = {FFlight.FLastReqId, 1,
                                                                 FFlight.FPacketCount};
    }
  }
  return found;
}

void UDPAnswerAssembly::AddAsk(const PartAsk& ask) {
  MutexLock lock(FStateLock);
  FFlight.FAsks[static_cast<size_t>(FFlight.FAskCount++)] = ask;
}

bool UDPAnswerAssembly::FailureStands(std::chrono::steady_clock::time_point now,
                                      std::chrono::steady_clock::time_point start,
                                      std::chrono::steady_clock::time_point deadline,
                                      std::chrono::microseconds grace) {
  MutexLock lock(FStateLock);
  // A failure datagram is the server's word only when no answer comes beside it: it
  // ends the try once no datagram of one came for a grace as long again as the failure
  // took to come, and a little more.
  // At the try's end a failure that stood alone stands.
  if (FFlight.FFailureSeen && FFlight.FSegmentsReceived == 0 &&
      (now >= deadline || now - FFlight.FFailureAt >= (FFlight.FFailureAt - start) + grace)) {
    FFlight.FRefused = true;
    return true;
  }
  return false;
}

bool UDPAnswerAssembly::IsOwnRequest(int32_t req_id) const {
  MutexLock lock(FStateLock);
  return FFlight.IsTryOfRequest(req_id) || FFlight.FindAsk(req_id) != nullptr;
}

void UDPAnswerAssembly::End(RequestResult& result, int32_t rec_type, uint64_t timeout_ms,
                            bool arrived, bool sent, bool unreachable) {
  MutexLock lock(FStateLock);
  FFlight.FLastReqId = 0;  // late datagrams of this request are dropped from now on
  result.asks = FFlight.FAskCount;
  result.heard = FFlight.FSegmentsReceived > 0 || FFlight.FFailureSeen;
  // Nothing is placed in the caller's buffer once the request ends, however it ends.
  try {
    FinishRequest(result, rec_type, timeout_ms, arrived, sent, unreachable);
  } catch (...) {
    EndTarget();
    throw;
  }
  EndTarget();
  // An answer to an earlier try is that request's: its seal, if any, covers that id.
  if (result.outcome == RequestOutcome::kAnswered && FFlight.FAnswerId != 0)
    result.req_id = FFlight.FAnswerId;
}

UDPRequestInFlight::UDPRequestInFlight(int32_t req_id, uint32_t packet_size, AnswerTarget target,
                                       const EarlierTries& earlier)
    : FLastReqId(req_id),
      FEarlier(earlier),
      FRequestPacketSize(packet_size),
      FRequestMaxBytes(ResponseMaxBytesFor(packet_size)),
      FTarget(target),
      // Only whole datagrams' payloads are received into the target: a place never runs past
      // it.
      FTargetSplit(target.receive ? target.bytes.size() / (packet_size - kSegmentHdrSize) *
                                        (packet_size - kSegmentHdrSize)
                                  : 0) {}

bool UDPRequestInFlight::AnswersUnder(int32_t req_id) const {
  if (FLastReqId == 0 || req_id == 0) return false;
  if (FAnswerId != 0) return req_id == FAnswerId;
  return IsTryOfRequest(req_id);
}

bool UDPRequestInFlight::IsTryOfRequest(int32_t req_id) const {
  return req_id != 0 && (req_id == FLastReqId || FEarlier.Holds(req_id));
}

const UDPRequestInFlight::PartAsk* UDPRequestInFlight::FindAsk(int32_t req_id) const {
  for (int32_t i = 0; i < FAskCount; ++i) {
    if (FAsks[static_cast<size_t>(i)].req_id == req_id) return &FAsks[static_cast<size_t>(i)];
  }
  return nullptr;
}

int32_t UDPRequestInFlight::AskedSegment(const PartAsk& ask, int32_t count, int32_t j,
                                         size_t length, size_t buffer_size) const {
  // Data datagrams of the ask's answer are P bytes, numbered below its count, which is the
  // one the cut of the asked bytes gives; each carries the answer's datagram first + j - 1.
  if (count != ask.count || j < 1 || j >= count || length != FRequestPacketSize) return 0;
  const int32_t k = ask.first + j - 1;
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  if (k >= FPacketCount || (FSegmentBitmap & SegmentBit(k)) != 0 ||
      static_cast<size_t>(k) * e > buffer_size) {
    return 0;
  }
  return k;
}

std::optional<UDPRequestInFlight::MissingRange> UDPRequestInFlight::MissingPart(
    bool encrypted) const {
  const TResponseDataHdr& h = FOkHdr;
  if (!FOkPktReceived || encrypted || h.CompressedTotalDataSize != 0 || FResponseComplete) {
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

UDPRequestInFlight::SegmentCheck UDPRequestInFlight::CheckDataSegment(int32_t count, int32_t k,
                                                                      size_t length,
                                                                      size_t buffer_size) const {
  if (k > kMaxAnswerPackets) return SegmentCheck::kBeyondMax;
  // A data datagram is always P bytes and never the last of its answer.
  if (k < 1 || length != FRequestPacketSize || count > kMaxAnswerPackets || k >= count ||
      (FPacketCount != 0 && count != FPacketCount)) {
    return SegmentCheck::kBad;
  }
  if ((FSegmentBitmap & SegmentBit(k)) != 0) return SegmentCheck::kDuplicate;
  const size_t e = FRequestPacketSize - kSegmentHdrSize;
  if (static_cast<size_t>(k) * e > buffer_size) return SegmentCheck::kBad;
  return SegmentCheck::kTake;
}

void UDPRequestInFlight::TakeDataSegment(int32_t count, int32_t k) {
  FSegmentBitmap |= SegmentBit(k);
  FPacketCount = count;
  FLastSegment = k;
  FTotalBytesReceived += static_cast<int32_t>(FRequestPacketSize - kSegmentHdrSize);
}

void UDPRequestInFlight::CountSegment() {
  ++FSegmentsReceived;
  if (FOkPktReceived && FSegmentBitmap == AllSegments(FPacketCount)) FResponseComplete = true;
}

size_t UDPAnswerAssembly::PlanSegments(std::span<UdpReceivePlace> places) {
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

bool UDPAnswerAssembly::PlacedSegment(const UdpBinding& binding, size_t index,
                                      std::span<const uint8_t> head, size_t length) {
  const UdpAddress server = FNotices.ServerAddress();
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
  if (!FFlight.AnswersUnder(req_id)) {
    // A datagram of an ask that carries the very datagram planned here.
    const PartAsk* ask = FFlight.FindAsk(req_id);
    if (ask == nullptr || FFlight.AskedSegment(*ask, count, k, length, FCompressedData.size()) !=
                              FFlight.FPlanned[index])
      return false;
    HeardNow();
    FFlight.TakeDataSegment(FFlight.FPacketCount, FFlight.FPlanned[index]);
    FFlight.CountSegment();
    return true;
  }
  if (k != FFlight.FPlanned[index] ||
      FFlight.CheckDataSegment(count, k, length, FCompressedData.size()) !=
          UDPRequestInFlight::SegmentCheck::kTake) {
    return false;
  }
  HeardNow();
  FFlight.FAnswerId = req_id;
  FFlight.TakeDataSegment(count, k);
  FFlight.CountSegment();
  return true;
}

uint8_t* UDPAnswerAssembly::PayloadPlace(size_t offset) {
  return offset < FFlight.FTargetSplit ? FFlight.FTarget.bytes.data() + offset
                                       : FCompressedData.data() + offset;
}

void UDPAnswerAssembly::GatherPayload(size_t payload_size) {
  const size_t n = std::min(FFlight.FTargetSplit, payload_size);
  if (n > 0) std::memcpy(FCompressedData.data(), FFlight.FTarget.bytes.data(), n);
}

void UDPAnswerAssembly::EndTarget() {
  FFlight.FTarget = {};
  FFlight.FTargetSplit = 0;
}

void UDPAnswerAssembly::FinishRequest(RequestResult& result, int32_t rec_type, uint64_t timeout_ms,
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

void UDPAnswerAssembly::TakePlainPrefix(RequestResult& result) {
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

void UDPAnswerAssembly::RestoreAnswer(RequestResult& result) {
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

bool UDPAnswerAssembly::UDPRead(const UdpBinding& binding, std::span<const uint8_t> datagram) {
  if (datagram.empty()) return false;
  ByteReader r(datagram);
  const int32_t req_id = r.LEI32(0);
  const int32_t packet_type = r.LEI32(8);
  if (!r.ok()) return false;  // shorter than a header: nothing to say about it
  const std::optional<AnswerDatagram> packet = DecodeAnswerDatagram(datagram);

  if (packet_type == ptAddressChanged) {
    if (packet) FNotices.AddressChangedPacket(binding, *packet);
    return false;
  }
  const UdpAddress server = FNotices.ServerAddress();
  if (binding.peer != server) {
    if (FDrops.Take(DropKind::kStranger)) {
      Debugger().SendEvent("UDPRead", "Unexpected Peer Port [ReqId: %d Host: %s Port: %d]",
                           TraceArgs(req_id, IpToText(binding.peer.ip), binding.peer.port));
    }
    return false;
  }
  // Only the server's datagrams end the silence that the heartbeat waits for: a stranger's
  // would keep the client quiet while the server forgets it.
  HeardNow();
  MutexLock lock(FStateLock);
  // A failure is one 12-byte datagram of count 1, and only the whole word of the server when
  // no part of an answer came: the receiver ends the try once a grace passed without one.
  if (packet && packet_type == ptFailed && packet->hdr.PacketCount == 1 &&
      FFlight.AnswersUnder(req_id) && !FFlight.FResponseComplete &&
      FFlight.FSegmentsReceived == 0) {
    if (!FFlight.FFailureSeen) {
      Debugger().SendEvent("UDPRead", "Request Failed [ReqId: %d]", TraceArgs(req_id));
      FFlight.FFailureSeen = true;
      FFlight.FFailureAt = std::chrono::steady_clock::now();
    }
    return false;
  }
  if (packet && !FFlight.AnswersUnder(req_id) && FFlight.FLastReqId != 0 &&
      !FFlight.FResponseComplete) {
    if (const PartAsk* ask = FFlight.FindAsk(req_id))
      return ReceiveAskedPacket(*ask, *packet, datagram);
  }
  if (!packet || datagram.size() > FFlight.FRequestPacketSize || !FFlight.AnswersUnder(req_id) ||
      packet_type == ptFailed || FFlight.FResponseComplete) {
    // A forged answer that guessed neither the id nor the time costs the trace no line of
    // its own.
    if (FDrops.Take(DropKind::kBadPacket)) {
      Debugger().SendEvent("UDPRead", "Bad Packet [ReqId: %d Expecting: %d]",
                           TraceArgs(req_id, FFlight.FLastReqId));
    }
    return false;
  }
  return ReceivePacket(*packet, datagram);
}

bool UDPAnswerAssembly::ReceivePacket(const AnswerDatagram& packet,
                                      std::span<const uint8_t> datagram) {
  const uint32_t p = FFlight.FRequestPacketSize;
  const size_t e = p - kSegmentHdrSize;
  const int32_t count = packet.hdr.PacketCount;
  const int32_t expecting = FFlight.FLastReqId;
  const auto bad = [&] {
    if (FDrops.Take(DropKind::kBadPacket))
      Debugger().SendEvent("PacketReceived", "Bad Packet [ReqId: %d Expecting: %d]",
                           TraceArgs(packet.hdr.ReqId, expecting));
  };
  if (packet.hdr.PacketType == ptData) {
    const int32_t k = packet.segment_no;
    switch (FFlight.CheckDataSegment(count, k, datagram.size(), FCompressedData.size())) {
      case UDPRequestInFlight::SegmentCheck::kBeyondMax:
        if (FDrops.Take(DropKind::kBadPacket))
          Debugger().SendEvent("PacketReceived", "> Max Segments [ReqId: %d Segment: %d/%d]",
                               TraceArgs(packet.hdr.ReqId, k, count));
        return false;
      case UDPRequestInFlight::SegmentCheck::kBad:
        bad();
        return false;
      case UDPRequestInFlight::SegmentCheck::kDuplicate:
        if (FDrops.Take(DropKind::kBadPacket))
          Debugger().SendEvent("PacketReceived", "Duplicate Packet [ReqId: %d %d/%d]",
                               TraceArgs(packet.hdr.ReqId, k, count));
        return false;
      case UDPRequestInFlight::SegmentCheck::kTake:
        break;
    }
    std::memcpy(PayloadPlace(static_cast<size_t>(k - 1) * e), packet.payload.data(), e);
    FFlight.FAnswerId = packet.hdr.ReqId;
    FFlight.TakeDataSegment(count, k);
  } else if (packet.hdr.PacketType == ptOk) {
    const int32_t k = count;
    if (k > kMaxAnswerPackets) {
      if (FDrops.Take(DropKind::kBadPacket))
        Debugger().SendEvent("PacketReceived", "> Max Segments [ReqId: %d Segment: %d/%d",
                             TraceArgs(packet.hdr.ReqId, k, count));
      return false;
    }
    if (k < 1 || (FFlight.FPacketCount != 0 && k != FFlight.FPacketCount)) {
      bad();
      return false;
    }
    if ((FFlight.FSegmentBitmap & SegmentBit(k)) != 0) {
      if (FDrops.Take(DropKind::kBadPacket))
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
    FFlight.FAnswerId = packet.hdr.ReqId;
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
  FFlight.CountSegment();
  return true;
}

bool UDPAnswerAssembly::ReceiveAskedPacket(const PartAsk& ask, const AnswerDatagram& packet,
                                           std::span<const uint8_t> datagram) {
  // Only data datagrams carry what is missing: the ask's final datagram (no payload, or the
  // few bytes the answer's own final brought already) and a failure are let go.
  if (packet.hdr.PacketType != ptData) return false;
  const int32_t k = FFlight.AskedSegment(ask, packet.hdr.PacketCount, packet.segment_no,
                                         datagram.size(), FCompressedData.size());
  if (k == 0) return false;
  const size_t e = FFlight.FRequestPacketSize - kSegmentHdrSize;
  std::memcpy(PayloadPlace(static_cast<size_t>(k - 1) * e), packet.payload.data(), e);
  FFlight.TakeDataSegment(FFlight.FPacketCount, k);
  FFlight.CountSegment();
  return true;
}

}  // namespace ds
