#pragma once
// The test server harness's private key as a client's keyring, for the end-to-end tests of a
// keyed server. Holds a reference: the key must outlive the keyring.
//   auto client = TUDPClient_StreamCollector::New(host, port, HarnessKeys(&keyed_harness));
#include <memory>

#include "client/keys/ClientKeyring.h"
#include "client/stream/UDPDataStreamClient.h"
#include "tests/server/ServerHarness.h"
#include "tests/support/KeyCrypto.h"

namespace ds::testing {

// A client set-up whose keyring is keyed's private key, or no keyring when keyed is null.
inline StreamClientSetup HarnessKeys(const ServerHarness* keyed) {
  StreamClientSetup setup;
  if (keyed == nullptr) {
    setup.keys = [] { return KeyringLoad{}; };
  } else {
    setup.keys = [keyed] {
      return KeyringLoad{{}, std::make_shared<KeyCrypto>(keyed->private_key())};
    };
  }
  return setup;
}

}  // namespace ds::testing
