// The answer codec: every form of every answer kind goes through its encoder and back through
// its decoder, and an answer altered, given to another request or of the wrong size is refused.
#include "protocol/codec/AnswerCodec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "protocol/compression/SynLZ.h"
#include "tests/support/KeyCrypto.h"

namespace ds {
namespace {

// One key pair for the suite: making one takes a while under the sanitizers.
struct Keys {
  RsaPemPair pem = GenerateRsaKeyPair(2048);
  RsaPublicKey server = *RsaPublicKey::FromPem(pem.public_pem);
  RsaPrivateKey private_key = *RsaPrivateKey::FromPem(pem.private_pem);
  std::shared_ptr<const ClientCrypto> client = std::make_shared<testing::KeyCrypto>(private_key);
};
const Keys& TheKeys() {
  static const Keys keys;
  return keys;
}

constexpr TFileVersion kVersion{4, 1, 0, 0};
const SessionKey kKey = [] {
  SessionKey key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 7 + 1);
  return key;
}();

// Random-looking bytes, then text: compresses to well under 0.8.
std::vector<uint8_t> DiskBytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  uint32_t x = 12345;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    bytes[i] =
        i < n / 4 ? static_cast<uint8_t>(x >> 24) : static_cast<uint8_t>("sector text "[i % 12]);
  }
  return bytes;
}

const char* FormName(AnswerForm form) {
  switch (form) {
    case AnswerForm::kPlain:
      return "plain";
    case AnswerForm::kEncrypted:
      return "encrypted";
    case AnswerForm::kSealed:
      return "sealed";
  }
  return "?";
}

std::optional<SessionKey> KeyFor(AnswerForm form) {
  if (form == AnswerForm::kPlain) return std::nullopt;
  return kKey;
}

// The seal a session of form was given at its handshake.
SealForm SealFor(AnswerForm form) {
  return form == AnswerForm::kSealed ? SealForm::kGcm : SealForm::kNone;
}

const AnswerForm kForms[] = {AnswerForm::kPlain, AnswerForm::kEncrypted, AnswerForm::kSealed};

// A read answer encoded as the server sends it and handed over as the transport does (whole).
struct Sent {
  TResponseDataHdr hdr;
  std::vector<uint8_t> payload;
};
Sent EncodeRead(ReadAnswerEncoder& encoder, AnswerForm form, AnswerStages stages,
                const std::vector<uint8_t>& plain, const ReadAsked& asked) {
  const InstanceKeys keys(KeyFor(form), SealFor(form));
  EXPECT_EQ(keys.Form(), form);
  const EncodedRead answer = encoder.Encode(keys, stages, plain, &asked);
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.payload.size(), AnswerPayloadSize(answer.hdr));
  return {answer.hdr, {answer.payload.begin(), answer.payload.end()}};
}

ReadAnswerDecoder DecoderFor(AnswerForm form) {
  return SessionAnswerDecoder(SealFor(form),
                              form == AnswerForm::kPlain ? nullptr : TheKeys().client, {}, kVersion)
      .Instance(KeyFor(form));
}

