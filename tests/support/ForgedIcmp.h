#pragma once
// ForgedIcmp: sends the host an ICMP "port unreachable" that quotes the UDP header of a
// datagram from one local socket to another, as a sender anywhere on the path could: the
// kernel hands it to the quoted sender's socket as a report on its datagram. Needs a raw
// socket (root or CAP_NET_RAW); where there is none it says why, for GTEST_SKIP.
#include <cstdint>
#include <span>
#include <string>

namespace ds::testing {

class ForgedIcmp {
 public:
  ForgedIcmp();
  ~ForgedIcmp();
  ForgedIcmp(const ForgedIcmp&) = delete;
  ForgedIcmp& operator=(const ForgedIcmp&) = delete;

  // Empty when the raw socket opened.
  const std::string& SkipReason() const { return FSkipReason; }
  // Reports to the host at from_ip that its datagram from from_port to to_ip:to_port found
  // nothing listening. Addresses in host byte order. The report quotes the datagram's UDP
  // header and then quoted as the start of its payload. The report comes from reporter_ip, a
  // local address (0: the one the host chooses, which is to_ip on the loopback), as a gateway
  // or router would report from its own. False when it could not be sent.
  bool PortUnreachable(uint32_t from_ip, uint16_t from_port, uint32_t to_ip, uint16_t to_port,
                       std::span<const uint8_t> quoted = {}, uint32_t reporter_ip = 0);

 private:
  int FFd = -1;
  std::string FSkipReason;
};

}  // namespace ds::testing
