#include "images/archives/zip/ZipPartsStream.h"

#include <fmt/format.h>

#include <algorithm>

namespace ds {

ZipPartsStream::ZipPartsStream(std::vector<std::string> part_paths)
    : FPaths(std::move(part_paths)) {
  for (const std::string& path : FPaths) {
    int64_t size = 0;
    try {
      TFileStream part(path, TFileStream::kOpenRead);
      size = part.Size();
    } catch (const Exception&) {
      break;  // a missing part ends the stream
    }
    FStarts.push_back(FSize);
    FSizes.push_back(size);
    FSize += size;
  }
}

ZipPartsStream::~ZipPartsStream() = default;

std::vector<std::string> ZipPartsStream::PartNames(const std::string& last_part, uint32_t count) {
  const size_t slash = last_part.rfind('/');
  const size_t dot = last_part.rfind('.');
  const std::string base = dot != std::string::npos && (slash == std::string::npos || dot > slash)
                               ? last_part.substr(0, dot)
                               : last_part;
  std::vector<std::string> names;
  for (uint32_t i = 1; i < count; ++i) names.push_back(fmt::format("{}.z{:02d}", base, i));
  names.push_back(last_part);
  return names;
}

std::optional<int64_t> ZipPartsStream::DiskStart(uint32_t disk) const {
  if (disk >= FStarts.size()) return std::nullopt;
  return FStarts[disk];
}

int64_t ZipPartsStream::Seek(int64_t offset, SeekOrigin origin) {
  int64_t base = 0;
  if (origin == SeekOrigin::kCurrent) base = FPosition;
  if (origin == SeekOrigin::kEnd) base = FSize;
  FPosition = std::max<int64_t>(0, base + offset);
  return FPosition;
}

int32_t ZipPartsStream::Read(void* buffer, int32_t count) {
  auto* out = static_cast<uint8_t*>(buffer);
  int32_t done = 0;
  while (done < count && FPosition < FSize) {
    const auto it = std::upper_bound(FStarts.begin(), FStarts.end(), FPosition);
    const auto part = static_cast<size_t>(it - FStarts.begin() - 1);
    if (part != FOpenPart) {
      FOpen.reset();
      FOpenPart = SIZE_MAX;
      try {
        FOpen = std::make_unique<TFileStream>(FPaths[part], TFileStream::kOpenRead);
      } catch (const Exception&) {
        break;
      }
      FOpenPart = part;
    }
    const int64_t within = FPosition - FStarts[part];
    const auto n = static_cast<int32_t>(std::min<int64_t>(count - done, FSizes[part] - within));
    const auto got = static_cast<int32_t>(FOpen->ReadUpToAt(within, out + done, n));
    if (got <= 0) break;
    done += got;
    FPosition += got;
    if (got < n) break;
  }
  return done;
}

}  // namespace ds
