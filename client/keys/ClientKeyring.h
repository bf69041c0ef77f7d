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
#include "protocol/crypto/ClientCrypto.h"

namespace ds {

// The name of the key file, looked up in the current folder.
inline constexpr std::string_view kClientKeyFileName = "private_key.pem";
// A PEM file larger than this is no RSA key of ours.
inline constexpr size_t kMaxKeyFileBytes = 64 * 1024;
// The AES-256 key of a drive instance or of the drive details.
inline constexpr size_t kSessionKeyBytes = 32;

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
