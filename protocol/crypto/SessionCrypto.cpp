/*
 * Provides the session's symmetric and public-key primitives over OpenSSL: HMAC-SHA-256 seals for
 * address notices and for deriving the answer seal key, AES-256-GCM sealing of answers,
 * AES-256-CBC encryption, RSA-OAEP key wrapping carried as hexadecimal text, and key and
 * random-byte generation. The OpenSSL handles are held in unique_ptrs with matching deleters, so
 * every early return frees them. Each routine returns 0 or nullopt on bad input or a failed
 * library call, and throws ECryptoError only where a result cannot be produced at all (HMAC, the
 * random source, key generation). The span overloads write into caller buffers; the vector
 * overloads size a buffer and forward to them.
 */
#include "protocol/crypto/SessionCrypto.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <climits>

#include "platform/Files.h"

namespace ds {

namespace {

// Deleter for unique_ptr; this and the three deleters below let every early return release its
// OpenSSL object.
struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using BioPtr = std::unique_ptr<BIO, BioFree>;

// PEM texts are a few kilobytes; a longer one is not a key.
constexpr size_t kMaxPemSize = 64 * 1024;

// Wraps text in a read-only memory BIO that refers to text's bytes, so text must outlive the BIO.
// The size cap also keeps the cast to int in range.
BioPtr MemoryBio(std::string_view text) {
  if (text.size() > kMaxPemSize) return nullptr;
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// A null key is not RSA, so callers can pass a failed load straight in.
bool IsRsa(const EVP_PKEY* key) { return key && EVP_PKEY_base_id(key) == EVP_PKEY_RSA; }

// OAEP with SHA-256 for the hash and MGF1, empty label.
bool SetOaep(EVP_PKEY_CTX* ctx) {
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0;
}

// Value of one hexadecimal digit in either letter case, or -1 for any other character; HexDecode
// rejects the whole text on -1.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

NoticeSeal SealAddressNotice(std::span<const uint8_t> secret, std::span<const uint8_t, 16> instance,
                             std::string_view address, std::optional<uint64_t> order) {
  // What is sealed: a label of its own (no seal of anything else is one of a notice), the
  // GUID, the order when given, the address's length and the address.
  static constexpr std::string_view kLabel = "address notice";
  // The two labels differ, so an ordered seal can never match an unordered one for the same GUID
  // and address.
  static constexpr std::string_view kOrderedLabel = "ordered address notice";
  const std::string_view label = order ? kOrderedLabel : kLabel;
  std::vector<uint8_t> message(label.begin(), label.end());
  message.insert(message.end(), instance.begin(), instance.end());
  if (order) {
    // The order is appended as 8 bytes, least significant first; for example, order 1 gives 01 00
    // 00 00 00 00 00 00.
    for (int shift = 0; shift < 64; shift += 8)
      message.push_back(static_cast<uint8_t>(*order >> shift));
  }
  const auto length = static_cast<uint32_t>(address.size());
  // The address length goes in as 4 little-endian bytes, so that "ab" gives 02 00 00 00 before its
  // bytes; the length keeps the boundary between fields unambiguous.
  for (int shift = 0; shift < 32; shift += 8)
    message.push_back(static_cast<uint8_t>(length >> shift));
  message.insert(message.end(), address.begin(), address.end());
  std::array<uint8_t, 32> digest{};
  size_t written = 0;
  // An empty secret is a key of no bytes, which HMAC takes.
  static const uint8_t kNoByte = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr,
                secret.empty() ? &kNoByte : secret.data(), secret.size(), message.data(),
                message.size(), digest.data(), digest.size(), &written) == nullptr ||
      written != digest.size()) {
    throw ECryptoError("HMAC-SHA-256 failed");
  }
  NoticeSeal seal{};
  // The seal is the leading seal.size() bytes of the 32-byte digest.
  std::copy_n(digest.begin(), seal.size(), seal.begin());
  return seal;
}

bool AddressNoticeSealed(std::span<const uint8_t> secret, std::span<const uint8_t, 16> instance,
                         std::string_view address, std::span<const uint8_t> seal,
                         std::optional<uint64_t> order) {
  // A seal of the wrong size is refused before any HMAC is computed.
  if (seal.size() != kNoticeSealSize) return false;
  const NoticeSeal expected = SealAddressNotice(secret, instance, address, order);
  // The expected seal is recomputed and compared with CRYPTO_memcmp, whose time does not depend on
  // where the bytes differ.
  return CRYPTO_memcmp(expected.data(), seal.data(), expected.size()) == 0;
}

// Derives the AES-256-GCM key for SealAnswer and OpenSealedAnswer as HMAC-SHA-256 of a fixed label
// under the session key, so the sealing key is never the session key itself.
SealKey AnswerSealKey(std::span<const uint8_t, kSessionKeySize> key) {
  static constexpr std::string_view kLabel = "sealed answers";
  SealKey sealed{};
  size_t written = 0;
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                reinterpret_cast<const uint8_t*>(kLabel.data()), kLabel.size(), sealed.data(),
                sealed.size(), &written) == nullptr ||
      written != sealed.size()) {
    throw ECryptoError("HMAC-SHA-256 failed");
  }
  return sealed;
}

