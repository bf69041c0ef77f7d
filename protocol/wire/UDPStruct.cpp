/*
 * Serializes the fixed-size request datagram and the answer datagrams, plus the typed payloads
 * carried inside them. A TRequest becomes kRequestSize bytes: a 16-byte header, then the ReqData
 * area. Per-type Encode/Decode pairs write and read little-endian fields in ReqData through
 * SetReqData, which zeroes the area and sets ReqDataSize. An answer payload is cut by AnswerCut
 * into numbered ptData segments and one closing ptOk datagram carrying the TResponseDataHdr;
 * DecodeAnswerDatagram sorts received datagrams by packet type. The rest builds the label-prefixed
 * byte strings that seals cover, the notice seal records, and CRC-32 wrappers over libdeflate.
 */
#include "protocol/wire/UDPStruct.h"

#include <libdeflate.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"

namespace ds {
namespace {

// The request header is ReqId (4 bytes), ReqType (2), ReqDataSize (2), ResponcePacketSize (4) and
// ResponceMaxBytes (4), so ReqData begins right after it.
constexpr size_t kReqDataOffset = 16;
// The server reads handshake fields from the first 255 bytes of ReqData: a client copies
// at most that many bytes of data.
constexpr size_t kHandshakeDataLimit = kMaxReqDataSize;
// The counted tag text of a handshake answer starts at this offset, after the version bytes and
// the 16-byte instance GUID.
constexpr size_t kHandshakeAnswerFixed = TFileVersion::kSize + 16;  // version and GUID

// Writes the 12-byte header that begins every answer datagram: request id, packet count and packet
// type, each little-endian.
void PutHdr(uint8_t* p, int32_t req_id, int32_t packet_count, int32_t packet_type) {
  PutLE32(p, static_cast<uint32_t>(req_id));
  PutLE32(p + 4, static_cast<uint32_t>(packet_count));
  PutLE32(p + 8, static_cast<uint32_t>(packet_type));
}

void AppendLE32(std::vector<uint8_t>& out, uint32_t v) {
  uint8_t b[4];
  PutLE32(b, v);
  out.insert(out.end(), b, b + 4);
}

void AppendText(std::vector<uint8_t>& out, std::string_view text) {
  out.insert(out.end(), text.begin(), text.end());
}

// An int32 byte count at offset and that many bytes after it, all inside r. nullopt when the
// count is not positive (with allow_empty: negative) or runs past the bytes.
std::optional<std::string_view> CountedText(ByteReader& r, size_t offset, bool allow_empty) {
  const int32_t count = r.LEI32(offset);
  if (!r.ok() || count < 0 || (count == 0 && !allow_empty)) return std::nullopt;
  // The count itself was read at offset, so Has only needs to confirm that count more bytes follow
  // it before Text takes them.
  if (!r.Has(offset + 4, static_cast<size_t>(count))) return std::nullopt;
  return r.Text(offset + 4, static_cast<size_t>(count));
}

}  // namespace

// The known types form two separate contiguous ranges, so a value that falls between them is
// rejected.
bool IsKnownRequestType(uint16_t type) {
  return (type >= rtConnect && type <= rtSetPacketSize) ||
         (type >= rtStopServer && type <= rtSetDriveOption);
}

// ---------------------------------------------------------------------------------------
// Requests

std::span<const uint8_t> TRequest::Data() const {
  // The size is clamped to the array, so a peer's oversized ReqDataSize cannot make the span run
  // past ReqData.
  return {ReqData.data(), std::min<size_t>(ReqDataSize, kReqDataCapacity)};
}

// The whole ReqData capacity is copied, not just ReqDataSize bytes, so every datagram has exactly
// kRequestSize bytes; the tail goes out as it sits in the array.
std::array<uint8_t, kRequestSize> EncodeRequest(const TRequest& request) {
  std::array<uint8_t, kRequestSize> out{};
  PutLE32(&out[0], static_cast<uint32_t>(request.ReqId));
  PutLE16(&out[4], request.ReqType);
  PutLE16(&out[6], request.ReqDataSize);
  PutLE32(&out[8], request.ResponcePacketSize);
  PutLE32(&out[12], request.ResponceMaxBytes);
  std::memcpy(&out[kReqDataOffset], request.ReqData.data(), kReqDataCapacity);
  return out;
}

// Only an exact-size datagram is accepted, and the fields are kept as received; sizes are not
// checked here, which BoundRequest does.
std::optional<TRequest> DecodeRequest(std::span<const uint8_t> datagram) {
  if (datagram.size() != kRequestSize) return std::nullopt;
  ByteReader r(datagram);
  TRequest request;
  request.ReqId = r.LEI32(0);
  request.ReqType = r.LE16(4);
  request.ReqDataSize = r.LE16(6);
  request.ResponcePacketSize = r.LE32(8);
  request.ResponceMaxBytes = r.LE32(12);
  const auto data = r.Bytes(kReqDataOffset, kReqDataCapacity);
  if (!r.ok()) return std::nullopt;
  std::copy(data.begin(), data.end(), request.ReqData.begin());
  return request;
}

// Returns false, leaving the request untouched, only when the packet size is invalid. Otherwise it
// lowers ResponceMaxBytes to the limit for that packet size and ReqDataSize to the array capacity.
bool BoundRequest(TRequest& request) {
  if (!IsValidPacketSize(request.ResponcePacketSize)) return false;
  request.ResponceMaxBytes =
      std::min(request.ResponceMaxBytes, ResponseMaxBytesFor(request.ResponcePacketSize));
  request.ReqDataSize =
      static_cast<uint16_t>(std::min<size_t>(request.ReqDataSize, kReqDataCapacity));
  return true;
}

// Too long data returns false and leaves the request unchanged. The zero fill keeps bytes of
// earlier contents from going out, since EncodeRequest sends the full array.
bool SetReqData(TRequest& request, std::span<const uint8_t> data) {
  if (data.size() > kMaxReqDataSize) return false;
  request.ReqData.fill(0);
  std::copy(data.begin(), data.end(), request.ReqData.begin());
  request.ReqDataSize = static_cast<uint16_t>(data.size());
  return true;
}

// Reads from the whole ReqData array, whatever ReqDataSize says.
int32_t ReqDataI32(const TRequest& request, size_t offset) {
  ByteReader r(request.ReqData);
  return r.LEI32(offset);
}

void PutReqDataI32(TRequest& request, size_t offset, int32_t value) {
  // An offset that leaves fewer than 4 bytes before the end of ReqData drops the write silently.
  if (offset > kReqDataCapacity - 4) return;
  PutLE32(&request.ReqData[offset], static_cast<uint32_t>(value));
}

// ReqDataSize becomes 4 and the value fills the first four bytes.
void EncodeI32Request(int32_t value, TRequest& request) {
  uint8_t data[4];
  PutLE32(data, static_cast<uint32_t>(value));
  SetReqData(request, data);
}

// Each instance takes 4 little-endian bytes: three instances give 12 bytes and a ReqDataSize of
// 12. More than kMaxHeartbeatInstances fails before anything is written.
bool EncodeHeartbeatRequest(std::span<const int32_t> instances, TRequest& request) {
  if (instances.size() > kMaxHeartbeatInstances) return false;
  std::array<uint8_t, kMaxHeartbeatInstances * 4> data{};
  for (size_t i = 0; i < instances.size(); ++i)
    PutLE32(&data[i * 4], static_cast<uint32_t>(instances[i]));
  return SetReqData(request, std::span(data).first(instances.size() * 4));
}

std::vector<int32_t> DecodeHeartbeatRequest(const TRequest& request) {
  // Division rounds down, so a ReqDataSize of 10 yields 2 instances and the last 2 bytes are
  // ignored.
  const size_t n = std::min<size_t>(request.ReqDataSize, kMaxReqDataSize) / 4;
  // A size below 4, including 0, still yields one instance read from the first four bytes of
  // ReqData.
  if (n == 0) return {ReqDataI32(request, 0)};
  std::vector<int32_t> instances(n);
  for (size_t i = 0; i < n; ++i) instances[i] = ReqDataI32(request, i * 4);
  return instances;
}

// The packet size travels as the bits of an int32; the casts here and in the decoder round-trip it
// unchanged.
void EncodeSetPacketSizeRequest(uint32_t packet_size, TRequest& request) {
  EncodeI32Request(static_cast<int32_t>(packet_size), request);
}

uint32_t DecodeSetPacketSizeRequest(const TRequest& request) {
  return static_cast<uint32_t>(ReqDataI32(request, 0));
}

// Layout: address count and bytes, tag count and bytes, then, when asked, the count and bytes of
// kInstanceAskedWord. An address of 9 bytes and a tag of 5 bytes with no ask make 8+9+5 = 22
// bytes.
bool EncodeHandshakeRequest(const HandshakeArgs& args, TRequest& request) {
  const size_t l1 = args.server_address.size();
  const size_t l2 = args.client_tag.size();
  const size_t l3 = args.asks_instance ? 4 + kInstanceAskedWord.size() : 0;
  // Each length is bounded before the sum is taken, so the sum stays small and cannot wrap.
  if (l1 > kHandshakeDataLimit || l2 > kHandshakeDataLimit ||
      8 + l1 + l2 + l3 > kHandshakeDataLimit)
    return false;
  std::vector<uint8_t> data;
  data.reserve(8 + l1 + l2 + l3);
  AppendLE32(data, static_cast<uint32_t>(l1));
  AppendText(data, args.server_address);
  AppendLE32(data, static_cast<uint32_t>(l2));
  AppendText(data, args.client_tag);
  if (args.asks_instance) {
    AppendLE32(data, static_cast<uint32_t>(kInstanceAskedWord.size()));
    AppendText(data, kInstanceAskedWord);
  }
  return SetReqData(request, data);
}

std::optional<HandshakeArgs> DecodeHandshakeRequest(const TRequest& request) {
  // Address and tag accept a zero count, and both are read without regard to ReqDataSize.
  ByteReader r(std::span<const uint8_t>(request.ReqData).first(kHandshakeDataLimit));
  const auto address = CountedText(r, 0, true);
  if (!address) return std::nullopt;
  // The tag count follows the address count and its bytes: a 9-byte address puts it at offset 13.
  const size_t tag_at = 4 + address->size();
  const auto tag = CountedText(r, tag_at, true);
  if (!tag) return std::nullopt;
  HandshakeArgs args{std::string(*address), std::string(*tag)};
  // The third field only within the request's data: the rest of ReqData is what an earlier
  // request of the peer left there.
  const size_t ask_at = tag_at + 4 + tag->size();
  const size_t ask_end = ask_at + 4 + kInstanceAskedWord.size();
  if (ask_end <= std::min<size_t>(request.ReqDataSize, kHandshakeDataLimit)) {
    const auto ask = CountedText(r, ask_at, false);
    // True only when a positive count is followed by exactly kInstanceAskedWord; any other text
    // leaves it false.
    args.asks_instance = ask && *ask == kInstanceAskedWord;
  }
  return args;
}

// Layout: instance at 0, 64-bit offset at 4, count at 12, for 16 bytes with the offset unaligned.
void EncodeReadDataRequest(const ReadDataArgs& args, TRequest& request) {
  uint8_t data[16];
  PutLE32(data, static_cast<uint32_t>(args.instance));
  PutLE64(data + 4, static_cast<uint64_t>(args.offset));
  PutLE32(data + 12, args.count);
  SetReqData(request, data);
}

// The fields are read at fixed positions without checking ReqDataSize.
ReadDataArgs DecodeReadDataRequest(const TRequest& request) {
  ByteReader r(request.ReqData);
  return ReadDataArgs{.instance = r.LEI32(0), .offset = r.LEI64(4), .count = r.LE32(12)};
}

// Instance, option and value, 4 bytes each: 12 bytes of ReqData.
void EncodeDriveOptionRequest(const DriveOptionArgs& args, TRequest& request) {
  uint8_t data[12];
  PutLE32(data, static_cast<uint32_t>(args.instance));
  PutLE32(data + 4, static_cast<uint32_t>(args.option));
  PutLE32(data + 8, static_cast<uint32_t>(args.value));
  SetReqData(request, data);
}

DriveOptionArgs DecodeDriveOptionRequest(const TRequest& request) {
  ByteReader r(request.ReqData);
  return DriveOptionArgs{.instance = r.LEI32(0), .option = r.LEI32(4), .value = r.LEI32(8)};
}

// Instance then milliseconds: 8 bytes of ReqData.
void EncodeSpeedTestRequest(const SpeedTestArgs& args, TRequest& request) {
  uint8_t data[8];
  PutLE32(data, static_cast<uint32_t>(args.instance));
  PutLE32(data + 4, static_cast<uint32_t>(args.milliseconds));
  SetReqData(request, data);
}

SpeedTestArgs DecodeSpeedTestRequest(const TRequest& request) {
  ByteReader r(request.ReqData);
  return SpeedTestArgs{.instance = r.LEI32(0), .milliseconds = r.LEI32(4)};
}

// The name is sent as UTF-16LE, so an ASCII character takes two bytes. A name whose encoding
// exceeds kMaxReqDataSize returns false.
bool EncodeFindDriveRequest(std::string_view device_name, TRequest& request) {
  const std::string bytes = Utf8ToUtf16LE(device_name);
  return SetReqData(request,
                    std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

// An oversized ReqDataSize is refused rather than clamped; past this check Data() spans exactly
// ReqDataSize bytes.
std::optional<std::string> DecodeFindDriveRequest(const TRequest& request) {
  if (request.ReqDataSize > kMaxReqDataSize) return std::nullopt;
  return Utf16LEToUtf8(request.Data());
}

// ---------------------------------------------------------------------------------------
// Answers

uint32_t AnswerPayloadSize(const TResponseDataHdr& hdr) {
  // A nonzero compressed size marks a compressed payload, and its length is that field with the
  // kCompressedBeforeEncryption flag masked off; otherwise the payload length is TotalDataSize.
  return hdr.CompressedTotalDataSize != 0
             ? hdr.CompressedTotalDataSize & ~kCompressedBeforeEncryption
             : hdr.TotalDataSize;
}

// e is the payload room in a ptData segment and final_room the room in the closing ptOk packet.
// The count is the whole segments plus the final packet, plus one more when the remainder does not
// fit the final packet.
std::optional<AnswerCut> AnswerCut::Make(uint32_t packet_size, uint32_t payload_size) {
  if (!IsValidPacketSize(packet_size)) return std::nullopt;
  const uint32_t e = packet_size - static_cast<uint32_t>(kSegmentHdrSize);
  const uint32_t final_room = packet_size - static_cast<uint32_t>(kFinalHdrSize);
  uint64_t count = payload_size / e + 1;
  // With e of 100 and final_room of 90, a payload of 250 gives 250/100+1 = 3 packets with
  // remainder 50, which fits. A payload of 195 gives 2, but its remainder 95 exceeds 90, so it
  // becomes 3.
  if (payload_size % e > final_room) ++count;
  // The count is kept in 64 bits and checked before it is narrowed to int32.
  if (count > static_cast<uint64_t>(kMaxAnswerPackets)) return std::nullopt;
  AnswerCut cut;
  cut.FPacketSize = packet_size;
  cut.FPayloadSize = payload_size;
  cut.FPacketCount = static_cast<int32_t>(count);
  // When the remainder spilled into an extra segment, before_final exceeds the payload: for 195 it
  // is 200, so the final packet carries 0 bytes and segment 2 carries 95.
  const uint64_t before_final = (count - 1) * e;
  cut.FFinalDataSize =
      payload_size > before_final ? static_cast<uint32_t>(payload_size - before_final) : 0;
  return cut;
}

// An out-of-range k maps to the end of the payload; the min caps the final packet's offset when
// the segments already cover everything.
size_t AnswerCut::PayloadOffset(int32_t k) const {
  if (k < 1 || k > FPacketCount) return FPayloadSize;
  return std::min<size_t>(static_cast<size_t>(k - 1) * SegmentPayload(), FPayloadSize);
}

// Every segment is full except perhaps the last ptData one. In the 195 example segment 2 gets
// min(e, 195-100) = 95 bytes.
size_t AnswerCut::PayloadBytes(int32_t k) const {
  if (k < 1 || k > FPacketCount) return 0;
  if (k == FPacketCount) return FFinalDataSize;
  return std::min<size_t>(SegmentPayload(), FPayloadSize - PayloadOffset(k));
}

// Every ptData datagram is a full packet, even a short last segment; Write pads it with zeros.
size_t AnswerCut::DatagramSize(int32_t k) const {
  if (k < 1 || k > FPacketCount) return 0;
  return k == FPacketCount ? kFinalHdrSize + FFinalDataSize : FPacketSize;
}

// A ptData segment gets the common header plus its 16-bit number k. The ptOk packet adds
// TotalDataSize, CompressedTotalDataSize, this cut's FFinalDataSize and Hash at offsets 12 to 27.
// Returns the header length, or 0 for a bad k or a short buffer.
size_t AnswerCut::WriteHeader(int32_t k, int32_t req_id, const TResponseDataHdr& hdr,
                              std::span<uint8_t> out) const {
  if (k < 1 || k > FPacketCount) return 0;
  uint8_t* p = out.data();
  if (k < FPacketCount) {
    if (out.size() < kSegmentHdrSize) return 0;
    PutHdr(p, req_id, FPacketCount, ptData);
    PutLE16(p + kPacketHdrSize, static_cast<uint16_t>(k));
    return kSegmentHdrSize;
  }
  if (out.size() < kFinalHdrSize) return 0;
  PutHdr(p, req_id, FPacketCount, ptOk);
  // The final header's data size comes from the cut, not from hdr.DataSize.
  PutLE32(p + 12, hdr.TotalDataSize);
  PutLE32(p + 16, hdr.CompressedTotalDataSize);
  PutLE32(p + 20, FFinalDataSize);
  PutLE32(p + 24, hdr.Hash);
  return kFinalHdrSize;
}

// payload must be the whole answer payload, not a slice; k selects its part. Returns the datagram
// size, or 0 on a bad k, a short buffer or a payload of the wrong size.
size_t AnswerCut::Write(int32_t k, int32_t req_id, const TResponseDataHdr& hdr,
                        std::span<const uint8_t> payload, std::span<uint8_t> out) const {
  const size_t size = DatagramSize(k);
  if (size == 0 || out.size() < size || payload.size() != FPayloadSize) return 0;
  const size_t header = WriteHeader(k, req_id, hdr, out);
  const size_t bytes = PayloadBytes(k);
  if (bytes > 0) std::memcpy(out.data() + header, payload.data() + PayloadOffset(k), bytes);
  // Zeroes what the packet's slice leaves unused, such as the 5 spare bytes of a 95-byte segment
  // in a 100-byte room.
  std::memset(out.data() + header + bytes, 0, size - header - bytes);
  return size;
}

// A failed answer is a bare header with a packet count of 1 and no payload.
std::array<uint8_t, kPacketHdrSize> EncodeFailedAnswer(int32_t req_id) {
  std::array<uint8_t, kPacketHdrSize> out{};
  PutHdr(out.data(), req_id, 1, ptFailed);
  return out;
}

// The header's packet-count field holds the byte length of GUID plus address, not a count of
// packets. DecodeAnswerDatagram uses it to find where the appended seal begins.
std::vector<uint8_t> EncodeAddressChanged(const GuidBytes& instance, std::string_view address,
                                          std::span<const uint8_t> seal) {
  std::vector<uint8_t> out(kAddressChangedHdrSize + address.size());
  PutHdr(out.data(), 0, static_cast<int32_t>(address.size() + instance.size()), ptAddressChanged);
  std::copy(instance.begin(), instance.end(), out.begin() + kPacketHdrSize);
  std::copy(address.begin(), address.end(), out.begin() + kAddressChangedHdrSize);
  out.insert(out.end(), seal.begin(), seal.end());
  return out;
}

namespace {

// The numbers of the records that order notices; keyed instances are numbered from 2.
constexpr int32_t kNoticeOrderRecord = 0;
constexpr int32_t kOrderedTagSealRecord = 1;

// A record is the number as 4 little-endian bytes followed by the seal body.
void PutNoticeRecord(std::vector<uint8_t>& out, int32_t number,
                     std::span<const uint8_t, kNoticeSealBytes> body) {
  const auto n = static_cast<uint32_t>(number);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(n >> shift));
  out.insert(out.end(), body.begin(), body.end());
}

}  // namespace

// The tag seal comes first with no number, then one record per keyed instance. Only when order is
// set are the order record, the ordered tag seals (number 1) and the ordered instances follow;
// ordered instances carry negated instance numbers. Without order, both ordered lists are dropped.
std::vector<uint8_t> EncodeNoticeSeals(const NoticeSeals& seals) {
  std::vector<uint8_t> out(seals.tag_seal.begin(), seals.tag_seal.end());
  for (const NoticeSeals::Instance& i : seals.instances) PutNoticeRecord(out, i.instance, i.seal);
  if (!seals.order) return out;
  std::array<uint8_t, kNoticeSealBytes> order{};
  // The order value fills the first 8 body bytes little-endian, and the rest of the body stays
  // zero.
  for (size_t b = 0; b < 8; ++b) order[b] = static_cast<uint8_t>(*seals.order >> (8 * b));
  PutNoticeRecord(out, kNoticeOrderRecord, order);
  for (const auto& seal : seals.ordered_tag_seals)
    PutNoticeRecord(out, kOrderedTagSealRecord, seal);
  for (const NoticeSeals::Instance& i : seals.ordered_instances)
    PutNoticeRecord(out, -i.instance, i.seal);
  return out;
}

// The input must be one tag seal followed by whole records. Records are sorted by number, and
// duplicate instance records are all kept.
std::optional<NoticeSeals> DecodeNoticeSeals(std::span<const uint8_t> bytes) {
  constexpr size_t kRecord = 4 + kNoticeSealBytes;
  // A trailing partial record rejects the whole input.
  if (bytes.size() < kNoticeSealBytes || (bytes.size() - kNoticeSealBytes) % kRecord != 0) {
    return std::nullopt;
  }
  NoticeSeals seals;
  std::copy_n(bytes.begin(), kNoticeSealBytes, seals.tag_seal.begin());
  ByteReader r(bytes);
  for (size_t at = kNoticeSealBytes; at < bytes.size(); at += kRecord) {
    const int32_t number = r.LEI32(at);
    std::array<uint8_t, kNoticeSealBytes> body{};
    std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(at + 4), kNoticeSealBytes,
                body.begin());
    if (number == kNoticeOrderRecord) {
      if (seals.order) return std::nullopt;
      uint64_t order = 0;
      // Only the first 8 body bytes form the order; a second order record rejects the input.
      for (size_t b = 0; b < 8; ++b) order |= uint64_t{body[b]} << (8 * b);
      seals.order = order;
    } else if (number == kOrderedTagSealRecord) {
      seals.ordered_tag_seals.push_back(body);
    } else if (number > kOrderedTagSealRecord) {
      seals.instances.push_back({number, body});
    } else if (number != std::numeric_limits<int32_t>::min()) {
      seals.ordered_instances.push_back({-number, body});
    }
  }
  // Ordered records are accepted only together with an order record, which may appear anywhere
  // among them.
  if (!seals.order && (!seals.ordered_tag_seals.empty() || !seals.ordered_instances.empty())) {
    return std::nullopt;
  }
  return seals;
}

// The 12-byte header is read first and the packet type picks the rest. Segment numbers are not
// compared with PacketCount here.
std::optional<AnswerDatagram> DecodeAnswerDatagram(std::span<const uint8_t> datagram) {
  ByteReader r(datagram);
  AnswerDatagram a;
  a.hdr.ReqId = r.LEI32(0);
  a.hdr.PacketCount = r.LEI32(4);
  a.hdr.PacketType = r.LEI32(8);
  if (!r.ok()) return std::nullopt;
  switch (a.hdr.PacketType) {
    case ptFailed:
      if (datagram.size() != kPacketHdrSize) return std::nullopt;
      return a;
    case ptData:
      a.segment_no = r.LE16(12);
      // Segment number 0 is refused, matching AnswerCut's numbering from 1.
      if (!r.ok() || a.segment_no == 0 || a.hdr.PacketCount < 1) return std::nullopt;
      a.payload = datagram.subspan(kSegmentHdrSize);
      return a;
    case ptOk:
      a.data_hdr.TotalDataSize = r.LE32(12);
      a.data_hdr.CompressedTotalDataSize = r.LE32(16);
      a.data_hdr.DataSize = r.LE32(20);
      a.data_hdr.Hash = r.LE32(24);
      // The DataSize field must equal the bytes that follow the final header exactly.
      if (!r.ok() || a.hdr.PacketCount < 1 ||
          datagram.size() - kFinalHdrSize != a.data_hdr.DataSize)
        return std::nullopt;
      a.payload = datagram.subspan(kFinalHdrSize);
      return a;
    case ptAddressChanged: {
      const auto guid = r.Bytes(kPacketHdrSize, a.instance.size());
      // The count must cover at least the GUID and fit inside the datagram. Whatever lies past
      // header plus count is taken as the seal, possibly empty.
      if (!r.ok() || a.hdr.PacketCount < static_cast<int32_t>(a.instance.size()) ||
          static_cast<size_t>(a.hdr.PacketCount) > datagram.size() - kPacketHdrSize)
        return std::nullopt;
      std::copy(guid.begin(), guid.end(), a.instance.begin());
      const size_t end = kPacketHdrSize + static_cast<size_t>(a.hdr.PacketCount);
      a.payload = datagram.subspan(kAddressChangedHdrSize, end - kAddressChangedHdrSize);
      a.seal = datagram.subspan(end);
      return a;
    }
    default:
      return std::nullopt;
  }
}

// Layout: version bytes, 16-byte instance GUID, tag text count, tag text.
std::vector<uint8_t> EncodeHandshakeAnswer(const HandshakeAnswer& answer) {
  std::vector<uint8_t> out;
  out.reserve(kHandshakeAnswerFixed + 4 + answer.tag_text.size());
  const auto version = answer.server_version.ToBytes();
  out.insert(out.end(), version.begin(), version.end());
  out.insert(out.end(), answer.instance.begin(), answer.instance.end());
  AppendLE32(out, static_cast<uint32_t>(answer.tag_text.size()));
  AppendText(out, answer.tag_text);
  return out;
}

// Only the fixed part is required.
std::optional<HandshakeAnswer> DecodeHandshakeAnswer(std::span<const uint8_t> payload) {
  if (payload.size() < kHandshakeAnswerFixed) return std::nullopt;
  ByteReader r(payload);
  HandshakeAnswer a;
  a.server_version = *TFileVersion::FromBytes(payload);
  const auto guid = r.Bytes(16, a.instance.size());
  std::copy(guid.begin(), guid.end(), a.instance.begin());
  // A missing, zero or overrunning tag count still decodes; tag_text then keeps its
  // default-constructed value.
  if (const auto text = CountedText(r, kHandshakeAnswerFixed, false)) a.tag_text = *text;
  return a;
}

// With no key text the answer is the bare 4-byte instance. Otherwise the counted key follows, and
// the seal takes the rest with no length of its own.
std::vector<uint8_t> EncodeOpenDriveAnswer(const OpenDriveAnswer& answer) {
  std::vector<uint8_t> out;
  AppendLE32(out, static_cast<uint32_t>(answer.instance));
  if (!answer.key_text.empty()) {
    AppendLE32(out, static_cast<uint32_t>(answer.key_text.size()));
    AppendText(out, answer.key_text);
    out.insert(out.end(), answer.seal.begin(), answer.seal.end());
  }
  return out;
}

// Exactly 4 bytes means no key. Anything longer needs a positive counted key, and the seal is
// whatever follows it, possibly empty.
std::optional<OpenDriveAnswer> DecodeOpenDriveAnswer(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  OpenDriveAnswer a;
  a.instance = r.LEI32(0);
  if (!r.ok()) return std::nullopt;
  if (payload.size() == 4) return a;
  const auto key = CountedText(r, 4, false);
  if (!key) return std::nullopt;
  a.key_text = *key;
  a.seal.assign(payload.begin() + static_cast<std::ptrdiff_t>(8 + key->size()), payload.end());
  return a;
}

// Any tag starting with kSealAskedTagPrefix asks for the GCM form; every other tag asks for none.
SealForm SealAsked(std::string_view tag) {
  return tag.starts_with(kSealAskedTagPrefix) ? SealForm::kGcm : SealForm::kNone;
}

bool TagAsksSeal(std::string_view tag) { return SealAsked(tag) != SealForm::kNone; }

// Builds the given prefix, then the tag minus its first kSealAskedTagPrefix.size() characters,
// then the instance bytes as uppercase hex. A tag of the asked prefix plus "x" and an instance
// starting with byte 0x3A give the given prefix, then "x3A".
std::string SealGivenText(std::string_view tag, const GuidBytes* instance) {
  std::string text(kSealGivenTagPrefix);
  if (tag.size() > kSealAskedTagPrefix.size()) text += tag.substr(kSealAskedTagPrefix.size());
  if (instance != nullptr) {
    // Two characters per byte, high nibble first.
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const uint8_t b : *instance) {
      text += kHex[b >> 4];
      text += kHex[b & 15];
    }
  }
  return text;
}

