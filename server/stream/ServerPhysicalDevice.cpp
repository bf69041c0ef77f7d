#include "server/stream/ServerPhysicalDevice.h"

#include <algorithm>

namespace ds {

std::optional<int32_t> TServerPhysicalDevice::ReadAt(int64_t offset, void* buffer, int32_t count) {
  // A negative offset would read nothing, or elsewhere: it fails like one past the end.
  if (!FOpened || offset < 0) return std::nullopt;
  count = std::max(count, 0);
  MutexLock lock(FDeviceLock);
  if (offset >= Size()) return std::nullopt;
  const int64_t got = count > 0 ? ReadLocked(offset, buffer, count) : 0;
  return static_cast<int32_t>(std::clamp<int64_t>(got, 0, count));
}

}  // namespace ds
