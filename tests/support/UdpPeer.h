#pragma once
// UdpPeer: a plain UDP socket on 127.0.0.1 for tests, written straight on the socket calls
// so that it checks the code under test instead of sharing its faults. It plays the raw
// client of a server test and the scripted server of a client test.
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace ds::testing {

struct ReceivedDatagram {
  std::vector<uint8_t> bytes;
  uint32_t from_ip = 0;  // host byte order
  uint16_t from_port = 0;
};

class UdpPeer {
 public:
  // Binds 127.0.0.1:port (0: any free port); the constructor fails the test when it cannot.
  explicit UdpPeer(uint16_t port = 0, uint32_t ip = 0x7F000001);
  ~UdpPeer();
  UdpPeer(const UdpPeer&) = delete;
  UdpPeer& operator=(const UdpPeer&) = delete;

  uint16_t port() const { return FPort; }
  int fd() const { return FFd; }
  void SendTo(uint16_t port, std::span<const uint8_t> bytes, uint32_t ip = 0x7F000001);
  // The next datagram, or nullopt when none came within timeout.
  std::optional<ReceivedDatagram> Receive(std::chrono::milliseconds timeout);
  // Every datagram that arrives until none came for quiet (at most max_count).
  std::vector<ReceivedDatagram> ReceiveAll(std::chrono::milliseconds quiet,
                                           size_t max_count = 1000);

 private:
  int FFd = -1;
  uint16_t FPort = 0;
};

}  // namespace ds::testing
