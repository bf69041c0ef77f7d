#pragma once
// The one way the device layer opens anything: read-only, close-on-exec, without becoming a
// controlling terminal and without blocking on a FIFO. No write mode and no O_EXCL (which
// would claim a block device exclusively) exist in the layer.
#include <cstddef>
#include <optional>
#include <string>

namespace ds {

// A descriptor owned by this object; closed by the destructor.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : FFd(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : FFd(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return FFd; }
  bool valid() const { return FFd >= 0; }
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  int FFd = -1;
};

// Opens `path` O_RDONLY | O_CLOEXEC | O_NOCTTY. The open itself uses O_NONBLOCK so that a
// FIFO or a tape cannot hang it; the flag is cleared again afterwards. On failure the
// descriptor is invalid and *error holds errno.
UniqueFd OpenReadOnly(const std::string& path, int* error);

// The whole content of a small file of at most `cap` bytes. nullopt when it cannot be opened
// or read (*error: errno) or is longer than cap (*error: EFBIG); error may be null.
std::optional<std::string> ReadSmallFile(const std::string& path, size_t cap, int* error = nullptr);

}  // namespace ds
