#include "client/keys/ClientKeyring.h"
#include "platform/WinError.h"

namespace ds {

KeyringLoad MakeClientKeyring(const std::string& path, const std::string& pem) {
  return {Status(kErrorInvalidFunction,
                 "private key \"" + path + "\" cannot be used: this build has no session crypto"),
          nullptr};
}

}  // namespace ds
