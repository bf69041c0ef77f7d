/*
 * A fake stream server for client tests: a background thread receives datagrams, decodes and
 * records each accepted request under FLock, then answers it by request type, serving reads from
 * an in-memory drive image. Answers go through AnswerCut, which splits a payload into numbered
 * datagrams, and a per-read fault callback can reorder, drop, corrupt or hold back those
 * datagrams. FakeCrypto supplies XOR-based key wrapping and sealing that its own decrypt functions
 * reverse. The constructor starts the thread and the destructor stops and joins it. Test code
 * reads the recorded types, requests and progress values through locked accessors.
 */
#include "tests/client/support/FakeStreamServer.h"

#include <algorithm>
#include <chrono>
#include <random>
#include <set>

#include <snappy.h>

#include "devices/drives/DriveManager.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/text/Text.h"
#include "protocol/compression/SynLZ.h"
#include "protocol/crypto/SessionCrypto.h"

namespace ds::testing {
namespace {

using namespace std::chrono_literals;

// Returns 0 to 15 for a hex digit in either case and -1 for anything else, which lets
// RsaDecryptHex reject the whole string.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four-byte little-endian encoding used as the payload of count, find and speed answers; for
// example, -1 becomes FF FF FF FF.
std::vector<uint8_t> I32(int32_t v) {
  std::vector<uint8_t> b(4);
  ds::PutLE32(b.data(), static_cast<uint32_t>(v));
  return b;
}

}  // namespace

// Each byte is XORed with 0x5A and written as two uppercase hex digits, so the text is twice the
// input length; RsaDecryptHex reverses it exactly, for example 0x00 becomes "5A".
std::string FakeCrypto::SealKey(std::span<const uint8_t> plain) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (uint8_t b : plain) {
    const uint8_t x = b ^ 0x5A;
    text += kHex[x >> 4];
    text += kHex[x & 15];
  }
  return text;
}

// The output is a fixed 16-byte prefix (byte i is i*13+1) followed by the padded plaintext. Each
// padded byte is XORed with the key, cycled, and with prefix byte i%16. Padding is always added,
// so 16 plain bytes give 16 + 32 = 48 output bytes.
std::vector<uint8_t> FakeCrypto::Seal(std::span<const uint8_t> key,
                                      std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(16);
  for (size_t i = 0; i < 16; ++i) out[i] = static_cast<uint8_t>(i * 13 + 1);
  std::vector<uint8_t> padded(plain.begin(), plain.end());
  // pad is always 1 to 16; for example, a 5-byte input gets 11 bytes each of value 11.
  const size_t pad = 16 - padded.size() % 16;
  padded.insert(padded.end(), pad, static_cast<uint8_t>(pad));
  for (size_t i = 0; i < padded.size(); ++i) {
    out.push_back(padded[i] ^ key[i % key.size()] ^ out[i % 16]);
  }
  return out;
}

