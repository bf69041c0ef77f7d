/*
 * Loads the client's private key file and hands its PEM text to MakeClientKeyring, which parses it
 * into a keyring. The file is checked before it is read. It is refused if it is not a regular
 * file, if group or others may read it, or if it is larger than kMaxKeyFileBytes. Every refusal
 * comes back from KeyError as an access-denied status that names the path. DefaultKeySource wraps
 * the load in a function, so each call reads the file anew.
 */
#include "client/keys/ClientKeyring.h"

#include <cerrno>
#include <cstring>

#include "platform/Files.h"
#include "platform/WinError.h"

namespace ds {
namespace {

// Group-read and other-read permission bits.
constexpr uint32_t kReadableByOthers = 0044;

Status KeyError(const std::string& path, const std::string& reason) {
  return Status(kErrorAccessDenied, "private key \"" + path + "\" " + reason);
}

}  // namespace

// Takes the PEM text of a private key: the keyring, or a reason. Defined by the session
// crypto binding (ClientKeyringCrypto.cpp).
KeyringLoad MakeClientKeyring(const std::string& path, const std::string& pem);

KeyringLoad LoadClientKeyring(const std::string& path) {
  int error = 0;
  File file = File::OpenReadOnly(path, &error);
  if (!file.valid()) {
    if (error == ENOENT) return {};
    return {KeyError(path, std::string("cannot be opened: ") + std::strerror(error)), nullptr};
  }
  const std::optional<FileStatus> status = file.Status(&error);
  if (!status) {
    return {KeyError(path, std::string("cannot be examined: ") + std::strerror(error)), nullptr};
  }
  if (status->kind != FileKind::kRegular) return {KeyError(path, "is not a regular file"), nullptr};
  // Mode 0644 has bits 0044 set and is refused; modes 0600 and 0400 pass.
  if ((status->permissions & kReadableByOthers) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof(mode), "%04o", status->permissions & 07777);
    return {KeyError(path, std::string("is readable by group or others (mode ") + mode +
                               "); allow only its owner to read it (chmod 600)"),
            nullptr};
  }
  if (status->size > static_cast<int64_t>(kMaxKeyFileBytes)) {
    return {KeyError(path, "is larger than " + std::to_string(kMaxKeyFileBytes) + " bytes"),
            nullptr};
  }
  std::string pem(static_cast<size_t>(status->size), '\0');
  const int64_t n = file.ReadAt(pem.data(), pem.size(), 0);
  // ReadAt reports a failure as a negative errno, so it is negated here for strerror.
  if (n < 0) return {KeyError(path, std::string("cannot be read: ") + std::strerror(-n)), nullptr};
  // Keeps only the bytes actually read, which may be fewer than the size the file was examined at.
  pem.resize(static_cast<size_t>(n));
  return MakeClientKeyring(path, pem);
}

KeySource DefaultKeySource() {
  return [] { return LoadClientKeyring(std::string(kClientKeyFileName)); };
}

}  // namespace ds
