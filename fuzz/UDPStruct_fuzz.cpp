// Fuzz target of the datagram decoders: requests as the server takes them and answers as the
// client takes them. Arbitrary bytes must be refused or decoded into fields inside the
// datagram and within the decoders' bounds; what decodes must encode back to the same bytes,
// and an answer cut into datagrams must decode and put together give the payload back. The
// seeds are a datagram of every request type and every answer payload (FuzzSeeds).
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <span>
#include <vector>

#include "foundation/streams/ByteReader.h"
#include "protocol/wire/UDPStruct.h"

namespace {

using ds::kRequestSize;

void Check(bool condition) {
  if (!condition) std::abort();
}

bool Inside(std::span<const uint8_t> part, std::span<const uint8_t> whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

// The first n bytes of ReqData of the two requests agree.
bool SameStart(const ds::TRequest& a, const ds::TRequest& b, size_t n) {
  return n <= ds::kReqDataCapacity &&
         std::equal(a.ReqData.begin(), a.ReqData.begin() + static_cast<std::ptrdiff_t>(n),
                    b.ReqData.begin());
}

// Every request record read from the request and written again by its encoder gives the
// record's bytes back; the encoder counts them in ReqDataSize.
void RequestRecords(const ds::TRequest& request) {
  const auto check = [&](const ds::TRequest& again, size_t n) {
    Check(again.ReqDataSize == n && SameStart(again, request, n));
  };
  ds::TRequest again;
  ds::EncodeI32Request(ds::ReqDataI32(request, 0), again);
  check(again, 4);
  ds::EncodeSetPacketSizeRequest(ds::DecodeSetPacketSizeRequest(request), again);
  check(again, 4);
  ds::EncodeReadDataRequest(ds::DecodeReadDataRequest(request), again);
  check(again, 16);
  ds::EncodeDriveOptionRequest(ds::DecodeDriveOptionRequest(request), again);
  check(again, 12);
  ds::EncodeSpeedTestRequest(ds::DecodeSpeedTestRequest(request), again);
  check(again, 8);
  if (const auto args = ds::DecodeHandshakeRequest(request)) {
    Check(ds::EncodeHandshakeRequest(*args, again));
    check(again, 8 + args->server_address.size() + args->client_tag.size() +
                     (args->asks_instance ? 4 + ds::kInstanceAskedWord.size() : 0));
  }
  // The instances of a heartbeat: one for each whole int32 it carries, or the one at 0.
  const std::vector<int32_t> instances = ds::DecodeHeartbeatRequest(request);
  Check(!instances.empty() && instances.size() <= ds::kMaxHeartbeatInstances);
  Check(ds::EncodeHeartbeatRequest(instances, again));
  check(again, 4 * instances.size());
  if (const auto name = ds::DecodeFindDriveRequest(request)) {
    // The name's UTF-16 units, without an odd last byte.
    Check(ds::EncodeFindDriveRequest(*name, again));
    check(again, request.ReqDataSize & ~size_t{1});
  }
}

// The request decoders on one 272-byte datagram, as the server runs them.
void Request(std::span<const uint8_t> datagram) {
  auto request = ds::DecodeRequest(datagram);
  if (!request) return;
  const auto again = ds::EncodeRequest(*request);
  Check(std::equal(again.begin(), again.end(), datagram.begin(), datagram.end()));
  Check(request->Data().size() <= ds::kReqDataCapacity);

  if (ds::BoundRequest(*request)) {
    const uint32_t p = request->ResponcePacketSize;
    Check(ds::IsValidPacketSize(p));
    Check(request->ResponceMaxBytes <= ds::ResponseMaxBytesFor(p));
    Check(request->ReqDataSize <= ds::kReqDataCapacity);
    // The largest answer the request allows fits the datagrams a client takes, also with
    // the initialisation vector and padding of an encrypted answer.
    Check(ds::AnswerCut::Make(p, request->ResponceMaxBytes).has_value());
    Check(ds::AnswerCut::Make(p, request->ResponceMaxBytes + 32).has_value());
  }

  if (const auto args = ds::DecodeHandshakeRequest(*request)) {
    // The ask for the instance only within the request's data.
    const size_t ask = args->asks_instance ? 4 + ds::kInstanceAskedWord.size() : 0;
    const size_t size = 8 + args->server_address.size() + args->client_tag.size() + ask;
    Check(size <= ds::kMaxReqDataSize && (!args->asks_instance || size <= request->ReqDataSize));
  }
  if (const auto name = ds::DecodeFindDriveRequest(*request))
    Check(request->ReqDataSize <= ds::kMaxReqDataSize && name->size() <= 3 * 128);
  ds::DecodeReadDataRequest(*request);
  ds::DecodeDriveOptionRequest(*request);
  ds::DecodeSpeedTestRequest(*request);
  ds::DecodeSetPacketSizeRequest(*request);
  for (const size_t offset : {0u, 4u, 252u, 253u, 256u, 1000u}) ds::ReqDataI32(*request, offset);
  RequestRecords(*request);
}

bool StartsWith(std::span<const uint8_t> bytes, std::span<const uint8_t> prefix) {
  return prefix.size() <= bytes.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

// The answer payload decoders; what decodes encodes back to the bytes it came from (a
// handshake answer whose text is refused as empty gets a length of 0 instead).
void AnswerPayloads(std::span<const uint8_t> payload) {
  if (const auto a = ds::DecodeHandshakeAnswer(payload)) {
    const auto again = ds::EncodeHandshakeAnswer(*a);
    Check(payload.size() >= 32 && std::equal(again.begin(), again.begin() + 32, payload.begin()));
    if (!a->tag_text.empty()) Check(StartsWith(payload, again));
  }
  if (const auto a = ds::DecodeOpenDriveAnswer(payload))
    Check(StartsWith(payload, ds::EncodeOpenDriveAnswer(*a)));
  if (const auto a = ds::DecodeSealedValueAnswer(payload)) {
    const auto again = ds::EncodeSealedValueAnswer(*a);
    Check(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
  }
  if (const auto a = ds::DecodeKeyedDetails(payload)) {
    const auto again = ds::EncodeKeyedDetails(*a);
    Check(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
  }
  if (const auto v = ds::DecodeI32Answer(payload)) {
    const auto again = ds::EncodeI32Answer(*v);
    Check(std::equal(again.begin(), again.end(), payload.begin(), payload.end()));
  }
}

// One answer datagram as the client takes it.
void Answer(std::span<const uint8_t> datagram) {
  const auto a = ds::DecodeAnswerDatagram(datagram);
  if (!a) return;
  Check(Inside(a->payload, datagram));
  switch (a->hdr.PacketType) {
    case ds::ptFailed:
      Check(datagram.size() == ds::kPacketHdrSize);
      break;
    case ds::ptData:
      Check(a->segment_no >= 1 && a->hdr.PacketCount >= 1);
      Check(a->payload.size() == datagram.size() - ds::kSegmentHdrSize);
      break;
    case ds::ptOk:
      Check(a->hdr.PacketCount >= 1);
      Check(a->payload.size() == a->data_hdr.DataSize);
      Check(datagram.size() == ds::kFinalHdrSize + a->data_hdr.DataSize);
      ds::AnswerPayloadSize(a->data_hdr);
      break;
    case ds::ptAddressChanged: {
      Check(static_cast<size_t>(a->hdr.PacketCount) == a->instance.size() + a->payload.size());
      const auto again = ds::EncodeAddressChanged(
          a->instance, {reinterpret_cast<const char*>(a->payload.data()), a->payload.size()},
          a->seal);
      // Everything but the ReqId, which the receiver does not look at.
      Check(std::equal(again.begin() + 4, again.end(), datagram.begin() + 4, datagram.end()));
      Check(Inside(a->seal, datagram));
      // The seals after the address: at most a record for every 20 bytes past the first 16
      // (records of numbers no notice uses are passed over). What decodes encodes to records
      // in their usual order, no longer than the seals were, and those decode to the same.
      if (const auto seals = ds::DecodeNoticeSeals(a->seal)) {
        const size_t records = (a->seal.size() - ds::kNoticeSealBytes) / (4 + ds::kNoticeSealBytes);
        Check(seals->instances.size() + seals->ordered_tag_seals.size() +
                  seals->ordered_instances.size() + (seals->order ? 1 : 0) <=
              records);
        const auto bytes = ds::EncodeNoticeSeals(*seals);
        Check(bytes.size() <= a->seal.size());
        const auto decoded = ds::DecodeNoticeSeals(bytes);
        Check(decoded.has_value());
        const auto twice = ds::EncodeNoticeSeals(*decoded);
        Check(std::equal(twice.begin(), twice.end(), bytes.begin(), bytes.end()));
      }
      break;
    }
    default:
      Check(false);
  }
  AnswerPayloads(a->payload);
}

// Cuts the bytes as an answer payload for a packet size the first two bytes choose, decodes
// every datagram and puts the payload together again in reverse order.
void CutAndJoin(std::span<const uint8_t> payload, uint16_t choice) {
  const uint32_t p = ds::kMinPacketSize + choice % (ds::kMaxPacketSize - ds::kMinPacketSize + 1);
  const auto cut = ds::AnswerCut::Make(p, static_cast<uint32_t>(payload.size()));
  if (!cut) return;
  const ds::TResponseDataHdr hdr{.TotalDataSize = static_cast<uint32_t>(payload.size()),
                                 .Hash = choice};
  std::vector<uint8_t> joined(payload.size());
  std::vector<uint8_t> datagram(p);
  size_t received = 0;
  for (int32_t k = cut->PacketCount(); k >= 1; --k) {
    const size_t n = cut->Write(k, 7, hdr, payload, datagram);
    Check(n == cut->DatagramSize(k) && n <= p);
    const auto a = ds::DecodeAnswerDatagram(std::span(datagram).first(n));
    Check(a.has_value() && a->hdr.ReqId == 7 && a->hdr.PacketCount == cut->PacketCount());
    const bool final = k == cut->PacketCount();
    Check(a->hdr.PacketType == (final ? ds::ptOk : ds::ptData));
    const size_t offset = static_cast<size_t>(k - 1) * cut->SegmentPayload();
    const size_t take = final ? a->data_hdr.DataSize : cut->SegmentPayload();
    received += take;
    const size_t fits = offset < joined.size() ? std::min(take, joined.size() - offset) : 0;
    Check(fits <= a->payload.size());
    if (fits > 0) std::memcpy(joined.data() + offset, a->payload.data(), fits);
  }
  Check(received >= payload.size());
  Check(std::equal(joined.begin(), joined.end(), payload.begin(), payload.end()));
}

}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  const auto request = [&](uint16_t type, auto encode) {
    ds::TRequest r;
    r.ReqId = static_cast<int32_t>(seeds.size() + 1);
    r.ReqType = type;
    encode(r);
    const auto bytes = ds::EncodeRequest(r);
    seeds.emplace_back(bytes.begin(), bytes.end());
  };
  const auto none = [](ds::TRequest&) {};
  const auto i32 = [](int32_t v) { return [v](ds::TRequest& r) { ds::EncodeI32Request(v, r); }; };
  for (const uint16_t type :
       {ds::rtConnect, ds::rtDisconnect, ds::rtHeartbeat, ds::rtDriveCount, ds::rtStopServer})
    request(type, none);
  request(ds::rtHandshake, [](ds::TRequest& r) {
    ds::EncodeHandshakeRequest({"127.0.0.1", "DSClientTag@{00112233-4455-6677-8899-AABBCCDDEEFF}"},
                               r);
  });
  request(ds::rtSetPacketSize, [](ds::TRequest& r) { ds::EncodeSetPacketSizeRequest(3000, r); });
  request(ds::rtDriveDetails, i32(1));
  request(ds::rtFindDrive,
          [](ds::TRequest& r) { ds::EncodeFindDriveRequest("\\\\.\\PHYSICALDRIVE0", r); });
  request(ds::rtOpenDrive, i32(0));
  request(ds::rtTestDriveSpeed, [](ds::TRequest& r) { ds::EncodeSpeedTestRequest({2, 250}, r); });
  request(ds::rtReadData, [](ds::TRequest& r) {
    ds::EncodeReadDataRequest({.instance = 2, .offset = int64_t{1} << 33, .count = 65536}, r);
  });
  request(ds::rtCloseDrive, i32(2));
  request(ds::rtSetProgress, i32(50));
  request(ds::rtSetDriveOption, [](ds::TRequest& r) {
    ds::EncodeDriveOptionRequest({.instance = 2, .option = ds::doCompressed, .value = 1}, r);
  });
  const auto add = [&](const auto& bytes) { seeds.emplace_back(bytes.begin(), bytes.end()); };
  add(ds::EncodeHandshakeAnswer({{4, 1, 0, 0}, {1, 2, 3}, "ABCDEF0123"}));
  add(ds::EncodeOpenDriveAnswer({2, "00FF00FF", {}}));
  add(ds::EncodeOpenDriveAnswer({2, "00FF00FF", std::vector<uint8_t>(28, 5)}));
  add(ds::EncodeKeyedDetails({"0A0B", std::vector<uint8_t>(48, 7)}));
  add(ds::EncodeSealedValueAnswer({1, "00FF00FF", std::vector<uint8_t>(28, 6)}));
  add(ds::EncodeI32Answer(3));
  add(ds::EncodeFailedAnswer(5));
  add(ds::EncodeAddressChanged({9, 8, 7}, "10.0.0.2"));
  ds::NoticeSeals seals;
  seals.tag_seal.fill(0x11);
  seals.instances.push_back({7, {}});
  seals.instances.push_back({-2, {}});
  add(ds::EncodeAddressChanged({9, 8, 7}, "10.0.0.2", ds::EncodeNoticeSeals(seals)));
  return seeds;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> input(data, size);
  Request(input);
  // Any input as a request: cut or filled out to 272 bytes.
  std::array<uint8_t, kRequestSize> request{};
  std::copy_n(data, std::min(size, kRequestSize), request.begin());
  Request(request);

  Answer(input);
  AnswerPayloads(input);
  // The same bytes with a known packet type, and for a final datagram a DataSize that
  // agrees with the length, so that the type's own checks see arbitrary fields.
  if (size >= ds::kPacketHdrSize) {
    std::vector<uint8_t> typed(input.begin(), input.end());
    static constexpr int32_t kTypes[] = {ds::ptFailed, ds::ptOk, ds::ptData, ds::ptAddressChanged};
    ds::PutLE32(&typed[8], static_cast<uint32_t>(kTypes[data[8] % 4]));
    if (data[8] % 4 == 1 && size >= ds::kFinalHdrSize && (data[9] & 1) != 0)
      ds::PutLE32(&typed[20], static_cast<uint32_t>(size - ds::kFinalHdrSize));
    if (data[8] % 4 == 3 && (data[9] & 1) != 0)
      ds::PutLE32(&typed[4], static_cast<uint32_t>(size - ds::kPacketHdrSize));
    Answer(typed);
  }

  if (size >= 2) CutAndJoin(input.subspan(2), static_cast<uint16_t>(data[0] | data[1] << 8));
  return 0;
}
