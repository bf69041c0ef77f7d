/*
 * Wraps a single IPv4 datagram socket for tests: the constructor binds it and reads back the port
 * the kernel chose, SendTo writes whole datagrams, and Receive polls before each non-blocking
 * read. ReceiveAll repeats Receive until a quiet gap. Failures are recorded as non-fatal gtest
 * expectations, so the test goes on after them.
 */
#include "tests/support/UdpPeer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace ds::testing {

UdpPeer::UdpPeer(uint16_t port, uint32_t ip) {
  FFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(FFd, 0) << std::strerror(errno);
  // SO_RCVBUFFORCE needs CAP_NET_ADMIN; its result is ignored, so an unprivileged run keeps the
  // default buffer.
  const int size = 8 << 20;
  ::setsockopt(FFd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip);
  EXPECT_EQ(::bind(FFd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0) << std::strerror(errno);
  // With port 0, only getsockname tells which port was bound.
  socklen_t length = sizeof(sa);
  ::getsockname(FFd, reinterpret_cast<sockaddr*>(&sa), &length);
  FPort = ntohs(sa.sin_port);
}

UdpPeer::~UdpPeer() {
  if (FFd >= 0) ::close(FFd);
}

void UdpPeer::SendTo(uint16_t port, std::span<const uint8_t> bytes, uint32_t ip) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(port);
  sa.sin_addr.s_addr = htonl(ip);
  const ssize_t n =
      ::sendto(FFd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&sa), sizeof(sa));
  EXPECT_EQ(n, static_cast<ssize_t>(bytes.size())) << std::strerror(errno);
}

std::optional<ReceivedDatagram> UdpPeer::Receive(std::chrono::milliseconds timeout) {
  pollfd p{FFd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
  ReceivedDatagram d;
  // 65536 bytes holds any IPv4 UDP payload; the vector is cut down to the received size below.
  d.bytes.resize(65536);
  sockaddr_in sa{};
  socklen_t length = sizeof(sa);
  // MSG_DONTWAIT keeps the read from blocking if poll reported a datagram that is no longer there.
  const ssize_t n = ::recvfrom(FFd, d.bytes.data(), d.bytes.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&sa), &length);
  if (n < 0) return std::nullopt;
  d.bytes.resize(static_cast<size_t>(n));
  d.from_ip = ntohl(sa.sin_addr.s_addr);
  d.from_port = ntohs(sa.sin_port);
  return d;
}

// Each Receive starts a fresh quiet wait, so the whole call can run longer than quiet. For
// example, three datagrams 10 ms apart with quiet at 50 ms return three after about 70 ms.
std::vector<ReceivedDatagram> UdpPeer::ReceiveAll(std::chrono::milliseconds quiet,
                                                  size_t max_count) {
  std::vector<ReceivedDatagram> all;
  while (all.size() < max_count) {
    auto d = Receive(quiet);
    if (!d) break;
    all.push_back(std::move(*d));
  }
  return all;
}

}  // namespace ds::testing
