#include "tests/images/support/AD1Builder.h"

#include <algorithm>
#include <cstring>

namespace ds::testing {
namespace {

void Put(std::vector<uint8_t>& out, size_t at, uint64_t value, size_t width) {
  for (size_t i = 0; i < width; ++i) out[at + i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

std::vector<uint8_t> BuildAD1Segment(const AD1Segment& segment, uint32_t number, uint32_t count) {
  std::vector<uint8_t> out(std::max<uint64_t>(512, segment.data_offset), 0);
  std::memcpy(out.data(), segment.signature.data(), std::min<size_t>(segment.signature.size(), 16));
  Put(out, 24, segment.number.value_or(number), 4);
  Put(out, 28, segment.count.value_or(count), 4);
  Put(out, 32, segment.data_size.value_or(segment.data.size()), 8);
  Put(out, 40, segment.data_offset, 8);
  out.insert(out.end(), segment.data.begin(), segment.data.end());
  return out;
}

std::vector<uint8_t> AD1ImageHeader(uint64_t root_offset, const std::string& file_system_name) {
  std::vector<uint8_t> out(48, 0);
  std::memcpy(out.data(), "ADLOGICALIMAGE", 14);
  Put(out, 16, 3, 4);      // major version
  Put(out, 24, 65536, 4);  // compression block size
  Put(out, 36, root_offset, 8);
  Put(out, 44, file_system_name.size(), 4);
  out.insert(out.end(), file_system_name.begin(), file_system_name.end());
  return out;
}

}  // namespace ds::testing
