#include "devices/physical/devicestream.h"

#include <algorithm>
#include <cstring>
#include <limits>

#include "foundation/persistence/ClassFactory.h"

namespace ds {

namespace {

int32_t CompareSectors(const int64_t& a, const int64_t& b) { return a < b ? -1 : (a > b ? 1 : 0); }

}  // namespace

const DataStreamClassInfo& TDeviceStream::StaticClass() {
  static const DataStreamClassInfo info = MakeDataStreamClassInfo<TDeviceStream>(
      "devicestream.TDeviceStream", "TDeviceStream", &TErrorDataStream::StaticClass());
  return info;
}

TDeviceStream::TDeviceStream()
    : FBadBlockList(std::make_unique<TRBTree<int64_t>>(CompareSectors)) {}

TDeviceStream::TDeviceStream(std::string device_v) : TDeviceStream() {
  FDeviceName = std::move(device_v);
}

TDeviceStream::~TDeviceStream() = default;

void TDeviceStream::SetSectorSize(uint32_t value) {
  FSectorSize = value;
  if (FPhysicalSectorSize == 0) FPhysicalSectorSize = value;
}

bool TDeviceStream::AllocatePage(uint32_t size) {
  FPage.reset();
  FPageStartSector = -1;
  FPageSize = 0;
  FSectorsInPage = 0;
  FPageSectorSize = 0;
  if (size == 0 || FSectorSize == 0) return false;
  const uint64_t sectors = (uint64_t{size} + FSectorSize - 1) / FSectorSize;
  const uint64_t bytes = sectors * FSectorSize;
  if (bytes > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return false;
  const size_t allocation = (bytes + kPageAlignment - 1) / kPageAlignment * kPageAlignment;
  void* page = nullptr;
  if (::posix_memalign(&page, kPageAlignment, allocation) != 0) return false;
  FPage.reset(static_cast<uint8_t*>(page));
  FPageSize = static_cast<int32_t>(bytes);
  FSectorsInPage = static_cast<int32_t>(sectors);
  FPageSectorSize = FSectorSize;
  return true;
}

int32_t TDeviceStream::Read(void* buffer, int32_t count) {
  if (buffer == nullptr || count <= 0 || FSectorSize == 0 || FPosition < 0) return 0;
  const int64_t pos = FPosition;
  const int64_t sector_size = FSectorSize;
  const int32_t chunk = static_cast<int32_t>(std::max<uint32_t>(FMaxReadSectors, 1));
  // The page is cut for one sector size: a device reopened with another gets a new page, so
  // a refill never runs past its end.
  if (!FPage || FPageSectorSize != FSectorSize) {
    if (!AllocatePage(static_cast<uint32_t>(std::min<uint64_t>(
            uint64_t(chunk) * FSectorSize, std::numeric_limits<uint32_t>::max()))))
      return 0;
  }
  // A page made smaller than a chunk by SetBufferSize is refilled with what it holds.
  const int32_t refill = static_cast<int32_t>(std::min<int64_t>(chunk, FPageSize / sector_size));
  if (refill <= 0) return 0;

  const int64_t combined = MaxCombinedSectors();
  bool combine = combined >= int64_t(refill) * 2;
  int64_t remaining = std::min<int64_t>(count, FSize - pos);
  int64_t done = 0;
  auto* out = static_cast<uint8_t*>(buffer);
  while (remaining > 0) {
    const int64_t cur = pos + done;
    const int64_t sector = cur / sector_size;
    const bool in_page = FSectorsInPage > 0 && FPageStartSector >= 0 &&
                         sector >= FPageStartSector && sector < FPageStartSector + FSectorsInPage;
    if (!in_page && cur % sector_size == 0 && remaining > int64_t(refill) * sector_size &&
        sector + refill <= FTotalSectors) {
      // A whole window inside the request, not its last one: the window is read straight
      // into the caller's buffer. Through the page this window would have replaced what the
      // page held, so the page is forgotten: the device sees the same requests as through
      // the page, and the page still ends up holding the request's last window.
      FPageStartSector = -1;
      // The following whole windows, up to what the device takes at once, go in one read.
      // Once one such read fails, the rest of the request is read window by window as
      // below, where the failure is found, and answered, sector by sector.
      const int64_t windows =
          combine ? std::min<int64_t>({(remaining - 1) / (int64_t(refill) * sector_size),
                                       (FTotalSectors - sector) / refill, combined / refill})
                  : 0;
      if (windows >= 2) {
        const auto sectors = static_cast<int32_t>(windows * refill);
        if (ReadRawSectors(sector, sectors, out + done)) {
          done += int64_t(sectors) * sector_size;
          remaining -= int64_t(sectors) * sector_size;
          continue;
        }
        combine = false;
      }
      if (!ReadSectorsInRange(sector, refill, out + done)) break;
      done += int64_t(refill) * sector_size;
      remaining -= int64_t(refill) * sector_size;
      continue;
    }
    if (!in_page) {
      FPageStartSector = -1;  // the page is overwritten from here on
      if (!ReadSectorsInRange(sector, refill, FPage.get())) break;
      FPageStartSector = sector;
      // Past the device's end the page holds nothing that was read.
      FSectorsInPage = static_cast<int32_t>(std::min<int64_t>(refill, FTotalSectors - sector));
    }
    int64_t n = (FPageStartSector + FSectorsInPage) * sector_size - cur;
    n = std::min(n, remaining);
    if (n <= 0) break;
    std::memcpy(out + done, FPage.get() + (cur - FPageStartSector * sector_size),
                static_cast<size_t>(n));
    done += n;
    remaining -= n;
  }
  Seek(done, SeekOrigin::kCurrent);
  return static_cast<int32_t>(done);
}

bool TDeviceStream::ReadSectorsInRange(int64_t start_sector, int32_t count, void* buffer) {
  if (start_sector < 0 || start_sector >= FTotalSectors) return false;
  if (count > FTotalSectors - start_sector)
    count = static_cast<int32_t>(FTotalSectors - start_sector);
  ReadSectors(start_sector, count, buffer);
  return true;
}

bool TDeviceStream::ReadSectors(int64_t start_sector, int32_t count, void* buffer) {
  if (count <= 0) return true;
  if (buffer == nullptr || FSectorSize == 0) return false;
  auto* out = static_cast<uint8_t*>(buffer);
  const size_t sector_size = FSectorSize;
  int32_t i = 0;
  while (i < count) {
    int32_t n = count - i;
    if (FMaxReadSectors != 0) n = static_cast<int32_t>(std::min<int64_t>(n, FMaxReadSectors));
    if (!ReadRawSectors(start_sector + i, n, out + size_t(i) * sector_size)) break;
    i += n;
  }
  if (i == count) return true;
  // Every sector from the failed chunk on is tried once more on its own; what still fails
  // is delivered as zeros and recorded.
  bool all_read = true;
  for (; i < count; ++i) {
    uint8_t* at = out + size_t(i) * sector_size;
    if (!ReadRawSectors(start_sector + i, 1, at)) {
      std::memset(at, 0, sector_size);
      AddBadBlock(start_sector + i);
      all_read = false;
    }
  }
  return all_read;
}

bool TDeviceStream::AddBadBlock(int64_t sector) {
  if (FBadBlockList->Contains(sector)) return true;
  FBadBlockList->Add(sector);
  bool go_on = true;
  if (FProgressCallBack) FProgressCallBack(this, sector, go_on);
  return go_on;
}

}  // namespace ds
