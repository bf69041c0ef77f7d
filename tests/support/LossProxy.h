#pragma once
// LossProxy: a UDP relay on 127.0.0.1 between one client and one server that loses datagrams
// on the way, in both directions, each with the same chance, drawn from a seeded generator so
// that a run can be repeated. The client sends to Port(); the relay forwards to the server
// from a socket of its own and sends the server's datagrams back to the client that spoke
// last. Written on the socket calls, apart from the code under test. Counters are safe from
// any thread.
#include <atomic>
#include <cstdint>

#include "tests/support/RelaySockets.h"

namespace ds::testing {

class LossProxy {
 public:
  // loss: the chance that a datagram is dropped, 0 to 1.
  LossProxy(uint16_t server_port, double loss, uint32_t seed);
  ~LossProxy();
  LossProxy(const LossProxy&) = delete;
  LossProxy& operator=(const LossProxy&) = delete;

  // False when the sockets could not be made; nothing is relayed then.
  bool Ok() const { return FSockets.Ok(); }
  uint16_t Port() const { return FSockets.ClientPort(); }
  uint64_t Forwarded() const { return FForwarded.load(); }
  uint64_t Dropped() const { return FDropped.load(); }

 private:
  void Run(uint32_t seed);

  const double FLoss;
  std::atomic<uint64_t> FForwarded{0};
  std::atomic<uint64_t> FDropped{0};
  RelaySockets FSockets;  // last: its thread ends before the members above go
};

}  // namespace ds::testing
