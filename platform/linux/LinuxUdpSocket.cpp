#include "platform/linux/LinuxUdpSocket.h"

#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/Threads.h"
#include "platform/WinError.h"

namespace ds {
namespace {

using SteadyClock = std::chrono::steady_clock;

// Polls without sleeping until one of fds is ready, or until `until`; what poll last gave
// (0: nothing came in time).
int PollUntil(std::span<pollfd> fds, SteadyClock::time_point until) {
  int ready = 0;
  while ((ready = ::poll(fds.data(), fds.size(), 0)) == 0 && SteadyClock::now() < until) {
  }
  return ready;
}

// Whether errno is the host's report on an earlier datagram (an ICMP error, kept as the
// socket's pending error), not a fault of the call that returned it.
bool ReportedError(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN;
}

// Whether the ICMP error in an IP_RECVERR control message was sent by the host the datagram
// went to: its sender (SO_EE_OFFENDER, after the error in the message) is that address.
bool ReportedByDestination(cmsghdr& c, const sockaddr_in& to) {
  if (c.cmsg_len < CMSG_LEN(sizeof(sock_extended_err) + sizeof(sockaddr_in))) return false;
  sockaddr_in offender;
  std::memcpy(&offender, CMSG_DATA(&c) + sizeof(sock_extended_err), sizeof(offender));
  return offender.sin_family == AF_INET && offender.sin_addr.s_addr == to.sin_addr.s_addr;
}

// How many pending reports in a row one send may meet before it counts as failed.
constexpr int kReportRetries = 16;

// Control-message room for one in_pktinfo.
constexpr size_t kPktInfoSpace = CMSG_SPACE(sizeof(in_pktinfo));

sockaddr_in ToSockaddr(const UdpAddress& address) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(address.port);
  sa.sin_addr.s_addr = htonl(address.ip);
  return sa;
}

// Asks for `bytes` of kernel buffer (option `normal`), past the system limit with `force`
// when the process is allowed to.
void RaiseBuffer(int fd, int normal, int force, int32_t bytes) {
  if (bytes <= 0) return;
  int value = bytes;
  ::setsockopt(fd, SOL_SOCKET, normal, &value, sizeof(value));
  int granted = 0;
  socklen_t length = sizeof(granted);
  // The kernel reports twice what it grants (bookkeeping included).
  if (::getsockopt(fd, SOL_SOCKET, normal, &granted, &length) == 0 && granted / 2 < bytes) {
    ::setsockopt(fd, SOL_SOCKET, force, &value, sizeof(value));
  }
}

int32_t BufferBytes(int fd, int option) {
  int value = 0;
  socklen_t length = sizeof(value);
  return ::getsockopt(fd, SOL_SOCKET, option, &value, &length) == 0 ? value : 0;
}

// Fills the control buffer with the source address of an answer; returns its length (0: the
// system chooses the source).
size_t SourceControl(uint32_t from_ip, std::array<uint8_t, kPktInfoSpace>& control) {
  if (from_ip == 0) return 0;
  control.fill(0);
  msghdr msg{};
  msg.msg_control = control.data();
  msg.msg_controllen = control.size();
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = IPPROTO_IP;
  c->cmsg_type = IP_PKTINFO;
  c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
  in_pktinfo info{};
  info.ipi_spec_dst.s_addr = htonl(from_ip);
  std::memcpy(CMSG_DATA(c), &info, sizeof(info));
  return control.size();
}

// The local address a received datagram reached, from its IP_PKTINFO control message.
uint32_t LocalAddress(const msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr;
       c = CMSG_NXTHDR(const_cast<msghdr*>(&msg), c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO &&
        c->cmsg_len >= CMSG_LEN(sizeof(in_pktinfo))) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      // ipi_spec_dst is the local address of the interface: for a datagram sent to a
      // broadcast address it is the address an answer can come from.
      return ntohl(info.ipi_spec_dst.s_addr);
    }
  }
  return 0;
}

}  // namespace

