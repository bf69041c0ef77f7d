/*
 * Wraps Linux file calls: descriptor reads and writes retry on EINTR and report errno as negative
 * counts, other calls as returned or out-parameter errno. Whole files are read up to a cap, and
 * several checks decide whether a file, folder or link could have been placed or changed by users
 * other than the effective user and root. ReadTrustedFile and TrustedFolder::Read refuse a link in
 * the last place, files that are not regular, owned by others or writable by group or others, and
 * text beyond the cap. TrustedFolder::Open walks from the root to the held folder without
 * following links. WriteFileAtomically replaces a file through a synced temporary and a rename.
 */
#include "platform/Files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <limits>
#include <vector>

#include <fmt/format.h>

namespace ds {
namespace {

FileKind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return FileKind::kRegular;
  if (S_ISDIR(mode)) return FileKind::kDirectory;
  if (S_ISBLK(mode)) return FileKind::kBlockDevice;
  if (S_ISCHR(mode)) return FileKind::kCharacterDevice;
  if (S_ISFIFO(mode)) return FileKind::kFifo;
  if (S_ISSOCK(mode)) return FileKind::kSocket;
  if (S_ISLNK(mode)) return FileKind::kSymbolicLink;
  return FileKind::kOther;
}

FileStatus StatusOf(const struct stat& st) {
  return FileStatus{.kind = KindOf(st.st_mode),
                    .size = static_cast<int64_t>(st.st_size),
                    .permissions = static_cast<uint32_t>(st.st_mode & 07777),
                    .owner = static_cast<uint32_t>(st.st_uid),
                    .device = static_cast<uint64_t>(st.st_dev),
                    .inode = static_cast<uint64_t>(st.st_ino),
                    .modified_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 +
                                   static_cast<int64_t>(st.st_mtim.tv_nsec),
                    .changed_ns = static_cast<int64_t>(st.st_ctim.tv_sec) * 1000000000 +
                                  static_cast<int64_t>(st.st_ctim.tv_nsec),
                    .links = static_cast<uint64_t>(st.st_nlink)};
}

// A null pointer lets a caller ignore the error.
void SetError(int* error, int value) {
  if (error != nullptr) *error = value;
}

}  // namespace

// ---- CancelSignal -----------------------------------------------------------------------

CancelSignal CancelSignal::Create(int* error) {
  CancelSignal signal;
  // The counter starts at zero, so the descriptor turns readable only after Raise; nonblocking
  // lets a write to a full counter fail instead of wait.
  signal.FFd = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  SetError(error, signal.valid() ? 0 : errno);
  return signal;
}

void CancelSignal::Raise() const {
  if (!FFd.valid()) return;
  const uint64_t one = 1;
  // Only fails when the counter is full, and then it is readable already.
  [[maybe_unused]] const ssize_t n = ::write(FFd.get(), &one, sizeof(one));
}

// ---- File -------------------------------------------------------------------------------

namespace {

// Opens path (relative paths from folder dir) for reading without waiting on a FIFO.
UniqueFd OpenReadOnlyWith(const std::string& path, int extra_flags, int* error,
                          int dir = AT_FDCWD) {
  int fd;
  do {
    // O_NONBLOCK keeps an open of a FIFO without a writer from blocking, and O_NOCTTY keeps a
    // terminal from becoming the controlling one.
    fd = ::openat(dir, path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | extra_flags);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    SetError(error, errno);
    return UniqueFd();
  }
  UniqueFd owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  // Clearing O_NONBLOCK again makes later reads wait as usual; on failure owned closes the
  // descriptor as it goes out of scope.
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    SetError(error, errno);
    return UniqueFd();
  }
  SetError(error, 0);
  return owned;
}

}  // namespace

UniqueFd OpenReadOnly(const std::string& path, int* error) {
  return OpenReadOnlyWith(path, 0, error);
}

UniqueFd OpenReadOnlyNoFollow(const std::string& path, int* error) {
  return OpenReadOnlyWith(path, O_NOFOLLOW, error);
}