// Writes out as nonce, then ciphertext of plain.size() bytes, then the GCM tag, and returns that
// total, or 0 on any failure. covered is authenticated but neither encrypted nor written, so the
// opener must pass the same covered bytes.
size_t SealAnswer(const SealKey& key, std::span<const uint8_t> covered,
                  std::span<const uint8_t> plain, std::span<uint8_t> out) {
  // The int limits matter because OpenSSL update calls take int lengths; out must hold the
  // plaintext plus the nonce and tag overhead.
  if (plain.size() > static_cast<size_t>(INT_MAX) - kSealOverhead ||
      covered.size() > static_cast<size_t>(INT_MAX) || out.size() < plain.size() + kSealOverhead)
    return 0;
  const std::span<uint8_t> nonce = out.first(kSealNonceSize);
  // A fresh random nonce for each seal; GCM must never use a nonce twice under one key.
  RandomBytes(nonce);
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  uint8_t* dst = out.data() + kSealNonceSize;
  // covered is fed with a null output (additional authenticated data) before the plaintext. An
  // empty covered or plain skips its update call, so an empty answer still gets a tag over
  // covered.
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
      (!covered.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, covered.data(),
                                             static_cast<int>(covered.size())) != 1) ||
      (!plain.empty() &&
       EVP_EncryptUpdate(ctx.get(), dst, &n, plain.data(), static_cast<int>(plain.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), dst + plain.size(), &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kSealTagSize),
                          dst + plain.size()) != 1) {
    return 0;
  }
  return plain.size() + kSealOverhead;
}

// An empty result means sealing failed, since even an empty plaintext seals to the nonce plus tag.
std::vector<uint8_t> SealAnswer(const SealKey& key, std::span<const uint8_t> covered,
                                std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(plain.size() + kSealOverhead);
  out.resize(SealAnswer(key, covered, plain, out));
  return out;
}

// Reverses SealAnswer: the nonce is read from the front, the tag from the last bytes, and the
// ciphertext between them is decrypted into out. Returns the plaintext length, or nullopt on a bad
// length, a small out, or a failed tag check.
std::optional<size_t> OpenSealedAnswer(const SealKey& key, std::span<const uint8_t> covered,
                                       std::span<const uint8_t> sealed, std::span<uint8_t> out) {
  if (sealed.size() < kSealOverhead || sealed.size() > static_cast<size_t>(INT_MAX) ||
      covered.size() > static_cast<size_t>(INT_MAX))
    return std::nullopt;
  // For example, a 40-byte sealed buffer with an overhead of 28 holds a 12-byte plaintext.
  const size_t length = sealed.size() - kSealOverhead;
  if (out.size() < length) return std::nullopt;
  const uint8_t* cipher = sealed.data() + kSealNonceSize;
  // The tag is copied: the cipher's control call takes a pointer it may write through.
  std::array<uint8_t, kSealTagSize> tag{};
  std::copy_n(cipher + length, tag.size(), tag.begin());
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  int n = 0;
  // The decrypted bytes go to out alone and count only once the final call has compared the
  // tag (in constant time); a failed compare gives nothing back.
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), sealed.data()) != 1 ||
      (!covered.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, covered.data(),
                                             static_cast<int>(covered.size())) != 1) ||
      (length > 0 &&
       EVP_DecryptUpdate(ctx.get(), out.data(), &n, cipher, static_cast<int>(length)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(tag.size()),
                          tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + length, &n) != 1) {
    return std::nullopt;
  }
  return length;
}

