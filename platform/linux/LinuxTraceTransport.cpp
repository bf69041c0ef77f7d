#include "platform/linux/LinuxTraceTransport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "platform/UniqueFd.h"

namespace ds {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds left until deadline, 0 when it has passed.
int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Waits up to timeout_ms for events on fd; true when one of them is reported.
bool WaitFor(int fd, short events, int timeout_ms) {
  pollfd p{.fd = fd, .events = events, .revents = 0};
  for (;;) {
    const int rc = ::poll(&p, 1, timeout_ms);
    if (rc > 0) return true;
    if (rc == 0 || errno != EINTR) return false;
  }
}

// Connects a non-blocking socket of type to the endpoint at path, trying for at most wait_ms
// while the listener's queue is full. The socket is kept only when the listener runs as
// allowed_uid.
UniqueFd ConnectEndpoint(const std::string& path, int type, uint32_t wait_ms,
                         uint32_t allowed_uid) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Path sockets only: an abstract name (leading zero byte) has no permissions.
  if (path.empty() || path[0] != '/' || path.size() >= sizeof(address.sun_path)) return UniqueFd();
  std::memcpy(address.sun_path, path.data(), path.size());
  // Without a socket at the path nothing listens there, and a connect would fail: a look at
  // the path is much cheaper than making a socket to learn that (while no viewer listens, the
  // trace looks for one once a second).
  struct stat endpoint {};
  if (::stat(address.sun_path, &endpoint) != 0 || !S_ISSOCK(endpoint.st_mode)) return UniqueFd();

  UniqueFd socket(::socket(AF_UNIX, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) return UniqueFd();
  const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms);
  for (;;) {
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof(address)) ==
        0) {
      break;
    }
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      int error = 0;
      socklen_t length = sizeof(error);
      if (!WaitFor(socket.get(), POLLOUT, RemainingMs(deadline)) ||
          ::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        return UniqueFd();
      }
      break;
    }
    // A full listen queue refuses at once: try again until the wait is over.
    if (errno != EAGAIN || RemainingMs(deadline) == 0) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ucred peer{};
  socklen_t length = sizeof(peer);
  if (::getsockopt(socket.get(), SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
      length != sizeof(peer) || peer.uid != allowed_uid) {
    return UniqueFd();
  }
  return socket;
}

class LinuxTraceViewer : public TraceViewer {
 public:
  explicit LinuxTraceViewer(UniqueFd socket) : FSocket(std::move(socket)) {}

  SendResult Send(std::span<const uint8_t> message, uint32_t timeout_ms) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    bool waited = false;
    for (;;) {
      const int error = SendPacket(message);
      if (error == 0) return SendResult::kSent;
      if (error == EMSGSIZE) return SendResult::kDropped;
      if (IsGone(error)) return SendResult::kGone;
      if (!IsBusy(error)) return SendResult::kFailed;
      const int left = RemainingMs(deadline);
      if (left == 0) return SendResult::kFailed;
      // Room reported but the message still did not fit: do not spin.
      if (waited) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      WaitFor(FSocket.get(), POLLOUT, left);
      waited = true;
    }
  }

  SendResult Post(std::span<const uint8_t> message) override {
    const int error = SendPacket(message);
    if (error == 0) return SendResult::kSent;
    if (IsGone(error)) return SendResult::kGone;
    return IsBusy(error) || error == EMSGSIZE ? SendResult::kDropped : SendResult::kFailed;
  }

 private:
  static bool IsBusy(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == ENOBUFS;
  }
  // The listener closed its end of the connection.
  static bool IsGone(int error) {
    return error == EPIPE || error == ECONNRESET || error == ENOTCONN;
  }

  // One attempt to send the message without waiting: 0 when it went, else the error.
  int SendPacket(std::span<const uint8_t> message) {
    for (;;) {
      const ssize_t sent =
          ::send(FSocket.get(), message.data(), message.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      // A packet socket takes a message whole; anything else breaks the framing.
      if (sent >= 0) return static_cast<size_t>(sent) == message.size() ? 0 : EPIPE;
      if (errno != EINTR) return errno;
    }
  }

  const UniqueFd FSocket;
};

class LinuxTracePipe : public TracePipe {
 public:
  explicit LinuxTracePipe(UniqueFd socket) : FSocket(std::move(socket)) {}

  bool Transact(std::span<const uint8_t> request, uint32_t timeout_ms,
                size_t answer_capacity) override {
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    size_t done = 0;
    while (done < request.size()) {
      const ssize_t sent = ::send(FSocket.get(), request.data() + done, request.size() - done,
                                  MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        done += static_cast<size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
      const int left = RemainingMs(deadline);
      if (left == 0 || !WaitFor(FSocket.get(), POLLOUT, left)) return false;
    }
    // The answer carries nothing the sender uses; it only ends the transaction.
    std::array<uint8_t, 64> answer;
    const size_t capacity = answer_capacity < answer.size() ? answer_capacity : answer.size();
    if (capacity > 0 && WaitFor(FSocket.get(), POLLIN, RemainingMs(deadline))) {
      [[maybe_unused]] const ssize_t got =
          ::recv(FSocket.get(), answer.data(), capacity, MSG_DONTWAIT);
    }
    return true;
  }

 private:
  const UniqueFd FSocket;
};

std::string EndpointPath(std::string_view name) {
  std::string path = TraceEndpointFolder();
  path += '/';
  path += name;
  return path;
}

}  // namespace

std::string TraceEndpointFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::string folder;
  if (runtime != nullptr && runtime[0] == '/') {
    folder = runtime;
  } else {
    folder = "/run/user/" + std::to_string(::geteuid());
  }
  folder += '/';
  folder += kTraceFolderName;
  return folder;
}

LinuxTraceTransport::LinuxTraceTransport() : FAllowedUid(::geteuid()) {}

std::shared_ptr<TraceViewer> LinuxTraceTransport::FindViewer() {
  UniqueFd socket =
      ConnectEndpoint(EndpointPath(kTraceViewerSocketName), SOCK_SEQPACKET, 0, FAllowedUid);
  if (!socket.valid()) return nullptr;
  return std::make_shared<LinuxTraceViewer>(std::move(socket));
}

std::unique_ptr<TracePipe> LinuxTraceTransport::OpenPipe(uint32_t wait_ms) {
  UniqueFd socket =
      ConnectEndpoint(EndpointPath(kTracePipeSocketName), SOCK_STREAM, wait_ms, FAllowedUid);
  if (!socket.valid()) return nullptr;
  return std::make_unique<LinuxTracePipe>(std::move(socket));
}

void LinuxTraceTransport::WriteDebugOutput(std::string_view line) {
  // One write per line, so that lines of several threads do not interleave.
  size_t done = 0;
  while (done < line.size()) {
    const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (written > 0) {
      done += static_cast<size_t>(written);
    } else if (written < 0 && errno == EINTR) {
      continue;
    } else {
      return;
    }
  }
}

TraceTransport& DefaultTraceTransport() {
  static LinuxTraceTransport transport;
  return transport;
}

}  // namespace ds
