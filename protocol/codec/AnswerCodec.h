#pragma once
// AnswerCodec: the form of the stream server's answers, in one place. The form is chosen once:
// a session's at its handshake (a key in force or not; sealed answers asked for or not), an
// instance's at its open (its key, and with seals its seal key); the transfer options (the
// CRC-32 and SynLZ) are stages of a read answer. The server encodes every answer that has a
// form with the encoders here, the client decodes each with the decoders here; SessionCrypto
// (AES, RSA, GCM) and SynLZ are the primitives they call, and the byte layouts and what a seal
// covers are the wire's (UDPStruct: Encode...Answer, ...SealCovered).
//   server: ReadAnswerEncoder::Encode (reads), SessionAnswerEncoder (drive details, the
//           look-up, the count), EncodeOpenAnswer (the open)
//   client: ReadAnswerDecoder::Restore (reads), SessionAnswerDecoder (details, look-up, count,
//           the open's key)
// Encoders and decoders are values of their form; a ReadAnswerEncoder and a ReadAnswerDecoder
// keep buffers and serve one thread at a time, the rest are safe from any thread.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/system/FileVersion.h"
#include "platform/PageMemory.h"
#include "protocol/crypto/ClientCrypto.h"
#include "protocol/crypto/SessionCrypto.h"
#include "protocol/wire/UDPStruct.h"

namespace ds {

// The forms of an answer: whether a key is in force, and with one the seal the session's
// handshake chose (SealForm).
enum class AnswerForm : uint8_t {
  kPlain,      // in the clear: no key in force
  kEncrypted,  // AES-256-CBC, initialisation vector first: the form of peers from before seals
  kSealed,     // sealed under the seal key (the session's SealForm), over the request it answers
};

// An instance's transfer options (rtSetDriveOption), one value: the stages a read answer in
// the clear goes through, its CRC-32 in the header and SynLZ when the block is under 0.8 of
// the data. Set on the server by the option request and read by its worker; kept by the
// client as the server accepted them and read by its reads. A keyed answer takes neither: both
// would show in the clear header. Aligned as its size, so that an atomic of it is lock-free.
struct alignas(2) AnswerStages {
  bool hashed = false;
  bool compressed = false;
  // Sets the stage option names from value, as the server takes it (its low byte); false for
  // an option that names no stage (doEncryption, an unknown number), which changes nothing.
  bool Set(int32_t option, int32_t value);
  // Whether an answer's payload may differ in size from the data it carries (a compressed
  // block), so that it cannot be received in place.
  bool Reshapes() const { return compressed; }
  bool operator==(const AnswerStages&) const = default;
};
static_assert(sizeof(AnswerStages) == 2, "an atomic of the stages has no padding to compare");

// The seal of answers under one session key: its form (not SealForm::kNone) and the key
// derived for that form from the session key. The one place where the seal algorithms are
// told apart. Safe from any thread.
class AnswerSeal {
 public:
  AnswerSeal(SealForm form, const SessionKey& key);
  SealForm Form() const { return FForm; }
  // The bytes a sealed block adds to its plain text.
  size_t Overhead() const;
  // Seals plain with covered beside it into out: the block's length, 0 when out is too small
  // or the cipher fails.
  size_t Seal(std::span<const uint8_t> covered, std::span<const uint8_t> plain,
              std::span<uint8_t> out) const;
  std::vector<uint8_t> Seal(std::span<const uint8_t> covered, std::span<const uint8_t> plain) const;
  // The plain text of sealed, written to out, once its seal held for covered; nullopt when it
  // does not, or out is too small.
  std::optional<size_t> Open(std::span<const uint8_t> covered, std::span<const uint8_t> sealed,
                             std::span<uint8_t> out) const;
  std::optional<std::vector<uint8_t>> Open(std::span<const uint8_t> covered,
                                           std::span<const uint8_t> sealed) const;

