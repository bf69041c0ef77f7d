// Fuzz target of the ADC decoder, which reads runs of disk images: arbitrary bytes with an
// arbitrary output limit must decode within the limit and within the buffers (ASan watches),
// and decoding into a buffer already large enough must give the same bytes as into an empty
// one.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "images/compression/ADC.h"

namespace {
// Limits above this are cut, to keep runs fast.
constexpr uint32_t kMaxLimit = 1 << 16;
}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  return {
      {0x00, 0x10, 0x82, 'A', 'B', 'C'},
      {0x00, 0x40, 0x80, 'A', 0x00, 0x00, 0x81, 'x', 'y', 0x40, 0x00, 0x01},
      {0xFF, 0xFF, 0x87, 'f', 'o', 'r', 'e', 'n', 's', 'i', 'c', 0x7F, 0x00, 0x07, 0x3C, 0x03},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the output limit.
  const uint32_t limit = ((uint32_t{data[0]} << 8) | data[1]) * 17 % kMaxLimit;
  const uint8_t* input = data + 2;
  const auto input_size = static_cast<uint32_t>(size - 2);
  std::vector<uint8_t> grown;
  const uint32_t n = ds::ADCDecompress(input, input_size, grown, limit);
  if (n > limit || n > grown.size()) std::abort();
  std::vector<uint8_t> ready(limit + 1, 0xEE);
  const uint32_t m = ds::ADCDecompress(input, input_size, ready, limit);
  if (m != n || (n > 0 && std::memcmp(ready.data(), grown.data(), n) != 0)) std::abort();
  return 0;
}