// The buffer is sized to the exact plaintext length, which the span overload requires.
std::optional<std::vector<uint8_t>> OpenSealedAnswer(const SealKey& key,
                                                     std::span<const uint8_t> covered,
                                                     std::span<const uint8_t> sealed) {
  if (sealed.size() < kSealOverhead) return std::nullopt;
  std::vector<uint8_t> out(sealed.size() - kSealOverhead);
  if (!OpenSealedAnswer(key, covered, sealed, out)) return std::nullopt;
  return out;
}

// An empty out draws nothing.
void RandomBytes(std::span<uint8_t> out) {
  // RAND_bytes takes an int count: fill large buffers in pieces.
  size_t done = 0;
  while (done < out.size()) {
    const size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
      throw ECryptoError("the random source failed");
    done += n;
  }
}

SessionKey NewSessionKey() {
  SessionKey key{};
  RandomBytes(key);
  // A zero byte is drawn again, so that every byte is uniform over 1..255.
  for (uint8_t& b : key) {
    while (b == 0) RandomBytes({&b, 1});
  }
  return key;
}

// Accepts only exactly kSessionKeySize bytes; the bytes are not checked against the nonzero rule
// that NewSessionKey keeps.
std::optional<SessionKey> SessionKeyFromBytes(std::span<const uint8_t> bytes) {
  if (bytes.size() != kSessionKeySize) return std::nullopt;
  SessionKey key{};
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return key;
}

// Two uppercase digits per byte, high nibble first; 0xA5 becomes "A5".
std::string HexEncode(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text(bytes.size() * 2, '0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    text[2 * i] = kDigits[bytes[i] >> 4];
    text[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return text;
}

// Odd-length text or any non-hex character gives nullopt; empty text gives an empty vector.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<uint8_t> bytes(text.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    const int hi = HexValue(text[2 * i]);
    const int lo = HexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return bytes;
}

// Writes a random IV followed by the CBC ciphertext with PKCS#7 padding, which always adds 1 to 16
// bytes (20 bytes of plain become 32). Returns the total length, or 0 on failure.
size_t AesEncrypt(const SessionKey& key, std::span<const uint8_t> plain, std::span<uint8_t> out) {
  const size_t total = AesEncryptedLength(plain.size());
  // The INT_MAX margin leaves room for the padding block in OpenSSL's int lengths.
  if (out.size() < total || plain.size() > static_cast<size_t>(INT_MAX - 2 * kAesBlockSize))
    return 0;
  // The IV is the first bytes of out, and the same bytes are then passed to the cipher init.
  RandomBytes(out.first(kAesIvSize));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), out.data()) != 1)
    return 0;
  int n1 = 0;
  int n2 = 0;
  uint8_t* dst = out.data() + kAesIvSize;
  if (EVP_EncryptUpdate(ctx.get(), dst, &n1, plain.data(), static_cast<int>(plain.size())) != 1)
    return 0;
  if (EVP_EncryptFinal_ex(ctx.get(), dst + n1, &n2) != 1) return 0;
  // The bytes actually written must equal AesEncryptedLength; any mismatch is treated as failure
  // rather than returning a length that misstates the buffer.
  if (kAesIvSize + static_cast<size_t>(n1) + static_cast<size_t>(n2) != total) return 0;
  return total;
}

std::vector<uint8_t> AesEncrypt(const SessionKey& key, std::span<const uint8_t> plain) {
  std::vector<uint8_t> out(AesEncryptedLength(plain.size()));
  out.resize(AesEncrypt(key, plain, out));
  return out;
}