 private:
  SealForm FForm;
  SealKey FKey{};
};

// The keys of one instance's answers, chosen at its open: none (plain), its session key
// (encrypted), and for an opener whose session is sealed the seal of its answers too (derived
// from the session key for the session's form).
class InstanceKeys {
 public:
  InstanceKeys() = default;
  // No key: plain, whatever seal says.
  InstanceKeys(const std::optional<SessionKey>& key, SealForm seal);
  AnswerForm Form() const;
  bool Keyed() const { return FKey.has_value(); }
  bool Sealed() const { return FSeal.has_value(); }
  const std::optional<SessionKey>& Key() const { return FKey; }
  const std::optional<AnswerSeal>& Seal() const { return FSeal; }

 private:
  std::optional<SessionKey> FKey;
  std::optional<AnswerSeal> FSeal;  // derived once, at the open
};

// The request a read answer answers: its id and what it asked (a sealed answer's seal covers
// them). The server knows it only when the request comes, the client for each try.
struct ReadAsked {
  int32_t req_id = 0;
  ReadDataArgs asked;
};

// The largest read answer either side handles: 32 datagrams of the largest packet size.
inline constexpr size_t kMaxReadAnswerBytes = 32 * size_t{kMaxPacketSize};

// ---------------------------------------------------------------------------------------
// The server's side

// A read answer, encoded: its header and payload (AnswerPayloadSize(hdr) bytes, in the bytes
// given or in the encoder's buffers, until the next call). Not ok: answered with a failure.
struct EncodedRead {
  bool ok = false;
  TResponseDataHdr hdr;
  std::span<const uint8_t> payload;
};

// Encodes read answers in buffers of its own, made once (pages taken only once a read reaches
// them): a worker's answers allocate nothing. One thread at a time.
class ReadAnswerEncoder {
 public:
  ReadAnswerEncoder();

  // The answer of plain (the bytes read, at most kMaxReadAnswerBytes) under keys and stages:
  // - plain: the CRC-32 when hashed; the SynLZ block when compressed and under 0.8 of the data;
  //   the payload is plain itself otherwise (no copy: its datagrams gather from it);
  // - encrypted: AES-256-CBC, CompressedTotalDataSize its length, hash 0, never compressed;
  // - sealed: the sealed block over asked and the header (CompressedTotalDataSize its length,
  //   hash 0); without asked (a range read ahead, whose request is not known) it fails.
  // A keyed answer of no bytes fails: its block could not be told from data.
  EncodedRead Encode(const InstanceKeys& keys, AnswerStages stages, std::span<const uint8_t> plain,
                     const ReadAsked* asked = nullptr);

 private:
  PageBuffer FCompressed;  // SynLZ output: room for the worst case
  PageBuffer FEncrypted;   // initialisation vector and ciphertext, or the sealed block
};

// The open answer's bytes for an instance of keys: sealed over the request (req_id, the index
// asked) and the instance answered when its keys seal and it carries a key text, the device
// name of the drive opened (UTF-8) its sealed text.
std::vector<uint8_t> EncodeOpenAnswer(const InstanceKeys& keys, int32_t req_id, int32_t index,
                                      OpenDriveAnswer answer, std::string_view drive_name);

// Encrypted drive details carry the record followed by zeros up to a whole number of these
// bytes, inside the encryption, so that their length tells nothing of the record's texts.
// One bucket holds every record whose texts stay within the device map's limits.
inline constexpr size_t kKeyedDetailsBucket = 4096;

// The form of a session's own answers (drive details, the look-up, the count): keyed while the
// server holds a key (each answer under a fresh session key of its own, sent RSA-encrypted
// with it), sealed in the form the session's handshake chose. nullopt: the answer cannot be
// made (the key could not be encrypted, a cipher failed) and is refused.
class SessionAnswerEncoder {
 public:
  // key null: no key in force. The key must outlive the encoder.
  SessionAnswerEncoder(const RsaPublicKey* key, SealForm seal) : FKey(key), FSeal(seal) {}

