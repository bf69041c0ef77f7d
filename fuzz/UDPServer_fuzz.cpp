// Fuzz target of the server's datagram path: a sequence of datagrams from a few peers goes
// through TUDPServer's receive handling over a socket held in memory. Whatever arrives, the
// server must not crash, must answer only whole 272-byte requests, and must answer each with
// either one failure datagram or the datagrams of one well-formed answer, all to the sender
// (a request of a packet size out of range may go unanswered once its address has had its
// refusals).
// The input's layout: LLVMFuzzerTestOneInput.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>
#include <stdexcept>
#include <vector>

#include "foundation/startup/Modules.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/trace/UDebug.h"
#include "fuzz/FuzzStartUp.h"
#include "platform/fake/FakeUdpNetwork.h"
#include "protocol/transport/UDPNetwork.h"
#include "protocol/wire/UDPStruct.h"

namespace {

using ds::TRequest;
using ds::TResponseDataHdr;

constexpr size_t kMaxDatagrams = 16;
// The most payload the test server hands over: more than 33 datagrams of the largest size
// can carry, so that answers too long to cut are tried as well.
constexpr size_t kMaxPayload = 34 * size_t{ds::kMaxPacketSize};

// Request types the test server gives a meaning (the base server handles its own first).
constexpr uint16_t kPayloadRequest = ds::rtReadData;      // answers a payload, sizes from ReqData
constexpr uint16_t kThrowingRequest = ds::rtDriveCount;   // the handler raises
constexpr uint16_t kHeaderOnlyRequest = ds::rtOpenDrive;  // ok with sizes, but no data

constexpr std::array<ds::UdpAddress, 4> kPeers = {
    ds::UdpAddress{0x7F000001, 50000}, ds::UdpAddress{0x7F000001, 50001},
    ds::UdpAddress{0x0A000005, 1}, ds::UdpAddress{0, 0}};
constexpr std::array<uint32_t, 4> kLocalIps = {0x7F000001, 0x7F000001, 0x0A000001, 0};

void Check(bool condition) {
  if (!condition) std::abort();
}

uint8_t PayloadByte(size_t i) { return static_cast<uint8_t>(i * 13 + (i >> 9)); }

const std::vector<uint8_t>& Payload() {
  static const std::vector<uint8_t> payload = [] {
    std::vector<uint8_t> bytes(kMaxPayload);
    for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = PayloadByte(i);
    return bytes;
  }();
  return payload;
}

// The payload sizes a request asks of the test server: TotalDataSize and
// CompressedTotalDataSize at 0 and 4 of ReqData.
TResponseDataHdr AskedHeader(const TRequest& request) {
  TResponseDataHdr hdr;
  hdr.TotalDataSize = static_cast<uint32_t>(ds::ReqDataI32(request, 0));
  hdr.CompressedTotalDataSize = static_cast<uint32_t>(ds::ReqDataI32(request, 4));
  return hdr;
}

class FuzzServer final : public ds::TUDPServer {
 public:
  using TUDPServer::TUDPServer;
  ~FuzzServer() override { Shutdown(); }