TEST(AnswerCodec, ReadAnswersOfEveryFormAndStageComeBack) {
  ReadAnswerEncoder encoder;
  const std::vector<uint8_t> plain = DiskBytes(100000);
  const ReadAsked asked{41, {.instance = 7, .offset = 8192, .count = 100000}};
  for (const AnswerForm form : kForms) {
    for (const bool compressed : {false, true}) {
      for (const bool hashed : {false, true}) {
        SCOPED_TRACE(::testing::Message()
                     << FormName(form) << " compressed " << compressed << " hashed " << hashed);
        const Sent sent = EncodeRead(encoder, form, {hashed, compressed}, plain, asked);
        EXPECT_EQ(sent.hdr.TotalDataSize, plain.size());
        if (form == AnswerForm::kPlain) {
          // The stages show in the clear header only without a key.
          uint32_t crc = 0;
          CRC32Update(crc, plain.data(), plain.size());
          EXPECT_EQ(sent.hdr.Hash, hashed ? crc : 0u);
          EXPECT_EQ(sent.hdr.CompressedTotalDataSize != 0, compressed);
          if (compressed) EXPECT_LT(sent.payload.size(), plain.size() * 4 / 5);
        } else {
          EXPECT_EQ(sent.hdr.Hash, 0u);
          EXPECT_EQ(sent.hdr.CompressedTotalDataSize & kCompressedBeforeEncryption, 0u);
          EXPECT_EQ(sent.hdr.CompressedTotalDataSize, sent.payload.size());
        }
        ReadAnswerDecoder decoder = DecoderFor(form);
        EXPECT_EQ(decoder.Form(), form);
        // The caller's buffer with room to spare, guarded beyond.
        std::vector<uint8_t> out(plain.size() + 100, 0xEE);
        const RestoredRead got =
            decoder.Restore({.hdr = sent.hdr, .placed = 0, .raw = sent.payload, .request = asked},
                            {.hashed = hashed}, std::span(out).first(plain.size() + 50));
        ASSERT_EQ(got.kind, ReadAnswerKind::kData);
        ASSERT_EQ(got.size, plain.size());
        EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
        EXPECT_TRUE(std::all_of(out.end() - 50, out.end(), [](uint8_t b) { return b == 0xEE; }));
      }
    }
  }
}

// The keyed answers of peers from before compress before they encrypt, and say so in bit 31;
// the codec decodes them (it never sends them).
TEST(AnswerCodec, EncryptedAnswersCompressedBeforeEncryptionComeBack) {
  const std::vector<uint8_t> plain = DiskBytes(30000);
  std::vector<uint8_t> block(SynLZCompressDestLen(plain.size()));
  block.resize(SynLZCompress(plain, block));
  const std::vector<uint8_t> payload = AesEncrypt(kKey, block);
  TResponseDataHdr hdr;
  hdr.TotalDataSize = static_cast<uint32_t>(plain.size());
  hdr.CompressedTotalDataSize = kCompressedBeforeEncryption | static_cast<uint32_t>(payload.size());
  std::vector<uint8_t> out(plain.size());
  ReadAnswerDecoder decoder = DecoderFor(AnswerForm::kEncrypted);
  const RestoredRead got = decoder.Restore({.hdr = hdr, .raw = payload}, {.hashed = true}, out);
  ASSERT_EQ(got.kind, ReadAnswerKind::kData);
  EXPECT_EQ(out, plain);
}

// A plain answer's leading bytes the transport received into the caller's buffer count with
// the rest; the checksum covers both.
TEST(AnswerCodec, PlainAnswersPartlyInPlaceComeBack) {
  ReadAnswerEncoder encoder;
  const std::vector<uint8_t> plain = DiskBytes(5000);
  const ReadAsked asked{3, {.instance = 2, .offset = 0, .count = 5000}};
  const Sent sent = EncodeRead(encoder, AnswerForm::kPlain, {true, false}, plain, asked);
  std::vector<uint8_t> out(plain.size());
  std::copy_n(plain.begin(), 2000, out.begin());
  ReadAnswerDecoder decoder = DecoderFor(AnswerForm::kPlain);
  const std::span<const uint8_t> rest = std::span(sent.payload).subspan(2000);
  EXPECT_EQ(
      decoder.Restore({.hdr = sent.hdr, .placed = 2000, .raw = rest}, {.hashed = true}, out).kind,
      ReadAnswerKind::kData);
  EXPECT_EQ(out, plain);
  out[10] ^= 1;  // a received byte that does not match the checksum
  EXPECT_EQ(
      decoder.Restore({.hdr = sent.hdr, .placed = 2000, .raw = rest}, {.hashed = true}, out).kind,
      ReadAnswerKind::kBad);
}

