/*
 * Runs a fake trace viewer that tests can connect to: the constructor binds a packet socket and a
 * stream socket, then starts one thread running Serve. Serve polls the listening sockets and any
 * accepted connections, and hands each complete message to Add, which stores it under FLock and
 * wakes WaitForMessages. On the window socket, each packet is one message. On the pipe socket,
 * bytes collect until a little-endian length prefix is met; the connection is then answered and
 * closed. The Mode decides which of these steps are skipped, and the destructor stops the thread
 * before the sockets it polls are closed.
 */
#include "tests/support/TraceListener.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "foundation/trace/UDebug.h"
#include "platform/Threads.h"
#include "platform/linux/LinuxTraceTransport.h"

namespace ds::testing {
namespace {

// Messages larger than this close their connection; 128 << 20 is 134,217,728 bytes.
constexpr size_t kMaxMessageSize = 128 << 20;
constexpr uint8_t kPipeAnswer[4] = {'O', 'K', 0, 0};

// Unlinks any socket file left at path, because bind fails on an existing path. The socket is
// non-blocking, so an accept4 with no caller waiting returns at once instead of hanging the
// serving thread.
int BindEndpoint(const std::string& path, int type, int backlog) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The zeroed address keeps the terminating zero, so the path must be at least one byte shorter
  // than sun_path.
  if (path.size() >= sizeof(address.sun_path)) throw std::runtime_error("socket path too long");
  std::memcpy(address.sun_path, path.data(), path.size());
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, backlog) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot bind " + path + ": " + std::strerror(errno));
  }
  return fd;
}

// One accepted connection; pipe records which listening socket it came from and selects how Serve
// reads it.
struct Connection {
  int fd = -1;
  bool pipe = false;
  std::vector<uint8_t> pending;  // pipe bytes of an unfinished request
};

}  // namespace

// Returns 0 unless four bytes remain from offset; the first test keeps the subtraction from
// wrapping when offset is past the end. For example, {0x10, 0, 0, 0} at 0 gives 16. The top byte
// is cast first so the shift by 24 is done on an unsigned value.
uint32_t MessageLE32(const std::vector<uint8_t>& bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 4) return 0;
  return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
         (static_cast<uint32_t>(bytes[offset + 3]) << 24);
}

uint16_t MessageLE16(const std::vector<uint8_t>& bytes, size_t offset) {
  if (offset > bytes.size() || bytes.size() - offset < 2) return 0;
  return static_cast<uint16_t>(bytes[offset] | (bytes[offset + 1] << 8));
}

// mkdtemp fills in the XXXXXX in place, so pattern becomes the created folder's name. The previous
// XDG_RUNTIME_DIR is kept so the destructor can put it back.
ScopedRuntimeDir::ScopedRuntimeDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ds-runtime-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  FPath = pattern;
  if (const char* old = std::getenv("XDG_RUNTIME_DIR")) {
    FHadOldValue = true;
    FOldValue = old;
  }
  ::setenv("XDG_RUNTIME_DIR", FPath.c_str(), 1);
}

// Restores or removes the variable, then deletes the folder with an error_code so a failure cannot
// throw from the destructor.
ScopedRuntimeDir::~ScopedRuntimeDir() {
  if (FHadOldValue) {
    ::setenv("XDG_RUNTIME_DIR", FOldValue.c_str(), 1);
  } else {
    ::unsetenv("XDG_RUNTIME_DIR");
  }
  std::error_code ignored;
  std::filesystem::remove_all(FPath, ignored);
}

// The mkdir result is not checked, so a trace folder that already exists is reused.
TraceListener::TraceListener(const std::string& runtime_dir, Mode mode, bool window, bool pipe)
    : FMode(mode) {
  const std::string folder = runtime_dir + "/" + std::string(kTraceFolderName);
  ::mkdir(folder.c_str(), 0700);
  FWindowPath = folder + "/" + std::string(kTraceViewerSocketName);
  FPipePath = folder + "/" + std::string(kTracePipeSocketName);
  // A listener that never accepts keeps one connection waiting and refuses the rest.
  const int backlog = mode == Mode::kNeverAccept ? 0 : 16;
  // SOCK_SEQPACKET keeps packet boundaries, which is what lets Serve treat each window recv as one
  // whole message.
  if (window) FWindowFd = BindEndpoint(FWindowPath, SOCK_SEQPACKET, backlog);
  if (pipe) FPipeFd = BindEndpoint(FPipePath, SOCK_STREAM, backlog);
  // Started last, because Serve reads FWindowFd and FPipeFd without the lock.
  FThread = std::jthread([this](std::stop_token stop) { Serve(stop); });
  // The process's trace looks for a viewer at most once a second: told that one listens now,
  // it finds this one with its next record.
  Debugger().LookForViewerNow();
}

TraceListener::~TraceListener() {
  // The thread is joined before the listening sockets close, so Serve never polls a closed
  // descriptor; Serve closes its own connections on the way out.
  FThread.request_stop();
  FThread.join();
  for (const auto& [fd, path] : {std::pair{FWindowFd, FWindowPath}, {FPipeFd, FPipePath}}) {
    if (fd < 0) continue;
    ::close(fd);
    ::unlink(path.c_str());
  }
}

