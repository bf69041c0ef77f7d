#pragma once
// ClientCrypto: the decryption a client holding the private key performs on the answers of a
// keyed server (RSA for the keys that come as hexadecimal text, AES-256-CBC for the encrypted
// answers), as an interface: the client's keyring implements it over SessionCrypto, and the
// answer codec (protocol/codec/AnswerCodec) calls it. Implementations are safe from any thread.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace ds {

// The decryption the stream client performs. Tests give the stream client a stand-in.
class ClientCrypto {
 public:
  virtual ~ClientCrypto() = default;
  // The plaintext of hexadecimal RSA ciphertext text (either letter case); nullopt when the
  // text is no hexadecimal text or does not decrypt with the key.
  virtual std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex_text) const = 0;
  // The plaintext of an AES-256-CBC block (the 16-byte initialisation vector, then the
  // PKCS#7-padded ciphertext) under key (32 bytes); nullopt when the block is
  // broken (length, padding). The plaintext may be empty.
  virtual std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t> key,
                                                         std::span<const uint8_t> block) const = 0;
  // The same into out, which is grown when too small and never shrunk, so that a buffer kept
  // from answer to answer is neither allocated nor cleared again: the plaintext's length
  // (its bytes at the start of out), nullopt when the block is broken.
  virtual std::optional<size_t> AesDecryptInto(std::span<const uint8_t> key,
                                               std::span<const uint8_t> block,
                                               std::vector<uint8_t>& out) const {
    std::optional<std::vector<uint8_t>> plain = AesDecrypt(key, block);
    if (!plain) return std::nullopt;
    if (out.size() < plain->size()) out.resize(plain->size());
    std::copy(plain->begin(), plain->end(), out.begin());
    return plain->size();
  }
};

}  // namespace ds
