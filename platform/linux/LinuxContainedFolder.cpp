/*
 * Creates folders, creates files and removes files strictly beneath one opened root folder,
 * walking each path one name at a time with descriptor-relative calls. Open yields the root
 * descriptor. OpenLevels duplicates it and steps down through each plain name with openat and
 * O_NOFOLLOW, so a link or a ".." name cannot lead outside the root. CreateFolders, CreateFile and
 * RemoveFile all use OpenLevels for the parent folders, then act on the last name relative to the
 * folder descriptor it returns.
 */
#include "platform/ContainedFolder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace ds {

// A plain name is a single path component: not empty, not "." or "..", and free of slashes and NUL
// bytes. The two-byte string is needed so that the NUL is part of the searched set.
bool ContainedFolder::IsPlainName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::optional<ContainedFolder> ContainedFolder::Open(const std::string& path, int* error) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (error != nullptr) *error = errno;
    return std::nullopt;
  }
  if (error != nullptr) *error = 0;
  return ContainedFolder(std::move(fd));
}

UniqueFd ContainedFolder::OpenLevels(const std::vector<std::string>& path, size_t count, bool make,
                                     int* error) {
  // Works on a duplicate, so moving each next level into current never closes FRoot. count lets
  // callers stop short of the last name, e.g. path {a, b, c} with count 2 opens a/b.
  UniqueFd current(::fcntl(FRoot.get(), F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) {
    *error = errno;
    return {};
  }
  for (size_t i = 0; i < count; ++i) {
    const std::string& name = path[i];
    if (!IsPlainName(name)) {
      *error = EINVAL;
      return {};
    }
    // With make, an entry that already exists is accepted and then opened like any other; if it is
    // a file or a link, the openat below fails instead.
    if (make && ::mkdirat(current.get(), name.c_str(), 0755) != 0 && errno != EEXIST) {
      *error = errno;
      return {};
    }
    UniqueFd next(
        ::openat(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next.valid()) {
      *error = errno;
      return {};
    }
    current = std::move(next);
  }
  *error = 0;
  return current;
}

int ContainedFolder::CreateFolders(const std::vector<std::string>& folders) {
  int error = 0;
  OpenLevels(folders, folders.size(), true, &error);
  return error;
}

File ContainedFolder::CreateFile(const std::vector<std::string>& path, bool overwrite, int* error) {
  int local = 0;
  int* err = error != nullptr ? error : &local;
  if (path.empty() || !IsPlainName(path.back())) {
    *err = EINVAL;
    return {};
  }
  UniqueFd folder = OpenLevels(path, path.size() - 1, true, err);
  if (!folder.valid()) return {};
  // Non-blocking, so that a FIFO in the way cannot hang the open; not truncated before it is
  // known to be a regular file.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY;
  // Without overwrite, O_EXCL turns any existing entry into an EEXIST failure; O_NOFOLLOW refuses
  // a link as the last name.
  if (!overwrite) flags |= O_EXCL;
  UniqueFd fd(::openat(folder.get(), path.back().c_str(), flags, 0644));
  if (!fd.valid()) {
    *err = errno;
    // O_EXCL answers EEXIST for a folder too: tell the caller which of the two is in the way.
    struct stat st {};
    if (*err == EEXIST &&
        ::fstatat(folder.get(), path.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISDIR(st.st_mode)) {
      *err = EISDIR;
    }
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    *err = errno;
    return {};
  }
  if (!S_ISREG(st.st_mode)) {
    *err = EINVAL;
    return {};
  }
  // Truncation comes only after the fstat check, so a node that is not a regular file is never
  // cut; a size of zero skips the call.
  if (overwrite && st.st_size != 0 && ::ftruncate(fd.get(), 0) != 0) {
    *err = errno;
    return {};
  }
  const int status = ::fcntl(fd.get(), F_GETFL);
  // The open was non-blocking only to survive a FIFO; once the node is known to be a regular file
  // the flag is cleared so the File writes normally.
  if (status >= 0) ::fcntl(fd.get(), F_SETFL, status & ~O_NONBLOCK);
  *err = 0;
  return File(std::move(fd));
}

int ContainedFolder::RemoveFile(const std::vector<std::string>& path) {
  if (path.empty() || !IsPlainName(path.back())) return EINVAL;
  int error = 0;
  UniqueFd folder = OpenLevels(path, path.size() - 1, false, &error);
  if (!folder.valid()) return error;
  // Flags 0 removes only an entry that is not a folder; a folder as last name fails with the errno
  // unlinkat sets.
  return ::unlinkat(folder.get(), path.back().c_str(), 0) == 0 ? 0 : errno;
}

}  // namespace ds