  // The record of drive index: itself without a key; with one, padded to whole buckets and
  // encrypted, or sealed over the request.
  std::optional<std::vector<uint8_t>> Details(int32_t req_id, int32_t index,
                                              std::span<const uint8_t> record) const;
  // The int32 answers: the int32 alone, unless sealed with a key: then sealed over the request.
  std::optional<std::vector<uint8_t>> Count(int32_t req_id, int32_t count) const;
  std::optional<std::vector<uint8_t>> Find(int32_t req_id, std::span<const uint8_t> name_asked,
                                           int32_t index) const;

 private:
  // The sealed int32 answer, its seal covering covered(key text).
  std::optional<std::vector<uint8_t>> SealedValue(
      int32_t value,
      const std::function<std::vector<uint8_t>(std::string_view key_text)>& covered) const;

  const RsaPublicKey* FKey;
  SealForm FSeal;
};

// ---------------------------------------------------------------------------------------
// The client's side

// What became of one read answer (ReadAnswerDecoder::Restore).
enum class ReadAnswerKind {
  kData,     // size plain bytes placed at the start of out
  kEnd,      // an empty answer: the server had nothing more, the read ends
  kOverrun,  // more than out holds: the read ends, nothing placed
  kBad,      // a failed check (decryption, decompression, sizes, checksum): a failed try
};
struct RestoredRead {
  ReadAnswerKind kind = ReadAnswerKind::kBad;
  size_t size = 0;
};

// Restores the compressed answer of a server older than kFirstSynLZServerVersion: true when
// block decodes to exactly out.size() bytes, written to out. The protocol brings none; the
// client library supplies one (Snappy), and a decoder without one refuses such answers.
using LegacyAnswerDecoder =
    std::function<bool(std::span<const uint8_t> block, std::span<uint8_t> out)>;
// Servers older than this compress read answers with Snappy instead of SynLZ.
inline constexpr TFileVersion kFirstSynLZServerVersion = {4, 0, 0, 120};

// One read answer as the transport handed it over.
struct ReceivedRead {
  TResponseDataHdr hdr;
  // The answer's leading payload bytes the transport received at the start of out already (a
  // plain answer's, AnswerTarget); raw is the rest of the payload as it came.
  size_t placed = 0;
  std::span<const uint8_t> raw;
  ReadAsked request;  // the try's id and what it asked
};

// Decodes an instance's read answers, chosen at the open: its keys (form, key, seal key), the
// session's crypto, and for old servers their compression. One thread at a time: it keeps a
// buffer from answer to answer, which only grows.
class ReadAnswerDecoder {
 public:
  ReadAnswerDecoder() = default;
  // key: the instance's key (none: plain); seal: the seal its answers come under (kNone: not
  // sealed); crypto decrypts encrypted answers (needed with a key that does not seal);
  // server_version: the version the handshake gave, which decides SynLZ or legacy (Snappy) for
  // compressed answers.
  ReadAnswerDecoder(const std::optional<SessionKey>& key, SealForm seal,
                    std::shared_ptr<const ClientCrypto> crypto, LegacyAnswerDecoder legacy,
                    const TFileVersion& server_version);

  AnswerForm Form() const;
  bool Keyed() const { return FKey.has_value(); }

  // Restores the plain bytes of answer into out, under the instance's transfer options as the
  // server accepted them (stages), checking everything before a byte counts:
  // - plain: placed + raw bytes (a compressed one: the block, decompressed straight into out
  //   unless hashed, then into the buffer first, so that only checked bytes reach out);
  // - encrypted: the block decrypted (compressed first when CompressedTotalDataSize's bit 31
  //   says so), its padding and sizes its check;
  // - sealed: the block's tag must hold for the request and the header before a byte of it is
  //   looked at: an answer altered anywhere, or given to this request from another, is kBad.
  // With stages.hashed the CRC-32 of the plain bytes must be hdr.Hash (a keyed answer with
  // hash 0 carries none). A hostile answer gives kBad, kEnd or kOverrun and never touches
  // memory outside out and the decoder's buffer.
  RestoredRead Restore(const ReceivedRead& answer, AnswerStages stages, std::span<uint8_t> out);
  // Takes over before's buffer, so that the decoder of a new instance does not grow one
  // again; before keeps none.
  void KeepBufferOf(ReadAnswerDecoder& before) { FScratch = std::move(before.FScratch); }

