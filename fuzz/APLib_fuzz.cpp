// Fuzz target of the aPLib depacker, which reads compressed blocks of disk images: arbitrary
// bytes, as a raw stream and as an aPsafe block, must depack within a buffer of exactly the
// room given or be refused (ASan watches every byte outside it).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "images/compression/APLib.h"

namespace {
constexpr size_t kMaxOutput = 256 * 1024;
}  // namespace

std::vector<std::vector<uint8_t>> FuzzSeeds() {
  return {
      // 'A', literal 'B', short match of 2 at offset 1, the end.
      {0x00, 0x40, 'A', 0x38, 'B', 0x02, 0x00},
      // 'x', a byte from 1 back, a zero byte, the end.
      {0x00, 0x20, 'x', 0xF3, 0xC0, 0x00},
      // A long match: 'a', literal 'b', 10 with gamma 3 (offset high 0), low byte 2, length 2.
      {0x01, 0x00, 'a', 0x22, 'b', 0x02, 0x00, 0x00},
  };
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes choose the room given.
  const size_t room = ((size_t{data[0]} << 8) | data[1]) * 4 % kMaxOutput + 1;
  std::vector<uint8_t> out(room);
  const uint32_t n = ds::aP_depack_safe(data + 2, size - 2, out.data(), out.size());
  if (n != ds::kAPLibError && n > room) std::abort();
  const uint32_t m = ds::aPsafe_depack(data + 2, size - 2, out.data(), out.size());
  if (m != ds::kAPLibError && m > room) std::abort();
  ds::aPsafe_get_orig_size(data + 2, size - 2);
  return 0;
}