void TraceListener::Add(Message message) {
  {
    std::scoped_lock guard(FLock);
    FMessages.push_back(std::move(message));
  }
  // Notifies after the lock is released, so a waiter can take it at once.
  FArrived.notify_all();
}

std::vector<TraceListener::Message> TraceListener::WaitForMessages(
    size_t count, std::chrono::milliseconds timeout) {
  std::unique_lock guard(FLock);
  // The predicate covers messages that arrived before the wait and spurious wakeups. On time-out,
  // fewer than count messages are returned.
  FArrived.wait_for(guard, timeout, [&] { return FMessages.size() >= count; });
  return FMessages;
}

std::vector<TraceListener::Message> TraceListener::Messages() {
  std::scoped_lock guard(FLock);
  return FMessages;
}

size_t TraceListener::WindowConnections() {
  std::scoped_lock guard(FLock);
  return FWindowConnections;
}

// The poll list is rebuilt on each pass because connections come and go. The 10 ms poll time-out
// bounds how long a stop request goes unseen.
void TraceListener::Serve(std::stop_token stop) {
  NameCurrentThread("trace listener");
  std::vector<Connection> connections;
  while (!stop.stop_requested()) {
    std::vector<pollfd> fds;
    // In kNeverAccept the listening sockets are never polled, so connecting peers stay in the
    // backlog.
    const bool accepting = FMode != Mode::kNeverAccept;
    for (const int fd : {FWindowFd, FPipeFd}) {
      if (fd >= 0 && accepting) fds.push_back({.fd = fd, .events = POLLIN, .revents = 0});
    }
    // Entries before first_connection are listening sockets. The rest line up with connections by
    // index; new connections are appended after them, so that alignment holds through the accept
    // loop.
    const size_t first_connection = fds.size();
    if (FMode == Mode::kServe) {
      for (const Connection& c : connections) {
        fds.push_back({.fd = c.fd, .events = POLLIN, .revents = 0});
      }
    }
    if (::poll(fds.data(), fds.size(), 10) <= 0) continue;

    for (size_t i = 0; i < first_connection; ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      const int fd = ::accept4(fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd < 0) continue;
      connections.push_back({.fd = fd, .pipe = fds[i].fd == FPipeFd, .pending = {}});
      if (fds[i].fd == FWindowFd) {
        std::scoped_lock guard(FLock);
        ++FWindowConnections;
      }
    }
    std::vector<int> closed;
    for (size_t i = first_connection; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      Connection& c = connections[i - first_connection];
      if (!c.pipe) {
        // With a null buffer, MSG_PEEK | MSG_TRUNC returns the size of the next packet without
        // consuming it. A result of 0 means the peer closed.
        const ssize_t size = ::recv(c.fd, nullptr, 0, MSG_PEEK | MSG_TRUNC);
        if (size <= 0 || static_cast<size_t>(size) > kMaxMessageSize) {
          closed.push_back(c.fd);
          continue;
        }
        Message message{.from_pipe = false, .bytes = std::vector<uint8_t>(size)};
        // A short read drops the packet but keeps the connection.
        if (::recv(c.fd, message.bytes.data(), message.bytes.size(), 0) == size) {
          Add(std::move(message));
        }
        continue;
      }
      uint8_t buffer[65536];
      const ssize_t got = ::recv(c.fd, buffer, sizeof(buffer), 0);
      if (got <= 0) {
        closed.push_back(c.fd);
        continue;
      }
      c.pending.insert(c.pending.end(), buffer, buffer + got);
      // While fewer than 4 bytes are pending the prefix reads as 0, but the size checks below keep
      // waiting for more. With 20 bytes pending and a length of 16, the request is cut to 16
      // bytes. A length of 8 closes the connection, because the prefix counts a header of at least
      // 12 bytes.
      const uint32_t length = MessageLE32(c.pending, 0);
      if (c.pending.size() >= 4 && (length < 12 || length > kMaxMessageSize)) {
        closed.push_back(c.fd);
      } else if (c.pending.size() >= 4 && c.pending.size() >= length) {
        c.pending.resize(length);
        Add({.from_pipe = true, .bytes = std::move(c.pending)});
        // MSG_NOSIGNAL keeps a peer that is already gone from raising SIGPIPE; the send result is
        // not needed because the connection closes next.
        [[maybe_unused]] const ssize_t sent =
            ::send(c.fd, kPipeAnswer, sizeof(kPipeAnswer), MSG_NOSIGNAL);
        // Each pipe connection carries a single request.
        closed.push_back(c.fd);
      }
    }
    // Closing is deferred to here because erasing during the loop above would break the index
    // match between fds and connections.
    for (const int fd : closed) {
      ::close(fd);
      std::erase_if(connections, [fd](const Connection& c) { return c.fd == fd; });
    }
  }
  for (const Connection& c : connections) ::close(c.fd);
}

}  // namespace ds::testing