// The receive buffers: one slot of kUdpReceiveCapacity bytes per datagram of a batch. A
// datagram with a place is taken in three pieces: its head into the slot, its body into the
// place, and anything beyond into the slot after the head.
struct LinuxUdpSocket::Batch {
  struct Slot {
    sockaddr_in from;
    std::array<iovec, 3> iov;
    alignas(cmsghdr) std::array<uint8_t, kPktInfoSpace + 64> control;
  };
  std::vector<uint8_t> buffers =
      std::vector<uint8_t>(size_t{kUdpReceiveBatch} * kUdpReceiveCapacity);
  std::array<Slot, kUdpReceiveBatch> slots{};
  std::array<mmsghdr, kUdpReceiveBatch> messages{};
  std::array<UdpReceivePlace, kUdpReceiveBatch> places{};

  uint8_t* Buffer(size_t i) { return buffers.data() + i * kUdpReceiveCapacity; }
};

LinuxUdpSocket::LinuxUdpSocket(UniqueFd fd, UniqueFd wake_fd, uint16_t port,
                               std::string thread_name)
    : FFd(std::move(fd)),
      FWakeFd(std::move(wake_fd)),
      FPort(port),
      FThreadName(std::move(thread_name)),
      FBatch(std::make_unique<Batch>()) {}

LinuxUdpSocket::~LinuxUdpSocket() { Stop(); }

int32_t LinuxUdpSocket::ReceiveBufferBytes() const { return BufferBytes(FFd.get(), SO_RCVBUF); }
int32_t LinuxUdpSocket::SendBufferBytes() const { return BufferBytes(FFd.get(), SO_SNDBUF); }

void LinuxUdpSocket::Start(UdpReceiveHandler handler) {
  std::scoped_lock lock(FOwnerLock);
  if (FThread.joinable()) return;
  // Empty the wake counter a previous Stop may have left.
  uint64_t count = 0;
  while (::read(FWakeFd.get(), &count, sizeof(count)) > 0) {
  }
  FHandler = std::move(handler);
  FStopping = false;
  FRunning = true;
  FThread = std::thread([this] { ReceiveLoop(); });
}

void LinuxUdpSocket::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] const ssize_t written = ::write(FWakeFd.get(), &one, sizeof(one));
}

void LinuxUdpSocket::RequestStop() {
  FStopping = true;
  Wake();
}

void LinuxUdpSocket::Stop() {
  RequestStop();
  // Asked from the handler: the loop ends once it returns; the owner joins later.
  if (std::this_thread::get_id() == FLoopThread.load()) return;
  std::scoped_lock lock(FOwnerLock);
  if (FThread.joinable()) FThread.join();
  FHandler = nullptr;
}

bool LinuxUdpSocket::Dispatch(const UdpBinding& binding, std::span<const uint8_t> datagram) {
  try {
    FHandler(binding, datagram);
  } catch (...) {
    // A handler fault costs this datagram only; the loop keeps serving.
  }
  return !FStopping.load();
}

void LinuxUdpSocket::Defer(const UdpBinding& binding, std::span<const uint8_t> datagram) {
  {
    std::scoped_lock turn(FTurnLock);
    if (FDeferred.size() >= kUdpDeferredMax) return;
    try {
      FDeferred.push_back({binding, {datagram.begin(), datagram.end()}});
    } catch (const std::bad_alloc&) {
      return;  // dropped, as a full socket buffer would
    }
    FHasDeferred = true;
  }
  Wake();
}

void LinuxUdpSocket::RunDeferred() {
  // Most turns of the loop find nothing deferred: they take no lock for it. A datagram
  // deferred after this look wakes the loop, whose next turn finds it.
  if (!FHasDeferred.load()) return;
  std::vector<Deferred> deferred;
  {
    std::scoped_lock turn(FTurnLock);
    deferred.swap(FDeferred);
    FHasDeferred = false;
  }
  for (const Deferred& d : deferred) {
    if (!Dispatch(d.binding, d.bytes)) break;
  }
}

