// The client's keyring over the session crypto (RSA-OAEP and AES-256-CBC).
#include "client/keys/ClientKeyring.h"
#include "platform/WinError.h"
#include "protocol/crypto/SessionCrypto.h"

namespace ds {
namespace {

// The keyring over a parsed RSA key. RSA decryption goes straight to the key. Both AES methods
// first turn the raw key bytes into a SessionKey and give nullopt when that fails.
class RsaKeyring final : public ClientCrypto {
 public:
  explicit RsaKeyring(RsaPrivateKey key) : FKey(std::move(key)) {}

  std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex_text) const override {
    return FKey.DecryptHex(hex_text);
  }
  std::optional<std::vector<uint8_t>> AesDecrypt(std::span<const uint8_t> key,
                                                 std::span<const uint8_t> block) const override {
    const std::optional<SessionKey> session = SessionKeyFromBytes(key);
    if (!session) return std::nullopt;
    return ds::AesDecrypt(*session, block);
  }
  std::optional<size_t> AesDecryptInto(std::span<const uint8_t> key, std::span<const uint8_t> block,
                                       std::vector<uint8_t>& out) const override {
    const std::optional<SessionKey> session = SessionKeyFromBytes(key);
    // A block shorter than the IV carries no cipher text, and this check also keeps the
    // subtraction below from wrapping.
    if (!session || block.size() < kAesIvSize) return std::nullopt;
    // The cipher writes up to the cipher text's length before it checks the padding.
    const size_t room = block.size() - kAesIvSize;
    if (out.size() < room) out.resize(room);
    return ds::AesDecrypt(*session, block, out);
  }

 private:
  const RsaPrivateKey FKey;
};

}  // namespace

KeyringLoad MakeClientKeyring(const std::string& path, const std::string& pem) {
  std::optional<RsaPrivateKey> key = RsaPrivateKey::FromPem(pem);
  // Unlike the loader's access-denied refusals, a key that does not parse is reported as invalid
  // data.
  if (!key) {
    return {Status(kErrorInvalidData,
                   "private key \"" + path + "\" holds no unencrypted RSA private key in PEM form"),
            nullptr};
  }
  return {Status::Ok(), std::make_shared<RsaKeyring>(std::move(*key))};
}

}  // namespace ds