// sealed must be the IV plus at least one whole cipher block, and a multiple of the block size;
// for example, 48 bytes leave 32 bytes of ciphertext, which may decrypt to at most 31 bytes.
std::optional<size_t> AesDecrypt(const SessionKey& key, std::span<const uint8_t> sealed,
                                 std::span<uint8_t> out) {
  if (sealed.size() < kAesIvSize + kAesBlockSize || sealed.size() % kAesBlockSize != 0 ||
      sealed.size() > static_cast<size_t>(INT_MAX))
    return std::nullopt;
  const size_t cipher_size = sealed.size() - kAesIvSize;
  // OpenSSL may write a whole block more than the final plain length before the padding
  // check; out must hold the cipher text's length.
  if (out.size() < cipher_size) return std::nullopt;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), sealed.data()) != 1)
    return std::nullopt;
  int n1 = 0;
  int n2 = 0;
  if (EVP_DecryptUpdate(ctx.get(), out.data(), &n1, sealed.data() + kAesIvSize,
                        static_cast<int>(cipher_size)) != 1)
    return std::nullopt;
  // The final call strips and checks the padding; a bad pad returns nullopt and nothing counts as
  // plaintext.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + n1, &n2) != 1) return std::nullopt;
  return static_cast<size_t>(n1) + static_cast<size_t>(n2);
}

// out is sized to the whole ciphertext, as the span overload requires, then trimmed to the
// plaintext length.
std::optional<std::vector<uint8_t>> AesDecrypt(const SessionKey& key,
                                               std::span<const uint8_t> sealed) {
  if (sealed.size() < kAesIvSize) return std::nullopt;
  std::vector<uint8_t> out(sealed.size() - kAesIvSize);
  const auto n = AesDecrypt(key, sealed, out);
  if (!n) return std::nullopt;
  out.resize(*n);
  return out;
}

// ---------------------------------------------------------------------------------------
// RSA

struct RsaPublicKey::Impl {
  PkeyPtr key;
};

// The Impl owns the EVP_PKEY; the defaulted moves and destructor are defined here, where Impl is
// complete.
RsaPublicKey::RsaPublicKey(std::unique_ptr<Impl> impl) : FImpl(std::move(impl)) {}
RsaPublicKey::RsaPublicKey(RsaPublicKey&&) noexcept = default;
RsaPublicKey& RsaPublicKey::operator=(RsaPublicKey&&) noexcept = default;
RsaPublicKey::~RsaPublicKey() = default;

// Parses a PEM public key and accepts it only if it is RSA; text over kMaxPemSize, text that does
// not decode, and other key types all give nullopt.
std::optional<RsaPublicKey> RsaPublicKey::FromPem(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return std::nullopt;
  // Either PEM form: "BEGIN PUBLIC KEY" or the older "BEGIN RSA PUBLIC KEY".
  EVP_PKEY* raw = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, decltype(&OSSL_DECODER_CTX_free)> decoder(
      OSSL_DECODER_CTX_new_for_pkey(&raw, "PEM", nullptr, "RSA", EVP_PKEY_PUBLIC_KEY, nullptr,
                                    nullptr),
      &OSSL_DECODER_CTX_free);
  // The decoder fills raw only on success, and ownership passes to PkeyPtr immediately after.
  if (!decoder || OSSL_DECODER_from_bio(decoder.get(), bio.get()) != 1) return std::nullopt;
  PkeyPtr key(raw);
  if (!IsRsa(key.get())) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return RsaPublicKey(std::move(impl));
}

// The modulus size in bytes, which is also the length of every ciphertext; for example, a 2048-bit
// key gives 256 bytes, or 512 hex characters.
size_t RsaPublicKey::Size() const {
  return static_cast<size_t>(EVP_PKEY_get_size(FImpl->key.get()));
}

int32_t RsaPublicKey::Bits() const { return EVP_PKEY_get_bits(FImpl->key.get()); }

// OAEP encryption in two calls: the first reports the largest output length, the second writes and
// sets the actual length, which the vector is trimmed to. Input too long for the key fails as
// nullopt.
std::optional<std::vector<uint8_t>> RsaPublicKey::Encrypt(std::span<const uint8_t> plain) const {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(FImpl->key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get())) return std::nullopt;
  size_t length = 0;
  if (EVP_PKEY_encrypt(ctx.get(), nullptr, &length, plain.data(), plain.size()) <= 0)
    return std::nullopt;
  std::vector<uint8_t> out(length);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &length, plain.data(), plain.size()) <= 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