void LinuxUdpSocket::TakeReports(UdpCallerReceiver* receiver) {
  // Each report names the address the datagram went to; the ICMP error it came as says why.
  for (int i = 0; i < kUdpReportsMax; ++i) {
    sockaddr_in to{};
    alignas(cmsghdr)
        std::array<uint8_t, CMSG_SPACE(sizeof(sock_extended_err) + sizeof(sockaddr_in)) + 64>
            control;
    std::array<uint8_t, 64> head{};  // the start of the datagram it concerns
    iovec iov{head.data(), head.size()};
    msghdr h{};
    h.msg_name = &to;
    h.msg_namelen = sizeof(to);
    h.msg_iov = &iov;
    h.msg_iovlen = 1;
    h.msg_control = control.data();
    h.msg_controllen = control.size();
    const ssize_t got = ::recvmsg(FFd.get(), &h, MSG_ERRQUEUE | MSG_DONTWAIT);
    if (got < 0) {
      if (errno == EINTR) continue;
      return;  // none left
    }
    if (receiver == nullptr || h.msg_namelen < sizeof(sockaddr_in)) continue;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level != IPPROTO_IP || c->cmsg_type != IP_RECVERR ||
          c->cmsg_len < CMSG_LEN(sizeof(sock_extended_err))) {
        continue;
      }
      sock_extended_err e;
      std::memcpy(&e, CMSG_DATA(c), sizeof(e));
      // Port unreachable, sent by the host at that address itself: it has no socket on that
      // port. The same report from any other host (a gateway that takes the datagrams while
      // a link is down, a router on a changed path, a forger elsewhere) is a soft error of
      // the path, as hosts treat it (RFC 1122 4.2.3.9): it says nothing of the peer, and is
      // let go.
      if (e.ee_origin == SO_EE_ORIGIN_ICMP && e.ee_type == 3 && e.ee_code == 3 &&
          ReportedByDestination(*c, to)) {
        receiver->Unreachable(
            {ntohl(to.sin_addr.s_addr), ntohs(to.sin_port)},
            std::span<const uint8_t>(head).first(std::min(static_cast<size_t>(got), head.size())));
      }
    }
  }
}