File File::OpenReadOnly(const std::string& path, int* error) {
  return File(ds::OpenReadOnly(path, error));
}

File File::Open(const std::string& path, FileOpenMode mode, int* error) {
  int flags = O_CLOEXEC;
  switch (mode) {
    case FileOpenMode::kRead:
      flags |= O_RDONLY;
      break;
    case FileOpenMode::kReadWrite:
      flags |= O_RDWR;
      break;
    case FileOpenMode::kCreate:
      // kCreate empties an existing file, while kCreateExclusive fails with EEXIST when the name
      // is taken.
      flags |= O_RDWR | O_CREAT | O_TRUNC;
      break;
    case FileOpenMode::kCreateExclusive:
      flags |= O_RDWR | O_CREAT | O_EXCL;
      break;
  }
  int fd;
  do {
    // The mode 0644 applies only when a file is created, narrowed by the umask.
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  SetError(error, fd < 0 ? errno : 0);
  // On failure fd is -1, so the File holds no valid descriptor.
  return File(UniqueFd(fd));
}

int64_t File::Read(void* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::read(FFd.get(), buffer, count);
    // A short count is returned as it is, not retried; callers loop for the rest.
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int64_t File::Write(const void* buffer, size_t count) {
  for (;;) {
    const ssize_t n = ::write(FFd.get(), buffer, count);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int64_t File::ReadAt(void* buffer, size_t count, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pread(FFd.get(), buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int64_t File::WriteAt(const void* buffer, size_t count, int64_t offset) {
  for (;;) {
    const ssize_t n = ::pwrite(FFd.get(), buffer, count, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int64_t File::ReadAtNoWait(void* buffer, size_t count, int64_t offset) {
  iovec piece{buffer, count};
  for (;;) {
    // RWF_NOWAIT makes the read fail with EAGAIN, returned as -EAGAIN, when the data would have to
    // be waited for.
    const ssize_t n = ::preadv2(FFd.get(), &piece, 1, static_cast<off_t>(offset), RWF_NOWAIT);
    if (n >= 0) return n;
    if (errno != EINTR) return -errno;
  }
}

int64_t File::ReadUnlessCancelled(void* buffer, size_t count, const CancelSignal& cancel) {
  for (;;) {
    // Nothing here reads the cancel counter, so once raised it stays readable and every later call
    // returns -ECANCELED.
    pollfd fds[2] = {{FFd.get(), POLLIN, 0}, {cancel.FFd.get(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return -errno;
    }
    // Cancel is checked before data, so a raised signal wins even when data is waiting.
    if (fds[1].revents != 0) return -ECANCELED;
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(FFd.get(), buffer, count);
    if (n >= 0) return n;
    // EAGAIN is retried: the descriptor may be nonblocking, or another reader may have taken the
    // data since poll.
    if (errno != EINTR && errno != EAGAIN) return -errno;
  }
}

int64_t File::Seek(int64_t offset, int whence) {
  const off_t position = ::lseek(FFd.get(), static_cast<off_t>(offset), whence);
  return position < 0 ? -errno : position;
}

std::optional<FileStatus> File::Status(int* error) const {
  struct stat st {};
  if (::fstat(FFd.get(), &st) != 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  SetError(error, 0);
  return StatusOf(st);
}

// Zero stands for unknown: a failed fstat, a pipe, a character device, or a block device whose
// size cannot be read.
int64_t File::DataSize() const {
  struct stat st {};
  if (::fstat(FFd.get(), &st) != 0) return 0;
  if (S_ISREG(st.st_mode)) return st.st_size;
  if (S_ISBLK(st.st_mode)) {
    uint64_t bytes = 0;
    if (::ioctl(FFd.get(), BLKGETSIZE64, &bytes) == 0 &&
        bytes <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return static_cast<int64_t>(bytes);
    }
  }
  return 0;
}

int File::Truncate(int64_t size) {
  // Unlike Read and Write, these calls give 0 or a positive errno.
  return ::ftruncate(FFd.get(), static_cast<off_t>(size)) == 0 ? 0 : errno;
}

int File::SetPermissions(uint32_t permissions) {
  return ::fchmod(FFd.get(), static_cast<mode_t>(permissions & 07777)) == 0 ? 0 : errno;
}

int File::Sync() { return ::fsync(FFd.get()) == 0 ? 0 : errno; }

// ---- Paths ------------------------------------------------------------------------------

namespace {

// The rest of file, up to cap bytes; nullopt on a read failure or beyond cap (e: errno).
std::optional<std::string> ReadRest(File& file, size_t cap, int& e) {
  std::string text;
  char chunk[4096];
  for (;;) {
    const int64_t n = file.Read(chunk, sizeof(chunk));
    if (n < 0) {
      e = static_cast<int>(-n);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // The cap is checked after each chunk, so a file of exactly cap bytes passes: with cap 10, 10
    // bytes return text and 11 give EFBIG.
    if (text.size() > cap) {
      e = EFBIG;
      return std::nullopt;
    }
  }
  e = 0;
  return text;
}

}  // namespace

std::optional<std::string> ReadSmallFile(const std::string& path, size_t cap, int* error) {
  int ignored = 0;
  // e aliases the caller's error or a local, so the steps below can write it without checks.
  int& e = error != nullptr ? *error : ignored;
  File file = File::OpenReadOnly(path, &e);
  if (!file.valid()) return std::nullopt;
  return ReadRest(file, cap, e);
}

std::optional<std::string> ReadRegularFile(const std::string& path, size_t cap, int* error) {
  int ignored = 0;
  int& e = error != nullptr ? *error : ignored;
  File file = File::OpenReadOnly(path, &e);
  if (!file.valid()) return std::nullopt;
  const std::optional<FileStatus> status = file.Status(&e);
  if (!status) return std::nullopt;
  if (status->kind != FileKind::kRegular) {
    // A FIFO or device is refused with EINVAL, as its read might never end.
    e = EINVAL;
    return std::nullopt;
  }
  return ReadRest(file, cap, e);
}

namespace {

// Why the open file is refused, or its content (ReadTrustedFile's checks on the file itself).
void ReadOpenTrustedFile(File& file, size_t cap, TrustedFileRead& result) {
  int e = 0;
  // Every check uses the open descriptor, so it applies to the very file that is read below.
  const std::optional<FileStatus> status = file.Status(&e);
  if (!status) {
    result.problem = fmt::format("cannot be examined: {}", std::strerror(e));
    return;
  }
  const uint32_t me = EffectiveUser();
  if (status->kind != FileKind::kRegular) {
    result.problem = "is not a regular file";
  } else if (status->owner != me && status->owner != 0) {
    result.problem = fmt::format("is owned by user {}, neither this program's user ({}) nor root",
                                 status->owner, me);
  } else if ((status->permissions & 022) != 0) {
    result.problem =
        fmt::format("can be written by {} (permissions {:04o})",
                    (status->permissions & 002) != 0 ? "others" : "its group", status->permissions);
  } else if (status->size < 0 || static_cast<uint64_t>(status->size) > cap) {
    result.problem = fmt::format("is {} bytes long (at most {})", status->size, cap);
  }
  if (!result.problem.empty()) return;
  result.text = ReadRest(file, cap, e);
  if (!result.text) {
    result.problem = e == EFBIG ? fmt::format("is longer than {} bytes", cap)
                                : fmt::format("cannot be read: {}", std::strerror(e));
  }
}

// The result of an open of the trusted file that failed with e.
TrustedFileRead FailedTrustedOpen(int e) {
  TrustedFileRead result;
  // A missing file is reported through missing rather than as a problem, so callers can treat
  // absence apart.
  if (e == ENOENT) {
    result.missing = true;
  } else if (e == ELOOP) {
    result.problem = "is a symbolic link";
  } else {
    result.problem = fmt::format("cannot be opened: {}", std::strerror(e));
  }
  return result;
}

}  // namespace

TrustedFileRead ReadTrustedFile(const std::string& path, size_t cap) {
  int e = 0;
  File file(OpenReadOnlyNoFollow(path, &e));
  if (!file.valid()) return FailedTrustedOpen(e);
  TrustedFileRead result;
  ReadOpenTrustedFile(file, cap, result);
  return result;
}

// ---- TrustedFolder ----------------------------------------------------------------------

namespace {

// Opens path (relative to dir) as a folder for its path only, without following a link in
// its last place when no_follow.
UniqueFd OpenFolderPath(int dir, const char* path, bool no_follow) {
  int fd;
  do {
    // O_PATH gives a descriptor for fstat and as an openat base without needing read permission on
    // the folder.
    fd = ::openat(dir, path, O_PATH | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0));
  } while (fd < 0 && errno == EINTR);
  return UniqueFd(fd);
}

bool OwnedByUs(uint32_t owner) { return owner == 0 || owner == EffectiveUser(); }

// Why a folder of the chain that ends in the held folder fails: empty when it passes. above
// tells a folder above the held one, which may be sticky and writable by others.
std::string FolderInChainProblem(const std::string& path, const struct stat& st, bool above,
                                 const std::string& held) {
  const FileStatus status = StatusOf(st);
  const std::string which = above ? fmt::format("the folder {}, above {},", path, held)
                                  : fmt::format("the folder {}", path);
  if (!OwnedByUs(status.owner)) {
    return fmt::format(
        "{} is owned by user {}, neither this program's user ({}) nor root; fix: chown {} {}",
        which, status.owner, EffectiveUser(), EffectiveUser(), path);
  }
  const uint32_t mode = status.permissions;
  const bool sticky = (mode & 01000) != 0;
  // In a sticky folder others cannot rename or remove an entry they do not own, and the next
  // folder down is checked for its owner; the held folder itself gets no such excuse.
  if ((mode & 022) == 0 || (above && sticky)) return {};
  // A sticky folder is shared on purpose (such as /tmp): the file belongs in another one.
  const std::string fix =
      sticky ? "keep the file in a folder that only this program's user or root can write"
             : fmt::format("chmod go-w {}", path);
  return fmt::format("{} can be written by {} (permissions {:04o}); fix: {}", which,
                     (mode & 002) != 0 ? "others" : "its group", mode, fix);
}

}  // namespace

TrustedFolder TrustedFolder::Open(const std::string& folder, std::string* problem) {
  std::string ignored;
  std::string& why = problem != nullptr ? *problem : ignored;
  why.clear();
  const std::string given = folder.empty() ? std::string(".") : folder;
  // The folder is held first, following links; the walk below then proves the canonical path still
  // leads to this same folder.
  UniqueFd held = OpenFolderPath(AT_FDCWD, given.c_str(), /*no_follow=*/false);
  if (!held.valid()) {
    why = fmt::format("the folder {} cannot be opened: {}", given, std::strerror(errno));
    return {};
  }
  int e = 0;
  const std::optional<std::string> canonical = CanonicalPath(given, &e);
  if (!canonical) {
    why = fmt::format("the folder {} cannot be resolved: {}", given, std::strerror(e));
    return {};
  }
  // A link on the way is accepted only when it lies in folders that no one beyond this user and
  // root could write.
  if (const std::string link = LinkLaidByOthers(given); !link.empty()) {
    why = fmt::format("the folder {}: {}", given, link);
    return {};
  }
  // From "/" down, each folder opened in the one before without following a link: what is
  // checked is the chain that leads to the held folder.
  UniqueFd at = OpenFolderPath(AT_FDCWD, "/", /*no_follow=*/true);
  std::string path = "/";
  std::vector<std::string> parts;
  // "/srv/keys" splits into "srv" and "keys"; slash > start skips the empty parts of doubled
  // slashes.
  for (size_t start = 1; start < canonical->size();) {
    const size_t slash = std::min(canonical->find('/', start), canonical->size());
    if (slash > start) parts.push_back(canonical->substr(start, slash - start));
    start = slash + 1;
  }
  for (size_t i = 0;; ++i) {
    struct stat st {};
    if (!at.valid() || ::fstat(at.get(), &st) != 0) {
      why = fmt::format("the folder {} cannot be examined: {}", path, std::strerror(errno));
      return {};
    }
    // above holds for every step before the last, where i equals parts.size() and at is the folder
    // reached by the walk.
    const bool above = i < parts.size();
    if (std::string fault = FolderInChainProblem(path, st, above, *canonical); !fault.empty()) {
      why = std::move(fault);
      return {};
    }
    if (!above) {
      struct stat held_status {};
      // A different device or inode means the path named another folder by the end of the walk
      // than when held was opened.
      if (::fstat(held.get(), &held_status) != 0 || held_status.st_dev != st.st_dev ||
          held_status.st_ino != st.st_ino) {
        why = fmt::format("the folder {} changed while it was checked; try again", given);
        return {};
      }
      break;
    }
    // Without following links, a link put in place after realpath makes openat fail rather than
    // lead elsewhere.
    at = OpenFolderPath(at.get(), parts[i].c_str(), /*no_follow=*/true);
    // path grows "/", "/srv", "/srv/keys" and serves only the messages.
    path = (path == "/" ? "" : path) + "/" + parts[i];
  }
  TrustedFolder result;
  result.FFd = std::move(held);
  result.FPath = *canonical;
  return result;
}

TrustedFileRead TrustedFolder::Read(const std::string& name, size_t cap) const {
  TrustedFileRead result;
  struct stat dir_status {};
  // Owner and mode are checked again on each read, against the held descriptor.
  if (::fstat(FFd.get(), &dir_status) != 0) {
    result.problem = fmt::format("cannot be reached: its folder {} cannot be examined: {}", FPath,
                                 std::strerror(errno));
    return result;
  }
  // The folder's owner may have changed its owner or mode since it was opened.
  const FileStatus folder = StatusOf(dir_status);
  const uint32_t mode = folder.permissions;
  if (!OwnedByUs(folder.owner)) {
    result.problem = fmt::format(
        "lies in the folder {}, owned by user {}, neither this program's user ({}) nor root", FPath,
        folder.owner, EffectiveUser());
    return result;
  }
  if ((mode & 022) != 0) {
    result.problem = fmt::format("lies in the folder {}, which {} can write (permissions {:04o})",
                                 FPath, (mode & 002) != 0 ? "others" : "its group", mode);
    return result;
  }
  // A name that ends in a slash or is empty names no file: it is not there.
  if (name.empty() || name.find('/') != std::string::npos) return FailedTrustedOpen(ENOENT);
  int e = 0;
  File file(OpenReadOnlyWith(name, O_NOFOLLOW, &e, FFd.get()));
  if (!file.valid()) return FailedTrustedOpen(e);
  ReadOpenTrustedFile(file, cap, result);
  return result;
}

std::optional<TrustedFolder::Stamp> TrustedFolder::StampOf(const std::string& name) const {
  struct stat st {};
  if (::fstat(FFd.get(), &st) != 0) return std::nullopt;
  // A failing fstatat with ENOENT or ENOTDIR leaves file empty, stamping an absent file; any other
  // error gives no stamp.
  Stamp stamp{.file = std::nullopt, .folder = StatusOf(st)};
  // With AT_SYMLINK_NOFOLLOW a link at the name is stamped as the link itself.
  if (::fstatat(FFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    stamp.file = StatusOf(st);
  } else if (errno != ENOENT && errno != ENOTDIR) {
    return std::nullopt;
  }
  return stamp;
}

std::string FolderWritableByOthers(const std::string& folder, std::optional<uint32_t> file_owner) {
  int e = 0;
  const std::optional<FileStatus> status = PathStatus(folder, /*follow_links=*/true, &e);
  if (!status) return fmt::format("its folder {} cannot be examined: {}", folder, std::strerror(e));
  // The folder's owner may change what lies there, as the owner of the file itself may: what
  // is refused is a folder that anyone beyond its owner can write.
  if ((status->permissions & 022) == 0) return {};
  const uint32_t me = EffectiveUser();
  const bool sticky = (status->permissions & 01000) != 0;
  // A writable sticky folder passes only for a file owned by this user or root: /tmp at 1777 with
  // our own link passes, one owned by another user does not, nor does any call without file_owner.
  if (sticky && file_owner && (*file_owner == me || *file_owner == 0)) return {};
  return fmt::format("its folder {} can be written by {} (permissions {:04o})", folder,
                     (status->permissions & 002) != 0 ? "others" : "its group",
                     status->permissions);
}

std::string LinkLaidByOthers(const std::string& path) {
  // Forty matches the kernel's limit on links followed in one lookup.
  constexpr int kMaxLinks = 40;  // as the kernel allows
  const auto push_parts = [](std::vector<std::string>& stack, const std::string& text) {
    // The parts go on the stack last first, so that the first comes off first.
    std::vector<std::string> parts;
    size_t at = 0;
    while (at <= text.size()) {
      const size_t slash = std::min(text.find('/', at), text.size());
      if (slash > at) parts.emplace_back(text.substr(at, slash - at));
      at = slash + 1;
    }
    // Reversed, so that popping the back yields the first part first.
    stack.insert(stack.end(), parts.rbegin(), parts.rend());
  };
  std::string start = path;
  if (start.empty() || start[0] != '/') {
    // getcwd with a null buffer allocates the string, freed just below.
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) return {};
    start = std::string(cwd) + "/" + start;
    std::free(cwd);
  }
  std::vector<std::string> todo;
  push_parts(todo, start);
  std::string resolved;  // "" is the root; otherwise "/a/b", free of links
  int links = 0;
  const uint32_t me = EffectiveUser();
  while (!todo.empty()) {
    const std::string part = std::move(todo.back());
    todo.pop_back();
    if (part == ".") continue;
    if (part == "..") {
      // ".." drops the last part: "/a/b" becomes "/a", and "/a" becomes "" because rfind finds the
      // slash at 0.
      resolved.resize(resolved.empty() ? 0 : resolved.rfind('/'));
      continue;
    }
    const std::string next = resolved + "/" + part;
    struct stat st {};
    // A part that cannot be examined ends the check with no problem found.
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (!S_ISLNK(st.st_mode)) {
      resolved = next;
      continue;
    }
    if (++links > kMaxLinks)
      return fmt::format("{} leads through more than {} links", path, kMaxLinks);
    // The folder that holds the link, whose owner and mode decide who could have laid it.
    const std::string folder = resolved.empty() ? "/" : resolved;
    const auto folder_status = PathStatus(folder, /*follow_links=*/false);
    const uint32_t link_owner = static_cast<uint32_t>(st.st_uid);
    std::string why;
    if (!folder_status) {
      why = fmt::format("its folder {} cannot be examined", folder);
    } else if (folder_status->owner != me && folder_status->owner != 0) {
      why = fmt::format("its folder {} is owned by user {}", folder, folder_status->owner);
    } else {
      // The link's owner is passed, so our own link in a sticky shared folder passes.
      why = FolderWritableByOthers(folder, link_owner);
    }
    if (!why.empty()) {
      return fmt::format(
          "it is reached through the link {}, which others than this program's user and root "
          "could have laid: {}",
          next, why);
    }
    std::vector<char> target(static_cast<size_t>(PATH_MAX) + 1);
    // readlink writes at most PATH_MAX bytes and adds no terminator, so the text is built from the
    // returned length.
    const ssize_t n = ::readlink(next.c_str(), target.data(), target.size() - 1);
    if (n < 0) return {};
    const std::string text(target.data(), static_cast<size_t>(n));
    // An absolute target restarts at the root; a relative one continues from the link's folder,
    // since resolved was not extended by the link.
    if (text.starts_with('/')) resolved.clear();
    push_parts(todo, text);
  }
  return {};
}

std::optional<std::string> CanonicalPath(const std::string& path, int* error) {
  // A null buffer makes realpath allocate the result, freed once copied.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) {
    SetError(error, errno);
    return std::nullopt;
  }
  std::string out(resolved);
  std::free(resolved);
  SetError(error, 0);
  return out;
}

uint32_t EffectiveUser() { return static_cast<uint32_t>(::geteuid()); }

std::optional<FileStatus> PathStatus(const std::string& path, bool follow_links, int* error) {
  struct stat st {};
  const int r = follow_links ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  if (r != 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  SetError(error, 0);
  return StatusOf(st);
}

std::optional<std::vector<std::string>> FolderEntries(const std::string& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return std::nullopt;
  std::vector<std::string> names;
  // The order of entries is whatever readdir yields; "." and ".." are left out.
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  return names;
}

std::optional<int64_t> FreeDiskSpace(const std::string& path, int* error) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    SetError(error, errno);
    return std::nullopt;
  }
  SetError(error, 0);
  // f_bavail counts blocks free to unprivileged users; the product in bytes is clamped to int64_t
  // max on overflow.
  const uint64_t blocks = static_cast<uint64_t>(st.f_bavail);
  const uint64_t block_size = static_cast<uint64_t>(st.f_frsize);
  uint64_t bytes = 0;
  if (__builtin_mul_overflow(blocks, block_size, &bytes) ||
      bytes > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return std::numeric_limits<int64_t>::max();
  }
  return static_cast<int64_t>(bytes);
}

std::optional<uint64_t> OpenFileLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::nullopt;
  // An unlimited soft limit is reported as the uint64_t maximum.
  return limit.rlim_cur == RLIM_INFINITY ? std::numeric_limits<uint64_t>::max()
                                         : static_cast<uint64_t>(limit.rlim_cur);
}

int SetOpenFileLimit(uint64_t soft_limit) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  // Only the soft limit changes: a request above a finite hard limit is cut to it, so asking
  // 100000 under a hard 4096 sets 4096.
  limit.rlim_cur = limit.rlim_max != RLIM_INFINITY && soft_limit > limit.rlim_max
                       ? limit.rlim_max
                       : static_cast<rlim_t>(soft_limit);
  return ::setrlimit(RLIMIT_NOFILE, &limit) == 0 ? 0 : errno;
}

int WriteFileAtomically(const std::string& path, std::string_view text,
                        std::optional<uint32_t> exact_mode) {
  static std::atomic<uint32_t> counter{0};
  // Process id and counter make the temporary name distinct across processes and threads, as in
  // "cfg.tmp-1234-0".
  const std::string temp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter.fetch_add(1));
  const mode_t mode = exact_mode ? static_cast<mode_t>(*exact_mode & 07777) : 0644;
  // O_EXCL and O_NOFOLLOW: the temporary name is ours alone, whatever lies in the folder.
  int fd;
  do {
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  File file{UniqueFd(fd)};
  int error = 0;
  // The mode given to open is narrowed by the umask, never widened; fchmod makes it exact.
  if (exact_mode) error = file.SetPermissions(*exact_mode);
  for (std::string_view rest = text; error == 0 && !rest.empty();) {
    const int64_t put = file.Write(rest.data(), rest.size());
    if (put < 0) {
      error = static_cast<int>(-put);
    } else if (put == 0) {
      error = EIO;
    } else {
      rest.remove_prefix(static_cast<size_t>(put));
    }
  }
  // The data is synced before the rename, so the name never points at content not yet on disk.
  if (error == 0) error = file.Sync();
  // Assigning an empty File closes the descriptor before the rename.
  file = File();
  if (error == 0 && ::rename(temp.c_str(), path.c_str()) != 0) error = errno;
  // On any failure the temporary is removed and the file at path is left as it was.
  if (error != 0) ::unlink(temp.c_str());
  return error;
}

}  // namespace ds
