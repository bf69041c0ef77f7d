#include "platform/FolderWatch.h"

#include <fcntl.h>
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

namespace {

// What is told of the file itself, whichever of its names it happened through: a hard link
// elsewhere shares its content, owner and mode. A link in the name's place is watched as the
// link, never followed.
constexpr uint32_t kFileMask =
    IN_ATTRIB | IN_MODIFY | IN_CLOSE_WRITE | IN_DELETE_SELF | IN_DONT_FOLLOW;

// The mount table of this thread's namespace, which tells each of its readers once of every
// mount and unmount (a poll finds POLLPRI): two readers, so that a wait and a look do not take
// each other's notice.
UniqueFd OpenMountTable() {
  int fd;
  do {
    fd = ::open("/proc/thread-self/mountinfo", O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool MountsChanged(short revents) { return (revents & (POLLPRI | POLLERR)) != 0; }

}  // namespace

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
  const int folder_watch = ::inotify_add_watch(fd.get(), self.c_str(), kMask);
  if (folder_watch < 0) return fail(errno);
  UniqueFd mounts = OpenMountTable();
  if (!mounts.valid()) return fail(errno);
  UniqueFd mounts_waited = OpenMountTable();
  if (!mounts_waited.valid()) return fail(errno);
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel.valid()) return fail(errno);
  watch.FFd = std::move(fd);
  watch.FMounts = std::move(mounts);
  watch.FMountsWaited = std::move(mounts_waited);
  watch.FCancel = std::move(cancel);
  watch.FName = name;
  watch.FFilePath = self + "/" + name;
  watch.FFolderWatch = folder_watch;
  watch.AimAtFile();
  if (watch.FFileUnwatched) return fail(errno);
  if (error != nullptr) *error = 0;
  return watch;
}

void FolderWatch::AimAtFile() {
  // A name with a slash would name something in another folder: nothing to watch.
  const bool plain = !FName.empty() && FName.find('/') == std::string::npos;
  const int now = plain ? ::inotify_add_watch(FFd.get(), FFilePath.c_str(), kFileMask) : -1;
  const int e = errno;
  // The same file keeps its watch; the one that lay there before is of no concern any more.
  if (FFileWatch >= 0 && now != FFileWatch) ::inotify_rm_watch(FFd.get(), FFileWatch);
  FFileWatch = now < 0 ? -1 : now;
  // Nothing there is told by the folder's watch when something comes; a file that is there
  // and cannot be watched has to be looked at each time.
  FFileUnwatched = plain && now < 0 && e != ENOENT && e != ENOTDIR;
  errno = e;
}

bool FolderWatch::Changed() {
  if (!FFd.valid()) return true;
  bool changed = FFileUnwatched;
  // One call tells whether anything waits: events of the folder or the file, or a mount.
  std::array<pollfd, 2> fds{pollfd{FFd.get(), POLLIN, 0}, pollfd{FMounts.get(), POLLPRI, 0}};
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return true;
  if (MountsChanged(fds[1].revents)) changed = true;
  // Events come whole, each aligned for its header.
  alignas(struct inotify_event) char buffer[4096];
  bool ended = false;
  while (ready > 0 && (fds[0].revents & POLLIN) != 0) {
    const ssize_t n = ::read(FFd.get(), buffer, sizeof(buffer));
    if (n < 0) {
      if (errno == EINTR) continue;
      // EAGAIN: nothing more waits. Anything else: the watch can tell nothing more.
      ended = errno != EAGAIN;
      break;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(struct inotify_event)) <= n;) {
      struct inotify_event event;
      std::memcpy(&event, buffer + at, sizeof(event));
      const char* text = buffer + at + sizeof(event);
      if (event.wd == FFileWatch) {
        // Anything the file itself went through; its watch ends when its last name goes.
        changed = true;
        if ((event.mask & IN_IGNORED) != 0) FFileWatch = -1;
      } else if (event.wd == FFolderWatch || (event.mask & IN_Q_OVERFLOW) != 0) {
        // No name: the folder itself, a lost event or the end of the watch.
        if (event.len == 0 || (event.mask & (IN_Q_OVERFLOW | IN_IGNORED)) != 0 ||
            FName == std::string(text, strnlen(text, event.len))) {
          changed = true;
        }
      }
      // Any other watch is that of a file that lay at the name before: no concern.
      at += static_cast<ssize_t>(sizeof(event) + event.len);
    }
  }
  if (ended) return true;
  // Whatever changed, the file to watch is the one that lies at the name now: one put in its
  // place, or mounted over it, is told of from now on.
  if (changed) AimAtFile();
  return changed;
}

bool FolderWatch::Wait() {
  if (!FFd.valid() || !FCancel.valid()) return false;
  for (;;) {
    std::array<pollfd, 3> fds{pollfd{FFd.get(), POLLIN, 0}, pollfd{FMountsWaited.get(), POLLPRI, 0},
                              pollfd{FCancel.get(), POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[2].revents & POLLIN) != 0) return false;
    if ((fds[0].revents & POLLIN) != 0 || MountsChanged(fds[1].revents)) return true;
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