int LinuxUdpSocket::ReceiveBatch(UdpCallerReceiver* receiver, bool& go_on) {
  Batch& b = *FBatch;
  const size_t planned =
      receiver != nullptr ? std::min<size_t>(receiver->Plan(b.places), kUdpReceiveBatch) : 0;
  for (size_t i = 0; i < kUdpReceiveBatch; ++i) {
    Batch::Slot& slot = b.slots[i];
    const UdpReceivePlace& place = b.places[i];
    msghdr& h = b.messages[i].msg_hdr;
    h = msghdr{};
    if (i < planned && place.head_size <= kUdpReceiveCapacity) {
      const size_t head = place.head_size;
      slot.iov = {iovec{b.Buffer(i), head}, iovec{place.body.data(), place.body.size()},
                  iovec{b.Buffer(i) + head, kUdpReceiveCapacity - head}};
      h.msg_iovlen = 3;
    } else {
      slot.iov[0] = {b.Buffer(i), kUdpReceiveCapacity};
      h.msg_iovlen = 1;
    }
    h.msg_iov = slot.iov.data();
    h.msg_name = &slot.from;
    h.msg_namelen = sizeof(sockaddr_in);
    h.msg_control = slot.control.data();
    h.msg_controllen = slot.control.size();
    b.messages[i].msg_len = 0;
  }
  int n;
  for (int reported = 0;;) {
    n = ::recvmmsg(FFd.get(), b.messages.data(), kUdpReceiveBatch, MSG_DONTWAIT, nullptr);
    if (n >= 0 || errno == EINTR) {
      if (n >= 0) break;
      continue;
    }
    // A pending error is the host's report on a datagram sent earlier, given before the
    // datagrams that wait behind it: the reports are taken, then the datagrams.
    if (!ReportedError(errno) || ++reported > 1) break;
    TakeReports(receiver);
  }
  if (n <= 0) return 0;  // drained

  const auto binding_of = [&](size_t i) {
    UdpBinding binding;
    binding.socket = this;
    binding.peer = {ntohl(b.slots[i].from.sin_addr.s_addr), ntohs(b.slots[i].from.sin_port)};
    binding.local_ip = LocalAddress(b.messages[i].msg_hdr);
    return binding;
  };
  const auto usable = [&](size_t i) {
    const msghdr& h = b.messages[i].msg_hdr;
    return (h.msg_flags & MSG_TRUNC) == 0 && h.msg_namelen >= sizeof(sockaddr_in);
  };
  // First every placed datagram is taken where it lies, or gathered whole into its slot,
  // before any datagram is handed on: whatever Received then writes cannot reach bytes that
  // are still to be looked at.
  std::array<bool, kUdpReceiveBatch> done{};
  for (size_t i = 0; i < std::min<size_t>(planned, static_cast<size_t>(n)); ++i) {
    if (!usable(i)) continue;
    const size_t length = b.messages[i].msg_len;
    const UdpReceivePlace& place = b.places[i];
    const size_t head = std::min(length, place.head_size);
    if (receiver->Placed(binding_of(i), i, {b.Buffer(i), head}, length)) {
      done[i] = true;
      continue;
    }
    // length <= 65535 < kUdpReceiveCapacity, so the whole datagram fits its slot.
    const size_t in_body = std::min(length - head, place.body.size());
    const size_t beyond = length - head - in_body;
    if (in_body > 0) {
      std::memmove(b.Buffer(i) + head + in_body, b.Buffer(i) + head, beyond);
      std::memcpy(b.Buffer(i) + head, place.body.data(), in_body);
    }
  }
  for (size_t i = 0; i < static_cast<size_t>(n) && go_on; ++i) {
    if (done[i] || !usable(i)) continue;
    const UdpBinding binding = binding_of(i);
    const std::span<const uint8_t> datagram(b.Buffer(i), b.messages[i].msg_len);
    if (receiver == nullptr) {
      go_on = Dispatch(binding, datagram);
    } else if (!receiver->Received(binding, datagram)) {
      Defer(binding, datagram);
    }
  }
  return n;
}