 protected:
  // Sizes are checked by ServeSetPacketSize; the answers' sizes come from each request.
  bool KeepPacketSize(const ds::UdpAddress&, uint32_t) override { return true; }
  bool ProcessRequest(const ds::UdpBinding& binding, const TRequest& request, bool& sent,
                      TResponseDataHdr& hdr) override {
    switch (request.ReqType) {
      // The transport's own three, routed as a server with a table of its own routes them.
      case ds::rtConnect:
        return ServeConnect(binding);
      case ds::rtDisconnect:
        return ServeDisconnect(binding);
      case ds::rtSetPacketSize:
        return ServeSetPacketSize(binding, request);
      case kPayloadRequest: {
        const TResponseDataHdr answer = AskedHeader(request);
        const size_t d = std::min<size_t>(ds::AnswerPayloadSize(answer), kMaxPayload);
        SendResponse(binding, request.ReqId, request.ResponcePacketSize,
                     std::span(Payload()).first(d), answer, true);
        sent = true;
        return true;
      }
      case kThrowingRequest:
        throw std::runtime_error("handler fault");
      case kHeaderOnlyRequest:
        hdr = AskedHeader(request);
        return true;
      default:
        return false;
    }
  }
};

struct Harness {
  Harness() {
    ds::StartFuzzModules();
    ds::DebuggerMuted = true;
    server = std::make_unique<FuzzServer>(4000, network);
    server->Init();
    socket = network.LastSocket();
    Check(socket != nullptr && server->Port() == 4000);
  }
  ds::FakeUdpNetwork network;
  std::unique_ptr<FuzzServer> server;
  ds::FakeUdpSocket* socket = nullptr;
};

Harness& TheHarness() {
  static Harness harness;
  return harness;
}

bool IsFailure(const std::vector<uint8_t>& d, int32_t req_id) {
  ds::ByteReader r(d);
  return d.size() == ds::kPacketHdrSize && r.LEI32(0) == req_id && r.LEI32(4) == 1 &&
         r.LEI32(8) == ds::ptFailed;
}

// The answers to one datagram: none unless it is a request; else one failure, or the
// datagrams of one answer whose payload, put together, is the test server's bytes.
void CheckAnswers(const std::span<const uint8_t> datagram,
                  const std::vector<ds::FakeUdpDatagram>& sent, const ds::UdpAddress& peer,
                  uint32_t local_ip) {
  const std::optional<TRequest> request = ds::DecodeRequest(datagram);
  if (!request) {
    Check(sent.empty());
    return;
  }
  // A request of a packet size out of range is answered with a failure while its address's
  // budget of refusals lasts, and dropped past it; every other request is answered.
  if (sent.empty()) {
    Check(!ds::IsValidPacketSize(request->ResponcePacketSize));
    return;
  }
  for (const ds::FakeUdpDatagram& d : sent) Check(d.to == peer && d.from_ip == local_ip);
  const int32_t req_id = request->ReqId;
  if (sent.size() == 1 && IsFailure(sent[0].bytes, req_id)) return;

  // A packet size the server accepts, and no more datagrams than a client takes.
  const uint32_t p = request->ResponcePacketSize;
  Check(ds::IsValidPacketSize(p));
  const auto count = static_cast<int32_t>(sent.size());
  Check(count <= ds::kMaxAnswerPackets);
  // Data datagram k carries P - 14 bytes from (k - 1) x (P - 14): payload, then zeros; the
  // final one carries DataSize bytes from (count - 1) x (P - 14).
  const std::vector<uint8_t>& final_datagram = sent.back().bytes;
  ds::ByteReader r(final_datagram);
  TResponseDataHdr hdr;
  hdr.TotalDataSize = r.LE32(12);
  hdr.CompressedTotalDataSize = r.LE32(16);
  hdr.DataSize = r.LE32(20);
  Check(r.ok() && r.LEI32(0) == req_id && r.LEI32(4) == count && r.LEI32(8) == ds::ptOk);
  Check(final_datagram.size() == ds::kFinalHdrSize + hdr.DataSize && final_datagram.size() <= p);
  const size_t e = p - ds::kSegmentHdrSize;
  const size_t before_final = static_cast<size_t>(count - 1) * e;
  const size_t payload = ds::AnswerPayloadSize(hdr);
  if (hdr.DataSize > 0) {
    Check(payload == before_final + hdr.DataSize);
  } else {
    Check(payload <= before_final && (count == 1 || before_final - payload < e));
  }
  if (request->ReqType != kPayloadRequest) Check(payload == 0);
  Check(payload <= kMaxPayload);
  // Compares bytes carried from offset with the test server's payload and the filler after it.
  const auto carries = [payload](std::span<const uint8_t> bytes, size_t offset) {
    const size_t n = std::min(bytes.size(), payload - std::min(payload, offset));
    Check(std::equal(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n),
                     Payload().begin() + static_cast<std::ptrdiff_t>(offset)));
    Check(std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(n), bytes.end(),
                      [](uint8_t b) { return b == 0; }));
  };
  for (int32_t k = 1; k < count; ++k) {
    const std::vector<uint8_t>& d = sent[static_cast<size_t>(k - 1)].bytes;
    ds::ByteReader data(d);
    Check(d.size() == p && data.LEI32(0) == req_id && data.LEI32(4) == count &&
          data.LEI32(8) == ds::ptData && data.LE16(12) == k);
    carries(std::span(d).subspan(ds::kSegmentHdrSize), static_cast<size_t>(k - 1) * e);
  }
  carries(std::span(final_datagram).subspan(ds::kFinalHdrSize), before_final);
}

}  // namespace

