#pragma once
// The test server harness's private key as a client's keyring, for the end-to-end tests of a
// keyed server. Holds a reference: the key must outlive the keyring.
//   auto client = TUDPClient_StreamCollector::New(host, port, HarnessKeys(&keyed_harness));
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "client/keys/ClientKeyring.h"
#include "client/stream/UDPDataStreamClient.h"
#include "protocol/crypto/SessionCrypto.h"
#include "tests/server/ServerHarness.h"

namespace ds::testing {

class HarnessKeyring final : public ClientCrypto {
 public:
  explicit HarnessKeyring(const RsaPrivateKey& key) : FKey(key) {}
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

// A client set-up whose keyring is keyed's private key, or no keyring when keyed is null.
inline StreamClientSetup HarnessKeys(const ServerHarness* keyed) {
  StreamClientSetup setup;
  if (keyed == nullptr) {
    setup.keys = [] { return KeyringLoad{}; };
  } else {
    setup.keys = [keyed] {
      return KeyringLoad{{}, std::make_shared<HarnessKeyring>(keyed->private_key())};
    };
  }
  return setup;
}

}  // namespace ds::testing
