#include "protocol/codec/AnswerCodec.h"

#include <algorithm>

#include "foundation/trace/UDebug.h"
#include "protocol/compression/SynLZ.h"

namespace ds {

namespace {

constexpr size_t kCompressedBytes = SynLZCompressDestLen(kMaxReadAnswerBytes);
constexpr size_t kEncryptedBytes =
    std::max(AesEncryptedLength(kMaxReadAnswerBytes), kMaxReadAnswerBytes + kSealOverhead);

AnswerForm FormOf(bool keyed, bool sealed) {
  if (!keyed) return AnswerForm::kPlain;
  return sealed ? AnswerForm::kSealed : AnswerForm::kEncrypted;
}

// The seal of seal's form under key, none for kNone.
std::optional<AnswerSeal> SealOf(const std::optional<SessionKey>& key, SealForm seal) {
  if (!key || seal == SealForm::kNone) return std::nullopt;
  return AnswerSeal(seal, *key);
}

// The CRC-32 of the plain bytes, first then rest, against hash.
bool HashMatches(bool hashed, std::span<const uint8_t> first, std::span<const uint8_t> rest,
                 uint32_t hash) {
  if (!hashed) return true;
  uint32_t crc = 0;
  CRC32Update(crc, first.data(), first.size());
  CRC32Update(crc, rest.data(), rest.size());
  if (crc == hash) return true;
  Debugger().SendEvent("TUDPClient_StreamCollector.ReadData",
                       "Checksum Mismatch! [Bytes: %u Hash: %08X Computed: %08X]",
                       TraceArgs(static_cast<uint32_t>(first.size() + rest.size()), hash, crc));
  return false;
}

}  // namespace

// ---- Transfer options ---------------------------------------------------------------------

bool AnswerStages::Set(int32_t option, int32_t value) {
  const bool on = (value & 0xFF) != 0;
  switch (option) {
    case doHashed:
      hashed = on;
      return true;
    case doCompressed:
      compressed = on;
      return true;
    default:
      return false;
  }
}

// ---- Seals --------------------------------------------------------------------------------

AnswerSeal::AnswerSeal(SealForm form, const SessionKey& key) : FForm(form) {
  const std::span<const uint8_t, kSessionKeySize> bytes(key.data(), key.size());
  switch (form) {
    case SealForm::kGcm:
      FKey = AnswerSealKey(bytes);
      break;
    case SealForm::kNone:
      break;
  }
}

size_t AnswerSeal::Overhead() const {
  switch (FForm) {
    case SealForm::kGcm:
      return kSealOverhead;
    case SealForm::kNone:
      break;
  }
  return 0;
}

size_t AnswerSeal::Seal(std::span<const uint8_t> covered, std::span<const uint8_t> plain,
                        std::span<uint8_t> out) const {
  switch (FForm) {
    case SealForm::kGcm:
      return SealAnswer(FKey, covered, plain, out);
    case SealForm::kNone:
      break;
  }
  return 0;
}

std::vector<uint8_t> AnswerSeal::Seal(std::span<const uint8_t> covered,
                                      std::span<const uint8_t> plain) const {
  std::vector<uint8_t> out(plain.size() + Overhead());
  out.resize(Seal(covered, plain, out));
  return out;
}

std::optional<size_t> AnswerSeal::Open(std::span<const uint8_t> covered,
                                       std::span<const uint8_t> sealed,
                                       std::span<uint8_t> out) const {
  switch (FForm) {
    case SealForm::kGcm:
      return OpenSealedAnswer(FKey, covered, sealed, out);
    case SealForm::kNone:
      break;
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> AnswerSeal::Open(std::span<const uint8_t> covered,
                                                     std::span<const uint8_t> sealed) const {
  if (FForm == SealForm::kNone || sealed.size() < Overhead()) return std::nullopt;
  std::vector<uint8_t> out(sealed.size() - Overhead());
  const std::optional<size_t> length = Open(covered, sealed, out);
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

// ---- Instance keys ------------------------------------------------------------------------

InstanceKeys::InstanceKeys(const std::optional<SessionKey>& key, SealForm seal)
    : FKey(key), FSeal(SealOf(key, seal)) {}

AnswerForm InstanceKeys::Form() const { return FormOf(Keyed(), Sealed()); }

// ---- The server's side --------------------------------------------------------------------

ReadAnswerEncoder::ReadAnswerEncoder()
    : FCompressed(kCompressedBytes), FEncrypted(kEncryptedBytes) {}

EncodedRead ReadAnswerEncoder::Encode(const InstanceKeys& keys, AnswerStages stages,
                                      std::span<const uint8_t> plain, const ReadAsked* asked) {
  EncodedRead answer;
  if (plain.size() > kMaxReadAnswerBytes) return answer;
  const std::optional<SessionKey>& key = keys.Key();
  // An encrypted empty answer is a 32-byte block a client cannot tell from data: fail it.
  if (plain.empty() && key) return answer;
  const auto got = static_cast<uint32_t>(plain.size());
  answer.hdr.TotalDataSize = got;
  // The header travels in clear: on an encrypted instance it carries nothing computed from
  // the data. A CRC-32 of a small read gives its bytes away, and a compressed length tells
  // how the data compresses, to anyone who can open an instance, key or not. So an encrypted
  // answer has hash 0 and is never compressed, whatever the options say.
  if (stages.hashed && !key) CRC32Update(answer.hdr.Hash, plain.data(), plain.size());
  // A plain answer is sent from the bytes given: its datagrams gather their payloads from them.
  std::span<const uint8_t> payload = plain;
  if (stages.compressed && !key && got > 0) {
    // Only a block under 0.8 of the data is sent. A block of cut bytes or more is above
    // that (by at least one byte), and one below it is under cut: the compressor gives
    // up on data that will not get there without compressing it whole.
    const size_t cut = size_t{got} * 4 / 5 + 2;
    const size_t c =
        SynLZCompressBelow(plain, std::span(FCompressed.data(), kCompressedBytes), cut);
    if (c > 0 && static_cast<double>(c) / static_cast<double>(got) < 0.8) {
      answer.hdr.CompressedTotalDataSize = static_cast<uint32_t>(c);
      payload = std::span<const uint8_t>(FCompressed.data(), c);
    }
  }
  const std::span<uint8_t> encrypted(FEncrypted.data(), kEncryptedBytes);
  switch (keys.Form()) {
    case AnswerForm::kPlain:
      break;
    case AnswerForm::kSealed: {
      if (asked == nullptr) return answer;
      // Sealed over the request it answers and its own header: no other answer passes for it,
      // and no byte of it or of the header can change unnoticed.
      const AnswerSeal& seal = *keys.Seal();
      answer.hdr.CompressedTotalDataSize = static_cast<uint32_t>(payload.size() + seal.Overhead());
      const auto covered = ReadSealCovered(asked->req_id, asked->asked, answer.hdr);
      const size_t e = seal.Seal(covered, payload, encrypted);
      if (e == 0) return answer;
      payload = encrypted.first(e);
      break;
    }
    case AnswerForm::kEncrypted: {
      // The encrypted length, 16 + 16 x (n div 16 + 1), follows from the plain size alone.
      const size_t e = AesEncrypt(*key, payload, encrypted);
      if (e == 0) return answer;
      answer.hdr.CompressedTotalDataSize = static_cast<uint32_t>(e);
      payload = encrypted.first(e);
      break;
    }
  }
  answer.ok = true;
  answer.payload = payload;
  return answer;
}

std::vector<uint8_t> EncodeOpenAnswer(const InstanceKeys& keys, int32_t req_id, int32_t index,
                                      OpenDriveAnswer answer, std::string_view drive_name) {
  // Sealed over the request it answers, the instance number among it: a repeat of the request
  // under its id gets these very bytes. The drive's name is the sealed text: the opener learns
  // which drive it holds from this answer alone.
  answer.seal.clear();
  if (keys.Sealed() && !answer.key_text.empty()) {
    answer.seal = keys.Seal()->Seal(
        OpenSealCovered(req_id, index, answer.instance, answer.key_text),
        std::span(reinterpret_cast<const uint8_t*>(drive_name.data()), drive_name.size()));
  }
  return EncodeOpenDriveAnswer(answer);
}

std::optional<std::vector<uint8_t>> SessionAnswerEncoder::Details(
    int32_t req_id, int32_t index, std::span<const uint8_t> record) const {
  if (FKey == nullptr) return std::vector<uint8_t>(record.begin(), record.end());
  const SessionKey session = NewSessionKey();
  const auto hex = FKey->EncryptToHex(session);
  if (!hex) return std::nullopt;
  // Zeros after the record, inside the encryption, to a whole number of buckets: the answer's
  // length says nothing of the texts. A reader of the record stops after its last field and
  // never sees them.
  std::vector<uint8_t> padded(record.begin(), record.end());
  padded.resize((record.size() + kKeyedDetailsBucket - 1) / kKeyedDetailsBucket *
                kKeyedDetailsBucket);
  // A client that asked gets them sealed over its request: no other answer passes for them,
  // and none altered.
  KeyedDetails details{
      *hex, FSeal != SealForm::kNone
                ? AnswerSeal(FSeal, session).Seal(DetailsSealCovered(req_id, index, *hex), padded)
                : AesEncrypt(session, padded)};
  if (details.block.empty()) return std::nullopt;
  return EncodeKeyedDetails(details);
}

std::optional<std::vector<uint8_t>> SessionAnswerEncoder::Count(int32_t req_id,
                                                                int32_t count) const {
  return SealedValue(
      count, [&](std::string_view key_text) { return CountSealCovered(req_id, count, key_text); });
}

std::optional<std::vector<uint8_t>> SessionAnswerEncoder::Find(int32_t req_id,
                                                               std::span<const uint8_t> name_asked,
                                                               int32_t index) const {
  // Sealed over the name as it was asked: no other index passes for it.
  return SealedValue(index, [&](std::string_view key_text) {
    return FindSealCovered(req_id, name_asked, index, key_text);
  });
}

std::optional<std::vector<uint8_t>> SessionAnswerEncoder::SealedValue(
    int32_t value,
    const std::function<std::vector<uint8_t>(std::string_view key_text)>& covered) const {
  // Without a key the session is in the clear, as its handshake showed; a client that did not
  // ask for seals gets the int32 alone.
  if (FSeal == SealForm::kNone || FKey == nullptr) {
    const auto bytes = EncodeI32Answer(value);
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  }
  const SessionKey session = NewSessionKey();
  const auto hex = FKey->EncryptToHex(session);
  if (!hex) return std::nullopt;
  SealedValueAnswer answer{value, *hex, AnswerSeal(FSeal, session).Seal(covered(*hex), {})};
  if (answer.seal.empty()) return std::nullopt;
  return EncodeSealedValueAnswer(answer);
}

// ---- The client's side --------------------------------------------------------------------

ReadAnswerDecoder::ReadAnswerDecoder(const std::optional<SessionKey>& key, SealForm seal,
                                     std::shared_ptr<const ClientCrypto> crypto,
                                     LegacyAnswerDecoder legacy, const TFileVersion& server_version)
    : FKey(key),
      FSeal(SealOf(key, seal)),
      FCrypto(std::move(crypto)),
      FLegacy(std::move(legacy)),
      FLegacyServer(CompareVersions(server_version, kFirstSynLZServerVersion) < 0) {}

AnswerForm ReadAnswerDecoder::Form() const { return FormOf(FKey.has_value(), FSeal.has_value()); }

bool ReadAnswerDecoder::Decompress(std::span<const uint8_t> block, std::span<uint8_t> out) const {
  if (FLegacyServer) return FLegacy && FLegacy(block, out);
  const std::optional<size_t> length = SynLZDecompress(block, out);
  return length && *length == out.size();
}

RestoredRead ReadAnswerDecoder::Restore(const ReceivedRead& answer, AnswerStages stages,
                                        std::span<uint8_t> out) {
  if (FKey) return RestoreKeyed(answer, stages.hashed, out);
  return RestoreClear(answer, stages.hashed, out);
}

RestoredRead ReadAnswerDecoder::RestoreClear(const ReceivedRead& answer, bool hashed,
                                             std::span<uint8_t> out) {
  constexpr RestoredRead kBad{ReadAnswerKind::kBad, 0};
  const TResponseDataHdr& hdr = answer.hdr;
  const size_t placed = answer.placed;
  const std::span<const uint8_t> raw = answer.raw;
  if (hdr.CompressedTotalDataSize == 0) {
    const size_t size = placed + raw.size();
    if (size == 0) return {ReadAnswerKind::kEnd, 0};
    if (placed > out.size() || raw.size() > out.size() - placed) {
      return {ReadAnswerKind::kOverrun, 0};
    }
    // The rest is checked where it lies, so that a bad answer never counts.
    if (!HashMatches(hashed, out.first(placed), raw, hdr.Hash)) return kBad;
    std::copy(raw.begin(), raw.end(), out.begin() + static_cast<std::ptrdiff_t>(placed));
    return {ReadAnswerKind::kData, size};
  }
  // A compressed block comes whole, never into the caller's buffer.
  if (placed != 0 || hdr.TotalDataSize > kMaxReadAnswerBytes) return kBad;
  const size_t total = hdr.TotalDataSize;
  // Decompressed straight into the caller's buffer when it holds the plain bytes and no
  // checksum is to be checked first; otherwise into the buffer kept here.
  const bool direct = !hashed && total <= out.size();
  if (!direct && FScratch.size() < total) FScratch.resize(total);
  const std::span<uint8_t> target =
      direct ? out.first(total) : std::span<uint8_t>(FScratch).first(total);
  if (!Decompress(raw, target)) return kBad;
  if (total == 0) return {ReadAnswerKind::kEnd, 0};
  if (total > out.size()) return {ReadAnswerKind::kOverrun, 0};
  if (direct) return {ReadAnswerKind::kData, total};
  if (!HashMatches(hashed, target, {}, hdr.Hash)) return kBad;
  std::copy(target.begin(), target.end(), out.begin());
  return {ReadAnswerKind::kData, total};
}

RestoredRead ReadAnswerDecoder::RestoreKeyed(const ReceivedRead& answer, bool hashed,
                                             std::span<uint8_t> out) {
  constexpr RestoredRead kBad{ReadAnswerKind::kBad, 0};
  const TResponseDataHdr& hdr = answer.hdr;
  const std::span<const uint8_t> raw = answer.raw;
  // An encrypted instance answers with an encrypted block, initialisation vector first; the
  // transport leaves it whole.
  if (hdr.CompressedTotalDataSize == 0 || answer.placed != 0) return kBad;
  std::optional<size_t> length;
  if (FSeal) {
    // The seal first: its tag covers the request and the header, and nothing decrypted counts
    // before it held. A failed seal and a broken block end alike, as a failed try.
    if (raw.size() < FSeal->Overhead()) return kBad;
    const size_t room = raw.size() - FSeal->Overhead();
    if (FScratch.size() < room) FScratch.resize(room);
    length = FSeal->Open(ReadSealCovered(answer.request.req_id, answer.request.asked, hdr), raw,
                         FScratch);
  } else {
    if (FCrypto == nullptr) return kBad;
    length = FCrypto->AesDecryptInto(*FKey, raw, FScratch);
  }
  if (!length || *length > FScratch.size()) return kBad;
  const std::span<const uint8_t> plain(FScratch.data(), *length);
  // The server read nothing more: the read ends.
  if (plain.empty()) return {ReadAnswerKind::kEnd, 0};
  // The plain size decides where the data ends, whatever the block says of itself.
  if (hdr.TotalDataSize > out.size()) return {ReadAnswerKind::kOverrun, 0};
  const std::span<uint8_t> target = out.first(hdr.TotalDataSize);
  if ((hdr.CompressedTotalDataSize & kCompressedBeforeEncryption) != 0) {
    // SynLZ whatever the server's version: the keyed answers of old servers were read so.
    const std::optional<size_t> n = SynLZDecompress(plain, target);
    if (!n || *n != hdr.TotalDataSize) return kBad;
  } else {
    if (plain.size() != hdr.TotalDataSize) return kBad;
    std::copy(plain.begin(), plain.end(), target.begin());
  }
  // This project's servers send no CRC-32 with an encrypted answer (in the clear header it
  // would give the data away): the padding that decrypted and the sizes that matched are the
  // check. A CRC-32 that a server did send is checked.
  if (!HashMatches(hashed && hdr.Hash != 0, target, {}, hdr.Hash)) return kBad;
  return {ReadAnswerKind::kData, target.size()};
}

AnswerForm SessionAnswerDecoder::Form() const {
  return FormOf(FCrypto != nullptr, FSeal != SealForm::kNone);
}

std::optional<SessionKey> SessionAnswerDecoder::KeyOf(std::string_view key_text) const {
  if (FCrypto == nullptr) return std::nullopt;
  const std::optional<std::vector<uint8_t>> key = FCrypto->RsaDecryptHex(key_text);
  if (!key) return std::nullopt;
  return SessionKeyFromBytes(*key);
}

std::optional<std::vector<uint8_t>> SessionAnswerDecoder::Details(std::span<const uint8_t> payload,
                                                                  int32_t req_id,
                                                                  int32_t index) const {
  if (Form() == AnswerForm::kPlain) return std::vector<uint8_t>(payload.begin(), payload.end());
  const std::optional<KeyedDetails> keyed = DecodeKeyedDetails(payload);
  if (!keyed) return std::nullopt;
  const std::optional<SessionKey> key = KeyOf(keyed->key_text);
  if (!key) return std::nullopt;
  if (FSeal != SealForm::kNone) {
    return AnswerSeal(FSeal, *key)
        .Open(DetailsSealCovered(req_id, index, keyed->key_text), keyed->block);
  }
  return FCrypto->AesDecrypt(*key, keyed->block);
}

std::optional<int32_t> SessionAnswerDecoder::Count(std::span<const uint8_t> payload,
                                                   int32_t req_id) const {
  return SealedValue(payload, [req_id](int32_t count, std::string_view key_text) {
    return CountSealCovered(req_id, count, key_text);
  });
}

std::optional<int32_t> SessionAnswerDecoder::Find(std::span<const uint8_t> payload, int32_t req_id,
                                                  std::span<const uint8_t> name_asked) const {
  // Sealed over the name as this client asked it: an index the server gave for another name,
  // or one altered on the way, fails.
  return SealedValue(payload, [req_id, name_asked](int32_t index, std::string_view key_text) {
    return FindSealCovered(req_id, name_asked, index, key_text);
  });
}

std::optional<int32_t> SessionAnswerDecoder::SealedValue(
    std::span<const uint8_t> payload,
    const std::function<std::vector<uint8_t>(int32_t value, std::string_view key_text)>& covered)
    const {
  if (FSeal == SealForm::kNone) return DecodeI32Answer(payload);
  // Altered, another request's, or the bare int32 of the form before seals: not whole.
  const std::optional<SealedValueAnswer> answer = DecodeSealedValueAnswer(payload);
  if (!answer) return std::nullopt;
  const std::optional<SessionKey> key = KeyOf(answer->key_text);
  if (!key ||
      !AnswerSeal(FSeal, *key).Open(covered(answer->value, answer->key_text), answer->seal)) {
    return std::nullopt;
  }
  return answer->value;
}

std::optional<SessionKey> SessionAnswerDecoder::OpenKey(const OpenDriveAnswer& answer,
                                                        int32_t req_id, int32_t index,
                                                        std::string* drive_name) const {
  if (drive_name != nullptr) drive_name->clear();
  if (Form() == AnswerForm::kPlain || answer.key_text.empty()) return std::nullopt;
  const std::optional<SessionKey> key = KeyOf(answer.key_text);
  if (!key) return std::nullopt;
  if (FSeal != SealForm::kNone) {
    const std::optional<std::vector<uint8_t>> name =
        AnswerSeal(FSeal, *key)
            .Open(OpenSealCovered(req_id, index, answer.instance, answer.key_text), answer.seal);
    if (!name) return std::nullopt;
    if (drive_name != nullptr) drive_name->assign(name->begin(), name->end());
  }
  return key;
}

}  // namespace ds
