#include "tests/support/ForgedIcmp.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <span>
#include <vector>

namespace ds::testing {
namespace {

// The Internet checksum of bytes (RFC 1071).
uint16_t InternetChecksum(std::span<const uint8_t> bytes) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) sum += (uint32_t{bytes[i]} << 8) | bytes[i + 1];
  if (bytes.size() % 2 != 0) sum += uint32_t{bytes.back()} << 8;
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

void PutBE16(uint8_t* at, uint16_t value) {
  at[0] = static_cast<uint8_t>(value >> 8);
  at[1] = static_cast<uint8_t>(value);
}

void PutBE32(uint8_t* at, uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

}  // namespace

ForgedIcmp::ForgedIcmp() {
  FFd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
  if (FFd < 0) FSkipReason = std::string("no raw ICMP socket: ") + std::strerror(errno);
}

ForgedIcmp::~ForgedIcmp() {
  if (FFd >= 0) ::close(FFd);
}

bool ForgedIcmp::PortUnreachable(uint32_t from_ip, uint16_t from_port, uint32_t to_ip,
                                 uint16_t to_port, std::span<const uint8_t> quoted,
                                 uint32_t reporter_ip) {
  if (FFd < 0) return false;
  // Type 3 code 3, then the quoted datagram: its IPv4 header, its UDP header and as much of its
  // payload as the sender of the report chose, as a router or host that dropped it sends them
  // back.
  std::vector<uint8_t> icmp(8 + 20 + 8 + quoted.size());
  std::copy(quoted.begin(), quoted.end(), icmp.begin() + 8 + 20 + 8);
  icmp[0] = 3;
  icmp[1] = 3;
  uint8_t* ip = icmp.data() + 8;
  ip[0] = 0x45;
  PutBE16(ip + 2, 20 + 8 + 272);  // the length of a request datagram
  ip[8] = 64;                     // TTL
  ip[9] = IPPROTO_UDP;
  PutBE32(ip + 12, from_ip);
  PutBE32(ip + 16, to_ip);
  PutBE16(ip + 10, InternetChecksum(std::span<const uint8_t>(ip, 20)));
  uint8_t* udp = ip + 20;
  PutBE16(udp, from_port);
  PutBE16(udp + 2, to_port);
  PutBE16(udp + 4, 8 + 272);
  PutBE16(icmp.data() + 2, InternetChecksum(icmp));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(from_ip);
  iovec iov{icmp.data(), icmp.size()};
  msghdr msg{};
  msg.msg_name = &sa;
  msg.msg_namelen = sizeof(sa);
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The report's source address, as IP_PKTINFO sets it for a raw socket's datagram.
  alignas(cmsghdr) std::array<uint8_t, CMSG_SPACE(sizeof(in_pktinfo))> control{};
  if (reporter_ip != 0) {
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst.s_addr = htonl(reporter_ip);
    std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  }
  return ::sendmsg(FFd, &msg, 0) == static_cast<ssize_t>(icmp.size());
}

}  // namespace ds::testing
