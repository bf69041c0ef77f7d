/*
 * Implements the owned descriptor's move and close, and the read-only open: OpenReadOnly opens
 * non-blocking and then clears the flag, and ReadSmallFile reads through it in 4096-byte chunks
 * until end of file or until the text passes cap.
 */
#include "platform/linux/ReadOnlyFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace ds {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  // Without this check, moving into itself would close the descriptor and then keep its stale
  // number.
  if (this != &other) {
    if (FFd >= 0) ::close(FFd);
    FFd = other.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (FFd >= 0) ::close(FFd);
}

UniqueFd OpenReadOnly(const std::string& path, int* error) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    *error = errno;
    return UniqueFd();
  }
  // From here, owned closes fd on every return, including a failed fcntl; errno is copied to
  // *error before that close runs.
  UniqueFd owned(fd);
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    *error = errno;
    return UniqueFd();
  }
  *error = 0;
  return owned;
}

std::optional<std::string> ReadSmallFile(const std::string& path, size_t cap, int* error) {
  int ignored = 0;
  int& e = error != nullptr ? *error : ignored;
  const UniqueFd fd = OpenReadOnly(path, &e);
  if (!fd.valid()) return std::nullopt;
  std::string text;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::read(fd.get(), chunk, sizeof(chunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      e = errno;
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(chunk, static_cast<size_t>(n));
    // Checked after each append, so a file of exactly cap bytes is returned and one of cap + 1
    // bytes fails with EFBIG.
    if (text.size() > cap) {
      e = EFBIG;
      return std::nullopt;
    }
  }
  e = 0;
  return text;
}

}  // namespace ds