// Rejects empty text, odd lengths and any non-hex character rather than returning a partial
// result.
std::optional<std::vector<uint8_t>> FakeCrypto::RsaDecryptHex(std::string_view hex_text) const {
  if (hex_text.empty() || hex_text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> out;
  for (size_t i = 0; i < hex_text.size(); i += 2) {
    const int hi = HexValue(hex_text[i]);
    const int lo = HexValue(hex_text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<uint8_t>(((hi << 4) | lo) ^ 0x5A));
  }
  return out;
}

// Inverts Seal by using the first 16 bytes as the mask and unmasking the rest. The size checks
// require the prefix plus at least one padded block, so plain holds at least 16 bytes and the
// padding loop below cannot underflow.
std::optional<std::vector<uint8_t>> FakeCrypto::AesDecrypt(std::span<const uint8_t> key,
                                                           std::span<const uint8_t> block) const {
  if (key.size() != kSessionKeyBytes || block.size() < 32 || block.size() % 16 != 0) {
    return std::nullopt;
  }
  std::vector<uint8_t> plain;
  for (size_t i = 16; i < block.size(); ++i) {
    plain.push_back(block[i] ^ key[(i - 16) % key.size()] ^ block[(i - 16) % 16]);
  }
  const uint8_t pad = plain.back();
  // The last byte must be 1 to 16, and every padding byte must equal it. This is what rejects a
  // sealed block whose final byte was flipped.
  if (pad == 0 || pad > 16) return std::nullopt;
  for (size_t i = plain.size() - pad; i < plain.size(); ++i) {
    if (plain[i] != pad) return std::nullopt;
  }
  plain.resize(plain.size() - pad);
  return plain;
}

FakeStreamServer::FakeStreamServer(std::vector<uint8_t> drive, uint16_t port, uint32_t ip)
    : FDrive(std::move(drive)), FSocket(port, ip) {
  // The receive thread starts only after the drive image and socket have been set up in the
  // initializer list.
  FThread = std::thread([this] { Run(); });
}

FakeStreamServer::~FakeStreamServer() {
  // Run checks FStop between 20 ms receives, so join waits at most about one receive timeout plus
  // any handler in progress.
  FStop = true;
  FThread.join();
}

void FakeStreamServer::SetInstance(const GuidBytes& guid) {
  std::scoped_lock lock(FLock);
  FGuid = guid;
}

void FakeStreamServer::SetReadFault(std::function<ReadFault(int32_t)> fault) {
  std::scoped_lock lock(FLock);
  FFault = std::move(fault);
}

uint16_t FakeStreamServer::ClientPort() const {
  std::scoped_lock lock(FLock);
  return FClientPort;
}

// Counts every recorded datagram of the type, so retransmissions with the same id are counted
// again.
int32_t FakeStreamServer::Count(uint16_t type) const {
  std::scoped_lock lock(FLock);
  return static_cast<int32_t>(std::count(FTypes.begin(), FTypes.end(), type));
}

// Counts distinct request ids by re-decoding the stored raw bytes, so a retransmitted request
// counts once.
int32_t FakeStreamServer::CountAsked(uint16_t type) const {
  std::scoped_lock lock(FLock);
  std::set<int32_t> ids;
  for (const auto& bytes : FRequests) {
    const auto request = DecodeRequest(bytes);
    if (request && request->ReqType == type) ids.insert(request->ReqId);
  }
  return static_cast<int32_t>(ids.size());
}

std::vector<uint16_t> FakeStreamServer::Types() const {
  std::scoped_lock lock(FLock);
  return FTypes;
}

std::vector<std::vector<uint8_t>> FakeStreamServer::Requests() const {
  std::scoped_lock lock(FLock);
  return FRequests;
}

std::vector<int32_t> FakeStreamServer::Progress() const {
  std::scoped_lock lock(FLock);
  return FProgress;
}

// Snapshots the GUID, client address and handshake tag under the lock, then seals and sends
// outside it, to the address of the most recent accepted request.
void FakeStreamServer::AnnounceAddress(const std::string& address) {
  GuidBytes guid;
  uint16_t port;
  uint32_t ip;
  std::string tag;
  {
    std::scoped_lock lock(FLock);
    guid = FGuid;
    port = FClientPort;
    ip = FClientIp;
    tag = FTag;
  }
  const NoticeSeal seal = SealAddressNotice(
      std::span(reinterpret_cast<const uint8_t*>(tag.data()), tag.size()), guid, address);
  const std::vector<uint8_t> d = EncodeAddressChanged(guid, address, seal);
  FSocket.SendTo(port, d, ip);
}

void FakeStreamServer::Run() {
  while (!FStop) {
    auto d = FSocket.Receive(20ms);
    if (!d) continue;
    std::optional<TRequest> request = DecodeRequest(d->bytes);
    // Datagrams that fail decoding or BoundRequest are ignored entirely: they are not recorded and
    // do not update the client address.
    if (!request || !BoundRequest(*request)) continue;
    {
      std::scoped_lock lock(FLock);
      FClientPort = d->from_port;
      FClientIp = d->from_ip;
      FTypes.push_back(request->ReqType);
      FRequests.push_back(d->bytes);
      if (request->ReqType == rtSetProgress) FProgress.push_back(ReqDataI32(*request, 0));
    }
    // Requests are recorded before this check, so counts still include requests that FSilent
    // leaves unanswered.
    if (FSilent) continue;
    Handle(*request);
  }
}

void FakeStreamServer::Answer(const TRequest& request, std::span<const uint8_t> payload,
                              TResponseDataHdr hdr, ReadFault fault) {
  // If the payload cannot be cut into datagrams of the client's requested packet size, a failure
  // answer is sent instead.
  const auto cut =
      AnswerCut::Make(request.ResponcePacketSize, static_cast<uint32_t>(payload.size()));
  if (!cut) return Fail(request);
  std::vector<uint8_t> datagram(request.ResponcePacketSize);
  uint16_t port;
  uint32_t ip;
  std::vector<std::vector<uint8_t>> held;
  {
    std::scoped_lock lock(FLock);
    port = FClientPort;
    ip = FClientIp;
    // Datagrams held by an earlier kLate answer are flushed ahead of this answer, so the client
    // sees the stale reply first. A new kLate answer keeps them in place and then replaces them
    // below.
    if (fault != ReadFault::kLate) held.swap(FHeld);
  }
  for (const std::vector<uint8_t>& d : held) FSocket.SendTo(port, d, ip);
  std::vector<std::vector<uint8_t>> datagrams;
  // Packets are numbered from 1; Write fills the reused buffer and returns the byte count to copy.
  for (int32_t k = 1; k <= cut->PacketCount(); ++k) {
    const size_t n = cut->Write(k, request.ReqId, hdr, payload, datagram);
    datagrams.emplace_back(datagram.begin(), datagram.begin() + static_cast<std::ptrdiff_t>(n));
  }
  if (fault == ReadFault::kLate) {
    std::scoped_lock lock(FLock);
    FHeld = std::move(datagrams);
    return;
  }
  // kReversed reverses the order, kLoseSecond needs three or more packets, and kLoseFinal needs
  // two or more.
  if (fault == ReadFault::kReversed) std::reverse(datagrams.begin(), datagrams.end());
  if (fault == ReadFault::kLoseSecond && datagrams.size() > 2)
    datagrams.erase(datagrams.begin() + 1);
  if (fault == ReadFault::kLoseFinal && datagrams.size() > 1) datagrams.pop_back();
  // kHoldWhole withholds every packet. Both hold faults park datagrams in FHeldMiddle, which the
  // next Read sends in place of its own answer.
  if (fault == ReadFault::kHoldWhole) {
    std::scoped_lock lock(FLock);
    FHeldMiddle = std::move(datagrams);
    return;
  }
  // With five packets, 1 and 5 are sent now and 2 to 4 are parked.
  if (fault == ReadFault::kHoldMiddle && datagrams.size() > 2) {
    std::scoped_lock lock(FLock);
    FHeldMiddle.assign(datagrams.begin() + 1, datagrams.end() - 1);
    datagrams.erase(datagrams.begin() + 1, datagrams.end() - 1);
  }
  for (const std::vector<uint8_t>& d : datagrams) FSocket.SendTo(port, d, ip);
}

// Sends an encoded failure for the request id to the last recorded client address.
void FakeStreamServer::Fail(const TRequest& request) {
  const auto d = EncodeFailedAnswer(request.ReqId);
  uint16_t port;
  uint32_t ip;
  {
    std::scoped_lock lock(FLock);
    port = FClientPort;
    ip = FClientIp;
  }
  FSocket.SendTo(port, d, ip);
}

void FakeStreamServer::Handle(const TRequest& request) {
  const auto plain = [&](std::span<const uint8_t> payload) {
    TResponseDataHdr hdr;
    hdr.TotalDataSize = static_cast<uint32_t>(payload.size());
    Answer(request, payload, hdr);
  };
  // While FForgotten is set, every request fails except connect and disconnect, until a handshake
  // clears the flag.
  if (request.ReqType == rtHandshake) {
    FForgotten = false;
  } else if (FForgotten && request.ReqType != rtConnect && request.ReqType != rtDisconnect) {
    return Fail(request);
  }
  switch (request.ReqType) {
    case rtSetPacketSize:
      // The value is stored, but answers are still cut to each request's own ResponcePacketSize.
      FPacketSize = DecodeSetPacketSizeRequest(request);
      return plain({});
    case rtConnect:
    case rtDisconnect:
    case rtHeartbeat:
    case rtCloseDrive:
    case rtSetProgress:
      return plain({});
    case rtHandshake: {
      const auto args = DecodeHandshakeRequest(request);
      if (!args) return Fail(request);
      HandshakeAnswer answer;
      // FOld also makes Read compress with Snappy instead of SynLZ.
      answer.server_version = FOld ? TFileVersion{4, 0, 0, 119} : TFileVersion{4, 1, 0, 0};
      {
        std::scoped_lock lock(FLock);
        answer.instance = FGuid;
        // The client's own tag is kept even when the answer carries a foreign or sealed tag,
        // because AnnounceAddress seals notices with FTag.
        FTag = args->client_tag;
      }
      const std::string tag =
          FForeignTag ? std::string("DSClientTag@{0BAD0BAD-0000-0000-0000-000000000000}")
                      : args->client_tag;
      answer.tag_text =
          FKeyed ? FakeCrypto::SealKey({reinterpret_cast<const uint8_t*>(tag.data()), tag.size()})
                 : tag;
      if (FTagsNotUnderKey > 0) {
        --FTagsNotUnderKey;
        answer.tag_text = "NOT-UNDER-ANY-KEY";
      }
      // Before the real answer, forged answers go to ids ReqId+1, ReqId+2 and ReqId-1 (~0U wraps
      // to minus one); for example, ReqId 7 yields 8, 9 and 6.
      if (FBlindForgeries > 0) {
        --FBlindForgeries;
        HandshakeAnswer forged = answer;
        forged.tag_text = "NOT-UNDER-ANY-KEY";
        const std::vector<uint8_t> forged_bytes = EncodeHandshakeAnswer(forged);
        for (const uint32_t step : {1U, 2U, ~0U}) {
          TRequest guessed = request;
          guessed.ReqId = static_cast<int32_t>(static_cast<uint32_t>(request.ReqId) + step);
          TResponseDataHdr hdr;
          hdr.TotalDataSize = static_cast<uint32_t>(forged_bytes.size());
          Answer(guessed, forged_bytes, hdr);
        }
      }
      std::vector<uint8_t> bytes = EncodeHandshakeAnswer(answer);
      if (FShortHandshake) bytes.resize(31);
      return plain(bytes);
    }
    case rtDriveCount:
      return plain(I32(FDriveCount));
    case rtFindDrive: {
      const auto name = DecodeFindDriveRequest(request);
      // Answers index 0 for kDriveName and -1 for any other or undecodable name.
      return plain(I32(name && *name == kDriveName ? 0 : -1));
    }
    case rtDriveDetails: {
      DriveRecord record;
      record.device_type = devPhysical;
      record.device_size = static_cast<int64_t>(FDrive.size());
      record.block_size = 512;
      record.device_name = kDriveName;
      record.description = "Fake disk";
      record.volume_name = "FAKE";
      const std::vector<uint8_t> bytes = EncodeDriveRecord(record);
      // When keyed, the record is sealed under a 32-byte key of 0x3C bytes, and the key itself is
      // sent wrapped by SealKey.
      if (!FKeyed) return plain(bytes);
      const std::vector<uint8_t> key(32, 0x3C);
      KeyedDetails keyed{FakeCrypto::SealKey(key), FakeCrypto::Seal(key, bytes)};
      return plain(EncodeKeyedDetails(keyed));
    }
    case rtOpenDrive: {
      OpenDriveAnswer answer{kInstanceId, FKeyed ? FakeCrypto::SealKey(FKey) : std::string(), {}};
      return plain(EncodeOpenDriveAnswer(answer));
    }
    case rtSetDriveOption: {
      const DriveOptionArgs args = DecodeDriveOptionRequest(request);
      // A nonzero low byte enables the option. The encryption option is accepted without effect,
      // and any other option fails.
      if (args.option == doHashed)
        FHashed = (args.value & 0xFF) != 0;
      else if (args.option == doCompressed)
        FCompressed = (args.value & 0xFF) != 0;
      else if (args.option != doEncryption)
        return Fail(request);
      return plain({});
    }
    case rtTestDriveSpeed:
      return plain(I32(FSpeedTestBytes));
    case rtReadData:
      return Read(request);
    default:
      return Fail(request);
  }
}

void FakeStreamServer::Read(const TRequest& request) {
  const ReadDataArgs args = DecodeReadDataRequest(request);
  ReadFault fault = ReadFault::kNone;
  std::vector<std::vector<uint8_t>> held_middle;
  uint16_t port;
  uint32_t ip;
  {
    // FReads is incremented before the callback, so the first read passes 1. kWait sends nothing
    // and leaves parked datagrams in place.
    std::scoped_lock lock(FLock);
    ++FReads;
    if (FFault) fault = FFault(FReads);
    if (fault == ReadFault::kWait) return;
    held_middle.swap(FHeldMiddle);
    port = FClientPort;
    ip = FClientIp;
  }
  // Datagrams parked by an earlier hold are released here, and this read gets no answer of its
  // own.
  if (!held_middle.empty()) {
    for (const std::vector<uint8_t>& d : held_middle) FSocket.SendTo(port, d, ip);
    return;
  }
  if (fault == ReadFault::kDrop) return;
  if (fault == ReadFault::kRefuse) return Fail(request);
  // An offset equal to the image size fails. The count is trimmed to ResponceMaxBytes and to the
  // bytes remaining; for example, an image of 1000 bytes, offset 900 and count 512 give n = 100
  // when the limit is larger.
  if (args.offset < 0 || static_cast<uint64_t>(args.offset) >= FDrive.size()) {
    return Fail(request);
  }
  size_t n = std::min<size_t>(
      {args.count, request.ResponceMaxBytes, FDrive.size() - static_cast<size_t>(args.offset)});
  if (fault == ReadFault::kOversize) {
    // kOversize ignores ResponceMaxBytes and returns one byte more than asked, where the image
    // allows.
    n = std::min<size_t>(args.count + 1, FDrive.size() - static_cast<size_t>(args.offset));
  }
  std::vector<uint8_t> data(FDrive.begin() + args.offset, FDrive.begin() + args.offset + n);
  // Wrong bytes, with their own checksum: only the request id tells them apart.
  if (fault == ReadFault::kLate) {
    for (uint8_t& b : data) b = static_cast<uint8_t>(~b);
  }
  TResponseDataHdr hdr;
  hdr.TotalDataSize = static_cast<uint32_t>(n);
  // The hash covers the uncompressed bytes, before compression and sealing; kBadHash makes it off
  // by one.
  if (FHashed) {
    CRC32Update(hdr.Hash, data.data(), data.size());
    if (fault == ReadFault::kBadHash) ++hdr.Hash;
  }
  std::vector<uint8_t> payload = data;
  bool compressed = false;
  if (FCompressed && n > 0) {
    std::vector<uint8_t> packed;
    if (FOld) {
      std::string block;
      snappy::Compress(reinterpret_cast<const char*>(data.data()), data.size(), &block);
      packed.assign(block.begin(), block.end());
    } else {
      packed.resize(SynLZCompressDestLen(n));
      packed.resize(SynLZCompress(data, packed));
    }
    // Compression is kept only below 80% of the raw size; for example, 4096 bytes must pack to
    // under about 3277. Otherwise the raw bytes go out and kBadCompressed has no effect.
    if (static_cast<double>(packed.size()) / static_cast<double>(n) < 0.8) {
      if (fault == ReadFault::kBadCompressed) {
        for (size_t i = 4; i < packed.size(); i += 7) packed[i] ^= 0xFF;
      }
      payload = std::move(packed);
      compressed = true;
      hdr.CompressedTotalDataSize = static_cast<uint32_t>(payload.size());
    }
  }
  // Sealing is applied after compression, and the size field then carries the sealed length plus
  // kCompressedBeforeEncryption when compression was used. kEmptyEncrypted seals nothing but
  // leaves TotalDataSize at n.
  if (FKeyed) {
    if (fault == ReadFault::kEmptyEncrypted) payload.clear();
    if (fault == ReadFault::kHugeTotal) hdr.TotalDataSize = args.count + 4096;
    payload = FakeCrypto::Seal(FKey, payload);
    if (fault == ReadFault::kBadSeal) payload.back() ^= 0x55;
    hdr.CompressedTotalDataSize =
        static_cast<uint32_t>(payload.size()) | (compressed ? kCompressedBeforeEncryption : 0u);
  }
  Answer(request, payload, hdr, fault);
}

// The image is built from 4096-byte chunks: chunk 0 and every third chunk after it hold mt19937
// noise from the seed. Other bytes hold their sector index truncated to a byte; for example, byte
// 5000 is 9. The same seed always gives the same image, mixing incompressible and compressible
// data.
std::vector<uint8_t> MixedDrive(size_t size, uint32_t seed) {
  std::vector<uint8_t> bytes(size);
  std::mt19937 random(seed);
  for (size_t i = 0; i < size; i += 4096) {
    const bool noise = (i / 4096) % 3 == 0;
    for (size_t j = i; j < std::min(size, i + 4096); ++j) {
      bytes[j] = noise ? static_cast<uint8_t>(random()) : static_cast<uint8_t>(j / 512);
    }
  }
  return bytes;
}

}  // namespace ds::testing
