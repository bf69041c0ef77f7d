/*
 * Implements the two ZIP decryptors. The traditional PKWARE cipher advances three 32-bit keys
 * through a CRC-32 table after each plain byte. WinZip AES derives its keys with PBKDF2-HMAC-SHA1,
 * then decrypts with hand-built AES counter mode while feeding the ciphertext to an HMAC-SHA1. A
 * ZipAesDecoder does nothing in Decrypt until Init succeeds. CheckMac finalizes the MAC over every
 * Decrypt call before it, and derived keys and keystream are cleansed.
 */
#include "images/archives/zip/ZipCrypto.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace ds {
namespace {

// Builds the reflected CRC-32 table at compile time: each entry is its index shifted right eight
// times, XORing the polynomial whenever a 1 bit drops out.
constexpr std::array<uint32_t, 256> MakeCrcTable() {
  std::array<uint32_t, 256> table{};
  for (uint32_t n = 0; n < 256; ++n) {
    uint32_t c = n;
    for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? 0xEDB88320 ^ (c >> 1) : c >> 1;
    table[n] = c;
  }
  return table;
}
constexpr std::array<uint32_t, 256> kCrcTable = MakeCrcTable();

// One table step of CRC-32 with no initial or final inversion, since the key schedule works on the
// raw register.
uint32_t CrcByte(uint32_t crc, uint8_t b) { return kCrcTable[(crc ^ b) & 0xFF] ^ (crc >> 8); }

constexpr int32_t kAesRounds = 1000;

}  // namespace

ZipCryptoDecoder::ZipCryptoDecoder(std::string_view password)
    : FKeys{0x12345678, 0x23456789, 0x34567890} {
  // Password bytes go through the same key update as plain bytes; an empty password leaves the
  // three initial keys.
  for (const char c : password) Update(static_cast<uint8_t>(c));
}

void ZipCryptoDecoder::Update(uint8_t plain) {
  FKeys[0] = CrcByte(FKeys[0], plain);
  // Unsigned 32-bit arithmetic wraps here, which the schedule relies on.
  FKeys[1] = (FKeys[1] + (FKeys[0] & 0xFF)) * 134775813 + 1;
  FKeys[2] = CrcByte(FKeys[2], static_cast<uint8_t>(FKeys[1] >> 24));
}

uint8_t ZipCryptoDecoder::DecryptByte(uint8_t c) {
  const uint32_t temp = (FKeys[2] | 2) & 0xFFFF;
  // The keystream byte is bits 8..15 of temp * (temp ^ 1), taken from the low 16 bits of key 2.
  const auto plain = static_cast<uint8_t>(c ^ static_cast<uint8_t>((temp * (temp ^ 1)) >> 8));
  // The keys advance on the plain byte, so bytes must be decrypted in stream order: the header
  // first, then the data, through the same object.
  Update(plain);
  return plain;
}

bool ZipCryptoDecoder::CheckHeader(std::span<uint8_t, 12> header, uint8_t check_byte) {
  // Decrypting the header advances the keys, so Decrypt must follow CheckHeader on this object;
  // one matching byte does not prove the password.
  for (uint8_t& b : header) b = DecryptByte(b);
  return header[11] == check_byte;
}

void ZipCryptoDecoder::Decrypt(std::span<uint8_t> data) {
  for (uint8_t& b : data) b = DecryptByte(b);
}

struct ZipAesDecoder::State {
  EVP_CIPHER_CTX* cipher = nullptr;
  EVP_MAC* mac_algorithm = nullptr;
  EVP_MAC_CTX* mac = nullptr;
  std::array<uint8_t, 16> counter{};
  std::array<uint8_t, 16> keystream{};
  // Starts full so the first byte Decrypt handles increments the counter and encrypts a fresh
  // block.
  int32_t used = 16;  // keystream bytes consumed
  ~State() {
    EVP_CIPHER_CTX_free(cipher);
    EVP_MAC_CTX_free(mac);
    EVP_MAC_free(mac_algorithm);
    // Also runs for the partly built State that a failed Init drops.
    OPENSSL_cleanse(keystream.data(), keystream.size());
  }
};