TEST(AnswerCodec, AlteredMisdirectedOrMissizedReadAnswersAreRefused) {
  ReadAnswerEncoder encoder;
  const std::vector<uint8_t> plain = DiskBytes(20000);
  const ReadAsked asked{41, {.instance = 7, .offset = 8192, .count = 20000}};
  struct Case {
    const char* what;
    AnswerForm form;
    AnswerStages stages;
    std::function<void(Sent&, ReadAsked&)> change;
  };
  const auto flip = [](Sent& s, ReadAsked&) { s.payload[s.payload.size() / 2] ^= 0x10; };
  // An encrypted answer proves nothing of its middle (the form before seals): its last block
  // holds the padding, which an altered byte there breaks, or the sizes then disagree.
  const auto flip_last = [](Sent& s, ReadAsked&) { s.payload.back() ^= 0x10; };
  const auto other_id = [](Sent&, ReadAsked& a) { ++a.req_id; };
  const auto other_offset = [](Sent&, ReadAsked& a) { a.asked.offset += 512; };
  const auto other_instance = [](Sent&, ReadAsked& a) { ++a.asked.instance; };
  const auto total_less = [](Sent& s, ReadAsked&) { --s.hdr.TotalDataSize; };
  const auto total_more = [](Sent& s, ReadAsked&) { ++s.hdr.TotalDataSize; };
  const auto cut = [](Sent& s, ReadAsked&) {
    s.payload.resize(s.payload.size() - 16);
    s.hdr.CompressedTotalDataSize -= 16;
  };
  const auto hash = [](Sent& s, ReadAsked&) { s.hdr.Hash ^= 1; };
  const auto compressed_bit = [](Sent& s, ReadAsked&) {
    s.hdr.CompressedTotalDataSize ^= kCompressedBeforeEncryption;
  };
  const Case cases[] = {
      {"plain, hashed, altered", AnswerForm::kPlain, {true, false}, flip},
      {"plain, hashed, another hash", AnswerForm::kPlain, {true, false}, hash},
      {"plain, compressed, hashed, altered", AnswerForm::kPlain, {true, true}, flip},
      {"plain, compressed, total short", AnswerForm::kPlain, {false, true}, total_less},
      {"plain, compressed, total long", AnswerForm::kPlain, {false, true}, total_more},
      {"plain, compressed, cut", AnswerForm::kPlain, {true, true}, cut},
      {"encrypted, last block altered", AnswerForm::kEncrypted, {}, flip_last},
      {"encrypted, total short", AnswerForm::kEncrypted, {}, total_less},
      {"encrypted, cut", AnswerForm::kEncrypted, {}, cut},
      {"encrypted, said compressed", AnswerForm::kEncrypted, {}, compressed_bit},
      {"sealed, altered", AnswerForm::kSealed, {}, flip},
      {"sealed, another request id", AnswerForm::kSealed, {}, other_id},
      {"sealed, another offset", AnswerForm::kSealed, {}, other_offset},
      {"sealed, another instance", AnswerForm::kSealed, {}, other_instance},
      {"sealed, total short", AnswerForm::kSealed, {}, total_less},
      {"sealed, another hash", AnswerForm::kSealed, {true, false}, hash},
      {"sealed, cut", AnswerForm::kSealed, {}, cut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Sent sent = EncodeRead(encoder, c.form, c.stages, plain, asked);
    ReadAsked taken = asked;
    c.change(sent, taken);
    std::vector<uint8_t> out(plain.size() + 10, 0xEE);
    ReadAnswerDecoder decoder = DecoderFor(c.form);
    const RestoredRead got =
        decoder.Restore({.hdr = sent.hdr, .raw = sent.payload, .request = taken}, c.stages, out);
    EXPECT_EQ(got.kind, ReadAnswerKind::kBad);
    EXPECT_EQ(got.size, 0u);
  }
}

// A keyed instance sends no empty answer (its block could not be told from data), and a sealed
// one nothing without the request it answers; an answer larger than the caller's buffer ends
// the read.
TEST(AnswerCodec, EmptyUnaskedAndOversizedAnswers) {
  ReadAnswerEncoder encoder;
  const ReadAsked asked{1, {.instance = 2, .offset = 0, .count = 100}};
  EXPECT_FALSE(encoder.Encode(InstanceKeys(kKey, SealForm::kNone), {}, {}, &asked).ok);
  EXPECT_FALSE(encoder.Encode(InstanceKeys(kKey, SealForm::kGcm), {}, {}, &asked).ok);
  const std::vector<uint8_t> plain = DiskBytes(100);
  EXPECT_FALSE(encoder.Encode(InstanceKeys(kKey, SealForm::kGcm), {}, plain, nullptr).ok);
  const EncodedRead empty = encoder.Encode(InstanceKeys(), {true, true}, {}, &asked);
  ASSERT_TRUE(empty.ok);
  std::vector<uint8_t> out(50);
  ReadAnswerDecoder decoder = DecoderFor(AnswerForm::kPlain);
  EXPECT_EQ(decoder.Restore({.hdr = empty.hdr}, {.hashed = true}, out).kind, ReadAnswerKind::kEnd);
  for (const AnswerForm form : kForms) {
    for (const bool compressed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << FormName(form) << " compressed " << compressed);
      const Sent sent = EncodeRead(encoder, form, {false, compressed}, plain, asked);
      ReadAnswerDecoder d = DecoderFor(form);
      EXPECT_EQ(d.Restore({.hdr = sent.hdr, .raw = sent.payload, .request = asked}, {}, out).kind,
                ReadAnswerKind::kOverrun);
    }
  }
}

