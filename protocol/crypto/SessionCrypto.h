#pragma once
// SessionCrypto: the encryption of a stream session, shared by the server and the client
// (RSA-OAEP for the session key, AES-256-CBC for the data). Bad input never throws: it gives
// nullopt (or 0); only a failing random source raises ECryptoError. Every function and const
// member is safe from any thread; a key object may be shared by threads once loaded.
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/Exceptions.h"

namespace ds {

class ECryptoError : public Exception {
 public:
  using Exception::Exception;
};

// Conventions, identical on both sides:
// - A session key is 32 bytes from the cryptographic random source, each byte in 1..255.
//   Those 32 bytes are the AES-256 key and, unchanged, the RSA plaintext that carries it.
// - RSA is OAEP with SHA-256 and MGF1-SHA-256 and an empty label, with the public key of the
//   server's "public_key.pem" and the private key of the client's "private_key.pem" (PEM).
//   The client tag's RSA plaintext is its ASCII bytes.
// - RSA ciphertexts travel as hexadecimal text, written upper case, read in either case.
// - AES-256 in CBC mode, PKCS#7 padding (1..16 bytes, always present), a fresh 16-byte
//   initialisation vector from the random source written in front of the ciphertext: a plain
//   text of n bytes becomes 16 + 16 x (n div 16 + 1) bytes.
constexpr size_t kSessionKeySize = 32;
constexpr size_t kAesBlockSize = 16;
constexpr size_t kAesIvSize = 16;

using SessionKey = std::array<uint8_t, kSessionKeySize>;

// Fills out from the cryptographic random source; raises ECryptoError when it fails.
void RandomBytes(std::span<uint8_t> out);
// A fresh session key: 32 random bytes, each in 1..255.
SessionKey NewSessionKey();
// The session key in a 32-byte text (as an RSA decryption hands it back); nullopt when the
// text is not 32 bytes long.
std::optional<SessionKey> SessionKeyFromBytes(std::span<const uint8_t> bytes);

// Upper-case hexadecimal text of the bytes.
std::string HexEncode(std::span<const uint8_t> bytes);
// The bytes of a hexadecimal text in either case; nullopt for an odd length or a character
// that is not a hexadecimal digit.
std::optional<std::vector<uint8_t>> HexDecode(std::string_view text);

// AES-256-CBC with the initialisation vector in front.

// The length of the encrypted form of plain_size bytes: 16 + 16 x (plain_size div 16 + 1).
constexpr size_t AesEncryptedLength(size_t plain_size) {
  return kAesIvSize + kAesBlockSize * (plain_size / kAesBlockSize + 1);
}
// Encrypts plain under key into out with a fresh initialisation vector and returns the
// length written, AesEncryptedLength(plain.size()); 0 when out is smaller than that or the
// cipher fails. plain and out must not overlap.
size_t AesEncrypt(const SessionKey& key, std::span<const uint8_t> plain, std::span<uint8_t> out);
std::vector<uint8_t> AesEncrypt(const SessionKey& key, std::span<const uint8_t> plain);
// Decrypts initialisation vector and ciphertext into out and returns the plain length;
// nullopt when sealed is not 16 + a positive multiple of 16 bytes, the padding is not valid
// PKCS#7 (wrong key, damaged data) or out cannot hold the plain text (it needs
// sealed.size() - 16 bytes; the plain text is at least one byte shorter).
std::optional<size_t> AesDecrypt(const SessionKey& key, std::span<const uint8_t> sealed,
                                 std::span<uint8_t> out);
std::optional<std::vector<uint8_t>> AesDecrypt(const SessionKey& key,
                                               std::span<const uint8_t> sealed);

// Sealed answers: AES-256-GCM under a key of their own, derived from the session key of the
// instance (or of the drive details) with HMAC-SHA-256, so that the key that encrypts CBC
// answers for peers from before never serves another mode. A sealed block is a fresh 12-byte
// nonce from the random source, the ciphertext (as long as the plain text: no padding) and
// the 16-byte tag over the ciphertext and what the caller names beside it (the request id,
// the instance, the range asked, the answer header): a block altered anywhere, or taken from
// another answer, fails its tag. The tag is checked (by the cipher, in constant time) before
// any decrypted byte is handed out; a block that fails gives nothing.
constexpr size_t kSealNonceSize = 12;
constexpr size_t kSealTagSize = 16;
constexpr size_t kSealOverhead = kSealNonceSize + kSealTagSize;
using SealKey = std::array<uint8_t, 32>;

// The key that seals the answers under session key (HMAC-SHA-256 of a label of its own);
// raises ECryptoError when the digest fails.
SealKey AnswerSealKey(std::span<const uint8_t, kSessionKeySize> key);
// Seals plain with covered beside it into out: nonce, ciphertext, tag. Returns
// plain.size() + kSealOverhead, or 0 when out is smaller than that or the cipher fails.
// plain and out must not overlap.
size_t SealAnswer(const SealKey& key, std::span<const uint8_t> covered,
                  std::span<const uint8_t> plain, std::span<uint8_t> out);
std::vector<uint8_t> SealAnswer(const SealKey& key, std::span<const uint8_t> covered,
                                std::span<const uint8_t> plain);
// The plain text of a sealed block whose tag holds for covered, written to the start of out
// (which needs sealed.size() - kSealOverhead bytes); nullopt when the block is shorter than
// kSealOverhead, out too small or the tag fails. out holds nothing usable then.
std::optional<size_t> OpenSealedAnswer(const SealKey& key, std::span<const uint8_t> covered,
                                       std::span<const uint8_t> sealed, std::span<uint8_t> out);
std::optional<std::vector<uint8_t>> OpenSealedAnswer(const SealKey& key,
                                                     std::span<const uint8_t> covered,
                                                     std::span<const uint8_t> sealed);

// The seal of an address-change notice: the first kNoticeSealSize bytes of HMAC-SHA-256 under
// a secret that the client and the server share from their handshake, over the notice's server
// instance GUID and new address, and with order over the notice's place among the server's
// notices too (a label of its own: no seal without order is one with it). Only a holder of the
// secret makes a seal that matches, and none made for one address, instance or order matches
// another.
constexpr size_t kNoticeSealSize = 16;
using NoticeSeal = std::array<uint8_t, kNoticeSealSize>;
// Raises ECryptoError when the digest fails.
NoticeSeal SealAddressNotice(std::span<const uint8_t> secret, std::span<const uint8_t, 16> instance,
                             std::string_view address,
                             std::optional<uint64_t> order = std::nullopt);
// Whether seal is the seal of that notice under secret (compared in constant time); false for a
// seal of another length.
bool AddressNoticeSealed(std::span<const uint8_t> secret, std::span<const uint8_t, 16> instance,
                         std::string_view address, std::span<const uint8_t> seal,
                         std::optional<uint64_t> order = std::nullopt);

// RSA-OAEP-SHA-256.

// A public RSA key. Encrypting uses no shared mutable state, so one key serves any thread.
class RsaPublicKey {
 public:
  RsaPublicKey(RsaPublicKey&&) noexcept;
  RsaPublicKey& operator=(RsaPublicKey&&) noexcept;
  ~RsaPublicKey();