std::optional<std::string> RsaPublicKey::EncryptToHex(std::span<const uint8_t> plain) const {
  const auto cipher = Encrypt(plain);
  if (!cipher) return std::nullopt;
  return HexEncode(*cipher);
}

// Owns the private EVP_PKEY, like RsaPublicKey::Impl.
struct RsaPrivateKey::Impl {
  PkeyPtr key;
};

RsaPrivateKey::RsaPrivateKey(std::unique_ptr<Impl> impl) : FImpl(std::move(impl)) {}
RsaPrivateKey::RsaPrivateKey(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey& RsaPrivateKey::operator=(RsaPrivateKey&&) noexcept = default;
RsaPrivateKey::~RsaPrivateKey() = default;

std::optional<RsaPrivateKey> RsaPrivateKey::FromPem(std::string_view pem) {
  BioPtr bio = MemoryBio(pem);
  if (!bio) return std::nullopt;
  // An empty pass phrase: an encrypted key file is refused rather than asked for.
  static char kNoPass[] = "";
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, kNoPass));
  if (!IsRsa(key.get())) return std::nullopt;
  auto impl = std::make_unique<Impl>();
  impl->key = std::move(key);
  return RsaPrivateKey(std::move(impl));
}

std::optional<RsaPrivateKey> RsaPrivateKey::LoadPemFile(const std::string& path) {
  // Only a regular file: a FIFO or a device would hold the load for as long as its writer
  // pleases.
  const auto text = ReadRegularFile(path, kMaxPemSize);
  if (!text) return std::nullopt;
  return FromPem(*text);
}

size_t RsaPrivateKey::Size() const {
  return static_cast<size_t>(EVP_PKEY_get_size(FImpl->key.get()));
}

std::optional<std::vector<uint8_t>> RsaPrivateKey::Decrypt(std::span<const uint8_t> cipher) const {
  // A ciphertext that is not exactly the modulus size is refused before OpenSSL is called.
  if (cipher.size() != Size()) return std::nullopt;
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(FImpl->key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !SetOaep(ctx.get())) return std::nullopt;
  size_t length = 0;
  if (EVP_PKEY_decrypt(ctx.get(), nullptr, &length, cipher.data(), cipher.size()) <= 0)
    return std::nullopt;
  std::vector<uint8_t> out(length);
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &length, cipher.data(), cipher.size()) <= 0)
    return std::nullopt;
  out.resize(length);
  return out;
}

// Hex text that does not decode (odd length, non-hex character) and ciphertext that does not
// decrypt both give nullopt.
std::optional<std::vector<uint8_t>> RsaPrivateKey::DecryptHex(std::string_view hex) const {
  const auto cipher = HexDecode(hex);
  if (!cipher) return std::nullopt;
  return Decrypt(*cipher);
}

// Generates a key of the given bits and returns both halves as PEM text, the private one
// unencrypted; throws if generation or writing fails.
RsaPemPair GenerateRsaKeyPair(int bits) {
  PkeyPtr key(EVP_RSA_gen(static_cast<unsigned>(bits)));
  if (!key) throw ECryptoError("the RSA key could not be made");
  RsaPemPair pair;
  // Copies whatever the memory BIO holds into a string; a non-positive length yields an empty
  // string.
  auto to_text = [](BIO* bio) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    return std::string(data, n > 0 ? static_cast<size_t>(n) : 0);
  };
  BioPtr pub(BIO_new(BIO_s_mem()));
  BioPtr priv(BIO_new(BIO_s_mem()));
  if (!pub || !priv || PEM_write_bio_PUBKEY(pub.get(), key.get()) != 1 ||
      PEM_write_bio_PrivateKey(priv.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    throw ECryptoError("the RSA key could not be written");
  pair.public_pem = to_text(pub.get());
  pair.private_pem = to_text(priv.get());
  return pair;
}

}  // namespace ds
