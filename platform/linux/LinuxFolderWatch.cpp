#include "platform/FolderWatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

namespace ds {

FolderWatch FolderWatch::Create(const TrustedFolder& folder, const std::string& name, int* error) {
  FolderWatch watch;
  const auto fail = [&](int e) {
    if (error != nullptr) *error = e;
    return FolderWatch();
  };
  if (!folder.valid()) return fail(EBADF);
  UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return fail(errno);
  // The held folder itself, through its descriptor: not whatever its path names now.
  const std::string self = "/proc/self/fd/" + std::to_string(folder.FFd.get());
  constexpr uint32_t kMask = IN_ATTRIB | IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                             IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF |
                             IN_ONLYDIR;
  if (::inotify_add_watch(fd.get(), self.c_str(), kMask) < 0) return fail(errno);
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel.valid()) return fail(errno);
  if (error != nullptr) *error = 0;
  watch.FFd = std::move(fd);
  watch.FCancel = std::move(cancel);
  watch.FName = name;
  return watch;
}

bool FolderWatch::Changed() {
  if (!FFd.valid()) return true;
  bool changed = false;
  // Events come whole, each aligned for its header.
  alignas(struct inotify_event) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(FFd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: nothing more waits. Anything else: the watch can tell nothing more.
      return changed || errno != EAGAIN;
    }
    if (n == 0) return true;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof(event));
      const char* text = buffer + at + sizeof(event);
      // No name: the folder itself, a lost event or the end of the watch.
      if (event.len == 0 || (event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 ||
          FName == std::string(text, strnlen(text, event.len))) {
        changed = true;
      }
      at += static_cast<ssize_t>(sizeof(event) + event.len);
    }
  }
}

bool FolderWatch::Wait() {
  if (!FFd.valid() || !FCancel.valid()) return false;
  for (;;) {
    std::array<pollfd, 2> fds{pollfd{FFd.get(), POLLIN, 0}, pollfd{FCancel.get(), POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[1].revents & POLLIN) != 0) return false;
    if ((fds[0].revents & POLLIN) != 0) return true;
    if ((fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) return false;
  }
}

void FolderWatch::Cancel() {
  if (!FCancel.valid()) return;
  const uint64_t one = 1;
  // The counter stays above zero: every later Wait ends at once.
  [[maybe_unused]] const ssize_t written = ::write(FCancel.get(), &one, sizeof(one));
}

}  // namespace ds