  // nullopt when the text holds no RSA public key in PEM ("BEGIN PUBLIC KEY" or
  // "BEGIN RSA PUBLIC KEY").
  // The server reads its key file only through its key's folder checks (ServerKey), so no
  // call here reads a public key by path.
  static std::optional<RsaPublicKey> FromPem(std::string_view pem);

  // The key's modulus in bytes: the length of every ciphertext (256 for 2048 bits).
  size_t Size() const;
  // The key's modulus in bits (2048, 4096, ...).
  int32_t Bits() const;
  // nullopt when plain is too long for the key (more than Size() - 66 bytes) or the cipher
  // fails.
  std::optional<std::vector<uint8_t>> Encrypt(std::span<const uint8_t> plain) const;
  // The ciphertext's upper-case hexadecimal text.
  std::optional<std::string> EncryptToHex(std::span<const uint8_t> plain) const;

 private:
  struct Impl;
  explicit RsaPublicKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> FImpl;
};

// A private RSA key.
class RsaPrivateKey {
 public:
  RsaPrivateKey(RsaPrivateKey&&) noexcept;
  RsaPrivateKey& operator=(RsaPrivateKey&&) noexcept;
  ~RsaPrivateKey();

  // nullopt when the text holds no unencrypted RSA private key in PEM.
  static std::optional<RsaPrivateKey> FromPem(std::string_view pem);
  // As FromPem, from a regular file (a FIFO, a folder or a device: nullopt, nothing read).
  static std::optional<RsaPrivateKey> LoadPemFile(const std::string& path);

  size_t Size() const;
  // nullopt when the ciphertext does not decrypt under this key.
  std::optional<std::vector<uint8_t>> Decrypt(std::span<const uint8_t> cipher) const;
  // Decodes the hexadecimal text first; nullopt when it is not hexadecimal or does not
  // decrypt.
  std::optional<std::vector<uint8_t>> DecryptHex(std::string_view hex) const;

 private:
  struct Impl;
  explicit RsaPrivateKey(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> FImpl;
};

// A new RSA key pair of the given size in bits, as PEM texts (public key as "BEGIN PUBLIC
// KEY", private key as unencrypted PKCS#8). For tests and key set-up; raises ECryptoError
// when the key cannot be made.
struct RsaPemPair {
  std::string public_pem;
  std::string private_pem;
};
RsaPemPair GenerateRsaKeyPair(int bits);

}  // namespace ds
