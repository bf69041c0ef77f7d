// Fuzz target of the stream client's read answers, which come from a peer, as the answer codec
// decodes them (ReadAnswerDecoder): any header and payload, in the clear, encrypted with the
// instance key or sealed under the key derived from it, compressed or not, must restore into
// the caller's buffer or be refused, never write outside it, and never deliver bytes whose
// checksum does not match when checksums are on (an encrypted answer carries no checksum,
// Hash 0, and is checked by its decryption instead).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "foundation/startup/Modules.h"
#include "foundation/streams/ByteReader.h"
#include "foundation/trace/UDebug.h"
#include "fuzz/FuzzStartUp.h"
#include "protocol/codec/AnswerCodec.h"
#include "protocol/compression/SynLZ.h"
#include "protocol/crypto/ClientCrypto.h"
#include "protocol/crypto/SessionCrypto.h"

namespace {

// The session crypto for the instance key; no RSA is needed here.
class AesOnly final : public ds::ClientCrypto {
 public:
  std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view) const override {
    return std::nullopt;
  }
  std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> block) const override {
    const auto session = ds::SessionKeyFromBytes(key);
    if (!session) return std::nullopt;
    return ds::AesDecrypt(*session, block);
  }
};

const std::vector<uint8_t> kKey(32, 0x42);

// The process-wide objects (the trace a failed checksum is reported to), once.
struct Modules {
  Modules() {
    ds::StartFuzzModules();
    ds::DebuggerMuted = true;
  }
};

}  // namespace

// Input: flags (bit 0 an instance key, bit 1 compressed before encryption (bit 31 of the
// header's CompressedTotalDataSize, for a key; in the clear that field says it), bit 2 checksums,
// bit 3 seal the payload with the key first, so that the checks after decryption are reached, bit 4
// the first half of what fits the buffer was received into it already, bit 5 a sealed answer: with
// bit 3 the payload is sealed over a fixed request and the header first), the four header fields,
// the buffer size (16 bits), then the payload.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Modules modules;
  ds::ByteReader r(data, size);
  if (size < 19) return 0;
  const uint8_t flags = r.U8(0);
  ds::TResponseDataHdr hdr{r.LE32(1), r.LE32(5), r.LE32(9), r.LE32(13)};
  const size_t out_size = r.LE16(17);
  std::vector<uint8_t> payload(data + 19, data + size);
  const bool keyed = (flags & 1) != 0;
  const bool sealed = keyed && (flags & 32) != 0;
  static const ds::SealKey seal_key =
      ds::AnswerSealKey(std::span<const uint8_t, ds::kSessionKeySize>(kKey.data(), kKey.size()));
  const ds::ReadAsked asked{7, {.instance = 3, .offset = 4096, .count = 65536}};
  if (keyed && (flags & 2) != 0) hdr.CompressedTotalDataSize |= ds::kCompressedBeforeEncryption;
  if (sealed && (flags & 8) != 0) {
    hdr.CompressedTotalDataSize = static_cast<uint32_t>(payload.size() + ds::kSealOverhead);
    payload =
        ds::SealAnswer(seal_key, ds::ReadSealCovered(asked.req_id, asked.asked, hdr), payload);
  } else if (keyed && (flags & 8) != 0) {
    payload = ds::AesEncrypt(*ds::SessionKeyFromBytes(kKey), payload);
    if (hdr.CompressedTotalDataSize == 0) hdr.CompressedTotalDataSize = 1;
  }
  std::vector<uint8_t> out(out_size);
  // The three forms, as the open chooses them; each keeps its buffer from input to input.
  static const auto crypto = std::make_shared<const AesOnly>();
  static const ds::TFileVersion kVersion{4, 1, 0, 0};
  static ds::ReadAnswerDecoder plain(std::nullopt, ds::SealForm::kNone, nullptr, {}, kVersion);
  static ds::ReadAnswerDecoder encrypted(ds::SessionKeyFromBytes(kKey), ds::SealForm::kNone, crypto,
                                         {}, kVersion);
  static ds::ReadAnswerDecoder sealed_form(ds::SessionKeyFromBytes(kKey), ds::SealForm::kGcm,
                                           crypto, {}, kVersion);
  ds::ReadAnswerDecoder& decoder = sealed ? sealed_form : (keyed ? encrypted : plain);
  const bool hashed = (flags & 4) != 0;
  size_t placed = 0;
  if ((flags & 16) != 0) {
    placed = std::min(payload.size(), out.size()) / 2;
    std::copy_n(payload.begin(), placed, out.begin());
  }
  const ds::RestoredRead got =
      decoder.Restore({.hdr = hdr,
                       .placed = placed,
                       .raw = std::span<const uint8_t>(payload).subspan(placed),
                       .request = asked},
                      {.hashed = hashed}, out);
  if (got.kind != ds::ReadAnswerKind::kData) {
    if (got.size != 0) std::abort();
    return 0;
  }
  if (got.size > out.size()) std::abort();
  // Servers send an encrypted answer without a CRC-32 (in the clear it would give the data
  // away): only one they did send is checked.
  if (hashed && (!keyed || hdr.Hash != 0)) {
    uint32_t crc = 0;
    ds::CRC32Update(crc, out.data(), got.size);
    if (crc != hdr.Hash) std::abort();
  }
  return 0;
}

// Valid answers: plain with its checksum, and sealed, compressed before sealing; and an
// encrypted one-byte answer with checksums on and Hash 0, which must be delivered unchecked.
std::vector<std::vector<uint8_t>> FuzzSeeds() {
  std::vector<uint8_t> plain(3000);
  for (size_t i = 0; i < plain.size(); ++i) plain[i] = static_cast<uint8_t>(i / 7);
  uint32_t crc = 0;
  ds::CRC32Update(crc, plain.data(), plain.size());
  const auto seed = [&](uint8_t flags, uint32_t compressed_size,
                        const std::vector<uint8_t>& payload) {
    std::vector<uint8_t> s(19);
    s[0] = flags;
    ds::PutLE32(s.data() + 1, static_cast<uint32_t>(plain.size()));
    ds::PutLE32(s.data() + 5, compressed_size);
    ds::PutLE32(s.data() + 13, crc);
    ds::PutLE16(s.data() + 17, 4096);
    s.insert(s.end(), payload.begin(), payload.end());
    return s;
  };
  std::vector<uint8_t> block(ds::SynLZCompressDestLen(plain.size()));
  block.resize(ds::SynLZCompress(plain, block));
  // Flags 1 | 4 | 8; TotalDataSize 1, CompressedTotalDataSize 0x14000000, DataSize 14, Hash 0;
  // a buffer of 10280 bytes; the one plain byte '('.
  const std::vector<uint8_t> encrypted_without_hash{0x0d, 0x01, 0, 0, 0, 0, 0, 0,    0x14, 0x0e,
                                                    0,    0,    0, 0, 0, 0, 0, 0x28, 0x28, 0x28};
  return {seed(4, 0, plain), seed(1 | 2 | 4 | 8, 1, block), seed(1 | 4 | 8, 1, plain),
          seed(1 | 8 | 32, 0, plain), encrypted_without_hash};
}
