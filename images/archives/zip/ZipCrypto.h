#pragma once
// ZipCrypto: the two ZIP encryptions a member reader decrypts (traditional PKWARE and WinZip
// AES); passwords are UTF-8 bytes. Objects belong to one thread; key material is wiped when
// they go.
#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace ds {

// Traditional PKWARE encryption keeps three 32-bit keys updated through CRC-32 by every plain
// byte; a 12-byte header starts the data, whose last byte checks the password.
class ZipCryptoDecoder {
 public:
  explicit ZipCryptoDecoder(std::string_view password);
  // Decrypts the 12-byte header in place; true when its last byte equals check_byte.
  bool CheckHeader(std::span<uint8_t, 12> header, uint8_t check_byte);
  void Decrypt(std::span<uint8_t> data);

 private:
  uint8_t DecryptByte(uint8_t c);
  void Update(uint8_t plain);
  uint32_t FKeys[3];
};

// WinZip AES derives an AES key, an HMAC-SHA1 key and a 2-byte verifier from the password with
// PBKDF2-HMAC-SHA1 (1,000 rounds) over a salt of 8, 12 or 16 bytes, and encrypts with AES in
// counter mode (a little-endian counter starting at 1).
class ZipAesDecoder {
 public:
  // strength 1..3: AES-128, 192, 256.
  ZipAesDecoder();
  ~ZipAesDecoder();
  ZipAesDecoder(const ZipAesDecoder&) = delete;
  ZipAesDecoder& operator=(const ZipAesDecoder&) = delete;

  // The salt length of a strength (8, 12, 16); 0 for another strength.
  static int32_t SaltLength(int32_t strength);
  // Derives the keys; true when the password gives the stored verifier.
  bool Init(std::string_view password, int32_t strength, std::span<const uint8_t> salt,
            std::span<const uint8_t, 2> verifier);
  // Adds ciphertext to the MAC, then decrypts it in place.
  void Decrypt(std::span<uint8_t> data);
  // True when the first 10 bytes of the HMAC-SHA1 of all ciphertext equal mac.
  bool CheckMac(std::span<const uint8_t> mac);

 private:
  struct State;
  std::unique_ptr<State> FState;
};

}  // namespace ds