namespace {
// The labels of the sealed answers, 12 bytes each.
constexpr std::string_view kReadSealLabel = "seal:read   ";
constexpr std::string_view kOpenSealLabel = "seal:open   ";
constexpr std::string_view kDetailsSealLabel = "seal:details";
constexpr std::string_view kFindSealLabel = "seal:find   ";
constexpr std::string_view kCountSealLabel = "seal:count  ";
// The covered layouts below put their first field at offset 12, which relies on this length.
static_assert(kReadSealLabel.size() == 12 && kOpenSealLabel.size() == 12 &&
              kDetailsSealLabel.size() == 12 && kFindSealLabel.size() == 12 &&
              kCountSealLabel.size() == 12);
}  // namespace

// Label, request id, the asked instance, offset and count, then the header's sizes and hash, at
// fixed offsets up to byte 43. Any later bytes of out stay zero.
std::array<uint8_t, kReadSealCoveredSize> ReadSealCovered(int32_t req_id, const ReadDataArgs& asked,
                                                          const TResponseDataHdr& hdr) {
  std::array<uint8_t, kReadSealCoveredSize> out{};
  uint8_t* p = out.data();
  std::copy(kReadSealLabel.begin(), kReadSealLabel.end(), p);
  PutLE32(p + 12, static_cast<uint32_t>(req_id));
  PutLE32(p + 16, static_cast<uint32_t>(asked.instance));
  PutLE64(p + 20, static_cast<uint64_t>(asked.offset));
  PutLE32(p + 28, asked.count);
  PutLE32(p + 32, hdr.TotalDataSize);
  PutLE32(p + 36, hdr.CompressedTotalDataSize);
  PutLE32(p + 40, hdr.Hash);
  return out;
}