// An old server's compressed answer goes whole to the legacy decoder, with room for exactly
// TotalDataSize bytes, and what it restores is the answer; a decoder it refuses, or none, makes
// the answer bad. Newer servers' answers never reach it: they are SynLZ.
TEST(AnswerCodec, OldServersCompressedAnswersGoToTheLegacyDecoder) {
  std::vector<std::pair<size_t, size_t>> calls;  // block and room of each call
  // Stands in for the real format: the block is the plain data written backwards.
  const LegacyAnswerDecoder legacy = [&calls](std::span<const uint8_t> block,
                                              std::span<uint8_t> out) {
    calls.emplace_back(block.size(), out.size());
    if (block.size() != out.size()) return false;
    std::reverse_copy(block.begin(), block.end(), out.begin());
    return true;
  };
  const std::vector<uint8_t> plain = DiskBytes(70000);
  const std::vector<uint8_t> reversed(plain.rbegin(), plain.rend());
  std::vector<uint8_t> synlz(SynLZCompressDestLen(plain.size()));
  synlz.resize(SynLZCompress(plain, synlz));
  const auto n = static_cast<uint32_t>(plain.size());
  struct Case {
    TFileVersion version;
    bool with_legacy;
    const std::vector<uint8_t>& block;
    uint32_t total;
    bool hashed;
    ReadAnswerKind kind;
    std::vector<std::pair<size_t, size_t>> calls;
  };
  const Case cases[] = {
      {{4, 0, 0, 119}, true, reversed, n, false, ReadAnswerKind::kData, {{n, n}}},
      {{4, 0, 0, 119}, true, reversed, n, true, ReadAnswerKind::kData, {{n, n}}},
      {{3, 9, 99, 999}, true, reversed, n, false, ReadAnswerKind::kData, {{n, n}}},
      {{4, 0, 0, 119}, true, reversed, n - 1, false, ReadAnswerKind::kBad, {{n, n - 1}}},
      {{4, 0, 0, 119}, false, reversed, n, false, ReadAnswerKind::kBad, {}},
      {{4, 0, 0, 120}, true, synlz, n, false, ReadAnswerKind::kData, {}},
      {{4, 1, 0, 0}, true, synlz, n, true, ReadAnswerKind::kData, {}},
      {{4, 1, 0, 0}, true, synlz, n + 1, false, ReadAnswerKind::kBad, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.version.AsStandardString() << " legacy " << c.with_legacy
                                      << " total " << c.total << " hashed " << c.hashed);
    calls.clear();
    TResponseDataHdr hdr;
    hdr.TotalDataSize = c.total;
    hdr.CompressedTotalDataSize = static_cast<uint32_t>(c.block.size());
    CRC32Update(hdr.Hash, plain.data(), plain.size());
    ReadAnswerDecoder decoder =
        SessionAnswerDecoder(SealForm::kNone, nullptr,
                             c.with_legacy ? legacy : LegacyAnswerDecoder(), c.version)
            .Instance(std::nullopt);
    std::vector<uint8_t> out(plain.size() + 10, 0xEE);
    const RestoredRead got =
        decoder.Restore({.hdr = hdr, .raw = c.block}, {.hashed = c.hashed}, out);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_EQ(calls, c.calls);
    if (c.kind == ReadAnswerKind::kData) {
      ASSERT_EQ(got.size, plain.size());
      EXPECT_TRUE(std::equal(plain.begin(), plain.end(), out.begin()));
    }
  }
}

