#include "server/stream/ServerPhysicalDevice.h"

namespace ds {

int32_t TServerPhysicalDevice::ReadAt(int64_t offset, void* buffer, int32_t count) {
  std::scoped_lock lock(FDeviceLock);
  if (offset < 0 || count <= 0 || offset >= Size()) return 0;
  SetPosition(offset);
  return Read(buffer, count);
}

}  // namespace ds
