#include "server/stream/ServerPhysicalDevice.h"

#include <algorithm>

namespace ds {

std::optional<int32_t> TServerPhysicalDevice::ReadAt(int64_t offset, void* buffer, int32_t count) {
  // A negative offset would read nothing, or elsewhere: it fails like one past the end.
  if (!FOpened || offset < 0) return std::nullopt;
  count = std::max(count, 0);
  MutexLock lock(FDeviceLock);
  const int64_t size = Size();
  if (offset >= size) return std::nullopt;
  // A read that runs past the end is cut there: the device may hold more than its size says
  // (a partition's disk, an image's last block), and those bytes are not the drive's.
  count = static_cast<int32_t>(std::min<int64_t>(count, size - offset));
  const int64_t got = count > 0 ? ReadLocked(offset, buffer, count) : 0;
  return static_cast<int32_t>(std::clamp<int64_t>(got, 0, count));
}

}  // namespace ds