void LinuxUdpSocket::ReceiveLoop() {
  FLoopThread = std::this_thread::get_id();
  if (!FThreadName.empty()) NameCurrentThread(FThreadName);
  std::array<pollfd, 2> fds{pollfd{FWakeFd.get(), POLLIN, 0}, pollfd{FFd.get(), POLLIN, 0}};
  // Parked while callers receive: the loop leaves the socket alone, so their datagrams do
  // not wake it, and looks again every kUdpParkMs (wakes, deferred datagrams and Stop reach
  // it at once).
  bool parked = false;
  UdpSpinJudge spin;
  while (!FStopping.load()) {
    fds[1].fd = parked ? -1 : FFd.get();
    const SteadyClock::time_point spin_end =
        SteadyClock::now() + std::chrono::microseconds(kUdpSpinUs);
    int ready = !parked && spin.Spins() ? PollUntil(fds, spin_end) : 0;
    if (ready == 0) ready = ::poll(fds.data(), fds.size(), parked ? kUdpParkMs : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (!parked && fds[1].revents != 0) spin.Waited(SteadyClock::now() <= spin_end);
    if (fds[0].revents != 0) {
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(FWakeFd.get(), &count, sizeof(count));
    }
    if (FStopping.load()) break;
    RunDeferred();
    const bool reported = !parked && (fds[1].revents & POLLERR) != 0;
    {
      std::scoped_lock turn(FTurnLock);
      parked = FCallerReceiving;
      if (parked) continue;
      FLoopDraining = true;
    }
    // Reports that come while no caller waits concern no request in flight: let go. A caller
    // that took the turn meanwhile takes them itself (its request's report may be among them).
    if (reported) TakeReports(nullptr);
    bool go_on = true;
    while (go_on && ReceiveBatch(nullptr, go_on) == static_cast<int>(kUdpReceiveBatch)) {
    }
    {
      std::scoped_lock turn(FTurnLock);
      FLoopDraining = false;
    }
    FTurnChanged.notify_all();
  }
  FRunning = false;
  FLoopThread = std::thread::id();
}

bool LinuxUdpSocket::ReceiveOnCaller(UdpCallerReceiver& receiver, uint32_t timeout_ms) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  {
    std::unique_lock turn(FTurnLock);
    FTurnChanged.wait(turn, [&] { return !FLoopDraining && !FCallerReceiving; });
    FCallerReceiving = true;
  }
  // Gives the turn back however the caller leaves.
  struct TurnBack {
    LinuxUdpSocket& socket;
    ~TurnBack() {
      {
        std::scoped_lock turn(socket.FTurnLock);
        socket.FCallerReceiving = false;
      }
      socket.FTurnChanged.notify_all();
    }
  } turn_back{*this};

  if (!receiver.Begin()) return false;
  pollfd fd{FFd.get(), POLLIN, 0};
  while (!receiver.Done()) {
    auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - Clock::now());
    // Past the time, datagrams that came while this thread waited for a processor are taken
    // all the same: one look without waiting, then the receiving ends.
    const bool last_look = left.count() <= 0;
    left = last_look ? std::chrono::nanoseconds(0)
                     : std::min<std::chrono::nanoseconds>(
                           left, std::chrono::microseconds(receiver.WakeAfterUs()));
    const Clock::time_point waited_from = Clock::now();
    const Clock::time_point spin_end = waited_from + std::chrono::microseconds(kUdpSpinUs);
    int ready = 0;
    if (FCallerSpin.Spins() && !last_look) {
      ready = PollUntil(std::span(&fd, 1), std::min(spin_end, waited_from + left));
      if (ready == 0) left -= Clock::now() - waited_from;
    }
    if (ready == 0 && left.count() >= 0) {
      const timespec wait{static_cast<time_t>(left.count() / 1000000000),
                          static_cast<long>(left.count() % 1000000000)};
      ready = ::ppoll(&fd, 1, &wait, nullptr);
    }
    if (ready < 0 && errno != EINTR) break;
    // A wait that ended without a datagram within the spin (cut short by WakeAfterUs or
    // the time-out) counts as a long one.
    if (!last_look && (ready > 0 || Clock::now() > spin_end)) {
      FCallerSpin.Waited(ready > 0 && Clock::now() <= spin_end);
    }
    if (ready > 0 && (fd.revents & POLLERR) != 0) TakeReports(&receiver);
    if (ready > 0) {
      bool go_on = true;
      while (ReceiveBatch(&receiver, go_on) == static_cast<int>(kUdpReceiveBatch) &&
             !receiver.Done()) {
      }
    }
    if (last_look) break;
  }
  return receiver.Done();
}

bool LinuxUdpSocket::SendTo(const UdpAddress& to, uint32_t from_ip,
                            std::span<const uint8_t> datagram) {
  const UdpGather one[1] = {UdpGather(datagram)};
  return SendManyTo(to, from_ip, one) == 1;
}

