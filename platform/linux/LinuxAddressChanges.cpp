// The rtnetlink address-change watch. The socket joins the IPv4 address and the link groups;
// poll waits on it and on an eventfd that Cancel writes. Every message waiting on the socket
// is drained before Wait returns, so a burst of events gives one notice.
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include "platform/AddressChanges.h"
#include "platform/UniqueFd.h"
#include "platform/WinError.h"

namespace ds {
namespace {

Status ErrnoStatus(const std::string& what, int err) {
  return {WinErrorFromErrno(err), what + ": " + std::strerror(err)};
}

class LinuxAddressChangeWatch final : public AddressChangeWatch {
 public:
  LinuxAddressChangeWatch() { FCancel = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)); }

  Status Open() override {
    if (!FCancel.valid()) return ErrnoStatus("eventfd", errno);
    UniqueFd fd(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE));
    if (!fd.valid()) return ErrnoStatus("netlink socket", errno);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    addr.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_LINK;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0)
      return ErrnoStatus("netlink bind", errno);
    FSocket = std::move(fd);
    return Status::Ok();
  }

  AddressChangeWait Wait() override {
    if (FCancelled.load()) return AddressChangeWait::kCancelled;
    if (!FSocket.valid()) return AddressChangeWait::kFailed;
    for (;;) {
      std::array<pollfd, 2> fds{pollfd{FSocket.get(), POLLIN, 0}, pollfd{FCancel.get(), POLLIN, 0}};
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return AddressChangeWait::kFailed;
      }
      if (FCancelled.load() || (fds[1].revents & POLLIN)) return AddressChangeWait::kCancelled;
      if (fds[0].revents & (POLLERR | POLLNVAL)) return AddressChangeWait::kFailed;
      if (fds[0].revents & POLLIN) {
        if (Drain()) return AddressChangeWait::kChanged;
      }
    }
  }

  void Cancel() override {
    FCancelled.store(true);
    if (FCancel.valid()) {
      const uint64_t one = 1;
      [[maybe_unused]] const ssize_t w = ::write(FCancel.get(), &one, sizeof(one));
    }
  }

 private:
  // Reads every waiting message; true when one of them is an address or link event. A
  // receive buffer overrun (ENOBUFS) lost events, so it counts as a change too.
  bool Drain() {
    bool changed = false;
    std::array<char, 16384> buffer;
    for (;;) {
      const ssize_t n = ::recv(FSocket.get(), buffer.data(), buffer.size(), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == ENOBUFS) {
          changed = true;
          continue;
        }
        return changed;  // EAGAIN: drained
      }
      if (n == 0) return changed;
      // Each message's length is checked against what was received before it is used.
      const size_t got = static_cast<size_t>(n);
      size_t at = 0;
      while (at + sizeof(nlmsghdr) <= got) {
        nlmsghdr h;
        std::memcpy(&h, buffer.data() + at, sizeof(h));
        if (h.nlmsg_len < sizeof(nlmsghdr) || h.nlmsg_len > got - at) break;
        switch (h.nlmsg_type) {
          case RTM_NEWADDR:
          case RTM_DELADDR:
          case RTM_NEWLINK:
          case RTM_DELLINK:
            changed = true;
            break;
          default:
            break;
        }
        at += NLMSG_ALIGN(h.nlmsg_len);
      }
    }
  }

  UniqueFd FSocket;
  UniqueFd FCancel;
  std::atomic<bool> FCancelled{false};
};

}  // namespace

std::unique_ptr<AddressChangeWatch> NewAddressChangeWatch() {
  return std::make_unique<LinuxAddressChangeWatch>();
}

}  // namespace ds
