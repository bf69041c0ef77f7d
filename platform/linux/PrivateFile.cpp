#include "platform/PrivateFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <string>

#include <fmt/format.h>

#include "platform/UniqueFd.h"
#include "platform/WinError.h"

namespace ds {
namespace {

constexpr mode_t kPrivateFileMode = 0600;

Status ErrnoStatus(int error, const std::string& path) {
  return Status(WinErrorFromErrno(error),
                fmt::format("cannot write \"{}\": {}", path, std::strerror(error)));
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t put = ::write(fd, bytes.data(), bytes.size());
    if (put < 0 && errno == EINTR) continue;
    if (put == 0) errno = EIO;  // a write that takes nothing would never end
    if (put <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(put));
  }
  return true;
}

}  // namespace

Status WritePrivateFile(const std::string& path, std::string_view bytes) {
  if (path.empty() || path.find('\0') != std::string::npos) {
    return Status(kErrorInvalidName, fmt::format("cannot write \"{}\": not a file name", path));
  }
  static std::atomic<uint32_t> counter{0};
  const std::string temp = fmt::format("{}.tmp-{}-{}", path, ::getpid(), counter.fetch_add(1));
  // O_EXCL and O_NOFOLLOW: the temporary name is ours alone, whatever lies in the folder.
  UniqueFd file(
      ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode));
  if (!file.valid()) return ErrnoStatus(errno, path);
  // The mode given to open is narrowed by the umask, never widened; fchmod makes it exact.
  if (::fchmod(file.get(), kPrivateFileMode) != 0 || !WriteAll(file.get(), bytes) ||
      ::fsync(file.get()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return ErrnoStatus(error, path);
  }
  file = UniqueFd();
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return ErrnoStatus(error, path);
  }
  return Status::Ok();
}

}  // namespace ds