 private:
  RestoredRead RestoreClear(const ReceivedRead& answer, bool hashed, std::span<uint8_t> out);
  RestoredRead RestoreKeyed(const ReceivedRead& answer, bool hashed, std::span<uint8_t> out);
  // Decompresses block into out (SynLZ, or the legacy decoder for an old server): whether it
  // gave exactly out.size() bytes.
  bool Decompress(std::span<const uint8_t> block, std::span<uint8_t> out) const;

  std::optional<SessionKey> FKey;
  std::optional<AnswerSeal> FSeal;
  std::shared_ptr<const ClientCrypto> FCrypto;
  LegacyAnswerDecoder FLegacy;
  bool FLegacyServer = false;
  std::vector<uint8_t> FScratch;  // decrypted or decompressed bytes before they are checked
};

// Decodes a session's own answers, chosen at the handshake: plain (no key), encrypted or
// sealed, with the client's crypto for the keys that come RSA-encrypted (null when plain),
// and makes the read decoder of each instance opened in it. nullopt: the answer is not whole
// (it does not decode, its key does not decrypt, its seal does not hold).
class SessionAnswerDecoder {
 public:
  SessionAnswerDecoder() = default;
  // seal: the seal the handshake chose; crypto: the client's keys in a keyed session, null in
  // a plain one (which is then plain whatever seal says). legacy and server_version: for the
  // compressed read answers of old servers (Snappy).
  SessionAnswerDecoder(SealForm seal, std::shared_ptr<const ClientCrypto> crypto,
                       LegacyAnswerDecoder legacy, const TFileVersion& server_version)
      : FSeal(crypto ? seal : SealForm::kNone),
        FCrypto(std::move(crypto)),
        FLegacy(std::move(legacy)),
        FServerVersion(server_version) {}
  AnswerForm Form() const;

  // The read decoder of an instance opened with key (OpenKey; none in the plain form).
  ReadAnswerDecoder Instance(const std::optional<SessionKey>& key) const {
    return ReadAnswerDecoder(key, FSeal, FCrypto, FLegacy, FServerVersion);
  }

  // The drive record of details answer payload (request req_id for drive index).
  std::optional<std::vector<uint8_t>> Details(std::span<const uint8_t> payload, int32_t req_id,
                                              int32_t index) const;
  // The int32 answers; sealed only in the sealed form (the others: the int32 alone).
  std::optional<int32_t> Count(std::span<const uint8_t> payload, int32_t req_id) const;
  std::optional<int32_t> Find(std::span<const uint8_t> payload, int32_t req_id,
                              std::span<const uint8_t> name_asked) const;
  // The instance key of an open answer (request req_id for drive index): none in the plain
  // form; encrypted, its key text decrypted; sealed, only once the seal held. drive_name
  // (optional) receives the device name of the drive opened that the seal carries: empty
  // unless sealed, and from a sealing server from before, which sealed no name.
  std::optional<SessionKey> OpenKey(const OpenDriveAnswer& answer, int32_t req_id, int32_t index,
                                    std::string* drive_name = nullptr) const;

 private:
  // The session key of a key text; nullopt when it does not decrypt to 32 bytes.
  std::optional<SessionKey> KeyOf(std::string_view key_text) const;
  std::optional<int32_t> SealedValue(
      std::span<const uint8_t> payload,
      const std::function<std::vector<uint8_t>(int32_t value, std::string_view key_text)>& covered)
      const;

  SealForm FSeal = SealForm::kNone;
  std::shared_ptr<const ClientCrypto> FCrypto;
  LegacyAnswerDecoder FLegacy;
  TFileVersion FServerVersion;
};

}  // namespace ds