ZipAesDecoder::ZipAesDecoder() = default;
ZipAesDecoder::~ZipAesDecoder() = default;

int32_t ZipAesDecoder::SaltLength(int32_t strength) {
  // For example, strength 2 gives 4 + 8 = 12 salt bytes.
  return strength >= 1 && strength <= 3 ? 4 + 4 * strength : 0;
}

bool ZipAesDecoder::Init(std::string_view password, int32_t strength, std::span<const uint8_t> salt,
                         std::span<const uint8_t, 2> verifier) {
  // Strength 1, 2 or 3 gives a 16-, 24- or 32-byte key.
  const int32_t key_length = 8 + 8 * strength;
  if (SaltLength(strength) == 0 || static_cast<int32_t>(salt.size()) != SaltLength(strength)) {
    return false;
  }
  // Layout: AES key, then an HMAC key of the same length, then the 2-byte verifier; strength 3
  // gives 66 bytes.
  std::vector<uint8_t> derived(static_cast<size_t>(2 * key_length + 2));
  bool ok = PKCS5_PBKDF2_HMAC_SHA1(password.data(), static_cast<int>(password.size()), salt.data(),
                                   static_cast<int>(salt.size()), kAesRounds,
                                   static_cast<int>(derived.size()), derived.data()) == 1;
  ok = ok && derived[derived.size() - 2] == verifier[0] &&
       derived[derived.size() - 1] == verifier[1];
  if (ok) {
    auto state = std::make_unique<State>();
    // ECB only supplies single-block encryption; Decrypt builds counter mode from it.
    const EVP_CIPHER* aes = strength == 1   ? EVP_aes_128_ecb()
                            : strength == 2 ? EVP_aes_192_ecb()
                                            : EVP_aes_256_ecb();
    state->cipher = EVP_CIPHER_CTX_new();
    // Counter mode encrypts the counter: the ECB cipher runs forward.
    ok = state->cipher != nullptr &&
         EVP_EncryptInit_ex(state->cipher, aes, nullptr, derived.data(), nullptr) == 1 &&
         EVP_CIPHER_CTX_set_padding(state->cipher, 0) == 1;
    state->mac_algorithm = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    state->mac = state->mac_algorithm ? EVP_MAC_CTX_new(state->mac_algorithm) : nullptr;
    // A mutable array, because OSSL_PARAM_construct_utf8_string takes a non-const char pointer.
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_END};
    ok = ok && state->mac != nullptr &&
         EVP_MAC_init(state->mac, derived.data() + key_length, static_cast<size_t>(key_length),
                      params) == 1;
    // Only a fully initialized state is kept; otherwise the local unique_ptr frees whatever was
    // created.
    if (ok) FState = std::move(state);
  }
  OPENSSL_cleanse(derived.data(), derived.size());
  return ok;
}

void ZipAesDecoder::Decrypt(std::span<uint8_t> data) {
  if (!FState) return;
  State& s = *FState;
  // The MAC covers ciphertext, so it must see the bytes before the in-place XOR overwrites them.
  EVP_MAC_update(s.mac, data.data(), data.size());
  for (uint8_t& b : data) {
    if (s.used == 16) {
      // Carry example: a counter starting FF 00 … becomes 00 01 ….
      for (uint8_t& c : s.counter) {  // little-endian increment
        if (++c != 0) break;
      }
      int out_length = 0;
      EVP_EncryptUpdate(s.cipher, s.keystream.data(), &out_length, s.counter.data(), 16);
      s.used = 0;
    }
    b ^= s.keystream[static_cast<size_t>(s.used++)];
  }
}

bool ZipAesDecoder::CheckMac(std::span<const uint8_t> mac) {
  if (!FState || mac.size() != 10) return false;
  uint8_t full[EVP_MAX_MD_SIZE];
  size_t length = 0;
  // Finalizes the MAC over all data passed to Decrypt so far; WinZip stores only the first 10
  // bytes.
  if (EVP_MAC_final(FState->mac, full, &length, sizeof(full)) != 1 || length < 10) return false;
  // CRYPTO_memcmp takes the same time wherever the bytes differ.
  return CRYPTO_memcmp(full, mac.data(), 10) == 0;
}

}  // namespace ds
