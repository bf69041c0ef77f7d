#include "platform/FolderWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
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

// What the folder's watch is told: names made, removed or renamed in it, and the folder itself
// removed or renamed. Writes to the files in it are not asked for: the key file's content is
// told by the file's own watch, so that rewriting another file there wakes nothing.
constexpr uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                 IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// The folder's own owner and mode, told without those of the files in it (an inotify watch of
// a folder tells both, so that touching another file there would wake the watch): a fanotify
// mark of the folder alone. Invalid where the system offers none; the folder's inotify watch
// then asks for attributes too.
UniqueFd WatchFolderAttributes(const std::string& folder) {
  UniqueFd fd(::fanotify_init(FAN_CLASS_NOTIF | FAN_REPORT_FID | FAN_CLOEXEC | FAN_NONBLOCK,
                              O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return fd;
  if (::fanotify_mark(fd.get(), FAN_MARK_ADD, FAN_ATTRIB | FAN_ONDIR, AT_FDCWD, folder.c_str()) <
      0) {
    return UniqueFd();
  }
  return fd;
}

// Takes every event the folder's fanotify mark holds: true when one came, or when the mark can
// tell nothing more.
bool TakeFolderAttributeEvents(int fd) {
  bool changed = false;
  alignas(struct fanotify_event_metadata) char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n > 0) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return changed || n == 0 || errno != EAGAIN;
  }
}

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
  UniqueFd attributes = WatchFolderAttributes(self);
  const uint32_t mask = attributes.valid() ? kFolderMask : kFolderMask | IN_ATTRIB;
  const int folder_watch = ::inotify_add_watch(fd.get(), self.c_str(), mask);
  if (folder_watch < 0) return fail(errno);
  UniqueFd mounts = OpenMountTable();
  if (!mounts.valid()) return fail(errno);
  UniqueFd mounts_waited = OpenMountTable();
  if (!mounts_waited.valid()) return fail(errno);
  UniqueFd cancel(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!cancel.valid()) return fail(errno);
  watch.FFd = std::move(fd);
  watch.FFolderAttributes = std::move(attributes);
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
  // One call tells whether anything waits: events of the folder or the file, of the folder's
  // attributes, or a mount.
  std::array<pollfd, 3> fds{pollfd{FFd.get(), POLLIN, 0}, pollfd{FMounts.get(), POLLPRI, 0},
                            pollfd{FFolderAttributes.get(), POLLIN, 0}};
  int ready;
  do {
    ready = ::poll(fds.data(), fds.size(), 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return true;
  if (MountsChanged(fds[1].revents)) changed = true;
  if ((fds[2].revents & (POLLIN | POLLERR | POLLHUP)) != 0 &&
      TakeFolderAttributeEvents(FFolderAttributes.get())) {
    changed = true;
  }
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

int FolderWatch::PollWaited(int timeout_ms) {
  for (;;) {
    // A descriptor of -1 (no attribute mark) is passed over by poll.
    std::array<pollfd, 4> fds{pollfd{FFd.get(), POLLIN, 0}, pollfd{FMountsWaited.get(), POLLPRI, 0},
                              pollfd{FCancel.get(), POLLIN, 0},
                              pollfd{FFolderAttributes.get(), POLLIN, 0}};
    const int n = ::poll(fds.data(), fds.size(), timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (fds[2].revents & POLLIN) != 0) return -1;
    if ((fds[0].revents & POLLIN) != 0 || MountsChanged(fds[1].revents) ||
        (fds[3].revents & POLLIN) != 0) {
      return 1;
    }
    // A descriptor that can tell nothing more ends the waits, as a cancel does.
    constexpr short kEnded = POLLERR | POLLHUP | POLLNVAL;
    if ((fds[0].revents & kEnded) != 0 || (fds[3].revents & kEnded) != 0) return -1;
    if (timeout_ms == 0) return 0;
  }
}

bool FolderWatch::Wait() {
  if (!FFd.valid() || !FCancel.valid()) return false;
  return PollWaited(-1) > 0;
}

bool FolderWatch::Pending() {
  if (!FFd.valid() || !FCancel.valid()) return true;
  return PollWaited(0) != 0;
}

void FolderWatch::Cancel() {
  if (!FCancel.valid()) return;
  const uint64_t one = 1;
  // The counter stays above zero: every later Wait ends at once.
  [[maybe_unused]] const ssize_t written = ::write(FCancel.get(), &one, sizeof(one));
}

}  // namespace ds