size_t LinuxUdpSocket::SendManyTo(const UdpAddress& to, uint32_t from_ip,
                                  std::span<const UdpGather> datagrams) {
  sockaddr_in sa = ToSockaddr(to);
  alignas(cmsghdr) std::array<uint8_t, kPktInfoSpace> control{};
  const size_t control_length = SourceControl(from_ip, control);
  std::array<iovec, kUdpSendBatch * 3> iovs;
  std::array<mmsghdr, kUdpSendBatch> messages;

  size_t sent = 0;
  int retries = 0;
  while (sent < datagrams.size()) {
    const size_t batch = std::min<size_t>(kUdpSendBatch, datagrams.size() - sent);
    for (size_t i = 0; i < batch; ++i) {
      iovec* iov = &iovs[3 * i];
      size_t pieces = 0;
      for (const auto& piece : datagrams[sent + i].pieces) {
        if (!piece.empty()) iov[pieces++] = {const_cast<uint8_t*>(piece.data()), piece.size()};
      }
      msghdr& h = messages[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &sa;
      h.msg_namelen = sizeof(sa);
      h.msg_iov = iov;
      h.msg_iovlen = pieces;
      h.msg_control = control_length != 0 ? control.data() : nullptr;
      h.msg_controllen = control_length;
      messages[i].msg_len = 0;
    }
    int n;
    if (!FNoSendmmsg.load()) {
      n = ::sendmmsg(FFd.get(), messages.data(), static_cast<unsigned>(batch), 0);
      if (n < 0 && errno == ENOSYS) {
        FNoSendmmsg = true;
        continue;
      }
    } else {
      n = ::sendmsg(FFd.get(), &messages[0].msg_hdr, 0) < 0 ? -1 : 1;
    }
    if (n < 0) {
      // A pending report on an earlier datagram fails the call without sending: it is
      // cleared by then, and the batch goes again. The receive thread taking a report from
      // the error queue sets the next one pending, so the batch may meet a few in a row.
      if (errno == EINTR || (ReportedError(errno) && ++retries <= kReportRetries)) continue;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  return sent;
}

UdpOpenResult LinuxUdpNetwork::Open(const UdpSocketOptions& options) {
  UdpOpenResult result;
  auto fail = [&](UdpBindError error, const char* what) {
    const int e = errno;
    result.error = error;
    result.status = Status(WinErrorFromErrno(e), fmt::format("UDP port {}: {} failed: {}",
                                                             options.port, what, std::strerror(e)));
    return std::move(result);
  };
  UniqueFd socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return fail(UdpBindError::kFailed, "socket");
  const int fd = socket.get();
  const int on = 1;
  const timeval send_timeout{kUdpSendTimeoutMs / 1000, (kUdpSendTimeoutMs % 1000) * 1000};
  if (::setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &on, sizeof(on)) != 0 ||
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof(send_timeout)) != 0) {
    return fail(UdpBindError::kFailed, "setsockopt");
  }
  if (options.report_unreachable &&
      ::setsockopt(fd, IPPROTO_IP, IP_RECVERR, &on, sizeof(on)) != 0) {
    return fail(UdpBindError::kFailed, "setsockopt");
  }
  RaiseBuffer(fd, SO_RCVBUF, SO_RCVBUFFORCE, options.receive_buffer_bytes);
  RaiseBuffer(fd, SO_SNDBUF, SO_SNDBUFFORCE, options.send_buffer_bytes);
  sockaddr_in sa = ToSockaddr({options.bind_ip, options.port});
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&sa), sizeof(sa)) != 0) {
    const bool cannot =
        errno == EADDRINUSE || errno == EACCES || errno == EPERM || errno == EADDRNOTAVAIL;
    return fail(cannot ? UdpBindError::kCannotBind : UdpBindError::kFailed, "bind");
  }
  socklen_t length = sizeof(sa);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &length) != 0) {
    return fail(UdpBindError::kFailed, "getsockname");
  }
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return fail(UdpBindError::kFailed, "eventfd");
  result.socket = std::make_unique<LinuxUdpSocket>(std::move(socket), std::move(wake),
                                                   ntohs(sa.sin_port), options.thread_name);
  return result;
}

std::optional<uint32_t> LinuxUdpNetwork::Resolve(const std::string& host) {
  if (auto ip = IpFromText(host)) return ip;
  if (host.empty()) return std::nullopt;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0 || list == nullptr) {
    return std::nullopt;
  }
  std::optional<uint32_t> ip;
  for (addrinfo* a = list; a != nullptr && !ip; a = a->ai_next) {
    if (a->ai_family == AF_INET && a->ai_addrlen >= sizeof(sockaddr_in)) {
      ip = ntohl(reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr);
    }
  }
  ::freeaddrinfo(list);
  return ip;
}

UdpNetwork& DefaultUdpNetwork() {
  static LinuxUdpNetwork network;
  return network;
}

}  // namespace ds
