#include "tests/support/RelaySockets.h"

#include <arpa/inet.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>

namespace ds::testing {

int LoopbackSocket(uint16_t* port, int buffer_bytes) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  int size = buffer_bytes;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(0x7F000001);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) != 0) {
    ::close(fd);
    return -1;
  }
  socklen_t length = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length);
  *port = ntohs(sa.sin_port);
  return fd;
}

RelaySockets::RelaySockets(uint16_t server_port, int buffer_bytes, bool stranger)
    : FWithStranger(stranger) {
  FServer.sin_family = AF_INET;
  FServer.sin_addr.s_addr = htonl(0x7F000001);
  FServer.sin_port = htons(server_port);
  uint16_t unused = 0;
  FClientFd = LoopbackSocket(&FClientPort, buffer_bytes);
  FServerFd = LoopbackSocket(&unused, buffer_bytes);
  if (stranger) FStrangerFd = LoopbackSocket(&unused, buffer_bytes);
  FStopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
}

RelaySockets::~RelaySockets() {
  const uint64_t one = 1;
  if (FThread.joinable()) {
    [[maybe_unused]] const ssize_t n = ::write(FStopFd, &one, sizeof(one));
    FThread.join();
  }
  for (const int fd : {FClientFd, FServerFd, FStrangerFd, FStopFd})
    if (fd >= 0) ::close(fd);
}

bool RelaySockets::Ok() const {
  return FClientFd >= 0 && FServerFd >= 0 && (!FWithStranger || FStrangerFd >= 0) && FStopFd >= 0;
}

void RelaySockets::Start(std::function<void()> loop) { FThread = std::thread(std::move(loop)); }

}  // namespace ds::testing
