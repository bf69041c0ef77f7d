#pragma once
// ClientKeyring: the client's private key ("private_key.pem" in the current folder) and the
// session decryption it gives the stream client. Safe from any thread once loaded.
//   KeyringLoad load = LoadClientKeyring("private_key.pem");
//   if (!load.status.ok()) report(load.status.message());   // present but unusable
//   else if (load.keyring) ...                                // present and usable
//   else ...                                                  // no key file: plain sessions
#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/Status.h"

namespace ds {

// The name of the key file, looked up in the current folder.
inline constexpr std::string_view kClientKeyFileName = "private_key.pem";
// A PEM file larger than this is no RSA key of ours.
inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;
// The AES-256 key of a drive instance or of the drive details.
inline constexpr size_t kSessionKeyBytes = 32;

// The decryption the stream client performs. Tests give the stream client a stand-in.
class ClientCrypto {
 public:
  virtual ~ClientCrypto() = default;
  // The plaintext of hexadecimal RSA ciphertext text (either letter case); nullopt when the
  // text is no hexadecimal text or does not decrypt with the key.
  virtual std::optional<std::vector<uint8_t>> RsaDecryptHex(std::string_view hex_text) const = 0;
  // The plaintext of an AES-256-CBC block (the 16-byte initialisation vector, then the
  // PKCS#7-padded ciphertext) under key (kSessionKeyBytes bytes); nullopt when the block is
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

struct KeyringLoad {
  Status status;                          // not ok: a key file is there but cannot be used
  std::shared_ptr<ClientCrypto> keyring;  // null without a usable key
};

// A client that holds the key can read a server that holds the matching "public_key.pem":
// the server encrypts the client's handshake tag, the per-drive AES keys and the answers.
// The key sits unencrypted on disk, so a file that the group or others may read is refused
// with a clear error instead of being used: a key anyone on the machine can copy protects
// nothing.
//
// Loads the key file at path. No file: ok and no keyring. A file readable by group or others,
// a file that is no regular file, too large, or no RSA private key: a failed status that
// names the path and the reason, and no keyring.
KeyringLoad LoadClientKeyring(const std::string& path);

// Where the stream client gets its key: called at each handshake. The default looks up
// kClientKeyFileName in the current folder.
using KeySource = std::function<KeyringLoad()>;
KeySource DefaultKeySource();

}  // namespace ds
