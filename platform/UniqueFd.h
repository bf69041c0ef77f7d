#pragma once
// UniqueFd: the one owner of an operating-system descriptor; move-only, closed by the
// destructor, so none is closed twice or leaked on an early return. One thread at a time.
//   UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));   // inside platform/linux only
//   if (!fd.valid()) return errno;
namespace ds {

class UniqueFd {
 public:
  UniqueFd() = default;
  // Takes over fd; a negative value holds nothing.
  explicit UniqueFd(int fd) : FFd(fd < 0 ? -1 : fd) {}
  UniqueFd(UniqueFd&& other) noexcept : FFd(other.Release()) {}
  // Closes what this held, then takes over other's descriptor.
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  // The descriptor, or -1 when none is held.
  int get() const { return FFd; }
  bool valid() const { return FFd >= 0; }
  // Hands the descriptor to the caller, who closes it; this then holds none.
  int Release() {
    const int fd = FFd;
    FFd = -1;
    return fd;
  }
  // Closes the descriptor now (an interrupted close is not repeated: the descriptor is gone
  // either way); this then holds none.
  void Reset();

 private:
  int FFd = -1;
};

}  // namespace ds