// Requests of every kind the test server knows, one after another from two peers.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  const auto record = [](std::vector<uint8_t>& out, uint8_t peer, uint16_t type, uint32_t p,
                         std::vector<int32_t> data) {
    TRequest r;
    r.ReqId = static_cast<int32_t>(out.size() + 1);
    r.ReqType = type;
    r.ResponcePacketSize = p;
    r.ResponceMaxBytes = ds::ResponseMaxBytesFor(p);
    r.ReqDataSize = static_cast<uint16_t>(4 * data.size());
    for (size_t i = 0; i < data.size(); ++i) ds::PutReqDataI32(r, 4 * i, data[i]);
    const auto bytes = ds::EncodeRequest(r);
    out.push_back(static_cast<uint8_t>(1 | peer << 1));
    out.insert(out.end(), bytes.begin(), bytes.end());
  };
  std::vector<std::vector<uint8_t>> seeds;
  std::vector<uint8_t> session;
  record(session, 0, ds::rtConnect, 48000, {});
  record(session, 0, ds::rtSetPacketSize, 48000, {3000});
  record(session, 1, kPayloadRequest, 3000, {70000, 0});
  record(session, 0, kPayloadRequest, 1500, {100000, 40000});
  record(session, 1, kHeaderOnlyRequest, 48000, {10, 0});
  record(session, 0, kThrowingRequest, 48000, {});
  record(session, 0, ds::rtDisconnect, 48000, {});
  seeds.push_back(session);
  std::vector<uint8_t> odd;
  record(odd, 2, kPayloadRequest, 48000, {0, static_cast<int32_t>(0x80000000u | 5000)});
  record(odd, 3, ds::rtConnect, 1499, {});
  odd.insert(odd.end(), {0, 12, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0});  // a 12-byte stray
  seeds.push_back(odd);
  return seeds;
}

// Input: records, at most kMaxDatagrams of them, each
//    0  1  control: bit 0 set: a request, the next 272 bytes (filled out with zeros);
//          bits 1-2: which of four peers sends it
//    1  2  length of the datagram (little-endian), only when bit 0 is clear; cut to what is left
//       n  the datagram
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Harness& h = TheHarness();
  h.socket->TakeSent();
  std::span<const uint8_t> input(data, size);
  for (size_t n = 0; n < kMaxDatagrams && !input.empty(); ++n) {
    const uint8_t control = input[0];
    input = input.subspan(1);
    std::vector<uint8_t> datagram;
    if ((control & 1) != 0) {
      datagram.assign(ds::kRequestSize, 0);
      const size_t taken = std::min(input.size(), ds::kRequestSize);
      std::copy_n(input.begin(), taken, datagram.begin());
      input = input.subspan(taken);
    } else {
      size_t length = 0;
      if (input.size() >= 2) {
        length = input[0] | size_t{input[1]} << 8;
        input = input.subspan(2);
      }
      length = std::min(length, input.size());
      datagram.assign(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(length));
      input = input.subspan(length);
    }
    const size_t who = (control >> 1) & 3;
    Check(h.socket->Deliver(kPeers[who], kLocalIps[who], datagram));
    CheckAnswers(datagram, h.socket->TakeSent(), kPeers[who], kLocalIps[who]);
  }
  return 0;
}