// Drive details, the count, the look-up and the open's key in each form of a session: what the
// server encodes the client decodes; altered, or for another request, it is refused.
TEST(AnswerCodec, SessionAnswersOfEveryFormComeBack) {
  const Keys& keys = TheKeys();
  const std::vector<uint8_t> record = DiskBytes(300);
  const std::vector<uint8_t> name = {'s', 0, 'd', 0, 'a', 0};
  const std::vector<uint8_t> other_name = {'s', 0, 'd', 0, 'b', 0};
  for (const AnswerForm form : kForms) {
    SCOPED_TRACE(FormName(form));
    const bool keyed = form != AnswerForm::kPlain;
    const bool sealed = form == AnswerForm::kSealed;
    const SessionAnswerEncoder server(keyed ? &keys.server : nullptr, SealFor(form));
    const SessionAnswerDecoder client(SealFor(form), keyed ? keys.client : nullptr, {}, kVersion);

    const auto details = server.Details(9, 2, record);
    ASSERT_TRUE(details);
    const auto got = client.Details(*details, 9, 2);
    ASSERT_TRUE(got);
    ASSERT_GE(got->size(), record.size());
    EXPECT_TRUE(std::equal(record.begin(), record.end(), got->begin()));
    if (keyed) {
      EXPECT_EQ(got->size(), kKeyedDetailsBucket);  // zeros to the bucket, inside the cipher
      std::vector<uint8_t> altered = *details;
      altered[altered.size() - 20] ^= 4;
      EXPECT_FALSE(client.Details(altered, 9, 2));
    }
    EXPECT_EQ(client.Details(*details, 10, 2).has_value(), !sealed);
    EXPECT_EQ(client.Details(*details, 9, 3).has_value(), !sealed);

    const auto count = server.Count(5, 17);
    ASSERT_TRUE(count);
    EXPECT_EQ(count->size(), sealed ? 4 + 4 + 2 * keys.server.Size() + kSealOverhead : 4u);
    EXPECT_EQ(client.Count(*count, 5), 17);
    EXPECT_EQ(client.Count(*count, 6).has_value(), !sealed);
    const auto find = server.Find(6, name, 3);
    ASSERT_TRUE(find);
    EXPECT_EQ(client.Find(*find, 6, name), 3);
    EXPECT_EQ(client.Find(*find, 6, other_name).has_value(), !sealed);
    // A count is no look-up.
    EXPECT_EQ(client.Find(*count, 5, name).has_value(), !sealed);
    if (sealed) {
      // The bare int32 of the form before seals is no sealed answer.
      EXPECT_FALSE(client.Count(
          SessionAnswerEncoder(&keys.server, SealForm::kNone).Count(5, 17).value(), 5));
    }

    // The open: the instance's key travels RSA-encrypted, sealed over the request.
    const InstanceKeys instance(KeyFor(form), SealFor(form));
    OpenDriveAnswer answer{.instance = 1234};
    if (keyed) answer.key_text = *keys.server.EncryptToHex(kKey);
    const std::vector<uint8_t> open =
        EncodeOpenAnswer(instance, 21, 4, answer, "\\\\.\\PHYSICALDRIVE4");
    const auto decoded = DecodeOpenDriveAnswer(open);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->instance, 1234);
    EXPECT_EQ(decoded->seal.empty(), !sealed);
    // The sealed answer names the drive it opened; the other forms name none.
    std::string opened = "left over";
    EXPECT_TRUE(client.OpenKey(*decoded, 21, 4, &opened) == KeyFor(form));
    EXPECT_EQ(opened, sealed && keyed ? "\\\\.\\PHYSICALDRIVE4" : "");
    EXPECT_EQ(client.OpenKey(*decoded, 22, 4).has_value(), keyed && !sealed);
    EXPECT_EQ(client.OpenKey(*decoded, 21, 5).has_value(), keyed && !sealed);
    OpenDriveAnswer other = *decoded;
    other.instance = 1235;
    EXPECT_EQ(client.OpenKey(other, 21, 4).has_value(), keyed && !sealed);
  }
}

}  // namespace
}  // namespace ds