// Each text is preceded by its length, so shifting bytes between the key text and a neighbouring
// field changes the covered bytes.
std::vector<uint8_t> OpenSealCovered(int32_t req_id, int32_t index, int32_t instance,
                                     std::string_view key_text) {
  std::vector<uint8_t> out(kOpenSealLabel.begin(), kOpenSealLabel.end());
  AppendLE32(out, static_cast<uint32_t>(req_id));
  AppendLE32(out, static_cast<uint32_t>(index));
  AppendLE32(out, static_cast<uint32_t>(instance));
  AppendLE32(out, static_cast<uint32_t>(key_text.size()));
  AppendText(out, key_text);
  return out;
}

std::vector<uint8_t> DetailsSealCovered(int32_t req_id, int32_t index, std::string_view key_text) {
  std::vector<uint8_t> out(kDetailsSealLabel.begin(), kDetailsSealLabel.end());
  AppendLE32(out, static_cast<uint32_t>(req_id));
  AppendLE32(out, static_cast<uint32_t>(index));
  AppendLE32(out, static_cast<uint32_t>(key_text.size()));
  AppendText(out, key_text);
  return out;
}

// The asked name is counted too, so name and index cannot trade bytes.
std::vector<uint8_t> FindSealCovered(int32_t req_id, std::span<const uint8_t> name_asked,
                                     int32_t index, std::string_view key_text) {
  std::vector<uint8_t> out(kFindSealLabel.begin(), kFindSealLabel.end());
  AppendLE32(out, static_cast<uint32_t>(req_id));
  AppendLE32(out, static_cast<uint32_t>(name_asked.size()));
  out.insert(out.end(), name_asked.begin(), name_asked.end());
  AppendLE32(out, static_cast<uint32_t>(index));
  AppendLE32(out, static_cast<uint32_t>(key_text.size()));
  AppendText(out, key_text);
  return out;
}

