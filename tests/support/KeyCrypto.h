#pragma once
// A client's crypto over a private key held elsewhere, as the client's keyring makes it from its
// key file: for tests that decode keyed answers without a key file. The key must outlive it.
//   KeyCrypto crypto(*RsaPrivateKey::FromPem(pem));   // the key kept by the test
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "protocol/crypto/ClientCrypto.h"
#include "protocol/crypto/SessionCrypto.h"

namespace ds::testing {

class KeyCrypto final : public ClientCrypto {
 public:
  explicit KeyCrypto(const RsaPrivateKey& key) : FKey(key) {}
  std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex) const override {
    return FKey.DecryptHex(hex);
  }
  std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> block) const override {
    const auto session = SessionKeyFromBytes(key);
    if (!session) return std::nullopt;
    return ds::AesDecrypt(*session, block);
  }

 private:
  const RsaPrivateKey& FKey;
};

}  // namespace ds::testing
