#pragma once
// Helpers of the physical-device tests: data patterns, reads at an offset, extents as a list.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "devices/physical/physicaldevice.h"

namespace ds {

// Bytes that tell their own offset (seed makes devices differ).
inline std::vector<uint8_t> Pattern(size_t bytes, uint8_t seed = 0) {
  std::vector<uint8_t> data(bytes);
  for (size_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>(i * 13 + i / 511 + seed);
  return data;
}

inline std::vector<uint8_t> Slice(const std::vector<uint8_t>& data, size_t offset, size_t count) {
  return {data.begin() + static_cast<std::ptrdiff_t>(offset),
          data.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

// What the stream delivers for count bytes at offset.
inline std::vector<uint8_t> ReadAt(TPhysicalDevice& d, int64_t offset, size_t count) {
  std::vector<uint8_t> out(count, 0xAA);
  d.SetPosition(offset);
  out.resize(static_cast<size_t>(std::max(0, d.Read(out.data(), static_cast<int32_t>(count)))));
  return out;
}

inline std::vector<DiskExtent> ExtentsOf(const TPhysicalDevice& d) {
  std::vector<DiskExtent> out;
  for (int32_t i = 0; i < d.Extents().Count(); ++i) {
    out.push_back({static_cast<int32_t>(d.Extents().ValueX(i)), d.Extents().ValueY(i),
                   d.Extents().ValueZ(i)});
  }
  return out;
}

}  // namespace ds