// Label, request id, count, then the counted key text.
std::vector<uint8_t> CountSealCovered(int32_t req_id, int32_t count, std::string_view key_text) {
  std::vector<uint8_t> out(kCountSealLabel.begin(), kCountSealLabel.end());
  AppendLE32(out, static_cast<uint32_t>(req_id));
  AppendLE32(out, static_cast<uint32_t>(count));
  AppendLE32(out, static_cast<uint32_t>(key_text.size()));
  AppendText(out, key_text);
  return out;
}

// Layout: value, key count, key text, then the seal with no length, as the rest of the payload.
std::vector<uint8_t> EncodeSealedValueAnswer(const SealedValueAnswer& answer) {
  std::vector<uint8_t> out;
  out.reserve(8 + answer.key_text.size() + answer.seal.size());
  AppendLE32(out, static_cast<uint32_t>(answer.value));
  AppendLE32(out, static_cast<uint32_t>(answer.key_text.size()));
  AppendText(out, answer.key_text);
  out.insert(out.end(), answer.seal.begin(), answer.seal.end());
  return out;
}

// Both the key and the seal must be nonempty.
std::optional<SealedValueAnswer> DecodeSealedValueAnswer(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  SealedValueAnswer a;
  a.value = r.LEI32(0);
  if (!r.ok()) return std::nullopt;
  const auto key = CountedText(r, 4, false);
  if (!key) return std::nullopt;
  a.key_text = *key;
  const auto rest = payload.subspan(8 + key->size());
  if (rest.empty()) return std::nullopt;
  a.seal.assign(rest.begin(), rest.end());
  return a;
}

// A counted key text, then the block as the rest of the payload with no length of its own.
std::vector<uint8_t> EncodeKeyedDetails(const KeyedDetails& details) {
  std::vector<uint8_t> out;
  out.reserve(4 + details.key_text.size() + details.block.size());
  AppendLE32(out, static_cast<uint32_t>(details.key_text.size()));
  AppendText(out, details.key_text);
  out.insert(out.end(), details.block.begin(), details.block.end());
  return out;
}

// The key must be nonempty, but the block may be empty.
std::optional<KeyedDetails> DecodeKeyedDetails(std::span<const uint8_t> payload) {
  ByteReader r(payload);
  const auto key = CountedText(r, 0, false);
  if (!key) return std::nullopt;
  const auto rest = payload.subspan(4 + key->size());
  return KeyedDetails{std::string(*key), std::vector<uint8_t>(rest.begin(), rest.end())};
}

std::array<uint8_t, 4> EncodeI32Answer(int32_t value) {
  std::array<uint8_t, 4> out{};
  PutLE32(out.data(), static_cast<uint32_t>(value));
  return out;
}

// Any length other than 4 is refused.
std::optional<int32_t> DecodeI32Answer(std::span<const uint8_t> payload) {
  if (payload.size() != 4) return std::nullopt;
  ByteReader r(payload);
  return r.LEI32(0);
}

// ---------------------------------------------------------------------------------------
// CRC-32: libdeflate's crc32 is this checksum (zlib's too), inversions included.

void CRC32Update(uint32_t& crc, const void* data, size_t length) {
  // The value is kept in finished form between calls, so calls chain: start at 0 and feed the data
  // in pieces. Zero length leaves crc as it is.
  if (length == 0) return;
  crc = libdeflate_crc32(crc, data, length);
}

void CRC32UpdateRaw(uint32_t& crc, const void* data, size_t length) {
  if (length == 0) return;
  // The inversions around the call keep crc in raw register form, with no pre- or post-inversion
  // applied. The caller supplies the initial value and any final inversion.
  crc = ~libdeflate_crc32(~crc, data, length);
}

}  // namespace ds
